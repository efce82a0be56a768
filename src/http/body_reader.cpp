/*
 * Decodes a request body as it comes off the connection, driven by state_. Both read() and
 * discardUpTo() go through readDecoded(), which works through framing lines until it has data to
 * return or reaches Done or Failed, the two final states. A chunked body cycles through ChunkSize,
 * ChunkData and ChunkDataEnd until a zero size leads to Trailer. remaining_ counts the unread
 * bytes of the current chunk or of the whole Content-Length body. The request head must already be
 * consumed from io_.
 */
#include "http/body_reader.h"

#include <algorithm>

namespace qf::http {

namespace {
constexpr size_t kMaxChunkSizeLine = 4096;
constexpr size_t kMaxTrailerBytes = 64 * 1024;
}  // namespace

BodyReader::BodyReader(ConnIO& io, RequestFraming::Body kind, long long length, Clock::duration stallLimit)
    : io_(io), stallLimit_(stallLimit) {
  switch (kind) {
    case RequestFraming::Body::None:
      state_ = State::Done;
      break;
    case RequestFraming::Body::Length:
      // An empty body must start as Done: in State::Length with nothing remaining, readData()
      // would ask for 0 bytes, get 0 back and report a failure.
      state_ = length > 0 ? State::Length : State::Done;
      remaining_ = static_cast<unsigned long long>(length > 0 ? length : 0);
      break;
    case RequestFraming::Body::Chunked:
      state_ = State::ChunkSize;
      break;
  }
}

long long BodyReader::read(char* buf, size_t len) {
  if (!started_) {
    started_ = true;
    if (beforeFirstRead_ && state_ != State::Done) beforeFirstRead_();
  }
  return readDecoded(buf, len);
}

bool BodyReader::discardUpTo(size_t limit, Clock::time_point deadline) {
  // Caps every later wait through waitUntil(). The loop calls readDecoded(), not read(), so
  // discarding never triggers the first-read hook.
  giveUpAt_ = deadline;
  char sink[16 * 1024];
  size_t dropped = 0;
  while (state_ != State::Done && state_ != State::Failed && dropped <= limit) {
    // The extra 1 keeps the request above zero when dropped equals limit, so a chunked body of
    // exactly limit bytes still gets its closing lines read and ends as Done.
    long long n = readDecoded(sink, std::min(sizeof sink, limit - dropped + 1));
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
  return state_ == State::Done;
}

long long BodyReader::fail() {
  state_ = State::Failed;
  return -1;
}

long long BodyReader::readDecoded(char* buf, size_t len) {
  if (len == 0) return state_ == State::Failed ? -1 : 0;
  for (;;) {
    switch (state_) {
      case State::Done:
        return 0;
      case State::Failed:
        return -1;
      case State::Length:
        return readData(buf, len, State::Done);
      case State::ChunkData:
        return readData(buf, len, State::ChunkDataEnd);
      case State::ChunkSize: {
        std::string line;
        if (!readLine(line, kMaxChunkSizeLine) || !parseChunkSize(line)) return fail();
        state_ = remaining_ == 0 ? State::Trailer : State::ChunkData;
        break;
      }
      case State::ChunkDataEnd: {
        std::string line;
        // A maximum of 0 accepts only the bare line ending that must follow chunk data.
        if (!readLine(line, 0)) return fail();
        state_ = State::ChunkSize;
        break;
      }
      case State::Trailer: {
        // Trailer fields are read and dropped; the empty line ends the body.
        size_t total = 0;
        std::string line;
        do {
          if (!readLine(line, kMaxTrailerBytes) || (total += line.size()) > kMaxTrailerBytes) return fail();
        } while (!line.empty());
        state_ = State::Done;
        return 0;
      }
    }
  }
}

long long BodyReader::readData(char* buf, size_t len, State afterLast) {
  // Never reads past the chunk, leaving its line ending for readLine().
  size_t want = static_cast<size_t>(std::min<unsigned long long>(len, remaining_));
  long long n = io_.readSome(buf, want, waitUntil());
  // End of stream (0) is a failure too, as remaining_ is still above zero.
  if (n <= 0) return fail();  // the client went away or stalled mid-body
  remaining_ -= static_cast<unsigned long long>(n);
  if (remaining_ == 0) state_ = afterLast;
  return n;
}

// One line without its line ending; false when the stream ends first or the
// line is longer than maxLen.
bool BodyReader::readLine(std::string& line, size_t maxLen) {
  size_t scanned = 0;
  for (;;) {
    std::string_view have = io_.buffered();
    size_t nl = have.find('\n', scanned);
    if (nl != std::string_view::npos) {
      std::string_view l = have.substr(0, nl);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (l.size() > maxLen) return false;
      line.assign(l);
      io_.consume(nl + 1);
      return true;
    }
    // The spare byte is for a '\r' whose '\n' has not arrived yet.
    if (have.size() > maxLen + 1) return false;
    scanned = have.size();
    if (io_.fill(waitUntil()) != ConnIO::Fill::Data) return false;
  }
}

bool BodyReader::parseChunkSize(const std::string& line) {
  // Chunk extensions after ";" are allowed and ignored.
  std::string_view digits(line);
  digits = digits.substr(0, digits.find(';'));
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
  // Fifteen hex digits are 60 bits, so n cannot overflow. "1a;x=y" leaves "1a", which gives 1 * 16
  // + 10 = 26.
  if (digits.empty() || digits.size() > 15) return false;
  unsigned long long n = 0;
  for (char c : digits) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return false;
    n = n * 16 + static_cast<unsigned>(v);
  }
  remaining_ = n;
  return true;
}

}  // namespace qf::http
