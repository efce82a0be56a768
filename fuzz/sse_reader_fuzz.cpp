// The event-stream line reader on its own, without the parser's thread: the
// same inputs and the same expectations as the parser's target, run fast
// enough for the fuzzer to explore the chunk edges and line forms deeply.
//
// Input: one control byte, then the stream. Control bits 0-4: chunk size
// pattern (0 = everything in one read); bit 5: the stream fails after its
// last byte instead of ending; bits 6-7 unused.
#include <memory>
#include <string>
#include <vector>

#include "client/sse_parser.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/sse_stream.h"

using namespace qf;
using qf::fuzz::show;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t control = in.byte();
  const unsigned pattern = control & 31;
  const bool failAtEnd = control & 32;
  const std::string stream(in.rest());

  const std::vector<std::string> expected = fuzz::referenceMessages(stream, failAtEnd);
  SseReader reader(std::make_shared<fuzz::ChunkedStream>(stream, pattern, failAtEnd));
  std::vector<std::string> got;
  while (std::optional<std::string> msg = reader.next()) got.push_back(std::move(*msg));

  FUZZ_CHECK(got.size() == expected.size(), "got %zu messages, expected %zu (pattern %u, fail %d)", got.size(),
             expected.size(), pattern, failAtEnd);
  for (size_t i = 0; i < got.size(); ++i)
    FUZZ_CHECK(got[i] == expected[i], "message %zu is %s, expected %s", i, show(got[i]).c_str(),
               show(expected[i]).c_str());
  FUZZ_CHECK(reader.failure().empty() != failAtEnd, "failure() is %s with fail %d", show(reader.failure()).c_str(),
             failAtEnd);
  return 0;
}
