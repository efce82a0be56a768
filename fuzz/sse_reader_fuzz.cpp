// The event-stream line reader on its own, without the parser's thread: the
// same inputs and the same expectations as the parser's target, run fast
// enough for the fuzzer to explore the chunk edges and line forms deeply.
//
// Input: see SseInput (without a consumer leaving early).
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
  SseReader reader(input.stream());
  std::vector<std::string> got;
  while (std::optional<std::string> msg = reader.next()) got.push_back(std::move(*msg));

  input.check(got, expected, expected.size());
  FUZZ_CHECK(reader.failure().empty() != input.failAtEnd, "failure() is %s with fail %d",
             show(reader.failure()).c_str(), input.failAtEnd);
  return 0;
}
