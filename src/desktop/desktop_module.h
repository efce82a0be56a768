// Opening the desktop module (native_module.h) at run time. Only tray mode
// does; headless mode never loads GTK, the indicator or WebKitGTK.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/native_module.h"

namespace qf {

// Where the module is looked for, in order: beside the running program (the
// build tree), then the module folder of an installation, relative to the
// program's own folder (<prefix>/bin -> <prefix>/lib/quillfen-toolbox).
std::vector<std::string> desktopModuleCandidates();

// Opens the first candidate that exists and hands it the core's entry points.
// A file that exists but cannot be loaded is reported at once; when none
// exists, the error lists every place looked at. The texts are dlerror()'s.
// Once a module is loaded, later calls return no error at once.
Error loadDesktopModule(const std::vector<std::string>& candidates = desktopModuleCandidates());

// The loaded module, or nullptr while none is.
const qf_desktop_module* desktopModule();

}  // namespace qf
