// The answer to one request, written onto its connection: the head when the
// handler first flushes or returns, then the body with a length, chunked, or
// up to the end of the connection.
#pragma once

#include <atomic>
#include <string>

#include "http/body_reader.h"
#include "http/conn_io.h"
#include "http/server.h"

namespace qf::http {

// What the writer needs to know about the exchange it answers.
struct Exchange {
  ConnIO& io;
  BodyReader& body;
  bool http11 = true;
  bool isHead = false;
  bool clientWantsClose = false;
  bool expectContinue = false;
  const std::atomic<bool>& clientGone;     // the peer hung up or was cut off
  const std::atomic<bool>& serverClosing;  // shutdown began: no keep-alive
};

// Not safe for concurrent use: one handler thread writes the answer.
// As usual for HTTP handlers, headers set after writeHeader() are ignored.
class ConnResponseWriter final : public ResponseWriter {
 public:
  explicit ConnResponseWriter(const Exchange& x) : x_(x) {}

  void setHeader(const std::string& name, const std::string& value) override;
  void deleteHeader(const std::string& name) override;
  std::string getHeader(const std::string& name) const override;
  void writeHeader(int status) override;
  bool write(std::string_view data) override;
  bool flush() override;
  bool headerWritten() const override { return status_ != 0; }

  // The interim "100 Continue", sent when the handler first reads a body
  // that the client holds back until asked.
  void sendContinue();

  // Completes the answer once the handler has returned. True when the
  // connection may carry another request.
  bool finish();

 private:
  enum class Framing { Length, Chunked, UntilClose, NoBody };

  void commit(bool handlerDone);
  std::string buildHead(long long contentLength) const;
  void sendPending();
  bool gone() const { return broken_ || x_.clientGone.load(); }

  Exchange x_;
  Headers headers_;
  int status_ = 0;
  long long declaredLength_ = -1;  // a Content-Length the handler set
  long long written_ = 0;          // body bytes accepted from the handler
  bool committed_ = false;
  bool headSent_ = false;
  bool continueSent_ = false;
  bool closeAfter_ = false;
  bool broken_ = false;
  Framing framing_ = Framing::Length;
  std::string head_;
  std::string pending_;
};

}  // namespace qf::http
