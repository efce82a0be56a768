#include "client/sse_parser.h"

#include <cstring>
#include <vector>

#include "base/log.h"
#include "base/strings.h"

namespace qf {

std::string sseMessageOfLine(std::string_view line) {
  if (!startsWith(line, "data:")) return "";
  return trimSpace(line.substr(5));
}

SseParser::SseParser(std::shared_ptr<ResponseStream> stream, Context ctx)
    : stream_(std::move(stream)), ctx_(std::move(ctx)) {
  thread_ = std::thread([this] { run(); });
}

SseParser::~SseParser() {
  stream_->close();
  queue_.close();
  if (thread_.joinable()) thread_.join();
}

void SseParser::run() {
  // Reading fails promptly once the consumer has gone.
  std::uint64_t id = ctx_.onCancel([s = stream_] { s->close(); });
  std::vector<char> buf(kSseMaxLine);  // set up in full: it bounds one line
  size_t start = 0, end = 0;
  std::string failure;
  bool eof = false;

  auto deliver = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string msg = sseMessageOfLine(line);
    if (msg.empty()) return true;
    return queue_.send(std::move(msg), ctx_);
  };

  while (failure.empty()) {
    // Hand over every complete line in the buffer.
    bool stopped = false;
    while (true) {
      const char* b = buf.data();
      const void* nl = std::memchr(b + start, '\n', end - start);
      if (!nl) break;
      size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - b);
      if (!deliver(std::string_view(b + start, pos - start))) {
        stopped = true;
        break;
      }
      start = pos + 1;
    }
    if (stopped) {
      failure = ctx_.err().empty() ? "consumer gone" : ctx_.err();
      break;
    }
    if (eof) {
      if (start < end) deliver(std::string_view(buf.data() + start, end - start));
      break;
    }
    if (start > 0) {  // keep the partial line at the front
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == buf.size()) {
      failure = "line longer than " + std::to_string(kSseMaxLine) + " bytes";
      break;
    }
    long long n = stream_->read(buf.data() + end, buf.size() - end);
    if (n < 0) {
      failure = stream_->error();
      if (failure.empty()) failure = "read failed";
    } else if (n == 0) {
      eof = true;
    } else {
      end += static_cast<size_t>(n);
    }
  }
  ctx_.removeCallback(id);
  if (!failure.empty()) logf("ParseSSE: scanner error: %s", failure.c_str());
  stream_->close();
  queue_.close();
}

}  // namespace qf
