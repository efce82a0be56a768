// One stand-in server per test suite, reset before every test, and the
// requests it received, looked up by path.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/standin.h"

namespace qf::test {

class WithStandIn : public testing::Test {
 protected:
  static void SetUpTestSuite() { standin_ = std::make_unique<StandIn>(); }
  static void TearDownTestSuite() { standin_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(standin_->ok());
    ASSERT_TRUE(standin_->reset());
  }

  static StandIn& standin() { return *standin_; }

  // Requests whose path (query included) is exactly `path`, oldest first.
  static std::vector<nlohmann::json> requestsTo(const std::string& path) { return standin_->requestsTo(path); }
  // Requests whose path (query included) starts with `prefix`.
  static std::vector<nlohmann::json> requestsUnder(const std::string& prefix) {
    std::vector<nlohmann::json> out;
    for (const auto& r : standin_->requests())
      if (r.value("path", "").rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }

 private:
  static inline std::unique_ptr<StandIn> standin_;
};

}  // namespace qf::test
