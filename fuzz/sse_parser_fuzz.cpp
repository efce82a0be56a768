// The event-stream parser fed through a stream that hands its bytes over in
// chunks of varying size: the messages must be exactly those of a line-by-line
// reading, whatever the chunking, a read failure must drop only the unfinished
// last line, and a consumer that leaves early must never leave the parser
// waiting.
//
// Input: see SseInput.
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::SseInput input(data, size);
  const std::vector<std::string> expected = input.expected();
  const size_t leaveAfter = input.leaveAfter;

  Context ctx = Context::background().withCancel();
  std::vector<std::string> got;
  {
    auto parser = ParseSSE(input.stream(), ctx);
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

  input.check(got, expected, leaveAfter == 0 ? expected.size() : std::min(leaveAfter, expected.size()));
  return 0;
}
