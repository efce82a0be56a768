// Asynchronous calls on the session bus made from the GTK thread, whose
// replies come back there. The tray's end cancels them and waits for their
// callbacks, so that no reply arrives at something already gone and no
// callback's data is left behind.
#pragma once

#include <gio/gio.h>

#include <functional>

namespace qf {

class BusCalls {
 public:
  BusCalls();
  ~BusCalls();
  BusCalls(const BusCalls&) = delete;
  BusCalls& operator=(const BusCalls&) = delete;

  // The session bus, or nullptr when there is none.
  GDBusConnection* bus();

  // Calls method with params (a floating tuple, consumed); done runs with the
  // reply, or with nullptr when the call failed or there is no bus. It does
  // not run at all once drain() has begun.
  void call(const char* name, const char* path, const char* iface, const char* method, GVariant* params,
            const GVariantType* replyType, GDBusCallFlags flags, int timeoutMs,
            std::function<void(GVariant* reply)> done);

  // Cancels every call in flight and runs the main context until their
  // callbacks have returned. Only on the GTK thread, outside its main loop.
  void drain();

 private:
  struct Pending;
  static void onReply(GObject* source, GAsyncResult* result, gpointer data);

  GCancellable* cancel_;
  GDBusConnection* bus_ = nullptr;
  bool busTried_ = false;
  int inFlight_ = 0;
};

}  // namespace qf
