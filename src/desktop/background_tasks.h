// Short jobs started on threads of their own (the tray's status checks), so
// that whoever started them can wait for all of them before shutting down.
// A check is a thread because it waits up to 4 s for the server: on the menu
// loop a click meanwhile would be lost, on the GTK loop the popup would
// freeze. It ends with its answer, so an idle tray runs none.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace qf {

class BackgroundTasks {
 public:
  // Runs fn on a new thread and returns at once.
  void spawn(std::function<void()> fn);
  // Waits until every spawned job has returned.
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

}  // namespace qf
