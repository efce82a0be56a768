// Whether the tray icon can be seen anywhere: a StatusNotifier host behind
// the watcher on the session bus, or a legacy system tray on the screen, into
// which the indicator falls back as a status icon. GTK thread only.
#pragma once

#include <functional>

#include "desktop/native/bus_calls.h"

namespace qf {

// Asks the watcher whether a host is registered (without starting one that
// the bus could activate) and, if not, looks for a legacy tray; answer runs
// on the GTK thread with the outcome, unless the calls are drained first.
void probeTrayHost(BusCalls& calls, std::function<void(bool seen)> answer);

// True when the _NET_SYSTEM_TRAY_S<screen> selection of the X display has an
// owner, the mark of a running legacy system tray.
bool legacyTrayOnScreen();

}  // namespace qf
