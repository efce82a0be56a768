// The event-stream reader fed through a stream that hands its bytes over in
// chunks of varying size: the messages must be exactly those of a
// line-by-line reading (CR, LF and CR LF ending lines), whatever the
// chunking, and none may hold a line break; a read failure must drop only
// the unfinished last line; and a consumer that leaves early (its context
// cancelled) must close the stream and get nothing but what was read already.
//
// Input: see SseInput.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "client/sse_parser.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/sse_stream.h"

using namespace qf;
using qf::fuzz::show;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::SseInput input(data, size);
  const std::vector<std::string> expected = input.expected();
  const size_t leaveAfter = input.leaveAfter;
  const std::shared_ptr<fuzz::ChunkedStream> stream = input.stream();

  Context ctx = Context::background().withCancel();
  SseReader reader = ParseSSE(stream, ctx);
  std::vector<std::string> got;
  while (leaveAfter == 0 || got.size() < leaveAfter) {
    std::optional<std::string> msg = reader.next();
    if (!msg) break;
    // The relay writes each message as one frame line.
    FUZZ_CHECK(msg->find_first_of("\r\n") == std::string::npos, "message %s holds a line break", show(*msg).c_str());
    got.push_back(std::move(*msg));
  }
  if (leaveAfter == 0) {
    input.check(got, expected, expected.size());
    FUZZ_CHECK(reader.failure().empty() != input.failAtEnd, "failure() is %s with fail %d",
               show(reader.failure()).c_str(), input.failAtEnd);
    return 0;
  }

  ctx.cancel();
  FUZZ_CHECK(stream->closed(), "the consumer left and the stream stayed open");
  const size_t taken = got.size();
  const size_t readBefore = stream->readCount();
  while (std::optional<std::string> msg = reader.next()) got.push_back(std::move(*msg));
  FUZZ_CHECK(stream->readCount() <= readBefore + 1, "%zu reads after the consumer left",
             stream->readCount() - readBefore);
  FUZZ_CHECK(taken == std::min(leaveAfter, expected.size()), "took %zu messages of %zu before leaving", taken,
             expected.size());
  input.check(got, expected, got.size());
  return 0;
}
