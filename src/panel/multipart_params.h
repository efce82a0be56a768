// Header values of the form `type; name=value; name="quoted value"`, as the
// Content-Type of a form and the Content-Disposition of its parts carry them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qf {

struct MediaValue {
  std::string type;                          // lower case, e.g. "form-data"
  std::map<std::string, std::string> params;  // names in lower case
};

// Parses the value; nullopt when it is malformed. A parameter given in the
// extended form `name*=UTF-8''percent-encoded` is decoded and takes the place
// of a plain `name`. When a name repeats, its first value counts.
std::optional<MediaValue> parseMediaValue(std::string_view value);

}  // namespace qf
