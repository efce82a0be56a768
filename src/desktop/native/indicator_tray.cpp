#include "desktop/native/indicator_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <utility>

#include "desktop/native/bus_calls.h"
#include "desktop/native/desktop_notifier.h"
#include "desktop/native/gtk_queue.h"
#include "desktop/native/icon_folder.h"
#include "desktop/native/tray_host_probe.h"

namespace qf {

namespace {
// How long work kept for after the icon's placement waits for a tray host
// that is slow or missing. A host answers a registration within tens of
// milliseconds; one that starts in the same login may take a few seconds.
constexpr guint kPlacementWaitMs = 5000;

// The program's icon in the hicolor theme, where the package installs it.
constexpr const char* kThemeIconName = "quillfen-toolbox";
}  // namespace

// Work queued before run() made the menu, or after run() ended, finds
// `menu` null or `closed` set and does nothing.
struct IndicatorTray::State {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  IconFolder icons;
  std::string iconFile;  // the icon's picture or theme name, also shown in notifications
  bool iconFolderInTheme = false;
  bool closed = false;

  // Placement: set once a host took the indicator or the wait is over.
  bool placed = false;
  guint placementTimer = 0;
  std::vector<std::function<void()>> afterPlaced;

  BusCalls calls;
  DesktopNotifier notifier{calls};

  bool live() const { return !closed && indicator; }

  void place() {
    if (placed) return;
    placed = true;
    if (placementTimer) g_source_remove(placementTimer);
    placementTimer = 0;
    for (auto& fn : std::exchange(afterPlaced, {})) fn();
  }
  static void onConnectionChanged(AppIndicator*, gboolean connected, gpointer state) {
    if (!connected) return;
    auto* s = static_cast<State*>(state);
    s->place();
    // A notice that no tray shows the icon is wrong from now on.
    s->notifier.withdrawAll();
  }
  static gboolean onPlacementWaitOver(gpointer state) {
    auto* s = static_cast<State*>(state);
    s->placementTimer = 0;
    s->place();
    return G_SOURCE_REMOVE;
  }
};

namespace {

struct MenuWidget {
  GtkWidget* widget = nullptr;
};

class IndicatorItem : public TrayItem {
 public:
  IndicatorItem(std::shared_ptr<IndicatorTray::State> state) : state_(std::move(state)) {}

  void create(const std::string& title, const std::string& tooltip) {
    runOnGtkThread([state = state_, w = widget_, title, tooltip, self = this] {
      if (!state->live()) return;
      w->widget = gtk_menu_item_new_with_label(title.c_str());
      gtk_widget_set_tooltip_text(w->widget, tooltip.c_str());
      g_signal_connect(w->widget, "activate", G_CALLBACK(onActivate), self);
      gtk_menu_shell_append(GTK_MENU_SHELL(state->menu), w->widget);
      gtk_widget_show(w->widget);
    });
  }

  void hide() override {
    runOnGtkThread([state = state_, w = widget_] {
      if (state->live() && w->widget) gtk_widget_hide(w->widget);
    });
  }
  void show() override {
    runOnGtkThread([state = state_, w = widget_] {
      if (state->live() && w->widget) gtk_widget_show(w->widget);
    });
  }

 private:
  // The widget dies with the menu at the end of run(), before this item.
  static void onActivate(GtkMenuItem*, gpointer self) { static_cast<IndicatorItem*>(self)->notifyClicked(); }

