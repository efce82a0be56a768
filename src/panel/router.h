// The panel's router: a fixed table of routes matched by exact path or by
// prefix, the most specific winning, behind the Host check and with the key
// guard on the rows that ask for it.
#pragma once

#include <functional>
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
// Whether a route's handler may wait for anything (the server, a child
// process, the request's body), or only reads memory and answers at once.
enum class Pace { mayWait, atOnce };

struct Route {
  std::string path;
  Match match;
  Guard guard;
  http::Handler handler;
  Pace pace = Pace::mayWait;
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
  // True when serve() answers the request without waiting: a redirect, a
  // path no route takes, or a route of Pace::atOnce.
  bool answersAtOnce(const http::Request& req) const;

 private:
  std::vector<Route> routes_;
};

// A handler that also tells the server which requests it answers at once
// (http::ServerOptions::answersAtOnce).
class PanelHandler {
 public:
  PanelHandler(http::Handler handler, std::function<bool(const http::Request&)> answersAtOnce)
      : handler_(std::move(handler)), answersAtOnce_(std::move(answersAtOnce)) {}
  void operator()(http::Request& req, http::ResponseWriter& w) const { handler_(req, w); }
  bool answersAtOnce(const http::Request& req) const { return answersAtOnce_(req); }
  // The server's options with this handler's pace filled in.
  http::ServerOptions serverOptions(http::ServerOptions opts = {}) const {
    opts.answersAtOnce = answersAtOnce_;
    return opts;
  }

 private:
  http::Handler handler_;
  std::function<bool(const http::Request&)> answersAtOnce_;
};

// The whole panel frame over a table: the Host check on every request (403
// before anything else), then the redirects, then the matching route, wrapped
// in requireApiKey with `apiKey` where its row says Guard::key.
PanelHandler newPanelRouter(std::vector<Route> routes, const std::string& apiKey, std::string listenHost);

}  // namespace qf
