/*
 * Turns a handler's calls into one answer on the exchange. Headers gather until a status is set,
 * which freezes them, and body bytes gather in pending_. commit() passes the head on once, under
 * the exchange's lock, together with the body if the handler is done; otherwise sendPending()
 * streams the body after it. finish() comes last: it sends what is left, marks the handler as done
 * and wakes the library.
 */
#include "http/response_writer.h"

#include <cstdio>
#include <ctime>

#include "base/log.h"
#include "base/decimal.h"
#include "base/strings.h"
#include "http/token.h"

namespace qf::http {

namespace {

bool bodyAllowedForStatus(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

// "content-type" -> "Content-Type"; names with characters outside a token
// are kept as given.
std::string canonicalName(const std::string& name) {
  std::string out = name;
  // True at the start and after each "-", so "x-REQUEST-id" becomes "X-Request-Id".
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
// choosing, and a NUL would cut the value short on its way to the library;
// each becomes a blank.
std::string headerSafeValue(const std::string& v) {
  std::string out = v;
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

// -1 also stands for "no length declared", so an unreadable length is treated as if none had been
// set.
long long parseLength(const std::string& v) { return parseDecimalDigits(v).value_or(-1); }

}  // namespace

std::string httpDate(std::time_t t) {
  // Fixed English names, as HTTP requires them whatever the program's locale.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void ExchangeWriter::setHeader(const std::string& name, const std::string& value) {
  // A status other than 0 means the head is fixed.
  if (status_) return;
  // Removing first makes this a replacement: a name occurs at most once, in whatever case it was
  // set.
  deleteHeader(name);
  headers_.emplace_back(canonicalName(name), value);
}

void ExchangeWriter::deleteHeader(const std::string& name) {
  if (status_) return;
  std::erase_if(headers_, [&](const auto& kv) { return equalFoldAscii(kv.first, name); });
}

std::string ExchangeWriter::getHeader(const std::string& name) const { return headerValue(headers_, name); }

void ExchangeWriter::writeHeader(int status) {
  if (status_) return;
  // A refused status leaves status_ at 0, so a later valid call still counts, and a write() before
  // one sends 200.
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

bool ExchangeWriter::write(std::string_view data) {
  if (!status_) writeHeader(200);
  if (gone() || !bodyAllowedForStatus(status_)) return false;
  // Data that would pass the declared length is refused whole: with 10 declared and 8 written, a
  // piece of 4 is dropped, not cut to 2.
  if (declaredLength_ >= 0 && written_ + static_cast<long long>(data.size()) > declaredLength_) return false;
  written_ += static_cast<long long>(data.size());
  // The bytes of an answer to HEAD are counted but not kept, so commit() can still report the
  // length a GET would have had.
  if (x_.isHead) return true;
  pending_.append(data);
  if (pending_.size() > Exchange::kBufferLimit) {
    // The head must be handed over before any of the body is streamed.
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
  if (!committed_) {
    commit(true);
  } else {
    sendPending();
  }
  // Taken after the sending is over. The flag tells the library's thread that nothing more will
  // come once out is empty.
  std::unique_lock<std::mutex> lk(x_.mu);
  x_.handlerDone = true;
  x_.cv.notify_all();
  x_.wakeLibrary(lk);
}

// Called at most once per answer, guarded by committed_. With handlerDone the whole body is at
// hand, so its length is known without being declared; otherwise a length goes out only if the
// handler declared one.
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
    head.length = written_;
  }
  bool closeAsked = false;
  bool haveDate = false;
  for (const auto& [name, value] : headers_) {
    if (equalFoldAscii(name, "Connection")) closeAsked = closeAsked || hasToken(value, "close");
    // These three are left out because the library is told of them by other means: the length and
    // the closing travel as fields of the head.
    if (equalFoldAscii(name, "Content-Length") || equalFoldAscii(name, "Transfer-Encoding") ||
        equalFoldAscii(name, "Connection") || !isValidHeaderName(name))
      continue;
    if (equalFoldAscii(name, "Date")) haveDate = true;
    head.headers.emplace_back(name, headerSafeValue(value));
  }
  if (!haveDate) head.headers.emplace_back("Date", httpDate(std::time(nullptr)));
  head.close = closeAsked || x_.framing.wantsClose || serverClosing_.load();

  std::unique_lock<std::mutex> lk(x_.mu);
  // The client still holds its body back waiting for "100 Continue"; what
  // follows on the wire is unknowable, so the connection ends here.
  if (x_.framing.expectContinue && !x_.bodyWanted && !x_.bodyEnded) head.close = true;
  // Head, body and flags change under one lock, so the library's thread sees a finished short
  // answer complete and can send it from a single buffer.
  x_.head = std::move(head);
  x_.headReady = true;
  if (handlerDone) {
    x_.out = std::move(pending_);
    pending_.clear();
    x_.handlerDone = true;
  }
  x_.wakeLibrary(lk);
}

void ExchangeWriter::sendPending() {
  if (pending_.empty()) return;
  // A failed send is remembered in broken_, so later writes return false at once.
  if (gone() || !x_.sendOut(pending_)) broken_ = true;
  pending_.clear();
}

void plainError(ResponseWriter& w, int status, const std::string& message) {
  // A length the handler set for its intended body would not fit the message. This works only
  // while the head is not yet written.
  w.deleteHeader("Content-Length");
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  w.write(message + "\n");
}

}  // namespace qf::http
