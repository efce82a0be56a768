// Percent-decoding of request targets and query strings.
#pragma once

#include <string>
#include <string_view>

namespace qf::http {

// Decodes %XX escapes in a path; "+" stays a plus. False on a broken escape.
bool unescapePath(std::string_view in, std::string& out);

// Decodes one key or value of a form-encoded query: %XX escapes, and "+"
// becomes a blank. False on a broken escape.
bool unescapeQueryComponent(std::string_view in, std::string& out);

}  // namespace qf::http
