// Reads the answers a server wrote on one connection, strictly: a status
// line, header fields, and a body framed by its length, chunked, or running
// to the end of the connection. Interim 1xx answers are skipped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace qf::fuzz {

struct Answer {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool toTheEnd = false;  // the body ran to the end of the connection

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (sameLetters(k, name)) return v;
    return "";
  }
  // Whether the answer says that the connection ends after it.
  bool announcesClose() const {
    if (toTheEnd) return true;
    std::string c = header("Connection");
    return version == "HTTP/1.1" ? sameLetters(c, "close") : !sameLetters(c, "keep-alive");
  }
};

class AnswerReader {
 public:
  explicit AnswerReader(std::string_view stream) : in_(stream) {}

  bool atEnd() const { return at_ == in_.size(); }
  const std::string& error() const { return error_; }

  // The next final answer; false with error() set when the bytes are not
  // one. A body is expected unless the request was HEAD.
  bool next(bool headRequest, Answer& a) {
    for (;;) {
      a = Answer{};
      if (!readHead(a)) return false;
      if (a.status >= 200) break;
      if (a.status != 100) return fail("interim answer " + std::to_string(a.status));
    }
    if (headRequest || a.status == 204 || a.status == 304) return true;
    std::string te = a.header("Transfer-Encoding"), cl = a.header("Content-Length");
    if (!te.empty()) {
      if (!sameLetters(te, "chunked") || !cl.empty()) return fail("framing " + te + " / " + cl);
      return readChunked(a.body);
    }
    if (!cl.empty()) {
      if (cl.size() > 12 || cl.find_first_not_of("0123456789") != std::string::npos) return fail("length " + cl);
      size_t n = std::stoull(cl);
      if (in_.size() - at_ < n) return fail("body shorter than its length");
      a.body = in_.substr(at_, n);
      at_ += n;
      return true;
    }
    a.body = in_.substr(at_);
    at_ = in_.size();
    a.toTheEnd = true;
    return true;
  }

 private:
  bool fail(std::string why) {
    error_ = std::move(why) + " at byte " + std::to_string(at_);
    return false;
  }

  bool line(std::string_view& out) {
    size_t crlf = in_.find("\r\n", at_);
    if (crlf == std::string_view::npos) return fail("unterminated line");
    out = in_.substr(at_, crlf - at_);
    at_ = crlf + 2;
    return true;
  }

  bool readHead(Answer& a) {
    std::string_view status;
    if (!line(status)) return false;
    // "HTTP/1.x DDD reason", the reason printable and not empty.
    bool ok = status.size() > 13 && (status.substr(0, 9) == "HTTP/1.1 " || status.substr(0, 9) == "HTTP/1.0 ") &&
              status[12] == ' ';
    for (size_t i = 9; ok && i < 12; ++i) ok = status[i] >= '0' && status[i] <= '9';
    for (size_t i = 13; ok && i < status.size(); ++i) ok = status[i] >= ' ' && status[i] < 0x7f;
    if (!ok) return fail("status line \"" + std::string(status) + "\"");
    a.version = status.substr(0, 8);
    a.status = std::stoi(std::string(status.substr(9, 3)));
    if (a.status < 100 || a.status > 599) return fail("status " + std::to_string(a.status));
    for (;;) {
      std::string_view field;
      if (!line(field)) return false;
      if (field.empty()) return true;
      size_t colon = field.find(": ");
      if (colon == std::string_view::npos || colon == 0) return fail("header line");
      for (unsigned char c : field)
        if ((c < ' ' && c != '\t') || c == 0x7f) return fail("control byte in a header line");
      a.headers.emplace_back(field.substr(0, colon), field.substr(colon + 2));
    }
  }

  bool readChunked(std::string& body) {
    for (;;) {
      std::string_view size;
      if (!line(size)) return false;
      if (size.empty() || size.size() > 15 || size.find_first_not_of("0123456789abcdef") != std::string_view::npos)
        return fail("chunk size");
      size_t n = std::stoull(std::string(size), nullptr, 16);
      if (n == 0) {
        std::string_view end;
        if (!line(end)) return false;
        return end.empty() || fail("trailer");
      }
      if (in_.size() - at_ < n + 2 || in_.substr(at_ + n, 2) != "\r\n") return fail("chunk data");
      body.append(in_.substr(at_, n));
      at_ += n + 2;
    }
  }

  std::string_view in_;
  size_t at_ = 0;
  std::string error_;
};

}  // namespace qf::fuzz
