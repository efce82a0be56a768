// The unguarded routes: the panel page with the key written into it, its
// three assets, and the plain-text 404 of the two catch-alls.
#pragma once

#include <string>
#include <string_view>

#include "http/server.h"

namespace qf {

// The page with "<script>window.TRAY_API_KEY = '<key>';</script>" placed right
// after the first "<head>" (a page without one gets no key).
std::string renderIndexPage(std::string_view page, std::string_view key);

// The root catch-all: "/" and "/index.html" answer the page rendered with
// `apiKey`, read afresh on every request; any other path a plain-text 404.
http::Handler indexPage(std::string apiKey);

// One embedded file with a fixed content type, or plain-text 404
// "kaynak bulunamadı" when the program holds no such file.
void serveEmbed(http::ResponseWriter& w, std::string_view name, const std::string& contentType);

// Plain-text 404 "404 page not found".
void notFound(http::Request& req, http::ResponseWriter& w);

}  // namespace qf
