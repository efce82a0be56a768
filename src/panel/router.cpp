/*
 * Builds the panel's request handler from a route table. Each request first gets its no-store
 * header and the Host check, then a possible redirect to its clean path, then the lookup and the
 * route's wrapped handler. Redirects are therefore answered ahead of the key guard, which sits
 * inside the handlers. The table is fixed once built, so requests share it without a lock.
 */
#include "panel/router.h"

#include <nlohmann/json.hpp>

#include "base/percent_encoding.h"
#include "base/slash_path.h"
#include "base/strings.h"
#include "panel/guard.h"
#include "panel/host_check.h"
#include "panel/json_writer.h"
#include "panel/page_routes.h"

namespace qf {

namespace {

// Quotes are escaped too, because the result also lands inside a double-quoted href; bytes of
// multi-byte UTF-8 characters pass through unchanged.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void movedPermanently(http::Request& req, http::ResponseWriter& w, const std::string& location) {
  w.setHeader("Location", location);
  if (req.method == "GET" || req.method == "HEAD") w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(301);
  if (req.method == "GET") w.write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
}

bool isApiPath(std::string_view cleanedPath) {
  return cleanedPath == "/api" || startsWith(cleanedPath, "/api/");
}

void refuseHost(http::Request& req, http::ResponseWriter& w) {
  const char* message = "Geçersiz Host başlığı";
  // The Host check runs before any redirect, so the path may still be unclean: "//api/login" has
  // to get the JSON refusal as well.
  if (isApiPath(cleanPath(req.path))) {
    setGuardHeaders(w);
    writeJSON(w, 403, nlohmann::json{{"ok", false}, {"error", message}});
  } else {
    http::plainError(w, 403, message);
  }
}

}  // namespace

std::string cleanPath(std::string_view path) {
  std::string out = cleanSlashPath(startsWith(path, "/") ? std::string(path) : "/" + std::string(path));
  // The root is left out, or "/" would become "//".
  if (out != "/" && endsWith(path, "/")) out += '/';
  return out;
}

Router::Router(std::vector<Route> routes) : routes_(std::move(routes)) {}

const Route* Router::find(std::string_view path) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    // An exact hit ends the search whatever the row's match kind; with duplicate paths the earlier
    // row wins.
    if (r.path == path) return &r;
    if (r.match == Match::prefix && startsWith(path, r.path) && (!best || r.path.size() > best->path.size())) {
      best = &r;
    }
  }
  return best;
}

std::optional<std::string> Router::redirectLocation(std::string_view path, std::string_view rawQuery) const {
  std::string target = cleanPath(path);
  bool registered = false, prefixBelow = false;
  for (const auto& r : routes_) {
    registered = registered || r.path == target;
    prefixBelow = prefixBelow || (r.match == Match::prefix && r.path == target + "/");
  }
  // One redirect does both repairs: with only "/tree/" registered, "/a/../tree" cleans to "/tree"
  // and leaves as "/tree/". An exact "/tree" row would suppress the added slash.
  if (!registered && prefixBelow) {
    target += '/';
  } else if (target == path) {
    return std::nullopt;
  }
  // The path was decoded on arrival; the raw query goes back as it came.
  std::string location = percentEncode(target, UrlPart::path);
  if (!rawQuery.empty()) location += "?" + percentEncode(rawQuery, UrlPart::headerText);
  return location;
}

void Router::serve(http::Request& req, http::ResponseWriter& w) const {
  if (auto location = redirectLocation(req.path, req.rawQuery)) {
    movedPermanently(req, w, *location);
    return;
  }
  const Route* route = find(req.path);
  if (!route) {
    notFound(req, w);
    return;
  }
  route->handler(req, w);
}

http::Handler newPanelRouter(std::vector<Route> routes, const std::string& apiKey, std::string listenHost) {
  // The key guard is wrapped last and so runs first: a request it refuses never reaches the
  // descriptor check.
  for (auto& r : routes) {
    if (r.holds == Holds::descriptors) r.handler = refuseNearDescriptorLimit(std::move(r.handler));
    if (r.guard == Guard::key) r.handler = requireApiKey(std::move(r.handler), apiKey);
  }
  // Copies of the returned handler share this one router through the pointer, which also keeps the
  // table alive as long as any of them.
  auto router = std::make_shared<const Router>(std::move(routes));
  auto hostAllowed = [listenHost = std::move(listenHost)](const http::Request& req) {
    return isAllowedHost(req.host, listenHost);
  };
  return [router, hostAllowed](http::Request& req, http::ResponseWriter& w) {
    // Every answer of the panel, refusals and redirects included: none is
    // for a cache to keep (the page holds the run's key).
    w.setHeader("Cache-Control", "no-store");
    if (!hostAllowed(req)) {
      refuseHost(req, w);
      return;
    }
    router->serve(req, w);
  };
}

}  // namespace qf
