/*
 * Checks three text-to-number helpers against tables: a signed parser for a whole text, a stricter
 * one for bare digits, and a hex digit lookup. Refusal is nullopt for the first two and -1 for the
 * third, so a parsed 0 is never taken for a failure.
 */
#include "base/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <cctype>
#include <optional>
#include <string>

namespace qf {
namespace {

TEST(ParseDecimalInt, WholeTextWithinTheSignedRange) {
  // One past either limit must give nullopt, neither wrapped nor clamped.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::string text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1x", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"1.5", std::nullopt},
      {"١", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDecimalInt(c.text), c.want) << '"' << c.text << '"';
}

// A length on the wire: digits only, no sign, no blank, at most 18 of them.
TEST(Decimal, DigitsOnly) {
  // Any 18 digits fit into 64 signed bits, so the digit bound rules out overflow by itself; the
  // 19-digit case is refused although its value would fit.
  const struct {
    std::string_view text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"0", 0},        {"007", 7},          {"123456789012345678", 123456789012345678},
      {"+1", std::nullopt}, {"-1", std::nullopt}, {"1234567890123456789", std::nullopt},
      {"", std::nullopt},   {" 1", std::nullopt}, {"1,2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDecimalDigits(c.text), c.want) << '"' << c.text << '"';
}

TEST(Decimal, HexDigits) {
  const std::string_view digits = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(hexDigitValue(digits[i]), i);
    EXPECT_EQ(hexDigitValue(static_cast<char>(std::toupper(digits[i]))), i);
  }
  // Includes the characters just outside each range: '/' and ':' around the digits, '@' and 'G'
  // around the capitals, '`' and 'g' around the small letters.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', 'x', '-', '\0'})
    EXPECT_EQ(hexDigitValue(c), -1) << c;
}

}  // namespace
}  // namespace qf
