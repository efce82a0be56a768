// Runs a panel request in process: a request built from fuzz bytes, its body
// handed over in chunks, and a writer that records the answer.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "http/server.h"

namespace qf::fuzz {

class RecordingWriter : public http::ResponseWriter {
 public:
  void setHeader(const std::string& name, const std::string& value) override {
    deleteHeader(name);
    headers.emplace_back(name, value);
  }
  void deleteHeader(const std::string& name) override {
    std::erase_if(headers, [&](const auto& h) { return equalFoldAscii(h.first, name); });
  }
  std::string getHeader(const std::string& name) const override { return http::headerValue(headers, name); }
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  bool write(std::string_view data) override {
    writeHeader(200);
    body.append(data);
    return true;
  }
  bool flush() override { return true; }
  bool headerWritten() const override { return status != 0; }

  int status = 0;
  http::Headers headers;
  std::string body;

  // The answer as JSON (the writer's line feed included); discarded when it is none.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// A request as the server would hand it to the router; `chunk` bounds every
// body read (0: no bound).
inline http::Request makeRequest(std::string method, const std::string& path, const std::string& rawQuery,
                                 http::Headers headers, std::string body, size_t chunk) {
  http::Request req;
  req.method = std::move(method);
  req.path = path;
  req.rawQuery = rawQuery;
  req.target = rawQuery.empty() ? path : path + "?" + rawQuery;
  req.proto = "HTTP/1.1";
  req.headers = std::move(headers);
  req.remoteAddr = "127.0.0.1:40000";
  req.host = "127.0.0.1:8765";
  req.headers.emplace_back("Host", req.host);
  req.contentLength = static_cast<long long>(body.size());
  auto src = std::make_shared<std::pair<std::string, size_t>>(std::move(body), 0);
  req.bodyReader = [src, chunk](char* buf, size_t len) -> long long {
    size_t left = src->first.size() - src->second;
    size_t n = std::min(left, len);
    if (chunk) n = std::min(n, chunk);
    std::copy_n(src->first.data() + src->second, n, buf);
    src->second += n;
    return static_cast<long long>(n);
  };
  return req;
}

}  // namespace qf::fuzz
