/*
 * Checks cleanSlashPath on relative, rooted and empty paths: leading ".." steps stay in a relative
 * path, vanish after a root slash, and empty input becomes ".".
 */
#include "base/slash_path.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace qf {
namespace {

TEST(CleanSlashPath, FollowsTheUsualLexicalRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},         {"/", "/"},          {"a//b/", "a/b"},  {"./a/./b/.", "a/b"}, {"a/../..", ".."},
      {"/../a", "/a"},   {"../../a/b/..", "../../a"}, {"a/b/../c", "a/c"}, {"//x//", "/x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanSlashPath(in), want) << in;
}

}  // namespace
}  // namespace qf
