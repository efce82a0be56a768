#include "desktop/native/desktop_notifier.h"

#include <cstring>
#include <utility>

namespace qf {

namespace {
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kActionKey = "open";
// A service started on demand by the bus may take a moment to come up.
constexpr int kNotifyReplyLimitMs = 10000;
constexpr int kCloseAtQuitLimitMs = 2000;
constexpr int kNeverExpires = 0;
}  // namespace

void DesktopNotifier::show(const std::string& summary, const std::string& body, const std::string& iconFile,
                           const std::string& actionLabel, std::function<void()> onAction) {
  GDBusConnection* bus = calls_.bus();
  if (!bus) return;
  // Listening starts before the call, so that no action can slip past.
  if (!subscription_)
    subscription_ = g_dbus_connection_signal_subscribe(bus, kService, kService, nullptr, kPath, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr);

  // One named action only: services that draw "default" (a click on the
  // notification itself) as a button as well would show two alike.
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (!actionLabel.empty()) {
    g_variant_builder_add(&actions, "s", kActionKey);
    g_variant_builder_add(&actions, "s", actionLabel.c_str());
  }
  GVariant* params = g_variant_new("(susssasa{sv}i)", "Quillfen Toolbox", 0u, iconFile.c_str(), summary.c_str(),
                                   body.c_str(), &actions, nullptr, kNeverExpires);
  ++notifying_;
  calls_.call(kService, kPath, kService, "Notify", params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
              kNotifyReplyLimitMs,
              [this, generation = withdrawals_, lasting = actionLabel.empty(),
               onAction = std::move(onAction)](GVariant* reply) {
                --notifying_;
                if (!reply || !subscription_ || lasting) return;
                guint32 id = 0;
                g_variant_get(reply, "(u)", &id);
                shown_[id] = onAction;
                // Taken back while the service was still putting it up.
                if (generation != withdrawals_) withdrawAll();
              });
}

void DesktopNotifier::withdrawAll() {
  ++withdrawals_;
  for (const auto& [id, action] : std::exchange(shown_, {}))
    calls_.call(kService, kPath, kService, "CloseNotification", g_variant_new("(u)", id), nullptr,
                G_DBUS_CALL_FLAGS_NO_AUTO_START, kNotifyReplyLimitMs, [](GVariant*) {});
}

void DesktopNotifier::close() {
  GDBusConnection* bus = calls_.bus();
  // A notification the service is still putting up gets its id first, or it
  // would stay on screen after the program; the loop no longer runs here.
  const gint64 until = g_get_monotonic_time() + kCloseAtQuitLimitMs * 1000;
  while (notifying_ > 0 && g_get_monotonic_time() < until)
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  // Synchronously: the calls still in flight are cancelled as the tray ends.
  for (const auto& [id, action] : std::exchange(shown_, {})) {
    if (!bus) break;
    GVariant* reply = g_dbus_connection_call_sync(bus, kService, kPath, kService, "CloseNotification",
                                                  g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  kCloseAtQuitLimitMs, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }
  if (subscription_) {
    if (bus) g_dbus_connection_signal_unsubscribe(bus, subscription_);
    subscription_ = 0;
  }
}

void DesktopNotifier::onSignal(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                               GVariant* params, gpointer data) {
  auto* self = static_cast<DesktopNotifier*>(data);
  if (std::strcmp(signal, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const char* key = nullptr;
    g_variant_get(params, "(u&s)", &id, &key);
    auto it = self->shown_.find(id);
    if (it != self->shown_.end() && it->second && std::strcmp(key, kActionKey) == 0) it->second();
  } else if (std::strcmp(signal, "NotificationClosed") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    self->shown_.erase(id);
  }
}

}  // namespace qf
