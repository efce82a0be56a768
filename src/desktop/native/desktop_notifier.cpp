#include "desktop/native/desktop_notifier.h"

#include <cstring>

namespace qf {

namespace {
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kActionKey = "open";
// A service started on demand by the bus may take a moment to come up.
constexpr int kNotifyReplyLimitMs = 10000;
}  // namespace

void DesktopNotifier::show(const std::string& summary, const std::string& body, const std::string& actionLabel,
                           std::function<void()> onAction) {
  GDBusConnection* bus = calls_.bus();
  if (!bus) return;
  // Listening starts before the call, so that no action can slip past.
  if (!subscription_)
    subscription_ = g_dbus_connection_signal_subscribe(bus, kService, kService, nullptr, kPath, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr);

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // "default" is what a click on the notification itself sends.
  for (const char* key : {"default", kActionKey}) {
    g_variant_builder_add(&actions, "s", key);
    g_variant_builder_add(&actions, "s", actionLabel.c_str());
  }
  GVariant* params = g_variant_new("(susssasa{sv}i)", "Quillfen Toolbox", 0u, "", summary.c_str(), body.c_str(),
                                   &actions, nullptr, -1);
  calls_.call(kService, kPath, kService, "Notify", params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
              kNotifyReplyLimitMs, [this, onAction = std::move(onAction)](GVariant* reply) {
                if (!reply || !subscription_) return;
                guint32 id = 0;
                g_variant_get(reply, "(u)", &id);
                actions_[id] = onAction;
              });
}

void DesktopNotifier::close() {
  if (subscription_) {
    if (GDBusConnection* bus = calls_.bus()) g_dbus_connection_signal_unsubscribe(bus, subscription_);
    subscription_ = 0;
  }
  actions_.clear();
}

void DesktopNotifier::onSignal(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                               GVariant* params, gpointer data) {
  auto* self = static_cast<DesktopNotifier*>(data);
  if (std::strcmp(signal, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const char* key = nullptr;
    g_variant_get(params, "(u&s)", &id, &key);
    auto it = self->actions_.find(id);
    if (it != self->actions_.end() && (std::strcmp(key, kActionKey) == 0 || std::strcmp(key, "default") == 0))
      it->second();
  } else if (std::strcmp(signal, "NotificationClosed") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    self->actions_.erase(id);
  }
}

}  // namespace qf
