// One convention for failures across the tree:
//  - a failure that carries a sentence is an `Error` value; empty means success;
//  - a function that can fail and returns nothing else returns `Error`;
//  - one that returns a value and can fail returns `Result<T>`;
//  - plain absence, with nothing to tell, is `std::optional` or `bool`.
// The panel's request-head parser answers with a status and a reason
// (http/request_head.h) instead: both go on the wire as they are, to a client
// that is not a person, so there is no sentence to carry and no kind to sort.
#pragma once

#include <string>
#include <utility>

namespace qf {

// What a caller may branch on among the failures our own code detects;
// everything else is Other. Kinds are set where the failure happens (our
// timers and limits, the context's state), never guessed afterwards from the
// text. A failure a library reports keeps the library's own account instead
// (see ErrorCause).
enum class ErrorKind {
  Other,
  Canceled,       // the caller's context was cancelled
  Timeout,        // a deadline or an exchange's time limit of ours passed
  TlsImpossible,  // the TLS handshake ran out of its own time
  ReplyTooLarge,  // a reply over the limit its call allows
  BadReply,       // a reply that could not be read as the call needs it
};

// The low-level cause of a failure as the library and the system told it,
// kept so that what a person is told is derived from what happened, in one
// place, and not from an English text. Zero means "no part in it".
struct ErrorCause {
  int curlCode = 0;  // libcurl's CURLcode (CURLE_OK is 0)
  int osErrno = 0;   // the errno behind it, as libcurl or the call saw it
};

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other, ErrorCause cause = {})
      : failed_(true), text_(std::move(text)), kind_(kind), cause_(cause) {}
  // The same failure told in other words: kind and cause stay.
  Error retold(std::string text) const { return Error(std::move(text), kind_, cause_); }

  explicit operator bool() const { return failed_; }
  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  const ErrorCause& cause() const { return cause_; }

 private:
  bool failed_ = false;
  std::string text_;
  ErrorKind kind_ = ErrorKind::Other;
  ErrorCause cause_;
};

// Ends the process after a failed result's value was read: a programming
// error, which must not go on with a value that was never produced.
[[noreturn]] void abortOnFailedRead(const Error& err);

// A value or the failure that kept it from being produced. value() is for a
// success only; reading it after a failure ends the process. A function that
// leaves something worth reading after a failure (what it got before being
// cut short) says so, and its callers read that with partialValue().
template <class T>
class Result {
 public:
  Result() = default;  // a success holding T{}
  Result(T v) : value_(std::move(v)) {}
  Result(Error failure) : err(std::move(failure)) {}
  // A value together with the failure that may have cut it short.
  Result(T v, Error failure) : err(std::move(failure)), value_(std::move(v)) {}

  const T& value() const& {
    if (err) abortOnFailedRead(err);
    return value_;
  }
  T& value() & {
    if (err) abortOnFailedRead(err);
    return value_;
  }
  T&& value() && {
    if (err) abortOnFailedRead(err);
    return std::move(value_);
  }

  // The value whether or not the call failed: after a failure, whatever the
  // function documents it leaves there.
  const T& partialValue() const& { return value_; }
  T&& partialValue() && { return std::move(value_); }

  // Empty on success. Open to callers, who test it and may record a failure
  // found after the value was made.
  Error err;

 private:
  T value_{};
};

}  // namespace qf
