#include "http/response_writer.h"

#include <ctime>

#include "base/log.h"
#include "base/strings.h"
#include "http/request_head.h"
#include "http/status_text.h"
#include "http/token.h"

namespace qf::http {

namespace {

// Answers shorter than this go out with a Content-Length when the handler
// returns; longer ones switch to streaming.
constexpr size_t kBufferLimit = 64 * 1024;

bool bodyAllowedForStatus(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

// "content-type" -> "Content-Type"; names with characters outside a token
// are kept as given.
std::string canonicalName(const std::string& name) {
  std::string out = name;
  bool upper = true;
  for (char& c : out) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return name;
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool isValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  return true;
}

// A line break inside a value would start a header of the handler's
// choosing; it becomes a blank, as is customary.
std::string headerSafeValue(const std::string& v) {
  std::string out = v;
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

long long parseLength(const std::string& v) {
  if (v.empty() || v.size() > 18) return -1;
  long long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string hex(size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[n % 16]);
    n /= 16;
  } while (n);
  return out;
}

}  // namespace

void ConnResponseWriter::setHeader(const std::string& name, const std::string& value) {
  if (status_) return;
  deleteHeader(name);
  headers_.emplace_back(canonicalName(name), value);
}

void ConnResponseWriter::deleteHeader(const std::string& name) {
  if (status_) return;
  std::erase_if(headers_, [&](const auto& kv) { return equalFoldAscii(kv.first, name); });
}

std::string ConnResponseWriter::getHeader(const std::string& name) const { return headerValue(headers_, name); }

void ConnResponseWriter::writeHeader(int status) {
  if (status_) return;
  if (status < 200 || status > 999) {
    logf("http: ignored response status %d", status);
    return;
  }
  status_ = status;
  std::string cl = getHeader("Content-Length");
  if (!cl.empty()) {
    declaredLength_ = parseLength(trimSpace(cl));
    if (declaredLength_ < 0) logf("http: invalid Content-Length of \"%s\"", cl.c_str());
  }
}

bool ConnResponseWriter::write(std::string_view data) {
  if (!status_) writeHeader(200);
  if (gone() || !bodyAllowedForStatus(status_)) return false;
  if (declaredLength_ >= 0 && written_ + static_cast<long long>(data.size()) > declaredLength_) return false;
  written_ += static_cast<long long>(data.size());
  if (x_.isHead) return true;
  pending_.append(data);
  if (pending_.size() > kBufferLimit) {
    if (!committed_) commit(false);
    sendPending();
  }
  return !gone();
}

bool ConnResponseWriter::flush() {
  if (!status_) writeHeader(200);
  if (!committed_) commit(false);
  sendPending();
  return !gone();
}

void ConnResponseWriter::sendContinue() {
  if (committed_ || continueSent_ || gone()) return;
  continueSent_ = true;
  if (!x_.io.sendAll({"HTTP/1.1 100 Continue\r\n\r\n"})) broken_ = true;
}

bool ConnResponseWriter::finish() {
  if (!status_) writeHeader(200);
  if (!committed_) commit(true);
  sendPending();
  if (framing_ == Framing::Chunked && !gone() && !x_.io.sendAll({"0\r\n\r\n"})) broken_ = true;
  // A body shorter than the length announced leaves the client waiting for
  // bytes that never come: end the connection so it notices.
  if (framing_ == Framing::Length && written_ < declaredLength_) closeAfter_ = true;
  return !gone() && !closeAfter_;
}

void ConnResponseWriter::commit(bool handlerDone) {
  committed_ = true;
  long long contentLength = -1;
  if (!bodyAllowedForStatus(status_)) {
    framing_ = Framing::NoBody;
    if (status_ == 304) std::erase_if(headers_, [](const auto& kv) { return equalFoldAscii(kv.first, "Content-Type"); });
    declaredLength_ = -1;
  } else if (declaredLength_ >= 0) {
    framing_ = x_.isHead ? Framing::NoBody : Framing::Length;
    contentLength = declaredLength_;
  } else if (x_.isHead) {
    framing_ = Framing::NoBody;
    if (handlerDone && written_ > 0) contentLength = written_;
  } else if (handlerDone) {
    framing_ = Framing::Length;
    contentLength = declaredLength_ = written_;
  } else if (x_.http11) {
    framing_ = Framing::Chunked;
  } else {
    framing_ = Framing::UntilClose;
    closeAfter_ = true;
  }
  if (x_.clientWantsClose || x_.serverClosing.load() || hasToken(getHeader("Connection"), "close"))
    closeAfter_ = true;
  // The client still holds its body back waiting for "100 Continue"; what
  // follows on the wire is unknowable, so the connection ends here.
  if (x_.expectContinue && !continueSent_ && !x_.body.finished()) closeAfter_ = true;
  head_ = buildHead(contentLength);
}

std::string ConnResponseWriter::buildHead(long long contentLength) const {
  const char* reason = statusText(status_);
  std::string head = x_.http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  head += std::to_string(status_);
  head += ' ';
  head += *reason ? reason : "status code " + std::to_string(status_);
  head += "\r\n";
  bool haveDate = false;
  for (const auto& [name, value] : headers_) {
    if (equalFoldAscii(name, "Content-Length") || equalFoldAscii(name, "Transfer-Encoding") ||
        equalFoldAscii(name, "Connection") || !isValidHeaderName(name))
      continue;
    if (equalFoldAscii(name, "Date")) haveDate = true;
    head += name + ": " + headerSafeValue(value) + "\r\n";
  }
  if (!haveDate) head += "Date: " + httpDate(std::time(nullptr)) + "\r\n";
  if (contentLength >= 0) head += "Content-Length: " + std::to_string(contentLength) + "\r\n";
  if (framing_ == Framing::Chunked) head += "Transfer-Encoding: chunked\r\n";
  if (closeAfter_ && x_.http11) head += "Connection: close\r\n";
  if (!closeAfter_ && !x_.http11) head += "Connection: keep-alive\r\n";
  head += "\r\n";
  return head;
}

void ConnResponseWriter::sendPending() {
  if (gone()) {
    pending_.clear();
    return;
  }
  std::string_view head = headSent_ ? std::string_view() : std::string_view(head_);
  bool ok = true;
  if (framing_ == Framing::Chunked && !pending_.empty()) {
    std::string sizeLine = hex(pending_.size()) + "\r\n";
    ok = x_.io.sendAll({head, sizeLine, pending_, "\r\n"});
  } else if (framing_ == Framing::NoBody) {
    ok = head.empty() || x_.io.sendAll({head});
  } else if (!head.empty() || !pending_.empty()) {
    ok = x_.io.sendAll({head, pending_});
  }
  headSent_ = true;
  pending_.clear();
  if (!ok) broken_ = true;
}

void plainError(ResponseWriter& w, int status, const std::string& message) {
  w.deleteHeader("Content-Length");
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  w.write(message + "\n");
}

}  // namespace qf::http
