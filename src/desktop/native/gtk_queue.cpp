/*
 * Moves the function to the heap for GLib's idle callback, which runs it once, frees it and
 * removes itself.
 */
#include "desktop/native/gtk_queue.h"

#include <glib.h>

namespace qf {

namespace {
gboolean runQueued(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  delete fn;
  return G_SOURCE_REMOVE;
}
}  // namespace

void runOnGtkThread(std::function<void()> fn) {
  g_idle_add(runQueued, new std::function<void()>(std::move(fn)));
}

}  // namespace qf
