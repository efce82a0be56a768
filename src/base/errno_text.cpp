/*
 * Lower-cases only an ASCII capital in front, so "Permission denied" becomes "permission denied".
 */
#include "base/errno_text.h"

#include <cstring>

namespace qf {

std::string errnoText(int e) {
  std::string msg = std::strerror(e);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return msg;
}

}  // namespace qf