  std::shared_ptr<IndicatorTray::State> state_;
  std::shared_ptr<MenuWidget> widget_ = std::make_shared<MenuWidget>();
};

}  // namespace

IndicatorTray::IndicatorTray(std::string id) : id_(std::move(id)), state_(std::make_shared<State>()) {}

IndicatorTray::~IndicatorTray() { state_->closed = true; }

void IndicatorTray::run(std::function<void()> onReady, std::function<void()> onExit) {
  State* s = state_.get();
  if (gtk_init_check(nullptr, nullptr)) {
    s->indicator = app_indicator_new(id_.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    s->menu = gtk_menu_new();
    app_indicator_set_menu(s->indicator, GTK_MENU(s->menu));
    g_signal_connect(s->indicator, "connection-changed", G_CALLBACK(State::onConnectionChanged), s);
    s->placementTimer = g_timeout_add(kPlacementWaitMs, State::onPlacementWaitOver, s);
    app_indicator_set_status(s->indicator, APP_INDICATOR_STATUS_ACTIVE);

    // The ready callback only queues work and starts threads, so it runs on
    // the loop itself rather than on a thread of its own; a quit asked for
    // before the loop ran takes it out.
    runOnGtkThread([state = state_, onReady = std::move(onReady)] {
      if (state->live()) onReady();
    });
    gtk_main();
  }
  onExit();

  s->closed = true;
  s->notifier.close();
  s->calls.drain();
  if (s->placementTimer) g_source_remove(s->placementTimer);
  s->placementTimer = 0;
  s->afterPlaced.clear();
  if (s->indicator) app_indicator_set_status(s->indicator, APP_INDICATOR_STATUS_PASSIVE);
  // Releasing the indicator releases the menu with it: the menu is destroyed
  // first, while it is still alive.
  if (s->menu) {
    gtk_widget_destroy(s->menu);
    s->menu = nullptr;
  }
  if (s->indicator) {
    g_signal_handlers_disconnect_by_data(s->indicator, s);
    g_object_unref(s->indicator);
    s->indicator = nullptr;
  }
  s->icons.remove();
}

void IndicatorTray::setIcon(std::string_view imageBytes) {
  runOnGtkThread([state = state_, bytes = std::string(imageBytes)] {
    if (!state->live()) return;
    // An icon theme that has the program's icon gives it by name, so that
    // the theme can restyle it (and the tray host can pick the size); the
    // picture passed in serves a build tree, or a prefix that the theme does
    // not search.
    if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), kThemeIconName)) {
      state->iconFile = kThemeIconName;  // notifications take a theme name as well as a path
      app_indicator_set_icon_full(state->indicator, kThemeIconName, "Quillfen Toolbox");
      return;
    }
    std::string name;
    if (state->icons.writePNG(bytes, name)) return;  // undecodable image: keep the old icon
    state->iconFile = state->icons.path() + "/" + name + ".png";
    if (!state->iconFolderInTheme) {
      // Without a tray host the indicator falls back to a status icon and
      // looks for its theme path in GTK's search path with a loop that reads
      // past the end of the list when the path is missing. Present at the
      // front, it is found before the end.
      gtk_icon_theme_prepend_search_path(gtk_icon_theme_get_default(), state->icons.path().c_str());
      state->iconFolderInTheme = true;
    }
    app_indicator_set_icon_theme_path(state->indicator, state->icons.path().c_str());
    app_indicator_set_icon_full(state->indicator, name.c_str(), "Quillfen Toolbox");
  });
}

void IndicatorTray::setTooltip(const std::string& text) {
  // The indicator protocol has no tooltip of its own in this library; hosts
  // show the title instead.
  runOnGtkThread([state = state_, text] {
    if (state->live()) app_indicator_set_title(state->indicator, text.c_str());
  });
}

TrayItem* IndicatorTray::addItem(const std::string& title, const std::string& tooltip) {
  auto item = std::make_unique<IndicatorItem>(state_);
  item->create(title, tooltip);
  std::lock_guard<std::mutex> lk(itemsMu_);
  items_.push_back(std::move(item));
  return items_.back().get();
}

void IndicatorTray::addSeparator() {
  runOnGtkThread([state = state_] {
    if (!state->live()) return;
    GtkWidget* sep = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(state->menu), sep);
    gtk_widget_show(sep);
  });
}

void IndicatorTray::afterIconPlaced(std::function<void()> fn) {
  runOnGtkThread([state = state_, fn = std::move(fn)]() mutable {
    if (!state->live()) return;
    if (state->placed)
      fn();
    else
      state->afterPlaced.push_back(std::move(fn));
  });
}

void IndicatorTray::probeHost(std::function<void(bool seen)> answer) {
  runOnGtkThread([state = state_, answer = std::move(answer)]() mutable {
    if (!state->live()) return;
    probeTrayHost(state->calls, [state, answer = std::move(answer)](bool seen) {
      if (state->live()) answer(seen);
    });
  });
}

void IndicatorTray::notify(const std::string& summary, const std::string& body, const std::string& actionLabel,
                           std::function<void()> onAction) {
  runOnGtkThread([state = state_, summary, body, actionLabel, onAction = std::move(onAction)]() mutable {
    if (state->live()) state->notifier.show(summary, body, state->iconFile, actionLabel, std::move(onAction));
  });
}

void IndicatorTray::quit() {
  if (quitRequested_.exchange(true)) return;
  runOnGtkThread([state = state_] {
    if (!state->closed) gtk_main_quit();
  });
}

}  // namespace qf
