// The module's drop handlers call these C entry points, which carry no
// context; they reach the drop bridge of the tray that runs, if any.
#include "desktop/native_module.h"

#include <mutex>

#include "desktop/drop_bridge.h"

namespace qf {

namespace {
std::mutex activeMu;
DropBridge* active = nullptr;

template <class Fn>
void withActive(Fn fn) {
  std::lock_guard<std::mutex> lk(activeMu);
  if (active) fn(*active);
}
}  // namespace

void setActiveDropBridge(DropBridge* bridge) {
  std::lock_guard<std::mutex> lk(activeMu);
  active = bridge;
}

}  // namespace qf

extern "C" {

void go_native_drop_event(const char* text) {
  std::string copy = text ? text : "";
  qf::withActive([&](qf::DropBridge& b) { b.setNativeDropEvent(copy); });
}

void go_native_drop_add_path(const char* path) {
  if (!path) return;
  std::string copy = path;
  qf::withActive([&](qf::DropBridge& b) { b.addPath(std::move(copy)); });
}

void go_native_drop_commit(void) {
  qf::withActive([](qf::DropBridge& b) { b.commit(); });
}

}  // extern "C"
