// The panel's HTTP handler: route table, key guard, Host check, page and
// assets, and the JSON API under "/api/".
#pragma once

#include <memory>
#include <string>

#include "client/client.h"
#include "http/server.h"

namespace qf {

// listenHost: the host part of the configured listen address; a host name
// there (not an IP literal) is accepted in the Host header besides
// IP literals and "localhost".
http::Handler newLocalHandler(std::shared_ptr<Client> client, const std::string& listenHost = "");

}  // namespace qf
