// The system's description of an errno value, worded to follow a colon.
#pragma once

#include <string>

namespace qf {

// strerror's text with its first letter lower-cased, as in
// "stat /x: no such file or directory".
std::string errnoText(int e);

}  // namespace qf
