// A stream that hands its bytes over in chunks of varying size, and the
// messages a plain line-by-line reading of it gives, for the fuzz target of
// the event-stream reader.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "client/client.h"
#include "fuzz/fuzz_support.h"

namespace qf::fuzz {


class ChunkedStream : public qf::ResponseStream {
 public:
  ChunkedStream(std::string bytes, unsigned pattern, bool failAtEnd)
      : bytes_(std::move(bytes)), pattern_(pattern), failAtEnd_(failAtEnd) {}

  long long read(char* buf, size_t len) override {
    ++readCount_;
    if (closed_) return -1;
    if (pos_ == bytes_.size()) return failAtEnd_ ? -1 : 0;
    size_t n = bytes_.size() - pos_;
    if (pattern_ != 0) {
      // Sizes 1..pattern, cycling, so that line ends fall on every side of a chunk edge.
      n = std::min(n, static_cast<size_t>(1 + (reads_++ * 7 + pattern_) % pattern_));
    }
    n = std::min(n, len);
    std::copy_n(bytes_.data() + pos_, n, buf);
    pos_ += n;
    return static_cast<long long>(n);
  }
  std::string error() const override { return closed_ ? "stream closed" : "connection reset by peer"; }
  void close() override { closed_ = true; }
  bool closed() const { return closed_; }
  size_t readCount() const { return readCount_; }

 private:
  std::string bytes_;
  size_t pos_ = 0, reads_ = 0, readCount_ = 0;
  unsigned pattern_;
  bool failAtEnd_;
  std::atomic<bool> closed_{false};
};

// Line by line: CR LF, LF and CR each end a line; the last line counts
// without a line end only when the stream ended normally.
inline std::vector<std::string> referenceMessages(const std::string& stream, bool failAtEnd) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= stream.size()) {
    size_t nl = stream.find_first_of("\r\n", start);
    if (nl == std::string::npos && (failAtEnd || start == stream.size())) break;
    std::string line = stream.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (nl != std::string::npos && stream.compare(nl, 2, "\r\n") == 0) ++nl;
    if (line.rfind("data:", 0) == 0) {
      std::string msg = qf::trimSpace(std::string_view(line).substr(5));
      if (!msg.empty()) out.push_back(msg);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// One input of the event-stream targets: a control byte, then the stream.
// Control bits 0-4: chunk size pattern (0 = everything in one read); bit 5:
// the stream fails after its last byte instead of ending; bits 6-7: how many
// messages a consumer takes before it leaves (0 = all).
struct SseInput {
  unsigned pattern;
  bool failAtEnd;
  size_t leaveAfter;
  std::string bytes;

  SseInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t control = in.byte();
    pattern = control & 31;
    failAtEnd = control & 32;
    leaveAfter = control >> 6;
    bytes = std::string(in.rest());
  }
  std::shared_ptr<ChunkedStream> stream() const { return std::make_shared<ChunkedStream>(bytes, pattern, failAtEnd); }
  std::vector<std::string> expected() const { return referenceMessages(bytes, failAtEnd); }

  // `got` must be the first `count` expected messages.
  void check(const std::vector<std::string>& got, const std::vector<std::string>& expected, size_t count) const {
    FUZZ_CHECK(got.size() == count, "got %zu messages, expected %zu (pattern %u, fail %d)", got.size(), count,
               pattern, failAtEnd);
    for (size_t i = 0; i < got.size(); ++i)
      FUZZ_CHECK(got[i] == expected[i], "message %zu is %s, expected %s", i, show(got[i]).c_str(),
                 show(expected[i]).c_str());
  }
};

}  // namespace qf::fuzz
