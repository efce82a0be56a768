// The panel's router: a fixed table of routes matched by exact path or by
// prefix, the most specific winning, behind the Host check and with the key
// guard on the rows that ask for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"

namespace qf {

enum class Match {
  exact,   // the path itself only ("/api/login" does not take "/api/login/")
  prefix,  // the path ends in "/" and takes everything below it
};
enum class Guard { none, key };
// Whether a route's handler holds descriptors of its own while it lasts (a
// connection to the server, files): near the descriptor limit such a request
// is refused with a 503, so that the page and the short calls still have
// room.
enum class Holds { little, descriptors };

struct Route {
  std::string path;
  Match match;
  Guard guard;
  http::Handler handler;
  Holds holds = Holds::little;
};

// "/" for empty; a leading "/" added; "//", "." and ".." resolved; a
// trailing slash kept.
std::string cleanPath(std::string_view path);

class Router {
 public:
  explicit Router(std::vector<Route> routes);

  // The route that takes a clean path: one registered for exactly that path,
  // else the longest prefix route above it; null when none does.
  const Route* find(std::string_view path) const;

  // Where a request must be sent before it is routed: its clean form, or
  // "/tree/" for "/tree" when only the prefix route "/tree/" exists. The
  // raw query is kept. nullopt when the path can be routed as it is.
  std::optional<std::string> redirectLocation(std::string_view path, std::string_view rawQuery) const;

  // Redirects (301) or runs the route's handler as it is (unguarded).
  void serve(http::Request& req, http::ResponseWriter& w) const;

 private:
  std::vector<Route> routes_;
};

// The whole panel frame over a table: the Host check on every request (403
// before anything else), then the redirects, then the matching route, wrapped
// in requireApiKey with `apiKey` where its row says Guard::key (and behind
// the descriptor check where it says Holds::descriptors).
http::Handler newPanelRouter(std::vector<Route> routes, const std::string& apiKey, std::string listenHost);

}  // namespace qf
