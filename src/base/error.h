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

// What a caller may branch on; everything else is Other. Kinds are set where
// the failure happens (from libcurl's result and timings, the context's
// state), never guessed afterwards from the text.
enum class ErrorKind {
  Other,
  Canceled,       // the caller's context was cancelled
  Timeout,        // a deadline or an exchange's time limit passed
  Refused,        // the server's host refused the connection
  TlsImpossible,  // the TLS handshake ran out of time, or a plain-HTTP answer came back
  ReplyTooLarge,  // a reply over the limit its call allows
  BadReply,       // a reply that could not be read as the call needs it
};

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other)
      : failed_(true), text_(std::move(text)), kind_(kind) {}

  explicit operator bool() const { return failed_; }
  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }

 private:
  bool failed_ = false;
  std::string text_;
  ErrorKind kind_ = ErrorKind::Other;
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
