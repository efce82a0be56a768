// Blocking HTTP calls for tests, on libcurl: one request, the whole answer.
// Never goes through a proxy, whatever the environment says.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qf::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  long status = 0;  // 0 when the exchange failed
  Headers headers;  // in arrival order, names as the server wrote them
  std::string body;
  qf::Error error;  // the transport failure, if any
  int curlCode = 0;  // and libcurl's result code for it

  // The first header of that name (case-insensitive), "" when absent.
  std::string header(std::string_view name) const;
  // The body parsed as JSON; a discarded value when it is not JSON.
  nlohmann::json json() const;
};

// Sends `body` as given: no Content-Type is added unless `headers` has one.
HttpResponse httpRequest(const std::string& method, const std::string& url,
                         const std::string& body = "", const Headers& headers = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

HttpResponse httpGet(const std::string& url, const Headers& headers = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

HttpResponse httpPost(const std::string& url, const std::string& body,
                      const Headers& headers = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

// POST of a JSON value with "Content-Type: application/json".
HttpResponse httpPostJson(const std::string& url, const nlohmann::json& value,
                          Headers headers = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Case-insensitive lookup in a header list, "" when absent.
std::string findHeader(const Headers& headers, std::string_view name);

}  // namespace qf::test
