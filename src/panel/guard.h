// The API-key guard in front of every endpoint that acts: only the panel page,
// which received the key inside itself, can call them.
#pragma once

#include <string>
#include <string_view>

#include "http/server.h"

namespace qf {

// Wraps an endpoint: sets the anti-sniffing and anti-framing headers, then
// runs it when "X-Tray-Api-Key" or else the query parameter "token" equals
// `key`; otherwise answers 403 in JSON and the endpoint never runs (so a
// wrong method without the key gets 403, not 405).
http::Handler requireApiKey(http::Handler endpoint, std::string key);

// Wraps an endpoint that holds descriptors while it lasts: with fewer than
// an eighth of the descriptor limit (at least 64) left, it answers 503 in
// JSON instead, so that the page and the short calls keep the rest.
http::Handler refuseNearDescriptorLimit(http::Handler endpoint);

// Compares a presented key with the real one in time that does not depend on
// where they differ. An empty key never matches, so a key that was never set
// cannot be met by an absent header.
bool keyMatches(std::string_view presented, std::string_view key);

// The guard's two headers, also sent on the Host refusal of "/api/" paths.
void setGuardHeaders(http::ResponseWriter& w);

}  // namespace qf
