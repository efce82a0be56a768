// The audit log's way from the server's body to the panel's answer: the
// client's one check and split, then the panel's compaction, which trusts
// that check. Whatever the body, the check must agree with the JSON
// library's own parser, and an accepted array must come out as valid JSON
// holding the same values, each entry written compact.
//
// Input: the server's body, as it is.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/raw_json.h"
#include "fuzz/fuzz_support.h"
#include "panel/json_writer.h"

using namespace qf;
using qf::fuzz::show;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  auto [entries, err] = splitJsonArray(body);

  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  const bool bom = body.rfind("\xEF\xBB\xBF", 0) == 0;
  const bool listOrNull = !parsed.is_discarded() && (parsed.is_array() || parsed.is_null());
  FUZZ_CHECK(!err == (listOrNull && !bom), "check says %s for %s", show(err.text()).c_str(), show(body).c_str());
  if (err) {
    FUZZ_CHECK(!entries, "entries left after a refusal of %s", show(body).c_str());
    return 0;
  }
  if (parsed.is_null()) {
    FUZZ_CHECK(!entries, "entries for %s", show(body).c_str());
    return 0;
  }
  FUZZ_CHECK(entries && entries->size() == parsed.size(), "%zu entries for %s", entries ? entries->size() : 0,
             show(body).c_str());

  std::string answer = "[";
  for (size_t i = 0; i < entries->size(); ++i) {
    const std::string& e = (*entries)[i];
    FUZZ_CHECK(nlohmann::json::parse(e, nullptr, false) == parsed[i], "entry %zu is %s", i, show(e).c_str());
    if (i) answer += ',';
    appendCompactJSON(answer, e);
  }
  answer += ']';
  const nlohmann::json back = nlohmann::json::parse(answer, nullptr, false);
  FUZZ_CHECK(!back.is_discarded() && back == parsed, "answer %s for %s", show(answer).c_str(), show(body).c_str());
  FUZZ_CHECK(answer.find_first_of("<>&\n") == std::string::npos && answer.find("\xE2\x80\xA8") == std::string::npos &&
                 answer.find("\xE2\x80\xA9") == std::string::npos,
             "answer %s keeps markup or a line end", show(answer).c_str());
  return 0;
}
