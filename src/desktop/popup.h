// The core's side of the popup: wrappers around the native entry points
// (native_module.h) that any thread may call.
#pragma once

#include <string>

namespace qf {

// Prepares the popup showing url, hidden, on the GTK thread.
void initNativePopup(const std::string& url);

// Sets the tray icon's tooltip; the change reaches the tray facility on the
// GTK thread, in the order of the calls.
void nativeSetTooltip(const std::string& text);

}  // namespace qf
