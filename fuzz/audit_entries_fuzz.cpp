// The audit log's way from the server's body to the panel's answer: the
// client's one check and split, then the panel's compaction, which trusts
// that check. Whatever the body, the check must agree with the JSON
// library's own parser reading lone surrogate escapes as browsers do, and
// refuse for depth exactly what nests past the bound before the parser
// stops; an accepted array must come out as valid JSON holding the same
// values, each entry written compact and as escaped as it came.
//
// Input: the server's body, as it is.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/raw_json.h"
#include "base/json_read.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/json_model.h"
#include "panel/json_writer.h"

using namespace qf;
using qf::fuzz::show;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const auto split = splitJsonArray(body);
  const Error& err = split.err;
  FUZZ_CHECK(!fuzz::carriesLibraryTag(err.text(), body), "refusal %s", show(err.text()).c_str());

  // The model reads the text with each lone surrogate escape made U+FFFD's.
  const std::string readable = fuzz::lonesAsReplacement(body);
  const fuzz::Shape shape = fuzz::shapeOf(readable);
  const bool bom = body.rfind("\xEF\xBB\xBF", 0) == 0;
  if (shape.deepest > kMaxJsonDepth && !bom) {
    FUZZ_CHECK(err.text() == tooDeepText(), "%zu deep and %s", shape.deepest, show(err.text()).c_str());
    return 0;
  }
  const nlohmann::json parsed = nlohmann::json::parse(readable, nullptr, false);
  const bool listOrNull = !parsed.is_discarded() && (parsed.is_array() || parsed.is_null());
  FUZZ_CHECK(!err == (listOrNull && !bom), "check says %s for %s", show(err.text()).c_str(), show(body).c_str());
  if (err) return 0;
  const auto& entries = split.value();
  if (parsed.is_null()) {
    FUZZ_CHECK(!entries, "entries for %s", show(body).c_str());
    return 0;
  }
  FUZZ_CHECK(entries && entries->size() == parsed.size(), "%zu entries for %s", entries ? entries->size() : 0,
             show(body).c_str());

  size_t lonesIn = 0;
  std::string answer = "[";
  for (size_t i = 0; i < entries->size(); ++i) {
    const std::string& e = (*entries)[i];
    // The library takes a NUL for the end of the text, so what follows one
    // is in no entry; the lone surrogates counted are those of the entries.
    FUZZ_CHECK(nlohmann::json::parse(fuzz::lonesAsReplacement(e, &lonesIn), nullptr, false) == parsed[i], "entry %zu is %s", i,
               show(e).c_str());
    if (i) answer += ',';
    appendCompactJSON(answer, e);
  }
  answer += ']';
  size_t lonesOut = 0;
  const nlohmann::json back = nlohmann::json::parse(fuzz::lonesAsReplacement(answer, &lonesOut), nullptr, false);
  FUZZ_CHECK(!back.is_discarded() && back == parsed, "answer %s for %s", show(answer).c_str(), show(body).c_str());
  // Escapes pass as written, so the page gets every lone surrogate the server sent.
  FUZZ_CHECK(lonesOut == lonesIn, "%zu lone surrogates in, %zu out of %s", lonesIn, lonesOut, show(body).c_str());
  FUZZ_CHECK(answer.find_first_of("<>&\n") == std::string::npos && answer.find("\xE2\x80\xA8") == std::string::npos &&
                 answer.find("\xE2\x80\xA9") == std::string::npos,
             "answer %s keeps markup or a line end", show(answer).c_str());
  return 0;
}
