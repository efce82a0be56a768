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

// A value together with the failure that may have cut it short; what the
// value holds after a failure is documented by each function.
template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace qf
