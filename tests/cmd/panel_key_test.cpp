/*
 * Checks the panel's API key in two ways: keys from the real generator must be well formed and
 * distinct, and keys built from a scripted byte source must match exact text. The script replaces
 * the system's random source and counts its calls, so a case can fix both the result and the
 * number of reads. A key is 16 bytes written as 32 hex digits, and any failure to gather all 16
 * must give no key instead of a shorter one.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "cmd/panel_key.h"

namespace qf {
namespace {

bool isLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(PanelApiKey, FreshThirtyTwoLowercaseHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::optional<std::string> key = generatePanelApiKey();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
    EXPECT_TRUE(isLowerHex(*key)) << *key;
    seen.insert(*key);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// A scripted source: each step hands out some bytes of the sequence 0x00,
// 0x11, ... 0xff, or fails with an errno.
struct Step {
  ssize_t count;  // bytes to hand out; -1 fails with err
  int err = 0;
};

RandomSource scripted(std::vector<Step> steps, int* calls) {
  return [steps = std::move(steps), calls, next = uint8_t{0}](void* buf, size_t len) mutable -> ssize_t {
    // The counter belongs to the caller, because the source is handed over by value, and it goes
    // up before any outcome is chosen, so failed reads count too.
    const size_t at = static_cast<size_t>((*calls)++);
    // A reader that asks more often than the script allows gets an error instead of looping for
    // ever.
    if (at >= steps.size()) {
      errno = EIO;
      return -1;
    }
    if (steps[at].count < 0) {
      errno = steps[at].err;
      return -1;
    }
    // The copy is limited to len even when the step claims more. With steps 10 and 7, the second
    // read asks for 6 bytes, gets 6 and is told 7, which must be rejected.
    const size_t n = std::min(len, static_cast<size_t>(steps[at].count));
    // next carries on between calls, so a short read stored at the wrong offset shows up as a
    // wrong key.
    for (size_t i = 0; i < n; ++i, next = static_cast<uint8_t>(next + 0x11)) static_cast<uint8_t*>(buf)[i] = next;
    return steps[at].count;  // may claim more than asked, as a broken source would
  };
}

TEST(PanelApiKey, ReadsThroughInterruptionsAndShortReads) {
  const std::string want = "00112233445566778899aabbccddeeff";
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<std::string> want;
    int calls;
  };
  const Case cases[] = {
      {"one read", {{16}}, want, 1},
      {"interrupted, then whole", {{-1, EINTR}, {-1, EINTR}, {16}}, want, 3},
      {"short reads add up", {{5}, {-1, EINTR}, {1}, {10}}, want, 4},
      {"byte by byte", std::vector<Step>(16, Step{1}), want, 16},
      {"source unavailable", {{-1, ENOSYS}}, std::nullopt, 1},
      {"fails after a short read", {{8}, {-1, EIO}}, std::nullopt, 2},
      {"returns nothing", {{4}, {0}}, std::nullopt, 2},
      {"claims more than asked", {{10}, {7}}, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    EXPECT_EQ(panelApiKeyFrom(scripted(c.steps, &calls)), c.want);
    EXPECT_EQ(calls, c.calls);
  }
}

}  // namespace
}  // namespace qf
