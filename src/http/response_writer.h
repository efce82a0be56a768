// The answer to one request as its handler writes it: small answers are kept
// until the handler returns and go out with a length; a flush, or more than
// 64 KiB, fixes the head and streams the rest through the exchange.
#pragma once

#include <atomic>
#include <string>

#include "http/exchange.h"

namespace qf::http {

// Not safe for concurrent use: one handler thread writes the answer.
// As usual for HTTP handlers, headers set after writeHeader() are ignored.
class ExchangeWriter final : public ResponseWriter {
 public:
  ExchangeWriter(Exchange& x, const std::atomic<bool>& serverClosing) : x_(x), serverClosing_(serverClosing) {}

  void setHeader(const std::string& name, const std::string& value) override;
  void deleteHeader(const std::string& name) override;
  std::string getHeader(const std::string& name) const override;
  void writeHeader(int status) override;
  bool write(std::string_view data) override;
  bool flush() override;
  bool headerWritten() const override { return status_ != 0; }

  // Completes the answer once the handler has returned.
  void finish();

 private:
  void commit(bool handlerDone);
  void sendPending();
  bool gone() const { return broken_ || x_.gone(); }

  Exchange& x_;
  const std::atomic<bool>& serverClosing_;
  Headers headers_;
  int status_ = 0;
  long long declaredLength_ = -1;  // a Content-Length the handler set
  long long written_ = 0;          // body bytes accepted from the handler
  bool committed_ = false;
  bool broken_ = false;
  std::string pending_;
};

}  // namespace qf::http
