#include "client/sse_parser.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "base/strings.h"

namespace qf {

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
    while (const void* nl = std::memchr(buf_.data() + start_, '\n', end_ - start_)) {
      size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
      std::string_view line(buf_.data() + start_, pos - start_);
      start_ = pos + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      std::string msg = sseMessageOfLine(line);
      if (!msg.empty()) return msg;
    }
    if (eof_) {
      std::string_view rest(buf_.data() + start_, end_ - start_);
      start_ = end_;
      if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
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
