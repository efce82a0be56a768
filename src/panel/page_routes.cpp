/*
 * Serves the panel page and its assets out of the embedded files. indexPage keeps the key in the
 * handler it returns, and for each request serveIndex checks the path, fetches the page and has
 * renderIndexPage insert the key. Failures end in a plain-text error before any page header is
 * set.
 */
#include "panel/page_routes.h"

#include "webui/embedded.h"

namespace qf {

namespace {

void replaceFirst(std::string& s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
}

void serveIndex(http::Request& req, http::ResponseWriter& w, std::string_view apiKey) {
  if (req.path != "/" && req.path != "/index.html") {
    notFound(req, w);
    return;
  }
  auto page = embeddedFile("webui/index.html");
  if (!page) {
    http::plainError(w, 500, "panel yüklenemedi");
    return;
  }
  std::string body = renderIndexPage(*page, apiKey);
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  // The body carries the key, so no cache may store it.
  w.setHeader("Cache-Control", "no-store");
  w.writeHeader(200);
  w.write(body);
}

}  // namespace

std::string renderIndexPage(std::string_view page, std::string_view key) {
  std::string out(page);
  // Begins with the tag itself, because the replacement takes the original "<head>" away. Placed
  // there, the key is defined before later scripts run.
  std::string script = "<head>\n  <script>window.TRAY_API_KEY = '";
  script.append(key);
  script += "';</script>";
  replaceFirst(out, "<head>", script);
  return out;
}

http::Handler indexPage(std::string apiKey) {
  return [apiKey = std::move(apiKey)](http::Request& req, http::ResponseWriter& w) { serveIndex(req, w, apiKey); };
}

void serveEmbed(http::ResponseWriter& w, std::string_view name, const std::string& contentType) {
  auto file = embeddedFile(name);
  if (!file) {
    http::plainError(w, 404, "kaynak bulunamadı");
    return;
  }
  w.setHeader("Content-Type", contentType);
  w.setHeader("Cache-Control", "no-store");
  w.writeHeader(200);
  w.write(*file);
}

void notFound(http::Request&, http::ResponseWriter& w) { http::plainError(w, 404, "404 page not found"); }

}  // namespace qf
