// Every JSON answer of the panel API goes through here, so that all of them
// share one encoding: compact, UTF-8 (invalid bytes become U+FFFD), "<", ">",
// "&", U+2028 and U+2029 escaped inside strings so that a page can never be
// tricked into reading an answer as markup or script, one line feed at the
// end, and never cached.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/server.h"

namespace qf {

// An object assembled from keys and values: keys come out in ascending byte
// order (nlohmann::json keeps its objects sorted that way).
void writeJSON(http::ResponseWriter& w, int status, const nlohmann::json& value);
// A record: keys come out in the order its fields were inserted.
void writeJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value);

// An array of JSON texts that are known to be valid (the server's audit
// entries, checked by the client), passed through as they are: insignificant
// white space dropped, number digits and string escapes kept exactly as given
// (parsing would turn "1.50" into 1.5 and lose 30-digit integers), the
// escapes above applied to string contents. Not checked again: an element
// that is not valid JSON comes out as broken as it went in.
void writeRawJSONArray(http::ResponseWriter& w, int status, const std::vector<std::string>& elements);

// The encodings behind the writers, without the line feed.
std::string encodeJSON(const nlohmann::json& value);
std::string encodeJSON(const nlohmann::ordered_json& value);
void appendCompactJSON(std::string& out, std::string_view valid);

}  // namespace qf
