// Reading JSON that came from outside (server replies, panel request bodies,
// the settings file). A value nested without limit is cheap to send and
// costly to hold: copying, comparing and writing a value recurse once per
// level, so a reply nested deep enough would end the process on a stack
// overflow. Values are refused before they are built past kMaxJsonDepth.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qf {

// Far beyond anything a real reply or setting holds, far below what a
// thread's stack survives.
inline constexpr std::size_t kMaxJsonDepth = 512;

// The whole of text as one JSON value (whole = false: its first value, what
// follows is left alone, as a stream read does). On failure the error says
// why in the parser's words, without the library's internal tag. An escape
// of a lone UTF-16 surrogate reads as U+FFFD (see loneSurrogatesReplaced).
Result<nlohmann::json> readJson(std::string_view text, bool whole = true);

// Servers written in JavaScript send escapes of lone surrogates ("\udc00",
// "ali\ud83d"), which the JSON grammar allows and every browser reads as
// U+FFFD; the library refuses them. Every JSON this program reads goes
// through here first: text with each such escape made "\ufffd", of the same
// length, so offsets in a parser's message stay those of the original. The
// copy, when one is needed, is made in `storage`.
std::string_view loneSurrogatesReplaced(std::string_view text, std::string& storage);

// The library's explanation of a failure, without its internal tag
// ("[json.exception.parse_error.101] "), which means nothing to a reader.
std::string jsonFailureText(const nlohmann::json::exception& e);

// The text of the refusal of a value nested deeper than kMaxJsonDepth.
std::string tooDeepText();
// Whether readJson's failure was that refusal, not a text that is no JSON.
inline bool isTooDeep(const Error& err) { return err && err.text() == tooDeepText(); }

}  // namespace qf
