// The process from start to end: key, back end, command line, configuration,
// client, automatic login, panel server, then headless or tray mode.
#pragma once

namespace qf {

// Returns the process exit status.
int runApp(int argc, char** argv);

}  // namespace qf
