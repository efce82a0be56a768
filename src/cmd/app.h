// The process from start to end: key, back end, command line, configuration,
// client, automatic login, panel server, then headless or tray mode. Serving
// the panel and the wait for a termination signal each block until the end,
// so each has a thread of its own beside the main one.
#pragma once

namespace qf {

// Returns the process exit status.
int runApp(int argc, char** argv);

}  // namespace qf
