#include "client/sse_parser.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "base/strings.h"

namespace qf {

namespace {

// CR, LF and CR LF each end a line, as a browser reads an event stream: a
// payload cut only at LF could carry a CR, and the browser would read the
// rest of it as fields of its own (an event name, an id). A CR LF split
// across two reads ends one line and leaves an empty one, which carries
// nothing.
const char* lineEnd(const char* p, size_t n) {
  const void* lf = std::memchr(p, '\n', n);
  const size_t before = lf ? static_cast<size_t>(static_cast<const char*>(lf) - p) : n;
  const void* cr = std::memchr(p, '\r', before);
  return static_cast<const char*>(cr ? cr : lf);
}

}  // namespace

std::string sseMessageOfLine(std::string_view line) {
  if (!startsWith(line, "data:")) return "";
  return trimSpace(line.substr(5));
}

SseReader ParseSSE(std::shared_ptr<ResponseStream> stream, const Context& ctx) {
  return SseReader(std::move(stream), ctx);
}

SseReader::SseReader(std::shared_ptr<ResponseStream> stream, const Context& ctx)
    : stream_(std::move(stream)),
      ctx_(ctx),
      closeOnCancel_(ctx_.onCancel([s = stream_] { s->close(); })),
      buf_(kSseFirstBuffer) {}

SseReader::~SseReader() { ctx_.removeCallback(closeOnCancel_); }

void SseReader::fail(std::string why) {
  failure_ = std::move(why);
  logf("ParseSSE: scanner error: %s", failure_.c_str());
}

std::optional<std::string> SseReader::take(bool mayRead) {
  while (failure_.empty()) {
    // Complete lines already in the buffer first.
    while (const char* eol = lineEnd(buf_.data() + start_, end_ - start_)) {
      size_t pos = static_cast<size_t>(eol - buf_.data());
      std::string_view line(buf_.data() + start_, pos - start_);
      start_ = pos + 1;
      std::string msg = sseMessageOfLine(line);
      if (!msg.empty()) return msg;
    }
    if (eof_) {
      std::string_view rest(buf_.data() + start_, end_ - start_);
      start_ = end_;
      std::string msg = sseMessageOfLine(rest);
      if (!msg.empty()) return msg;
      return std::nullopt;
    }
    if (!mayRead) return std::nullopt;
    if (start_ > 0) {  // keep the partial line at the front
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() == kSseMaxLine) {
        fail("line longer than " + std::to_string(kSseMaxLine) + " bytes");
        break;
      }
      // Grown only for a long line, so a subscription costs little memory.
      buf_.resize(std::min(buf_.size() * 2, kSseMaxLine));
    }
    long long n = stream_->read(buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      std::string why = stream_->error();
      fail(why.empty() ? "read failed" : why);
    } else if (n == 0) {
      eof_ = true;
    } else {
      end_ += static_cast<size_t>(n);
    }
  }
  return std::nullopt;
}

}  // namespace qf
