#include "desktop/native/indicator_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

// The GTK side of one tray. Work queued before the run made the menu, or
// after the run ended, finds `menu` null or `closed` set and does nothing.
// Queued work holds the state, so that it outlives a tray freed meanwhile.
struct State {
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

// A callback and its data as the program handed them; the data is freed when
// the last copy of the callback goes, whether it ran or not.
struct Callback {
  Callback(qf_callback fn, void* data, qf_free free) : fn(fn), data(data), free(free) {}
  ~Callback() {
    if (free) free(data);
  }
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;
  qf_callback fn;
  void* data;
  qf_free free;
};

}  // namespace
}  // namespace qf

struct qf_tray_item {
  std::shared_ptr<qf::State> state;
  GtkWidget* widget = nullptr;  // GTK thread; dies with the menu at the end of the run
  qf_callback onClick;
  void* data;
};

struct qf_tray {
  std::string id;
  std::shared_ptr<qf::State> state = std::make_shared<qf::State>();
  std::atomic<bool> quitRequested{false};
  // Items go with the tray, after its run: the menu and its widgets are gone
  // by then, and no click can come any more.
  std::mutex itemsMu;
  std::vector<std::unique_ptr<qf_tray_item>> items;
};

namespace qf::indicator {

namespace {
void onActivate(GtkMenuItem*, gpointer item) {
  auto* i = static_cast<qf_tray_item*>(item);
  i->onClick(i->data);
}
}  // namespace

qf_tray* trayNew(const char* id) {
  auto* tray = new qf_tray;
  tray->id = id;
  return tray;
}

void trayFree(qf_tray* tray) {
  tray->state->closed = true;
  delete tray;
}

void trayRun(qf_tray* tray, qf_callback onReady, qf_callback onExit, void* data) {
  State* s = tray->state.get();
  if (gtk_init_check(nullptr, nullptr)) {
    s->indicator = app_indicator_new(tray->id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    s->menu = gtk_menu_new();
    app_indicator_set_menu(s->indicator, GTK_MENU(s->menu));
    g_signal_connect(s->indicator, "connection-changed", G_CALLBACK(State::onConnectionChanged), s);
    s->placementTimer = g_timeout_add(kPlacementWaitMs, State::onPlacementWaitOver, s);
    app_indicator_set_status(s->indicator, APP_INDICATOR_STATUS_ACTIVE);

    // The ready callback only queues work and starts threads, so it runs on
    // the loop itself rather than on a thread of its own; a quit asked for
    // before the loop ran takes it out.
    runOnGtkThread([state = tray->state, onReady, data] {
      if (state->live()) onReady(data);
    });
    gtk_main();
  }
  onExit(data);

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

void traySetIcon(qf_tray* tray, const void* bytes, size_t size) {
  runOnGtkThread([state = tray->state, bytes = std::string(static_cast<const char*>(bytes), size)] {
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

void traySetTooltip(qf_tray* tray, const char* text) {
  // The indicator protocol has no tooltip of its own in this library; hosts
  // show the title instead. Already on the GTK thread: the hand-off brought
  // the text here.
  if (tray->state->live()) app_indicator_set_title(tray->state->indicator, text);
}

qf_tray_item* trayAddItem(qf_tray* tray, const char* title, const char* tooltip, qf_callback onClick, void* data) {
  auto owned = std::make_unique<qf_tray_item>();
  qf_tray_item* item = owned.get();
  item->state = tray->state;
  item->onClick = onClick;
  item->data = data;
  {
    std::lock_guard<std::mutex> lk(tray->itemsMu);
    tray->items.push_back(std::move(owned));
  }
  runOnGtkThread([state = tray->state, item, title = std::string(title), tooltip = std::string(tooltip)] {
    if (!state->live()) return;
    item->widget = gtk_menu_item_new_with_label(title.c_str());
    gtk_widget_set_tooltip_text(item->widget, tooltip.c_str());
    g_signal_connect(item->widget, "activate", G_CALLBACK(onActivate), item);
    gtk_menu_shell_append(GTK_MENU_SHELL(state->menu), item->widget);
    gtk_widget_show(item->widget);
  });
  return item;
}

void trayItemSetVisible(qf_tray_item* item, int visible) {
  // The item may be gone when this runs (the tray freed after its run); its
  // state says so before the item is touched.
  runOnGtkThread([state = item->state, item, visible] {
    if (!state->live() || !item->widget) return;
    if (visible)
      gtk_widget_show(item->widget);
    else
      gtk_widget_hide(item->widget);
  });
}

void trayAddSeparator(qf_tray* tray) {
  runOnGtkThread([state = tray->state] {
    if (!state->live()) return;
    GtkWidget* sep = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(state->menu), sep);
    gtk_widget_show(sep);
  });
}

void trayAfterIconPlaced(qf_tray* tray, qf_callback fn, void* data, qf_free freeData) {
  auto cb = std::make_shared<Callback>(fn, data, freeData);
  runOnGtkThread([state = tray->state, cb] {
    if (!state->live()) return;
    if (state->placed)
      cb->fn(cb->data);
    else
      state->afterPlaced.push_back([cb] { cb->fn(cb->data); });
  });
}

void trayProbeHost(qf_tray* tray, qf_answer answer, void* data, qf_free freeData) {
  auto cb = std::make_shared<Callback>(nullptr, data, freeData);
  runOnGtkThread([state = tray->state, answer, cb] {
    if (!state->live()) return;
    probeTrayHost(state->calls, [state, answer, cb](bool seen) {
      if (state->live()) answer(seen ? 1 : 0, cb->data);
    });
  });
}

void trayNotify(qf_tray* tray, const char* summary, const char* body, const char* actionLabel, qf_callback onAction,
                void* data, qf_free freeData) {
  auto cb = std::make_shared<Callback>(onAction, data, freeData);
  runOnGtkThread([state = tray->state, summary = std::string(summary), body = std::string(body),
                  actionLabel = std::string(actionLabel), cb] {
    if (state->live()) state->notifier.show(summary, body, state->iconFile, actionLabel, [cb] { cb->fn(cb->data); });
  });
}

void trayQuit(qf_tray* tray) {
  if (tray->quitRequested.exchange(true)) return;
  runOnGtkThread([state = tray->state] {
    if (!state->closed) gtk_main_quit();
  });
}

}  // namespace qf::indicator
