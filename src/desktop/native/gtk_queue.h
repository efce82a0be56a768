// The one way C++ code of the tray reaches the GTK thread.
#pragma once

#include <functional>

namespace qf {

// Queues fn onto the GTK main loop with g_idle_add (default idle priority), so
// it runs on the GTK thread in order with the native layer's own hand-offs.
void runOnGtkThread(std::function<void()> fn);

}  // namespace qf
