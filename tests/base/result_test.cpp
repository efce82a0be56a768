#include "base/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qf {
namespace {

Result<std::unique_ptr<int>> answer(bool fail) {
  if (fail) return Error("kapalı");
  return std::make_unique<int>(42);
}

TEST(Result, ASuccessGivesItsValue) {
  Result<std::unique_ptr<int>> got = answer(false);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(*got.value(), 42);
  std::unique_ptr<int> taken = std::move(got).value();
  EXPECT_EQ(*taken, 42);
}

// Reading the value of a failure is a programming error: the process ends
// with the failure in its last words instead of going on with a default.
TEST(ResultDeathTest, ReadingTheValueOfAFailureEndsTheProcess) {
  const Result<std::unique_ptr<int>> failed = answer(true);
  EXPECT_DEATH((void)failed.value(), "value of a failed result was read.*kapalı");
  Result<std::unique_ptr<int>> movable = answer(true);
  EXPECT_DEATH((void)std::move(movable).value(), "kapalı");
  // A failure that comes later, over a value already set, counts the same.
  Result<std::string> late = std::string("yarım");
  late.err = Error("kesildi");
  EXPECT_DEATH((void)late.value(), "kesildi");
}

// What a function leaves after a failure on purpose (the part done before
// it was cut short) is read by name, never through value().
TEST(Result, APartialValueIsReadByName) {
  Result<std::vector<int>> cut{{1, 2}, Error("iptal")};
  ASSERT_TRUE(cut.err);
  EXPECT_EQ(cut.partialValue(), (std::vector<int>{1, 2}));
  EXPECT_EQ(cut.err.text(), "iptal");
}

}  // namespace
}  // namespace qf
