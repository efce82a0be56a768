// The login at start, before the panel listens.
#pragma once

#include "client/client.h"
#include "config/config.h"
#include "panel/panel_keyring.h"

namespace qf {

// Logs in with the environment's user and password when it gives both, else
// with the login the keyring keeps for the client's server (for the
// environment's user when it names one). 5 s at most for the login, and one
// log line for its outcome either way. A kept password that the server
// refuses is forgotten, and the keyring notes whose it was for the page.
void autoLogin(Client& client, const Config& cfg, PanelKeyring& keyring);

}  // namespace qf
