/*
 * Splits an address text into host and port and turns a port's digits into a number. The two steps
 * are separate: splitHostPort leaves the port as raw text, even empty, so a caller that needs a
 * number passes it to parsePortNumber.
 */
#include "base/host_port.h"

namespace qf {

Result<HostPort> splitHostPort(std::string_view text, PortPart part) {
  auto fail = [text](const char* why) { return Result<HostPort>(Error("address " + std::string(text) + ": " + why)); };
  if (text.find('\0') != std::string_view::npos) return fail("NUL byte in address");
  if (part == PortPart::required && text.find(':') == std::string_view::npos) return fail("missing port in address");

  HostPort hp;
  // Brackets are looked for from here on once the host's own are passed.
  size_t openFrom = 0, closeFrom = 0;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty()) {
      // The colon test above lets "[::1]" through because of the colons inside the brackets, so a
      // required port is checked again here.
      if (part == PortPart::required) return fail("missing port in address");
    } else if (rest.front() != ':') {
      return fail("missing port in address");
    } else if (rest.find(':', 1) != std::string_view::npos) {
      return fail("too many colons in address");
    } else {
      hp.hasPort = true;
      hp.port = std::string(rest.substr(1));
    }
    hp.host = std::string(text.substr(1, close - 1));
    hp.bracketed = true;
    // For "[::1]:80" close is 4: the host is "::1", and the bracket searches below start at 1 and
    // 5, past the host's own pair.
    openFrom = 1;
    closeFrom = close + 1;
  } else {
    const size_t colon = text.rfind(':');
    // Without a colon, substr takes the whole text as host. With "::1" the last colon leaves ":"
    // in the host, which is refused.
    hp.host = std::string(text.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
    if (colon != std::string_view::npos) {
      hp.hasPort = true;
      hp.port = std::string(text.substr(colon + 1));
    }
  }
  if (text.find('[', openFrom) != std::string_view::npos) return fail("unexpected '[' in address");
  if (text.find(']', closeFrom) != std::string_view::npos) return fail("unexpected ']' in address");
  return hp;
}

std::optional<std::uint16_t> parsePortNumber(std::string_view digits) {
  // Five digits reach at most 99999, so value cannot overflow before the range test.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace qf
