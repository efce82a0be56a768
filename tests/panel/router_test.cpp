/*
 * Checks path cleaning, route choice and redirects on literal strings, with no server running. The
 * routes carry null handlers, so a test may look one up or ask for a redirect but must not call
 * it. Trailing slashes matter throughout: cleaning keeps them, an exact route does not match with
 * one added, and a prefix route covers what lies below it.
 */
#include "panel/router.h"

#include <gtest/gtest.h>

#include <optional>

namespace qf {
namespace {

// A final ".." or "." leaves no slash behind unless one follows it: "/./a/." gives "/a", "/a/./"
// gives "/a/". Steps above the root stop at the root, and "..." is an ordinary name.
TEST(CleanPath, ResolvesLikeAPathNotAFileSystem) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},          {"/", "/"},           {"a", "/a"},            {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"}, {"//a", "/a"},        {"/a//b//", "/a/b/"},   {"/./a/.", "/a"},
      {"/a/./", "/a/"},   {"/a/../b", "/b"},    {"/a/b/../", "/a/"},    {"/..", "/"},
      {"/../../a", "/a"}, {"/a/..", "/"},       {"/a/../", "/"},        {"/.../a", "/.../a"},
      {"/api", "/api"},   {"/api/x/../", "/api/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

// The table's shape: the two catch-alls and some exact routes.
Router sampleRouter() {
  return Router({{"/", Match::prefix, Guard::none, nullptr},
                 {"/app.js", Match::exact, Guard::none, nullptr},
                 {"/api/", Match::prefix, Guard::none, nullptr},
                 {"/api/login", Match::exact, Guard::key, nullptr},
                 {"/api/upload", Match::exact, Guard::key, nullptr},
                 {"/api/upload-local", Match::exact, Guard::key, nullptr}});
}

TEST(Router, MostSpecificRouteWins) {
  Router router = sampleRouter();
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"/index.html", "/"},
      {"/app.js", "/app.js"},
      {"/app.js/", "/"},
      {"/app.jsx", "/"},
      {"/api/", "/api/"},
      {"/api/unknown", "/api/"},
      {"/api/login", "/api/login"},
      {"/api/login/", "/api/"},
      {"/api/login/x", "/api/"},
      {"/api/upload", "/api/upload"},
      {"/api/upload-local", "/api/upload-local"},
      {"/api/uploads", "/api/"},
      {"/apix", "/"},
  };
  for (const auto& [path, want] : cases) {
    const Route* r = router.find(path);
    ASSERT_NE(r, nullptr) << path;
    EXPECT_EQ(r->path, want) << path;
  }
  // With no catch-all registered, an unmatched path yields null, so a caller has to test the
  // pointer.
  EXPECT_EQ(Router({{"/app.js", Match::exact, Guard::none, nullptr}}).find("/"), nullptr);
}

// No value means the path is served as it stands. "/api" gains a slash because only "/api/" is
// registered. The path is percent-encoded afresh, while the query keeps escapes it already has,
// such as %2F, and gets only its raw blank and non-ASCII bytes encoded.
TEST(Router, RedirectsToCleanForm) {
  Router router = sampleRouter();
  struct Case {
    const char* path;
    const char* rawQuery;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/", "", std::nullopt},
      {"/api/login", "", std::nullopt},
      {"/api/login/", "", std::nullopt},
      {"/api/", "a=1", std::nullopt},
      {"/api", "", "/api/"},
      {"/api", "token=k&x=%2F", "/api/?token=k&x=%2F"},
      {"//api", "", "/api/"},
      {"//api/login", "", "/api/login"},
      {"/api/./login", "token=1", "/api/login?token=1"},
      {"/x/../api/status", "", "/api/status"},
      {"/a//", "", "/a/"},
      {"/..", "", "/"},
      {"", "", "/"},
      {"//a b?c#d/é", "", "/a%20b%3Fc%23d/%C3%A9"},
      {"//a", "q=\xc3\xa9 x", "/a?q=%C3%A9%20x"},
      {"//a:b@c;d=e$f+g,h&i~j'k", "", "/a:b@c;d=e$f+g,h&i~j%27k"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(router.redirectLocation(c.path, c.rawQuery), c.want) << c.path << "?" << c.rawQuery;
  }
}

}  // namespace
}  // namespace qf
