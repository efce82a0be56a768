#include "desktop/native/bus_calls.h"

namespace qf {

struct BusCalls::Pending {
  BusCalls* calls;
  std::function<void(GVariant*)> done;
};

BusCalls::BusCalls() : cancel_(g_cancellable_new()) {}

BusCalls::~BusCalls() {
  if (bus_) g_object_unref(bus_);
  g_object_unref(cancel_);
}

GDBusConnection* BusCalls::bus() {
  if (!busTried_) {
    busTried_ = true;
    // The indicator has connected already, so this is GIO's shared
    // connection and returns at once; without a bus it fails fast.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  }
  return bus_;
}

void BusCalls::call(const char* name, const char* path, const char* iface, const char* method, GVariant* params,
                    const GVariantType* replyType, GDBusCallFlags flags, int timeoutMs,
                    std::function<void(GVariant* reply)> done) {
  if (g_cancellable_is_cancelled(cancel_)) {
    g_variant_unref(g_variant_ref_sink(params));
    return;
  }
  if (!bus()) {
    g_variant_unref(g_variant_ref_sink(params));
    done(nullptr);
    return;
  }
  ++inFlight_;
  g_dbus_connection_call(bus_, name, path, iface, method, params, replyType, flags, timeoutMs, cancel_, onReply,
                         new Pending{this, std::move(done)});
}

void BusCalls::onReply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  BusCalls* calls = pending->calls;
  // Failures are expected here (no watcher, no notification service) and
  // are the callers' answer, not something to report.
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (!g_cancellable_is_cancelled(calls->cancel_)) pending->done(reply);
  if (reply) g_variant_unref(reply);
  delete pending;
  --calls->inFlight_;
}

void BusCalls::drain() {
  g_cancellable_cancel(cancel_);
  while (inFlight_ > 0) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace qf
