// Writing the settings file: only the four persistent settings, in a fixed
// order, indented by two blanks, with no line end after the closing brace.
#include <string>
#include <string_view>

#include "base/json_string.h"
#include "base/strings.h"
#include "config/config.h"

namespace qf {

namespace {

// Bytes that are not UTF-8 become U+FFFD, one for each byte.
std::string quoted(std::string_view raw) { return jsonQuoted(toValidUtf8(raw)); }

}  // namespace

std::string encodeConfigFile(const Config& cfg) {
  std::string out = "{\n  \"server_url\": ";
  out += quoted(cfg.ServerURL);
  if (!cfg.ListenAddr.empty()) {
    out += ",\n  \"listen_addr\": ";
    out += quoted(cfg.ListenAddr);
  }
  if (cfg.OpenBrowser) out += ",\n  \"open_browser\": true";
  if (cfg.Headless) out += ",\n  \"headless\": true";
  out += "\n}";
  return out;
}

}  // namespace qf
