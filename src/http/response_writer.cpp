/*
 * Turns a handler's calls into a head and body bytes that the connection's thread takes from the
 * exchange. A nonzero status_ freezes the headers, and body bytes then gather in pending_. If they
 * stay within the held size and nothing flushes, finish() publishes head and body together.
 * Otherwise commit() publishes the head early and sendPending() passes the bytes on in pieces.
 */
#include "http/exchange.h"

#include "base/log.h"
#include "base/decimal.h"
#include "base/strings.h"

namespace qf::http {

namespace {

// An answer up to this size is held until the handler returns, and goes out
// with its length.
constexpr size_t kHeldAnswer = 64 * 1024;

bool bodyAllowedForStatus(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

}  // namespace

void ExchangeWriter::setHeader(const std::string& name, const std::string& value) {
  if (status_) return;
  deleteHeader(name);
  headers_.emplace_back(name, value);
}

void ExchangeWriter::deleteHeader(const std::string& name) {
  if (status_) return;
  std::erase_if(headers_, [&](const auto& kv) { return equalFoldAscii(kv.first, name); });
}

std::string ExchangeWriter::getHeader(const std::string& name) const { return headerValue(headers_, name); }

void ExchangeWriter::writeHeader(int status) {
  if (status_) return;
  // A refused status leaves status_ at 0, so a later call can still set one; failing that, the
  // first write, flush or finish() settles on 200.
  if (status < 200 || status > 999) {
    logf("http: ignored response status %d", status);
    return;
  }
  status_ = status;
  std::string cl = getHeader("Content-Length");
  if (!cl.empty()) {
    // An unparsable length becomes -1, the same as none declared.
    declaredLength_ = parseDecimalDigits(trimSpace(cl)).value_or(-1);
    if (declaredLength_ < 0) logf("http: invalid Content-Length of \"%s\"", cl.c_str());
  }
}

bool ExchangeWriter::write(std::string_view data) {
  if (!status_) writeHeader(200);
  if (gone() || !bodyAllowedForStatus(status_)) return false;
  // A write that would overrun the declared length is refused whole: with 10 declared and 8
  // written, 3 more bytes are dropped and written_ stays 8.
  if (declaredLength_ >= 0 && written_ + static_cast<long long>(data.size()) > declaredLength_) return false;
  written_ += static_cast<long long>(data.size());
  // Counted but not kept, so a HEAD answer can still state the length its body would have had.
  if (x_.isHead) return true;
  pending_.append(data);
  if (pending_.size() > kHeldAnswer) {
    if (!committed_) commit(false);
    sendPending();
  }
  return !gone();
}

bool ExchangeWriter::flush() {
  if (!status_) writeHeader(200);
  if (!committed_) commit(false);
  sendPending();
  return !gone();
}

void ExchangeWriter::finish() {
  if (!status_) writeHeader(200);
  if (!committed_)
    commit(true);
  else
    sendPending();
  std::lock_guard<std::mutex> lk(x_.mu);
  x_.handlerDone = true;
  x_.cv.notify_all();
}

void ExchangeWriter::commit(bool handlerDone) {
  committed_ = true;
  AnswerHead head;
  head.status = status_;
  if (!bodyAllowedForStatus(status_)) {
    if (status_ == 304) std::erase_if(headers_, [](const auto& kv) { return equalFoldAscii(kv.first, "Content-Type"); });
    head.length = 0;
    pending_.clear();
  } else if (declaredLength_ >= 0) {
    head.length = declaredLength_;
  } else if (handlerDone) {
    // The handler has returned, so the count is final; an early commit without a declared length
    // leaves it unknown.
    head.length = written_;
  }
  for (const auto& [name, value] : headers_) {
    if (equalFoldAscii(name, "Connection")) head.close = head.close || hasToken(value, "close");
    // The library writes the framing and the connection's fate itself, and
    // refuses a name or value that would break the head (a line break).
    if (equalFoldAscii(name, "Content-Length") || equalFoldAscii(name, "Transfer-Encoding") ||
        equalFoldAscii(name, "Connection"))
      continue;
    head.headers.emplace_back(name, value);
  }
  head.close = head.close || serverClosing_.load();
  x_.openEnded = head.length < 0;

  std::lock_guard<std::mutex> lk(x_.mu);
  x_.head = std::move(head);
  x_.headReady = true;
  if (handlerDone) {
    // Body and handlerDone are set under the same lock as headReady, so the woken thread can queue
    // a complete answer from one buffer.
    x_.out = std::move(pending_);
    pending_.clear();
    x_.handlerDone = true;
  }
  x_.cv.notify_all();
}

void ExchangeWriter::sendPending() {
  if (pending_.empty()) return;
  // broken_ stays set, so later writes report failure to the handler.
  if (gone() || !x_.sendOut(pending_)) broken_ = true;
  pending_.clear();
}

void plainError(ResponseWriter& w, int status, const std::string& message) {
  // A length set for the intended body would not fit the message.
  w.deleteHeader("Content-Length");
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  w.write(message + "\n");
}

}  // namespace qf::http
