// A desktop for the panel's tests: records what the panel asks of it and
// reports a drop snapshot that the test sets.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "panel/panel_desktop.h"

namespace qf::test {

class RecordingDesktop : public PanelDesktop {
 public:
  void hidePopup() override { add("hide"); }
  void openBrowser(const std::string& url) override { add("browser:" + url); }
  void sessionChanged() override { add("session"); }
  NativeDropInfo lastNativeDrop() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return drop_;
  }

  void setDrop(NativeDropInfo d) {
    std::lock_guard<std::mutex> lk(mu_);
    drop_ = std::move(d);
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }

 private:
  void add(std::string call) {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  NativeDropInfo drop_;
};

}  // namespace qf::test
