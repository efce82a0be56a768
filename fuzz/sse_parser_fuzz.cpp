// The event-stream parser fed through a stream that hands its bytes over in
// chunks of varying size: the messages must be exactly those of a line-by-line
// reading, whatever the chunking, a read failure must drop only the unfinished
// last line, and a consumer that leaves early must never leave the parser
// waiting.
//
// Input: one control byte, then the stream. Control bits 0-4: chunk size
// pattern (0 = everything in one read); bit 5: the stream fails after its
// last byte instead of ending; bits 6-7: the consumer leaves after that many
// messages (0 = takes all).
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/sse_parser.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/sse_stream.h"

using namespace qf;
using qf::fuzz::ChunkedStream;
using qf::fuzz::referenceMessages;
using qf::fuzz::show;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t control = in.byte();
  const unsigned pattern = control & 31;
  const bool failAtEnd = control & 32;
  const size_t leaveAfter = control >> 6;
  const std::string stream(in.rest());

  const std::vector<std::string> expected = referenceMessages(stream, failAtEnd);

  Context ctx = Context::background().withCancel();
  std::vector<std::string> got;
  {
    auto parser = ParseSSE(std::make_shared<ChunkedStream>(stream, pattern, failAtEnd), ctx);
    while (leaveAfter == 0 || got.size() < leaveAfter) {
      std::optional<std::string> msg = parser->messages().recv();
      if (!msg) break;
      got.push_back(std::move(*msg));
    }
    if (leaveAfter != 0) {
      // The consumer has gone: the parser must close its queue by itself,
      // before anything else (the destructor) closes it.
      ctx.cancel();
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!parser->messages().closed() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      FUZZ_CHECK(parser->messages().closed(), "the parser kept waiting after its consumer left");
    }
  }  // joins the parser thread: a parser stuck on its queue would hang here

  const size_t want = leaveAfter == 0 ? expected.size() : std::min(leaveAfter, expected.size());
  FUZZ_CHECK(got.size() == want, "got %zu messages, expected %zu (pattern %u, fail %d)", got.size(), want, pattern,
             failAtEnd);
  for (size_t i = 0; i < got.size(); ++i)
    FUZZ_CHECK(got[i] == expected[i], "message %zu is %s, expected %s", i, show(got[i]).c_str(),
               show(expected[i]).c_str());
  return 0;
}
