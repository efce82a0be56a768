/*
 * Performs one blocking HTTP exchange on a libcurl easy handle and gathers the answer into an
 * HttpResponse. The GET and POST calls end in httpRequest, which takes a prepared handle from
 * newEasy and a header list from headerList, then lets libcurl feed the body and header callbacks
 * while curl_easy_perform runs. Each exchange has its own handle, so nothing is carried from one
 * request to the next; only the global libcurl set-up is shared.
 */
#include "support/http_client.h"

#include <cstdlib>
#include <mutex>

#include "base/strings.h"
#include "support/curl_easy.h"

namespace qf::test {

namespace detail {

namespace {

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  addHeaderLine(std::string(data, size * n), static_cast<Headers*>(user));
  return size * n;
}

}  // namespace

// The split is at the first colon, so "Host: a:80" gives the name "Host" and the value "a:80". A
// line without a colon, such as the blank one that ends a head, adds nothing.
long addHeaderLine(const std::string& line, Headers* into) {
  if (startsWith(line, "HTTP/")) {
    into->clear();
    auto space = line.find(' ');
    // "HTTP/1.1 404 Not Found" gives 404: strtol starts after the first space and stops at the
    // next.
    return space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
  }
  if (auto colon = line.find(':'); colon != std::string::npos)
    into->emplace_back(line.substr(0, colon), trimSpace(line.substr(colon + 1)));
  return 0;
}

EasyPtr newEasy(const std::string& url) {
  static std::once_flag once;
  // The global set-up has to come before the first handle, and handles are also made on HttpStream
  // threads; call_once makes a second caller wait until it is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  EasyPtr c(curl_easy_init());
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c.get(), CURLOPT_PATH_AS_IS, 1L);
  return c;
}

SlistPtr headerList(const Headers& headers) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers)
    list = curl_slist_append(list, (name + ": " + value).c_str());
  // A name with a bare colon tells libcurl to leave out its own header of that name.
  if (findHeader(headers, "Expect").empty()) list = curl_slist_append(list, "Expect:");
  if (findHeader(headers, "Content-Type").empty()) list = curl_slist_append(list, "Content-Type:");
  return SlistPtr(list);
}

// Only the pointer is stored, so `into` must outlive the transfer.
void collectHeaders(CURL* c, Headers* into) {
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, into);
}

}  // namespace detail

namespace {

size_t appendBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  // Any count other than the one delivered makes libcurl abort the transfer.
  return size * n;
}

}  // namespace

std::string findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (equalFoldAscii(n, name)) return v;
  return "";
}

std::string HttpResponse::header(std::string_view name) const {
  return findHeader(headers, name);
}

nlohmann::json HttpResponse::json() const {
  // The last argument turns exceptions off, which is what makes bad input a discarded value.
  return nlohmann::json::parse(body, nullptr, false);
}

HttpResponse httpRequest(const std::string& method, const std::string& url,
                         const std::string& body, const Headers& headers,
                         std::chrono::milliseconds timeout) {
  HttpResponse r;
  auto c = detail::newEasy(url);
  auto list = detail::headerList(headers);
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // Naming HEAD through CURLOPT_CUSTOMREQUEST would change only the word sent, and libcurl would
    // still wait for a body.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!body.empty() || method == "POST" || method == "PUT") {
    // The explicit size lets a body hold zero bytes. CURLOPT_POSTFIELDS keeps the pointer without
    // copying, so `body` must stay alive until curl_easy_perform returns, as must `list`.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  detail::collectHeaders(h, &r.headers);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // The status stays 0 here, but headers and body keep whatever arrived before the failure.
    r.error = qf::Error(method + " " + url + ": " + curl_easy_strerror(rc));
    r.curlCode = rc;
    return r;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  return r;
}

HttpResponse httpGet(const std::string& url, const Headers& headers,
                     std::chrono::milliseconds timeout) {
  return httpRequest("GET", url, "", headers, timeout);
}

HttpResponse httpPost(const std::string& url, const std::string& body, const Headers& headers,
                      std::chrono::milliseconds timeout) {
  return httpRequest("POST", url, body, headers, timeout);
}

HttpResponse httpPostJson(const std::string& url, const nlohmann::json& value, Headers headers,
                          std::chrono::milliseconds timeout) {
  headers.emplace_back("Content-Type", "application/json");
  return httpRequest("POST", url, value.dump(), headers, timeout);
}

}  // namespace qf::test
