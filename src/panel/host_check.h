// The panel page carries the API key and is served without it, so a web site
// that points its own host name at 127.0.0.1 (DNS rebinding) could read the
// page through the victim's browser and then drive the whole API. Browsers
// always send the name they resolved in the Host header; answering only to
// names that cannot be rebound closes that door.
#pragma once

#include <string_view>

namespace qf {

// True for an IP literal (IPv4, or IPv6 in brackets), "localhost" in any
// letter case, or listenHost when that is a host name; each with or without
// a ":port". An absent Host header is refused.
bool isAllowedHost(std::string_view hostHeader, std::string_view listenHost);

}  // namespace qf
