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

// Opens the first candidate that exists, hands it the core's entry points and
// checks that its table has this program's interface version and size.
// A file that exists but cannot be loaded is reported at once; when none
// exists, the error lists every place looked at. The texts are dlerror()'s.
// Once a module is loaded, later calls return no error at once.
Error loadDesktopModule(const std::vector<std::string>& candidates = desktopModuleCandidates());

// No error when module's table is the one this program was built with;
// otherwise one line with what was found and what was expected.
Error moduleFits(const std::string& path, const qf_desktop_module* module);

// The loaded module, or nullptr while none is.
const qf_desktop_module* desktopModule();
// The popup that the module made when it was loaded, or nullptr while none is.
qf_popup* desktopPopup();

}  // namespace qf
