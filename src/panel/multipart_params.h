// Header values of the form `type; name=value; name="quoted value"`, as the
// Content-Type of a form and the Content-Disposition of its parts carry them.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qf {

struct MediaValue {
  std::string type;                          // lower case, e.g. "form-data"
  std::map<std::string, std::string> params;  // names in lower case
  std::set<std::string> extended = {};        // params whose value came in the extended form
};

// Parses the value; nullopt when it is malformed. A parameter given in the
// extended form `name*=UTF-8''percent-encoded` is decoded and takes the place
// of a plain `name`. When a name repeats, its first value counts.
std::optional<MediaValue> parseMediaValue(std::string_view value);

// A form-data part's name or file name as the user wrote it. Browsers write
// a double quote, CR and LF in these as %22, %0D and %0A (the HTML form
// encoding) and leave every other byte, "%" included, as it is; so only
// those three escapes are undone, with either case of hex digit.
std::string decodeFormDataName(std::string_view written);

}  // namespace qf
