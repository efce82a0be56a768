// The per-run panel API key: 16 bytes from the kernel's cryptographic random
// source, written as 32 lowercase hexadecimal digits.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace qf {

// Draws from getrandom(2). nullopt when the source fails: the caller must
// not run with a predictable key.
std::optional<std::string> generatePanelApiKey();

// The same over any source with getrandom's contract (bytes read, or -1 and
// errno), so interrupted and short reads can be exercised.
using RandomSource = std::function<ssize_t(void* buf, size_t len)>;
std::optional<std::string> panelApiKeyFrom(const RandomSource& source);

}  // namespace qf
