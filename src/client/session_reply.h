// Reading the server's login and status replies: everything in them comes
// from the server and is checked here before the client keeps any of it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qf {

// Past this a token is no session key: libcurl refuses headers that long
// with nothing but "Out of memory", so every later call would fail.
inline constexpr std::size_t kMaxTokenSize = 8 << 10;

struct LoginReply {
  std::string token, username, role;
};

// The members of a login reply with status 200, or why it cannot be used
// (a BadReply error "yanıt ayrıştırılamadı: ...").
Result<LoginReply> parseLoginReply(std::string_view body);

// The sentence for a refused login: the reply's "error", else its
// "message", else "Giriş başarısız (HTTP <status>)".
std::string loginRefusalText(std::string_view body, long status);

// A status reply's object; nullopt for an empty body or one that is not a
// JSON object. Only a reply nested too deep to hold is an error.
Result<std::optional<nlohmann::json>> parseStatusReply(std::string_view body);

}  // namespace qf
