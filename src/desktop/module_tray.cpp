/*
 * Forwards tray calls to the module's C function table, turning strings into C pointers and
 * std::function callbacks into a plain function plus a void* that leads back to the C++ object.
 * Click and run callbacks point at objects held by the tray, while one-off callbacks move to the
 * heap and are handed over together with the function that frees them.
 */
#include "desktop/module_tray.h"

namespace qf {

namespace {

class ModuleItem : public TrayItem {
 public:
  ModuleItem(const qf_desktop_module& m) : m_(m) {}
  // Separate from the constructor because the module needs this object's address as click data
  // before it can return the handle.
  void attach(qf_tray_item* item) { item_ = item; }
  void hide() override { m_.c_tray_item_set_visible(item_, 0); }
  void show() override { m_.c_tray_item_set_visible(item_, 1); }
  static void clicked(void* self) { static_cast<ModuleItem*>(self)->notifyClicked(); }

 private:
  const qf_desktop_module& m_;
  qf_tray_item* item_ = nullptr;
};

// A std::function handed across as data, with the trampolines that call and
// free it.
template <class Fn>
void* boxed(Fn fn) {
  return new Fn(std::move(fn));
}
// Fn must be the exact type given to boxed, since the void* no longer carries it.
template <class Fn>
void freeBoxed(void* data) {
  delete static_cast<Fn*>(data);
}
void callBoxed(void* data) { (*static_cast<std::function<void()>*>(data))(); }
void answerBoxed(int seen, void* data) { (*static_cast<std::function<void(bool)>*>(data))(seen != 0); }

}  // namespace

ModuleTray::ModuleTray(const qf_desktop_module& module, const std::string& id)
    : m_(module), tray_(module.c_tray_new(id.c_str())) {}

// Runs before the members are destroyed, so the items registered as click data still exist while
// the tray is freed.
ModuleTray::~ModuleTray() { m_.c_tray_free(tray_); }

void ModuleTray::run(std::function<void()> onReady, std::function<void()> onExit) {
  // Stored first because the trampolines below find both callbacks through this.
  onReady_ = std::move(onReady);
  onExit_ = std::move(onExit);
  m_.c_tray_run(
      tray_, [](void* self) { static_cast<ModuleTray*>(self)->onReady_(); },
      [](void* self) { static_cast<ModuleTray*>(self)->onExit_(); }, this);
}

void ModuleTray::setIcon(std::string_view imageBytes) { m_.c_tray_set_icon(tray_, imageBytes.data(), imageBytes.size()); }

void ModuleTray::setTooltip(const std::string& text) { m_.c_tray_set_tooltip(tray_, text.c_str()); }

TrayItem* ModuleTray::addItem(const std::string& title, const std::string& tooltip) {
  auto item = std::make_unique<ModuleItem>(m_);
  item->attach(m_.c_tray_add_item(tray_, title.c_str(), tooltip.c_str(), ModuleItem::clicked, item.get()));
  // Guards only the vector; the returned pointer stays valid as it grows, because each item has
  // its own allocation.
  std::lock_guard<std::mutex> lk(itemsMu_);
  items_.push_back(std::move(item));
  return items_.back().get();
}

void ModuleTray::addSeparator() { m_.c_tray_add_separator(tray_); }

void ModuleTray::quit() { m_.c_tray_quit(tray_); }

void ModuleTray::afterIconPlaced(std::function<void()> fn) {
  using Fn = std::function<void()>;
  m_.c_tray_after_icon_placed(tray_, callBoxed, boxed<Fn>(std::move(fn)), freeBoxed<Fn>);
}

void ModuleTray::probeHost(std::function<void(bool seen)> answer) {
  using Fn = std::function<void(bool)>;
  m_.c_tray_probe_host(tray_, answerBoxed, boxed<Fn>(std::move(answer)), freeBoxed<Fn>);
}

void ModuleTray::notify(const std::string& summary, const std::string& body, const std::string& actionLabel,
                        std::function<void()> onAction) {
  using Fn = std::function<void()>;
  m_.c_tray_notify(tray_, summary.c_str(), body.c_str(), actionLabel.c_str(), callBoxed,
                 boxed<Fn>(std::move(onAction)), freeBoxed<Fn>);
}

}  // namespace qf
