// The core's side of the popup: the module's "c_" entry points
// (native_module.h) on the loaded module's popup, callable from any thread.
// Without a loaded module (headless mode) they do nothing.
#pragma once

#include <string>

namespace qf {

// Prepares the popup showing url, hidden, on the GTK thread.
void initNativePopup(const std::string& url);
// Shows the popup if hidden, hides it if shown.
void toggleNativePopup();
void hideNativePopup();

// Sets the tray icon's tooltip: the one road of every tooltip, through the
// GTK thread to the active tray facility (go_systray_set_tooltip), in the
// order of the calls.
void nativeSetTooltip(const std::string& text);

}  // namespace qf
