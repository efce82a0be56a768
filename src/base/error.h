// Errors are values: a text for people plus the causes a caller may test.
#pragma once

#include <string>
#include <utility>

namespace qf {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text, int curlCode = 0, int osErrno = 0)
      : failed_(true), text_(std::move(text)), curlCode_(curlCode), osErrno_(osErrno) {}

  explicit operator bool() const { return failed_; }
  const std::string& text() const { return text_; }
  int curlCode() const { return curlCode_; }
  int osErrno() const { return osErrno_; }

 private:
  bool failed_ = false;
  std::string text_;
  int curlCode_ = 0;
  int osErrno_ = 0;
};

}  // namespace qf
