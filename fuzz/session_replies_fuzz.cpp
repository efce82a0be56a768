// The server's login and status replies, from the body to what the client
// keeps and what the panel answers. A login is taken only with a token that
// can go into a header; a status object comes out of the panel's writer as
// the same value, completed; a reply is refused for its depth exactly when it
// nests deeper than the bound before the parser stops; nothing crashes on a
// reply nested as deep as 1 MiB allows; no failure text carries the JSON
// library's internal tag. A lone surrogate escape reads as U+FFFD, as the
// model reads it.
//
// Input: one control byte (bit 0: a login reply, else a status reply), then
// the body.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "client/session_reply.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/json_model.h"
#include "panel/json_writer.h"
#include "panel/session_endpoints.h"

using namespace qf;
using qf::fuzz::show;
using nlohmann::json;

namespace {

std::string head(const std::string& s) { return show(s.substr(0, 200)); }

bool isHeaderSafe(const std::string& token) {
  if (token.size() > kMaxTokenSize) return false;
  for (unsigned char c : token)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

void checkLogin(const std::string& body, const std::string& readable, const fuzz::Shape& shape) {
  Result<LoginReply> got = parseLoginReply(body);
  const std::string refusal = loginRefusalText(body, 401);
  FUZZ_CHECK(!fuzz::carriesLibraryTag(refusal, body), "refusal text %s", show(refusal).c_str());
  if (got.err) {
    FUZZ_CHECK(got.err.text().rfind("yanıt ayrıştırılamadı: ", 0) == 0 && got.err.kind() == ErrorKind::BadReply &&
                   !fuzz::carriesLibraryTag(got.err.text(), body),
               "refusal %s", show(got.err.text()).c_str());
    if (shape.deepest > kMaxJsonDepth)
      FUZZ_CHECK(got.err.text() == "yanıt ayrıştırılamadı: " + tooDeepText(), "deep reply refused with %s",
                 show(got.err.text()).c_str());
    return;
  }
  FUZZ_CHECK(shape.valid && shape.deepest <= kMaxJsonDepth, "took %s", head(body).c_str());
  const json model = json::parse(readable);
  FUZZ_CHECK(model.is_object() || model.is_null(), "took a %s", model.type_name());
  FUZZ_CHECK(isHeaderSafe(got.value().token), "kept the token %s", head(got.value().token).c_str());
  if (model.is_object()) {
    const std::pair<const char*, const std::string*> members[] = {
        {"token", &got.value().token}, {"username", &got.value().username}, {"role", &got.value().role}};
    for (const auto& [key, into] : members) {
      auto it = model.find(key);
      std::string want = it == model.end() || it->is_null() ? "" : it->get<std::string>();
      FUZZ_CHECK(*into == want, "%s is %s, the reply says %s", key, head(*into).c_str(), head(want).c_str());
    }
  }
}

void checkStatus(const std::string& body, const std::string& readable, const fuzz::Shape& shape) {
  Result<std::optional<json>> got = parseStatusReply(body);
  const bool tooDeep = !body.empty() && shape.deepest > kMaxJsonDepth;
  FUZZ_CHECK(!!got.err == tooDeep, "error %s for a reply %zu deep", show(got.err.text()).c_str(), shape.deepest);
  if (got.err) {
    FUZZ_CHECK(got.err.text() == "yanıt ayrıştırılamadı: " + tooDeepText(), "refusal %s",
               show(got.err.text()).c_str());
    return;
  }
  const bool object = shape.valid && json::parse(readable, nullptr, false).is_object();
  FUZZ_CHECK(got.value().has_value() == object, "object %d for %s", object, head(body).c_str());
  if (!got.value()) return;
  FUZZ_CHECK(*got.value() == json::parse(readable), "map differs from %s", head(body).c_str());

  const UserInfo who{"ünal", "admin", "t"};
  json expected = json::parse(readable);
  if (!expected.contains("username") || expected["username"].is_null()) expected["username"] = who.username;
  if (!expected.contains("role") || expected["role"].is_null()) expected["role"] = who.role;
  expected["server"] = "http://127.0.0.1:8080";
  const std::string answer = encodeJSON(completeStatusAnswer(std::move(*got.value()), who, "http://127.0.0.1:8080"));
  const json back = json::parse(answer, nullptr, false);
  // Invalid UTF-8 in the reply's texts comes out repaired, so only valid
  // texts compare whole.
  if (!back.is_discarded() && expected.dump(-1, ' ', false, json::error_handler_t::replace) ==
                                  expected.dump(-1, ' ', false, json::error_handler_t::ignore))
    FUZZ_CHECK(back == expected, "answer %s for %s", head(answer).c_str(), head(body).c_str());
  FUZZ_CHECK(!back.is_discarded(), "answer %s is no JSON", head(answer).c_str());
  FUZZ_CHECK(answer.find_first_of("<>&\n") == std::string::npos, "answer %s keeps markup or a line end",
             head(answer).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const bool login = in.byte() & 1;
  const std::string body(in.rest());
  const std::string readable = fuzz::lonesAsReplacement(body);
  const fuzz::Shape shape = fuzz::shapeOf(readable);
  if (login)
    checkLogin(body, readable, shape);
  else
    checkStatus(body, readable, shape);
  return 0;
}
