/*
 * Collects random bytes from a source, over as many reads as it takes, and spells them in
 * hexadecimal; a failing source yields no key at all.
 */
#include "cmd/panel_key.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace qf {

namespace {
constexpr size_t kKeyBytes = 16;
}

std::optional<std::string> panelApiKeyFrom(const RandomSource& source) {
  uint8_t bytes[kKeyBytes];
  size_t got = 0;
  while (got < kKeyBytes) {
    const ssize_t n = source(bytes + got, kKeyBytes - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // Zero bytes would spin forever, more than asked would overrun.
    if (n == 0 || static_cast<size_t>(n) > kKeyBytes - got) return std::nullopt;
    // A short read only moves the start: after 10 bytes the next call asks for the remaining 6.
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(kKeyBytes * 2);
  for (uint8_t b : bytes) {
    // High nibble first, zeros kept: 0x0a gives "0a", so the length is fixed.
    key += kHex[b >> 4];
    key += kHex[b & 0x0F];
  }
  return key;
}

std::optional<std::string> generatePanelApiKey() {
  return panelApiKeyFrom([](void* buf, size_t len) { return getrandom(buf, len, 0); });
}

}  // namespace qf
