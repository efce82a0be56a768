// A tray facility without a desktop: records what the tray asks of it, lets
// tests click its items, and runs the default GLib main context as its main
// loop so the native layer's hand-offs (tooltips) reach it.
#pragma once

#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/tray_facility.h"

namespace qf::test {

class OpLog {
 public:
  void add(std::string op) {
    std::lock_guard<std::mutex> lk(mu_);
    ops_.push_back(std::move(op));
    cv_.notify_all();
  }
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> lk(mu_);
    return ops_;
  }
  size_t count(const std::string& op) const {
    std::lock_guard<std::mutex> lk(mu_);
    size_t n = 0;
    for (const auto& o : ops_) n += o == op;
    return n;
  }
  // True once `op` has been recorded at least n times.
  bool waitFor(const std::string& op, size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      size_t k = 0;
      for (const auto& o : ops_) k += o == op;
      return k >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ops_;
};

class FakeItem : public TrayItem {
 public:
  FakeItem(std::string title, std::string tooltip, OpLog& log)
      : title(std::move(title)), tooltip(std::move(tooltip)), log_(log) {}
  void hide() override {
    visible = false;
    log_.add("hide:" + title);
  }
  void show() override {
    visible = true;
    log_.add("show:" + title);
  }
  void click() { notifyClicked(); }

  const std::string title, tooltip;
  std::atomic<bool> visible{true};

 private:
  OpLog& log_;
};

class FakeTray : public TrayFacility {
 public:
  void run(std::function<void()> onReady, std::function<void()> onExit) override {
    std::thread ready(std::move(onReady));
    while (!quit_) g_main_context_iteration(nullptr, TRUE);
    ready.join();
    *running_ = false;
    onExit();
  }
  void setIcon(std::string_view bytes) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      icon_ = std::string(bytes);
    }
    log.add("icon");
  }
  void setTooltip(const std::string& text) override { tooltips.add(text); }
  TrayItem* addItem(const std::string& title, const std::string& tooltip) override {
    std::lock_guard<std::mutex> lk(mu_);
    items_.push_back(std::make_unique<FakeItem>(title, tooltip, log));
    log.add("item:" + title);
    return items_.back().get();
  }
  void addSeparator() override { log.add("separator"); }
  void quit() override {
    log.add("quit");
    quit_ = true;
    g_main_context_wakeup(nullptr);
  }
  // The icon counts as placed at once; fn runs on the loop's thread.
  void afterIconPlaced(std::function<void()> fn) override { onLoop(std::move(fn)); }
  // Answers with hostSeen, on the loop's thread.
  void probeHost(std::function<void(bool)> answer) override {
    log.add("probe");
    onLoop([this, answer = std::move(answer)] { answer(hostSeen.load()); });
  }
  void notify(const std::string& summary, const std::string& body, const std::string& actionLabel,
              std::function<void()> onAction) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      notificationAction_ = std::move(onAction);
    }
    log.add("notify:" + summary + "|" + body + "|" + actionLabel);
  }
  // Chooses the last notification's action, as a user would, on the loop's thread.
  void chooseNotificationAction() {
    std::lock_guard<std::mutex> lk(mu_);
    if (notificationAction_) onLoop(notificationAction_);
  }

  FakeItem* item(size_t i) {
    std::lock_guard<std::mutex> lk(mu_);
    return i < items_.size() ? items_[i].get() : nullptr;
  }
  size_t itemCount() {
    std::lock_guard<std::mutex> lk(mu_);
    return items_.size();
  }
  std::string icon() {
    std::lock_guard<std::mutex> lk(mu_);
    return icon_;
  }

  OpLog log;
  OpLog tooltips;
  std::atomic<bool> hostSeen{true};

 private:
  // Queued onto the default main context, which run() iterates; like the
  // real facility's, it does nothing once run() has ended (a later test may
  // drain the context long after this tray is gone).
  void onLoop(std::function<void()> fn) {
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* f = static_cast<std::function<void()>*>(data);
          (*f)();
          delete f;
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>([running = running_, fn = std::move(fn)] {
          if (*running) fn();
        }));
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<FakeItem>> items_;
  std::string icon_;
  std::function<void()> notificationAction_;
  std::atomic<bool> quit_{false};
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
};

// Runs the default GLib main context on a thread of its own, for tests
// without a FakeTray::run.
class MainContextThread {
 public:
  MainContextThread() : loop_(g_main_loop_new(nullptr, FALSE)), thread_([this] { g_main_loop_run(loop_); }) {}
  ~MainContextThread() {
    // Quitting from an idle callback makes sure the loop has started first.
    g_idle_add(
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
  }

 private:
  GMainLoop* loop_;
  std::thread thread_;
};

// Runs what earlier tests left queued on the default context.
inline void drainMainContext() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace qf::test
