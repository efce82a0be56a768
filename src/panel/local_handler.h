// The panel's HTTP handler: route table, key guard, Host check, page and
// assets, and the JSON API under "/api/".
#pragma once

#include <memory>
#include <string>

#include "client/client.h"
#include "http/server.h"
#include "panel/panel_desktop.h"
#include "panel/panel_keyring.h"
#include "panel/router.h"
#include "panel/upload_endpoints_progress.h"

namespace qf {

// What the panel is built from, handed to the parts that use it.
struct PanelConfig {
  // The one connection to the server, shared with the tray.
  std::shared_ptr<Client> client;
  // The per-run key: written into the page, required by every guarded route.
  std::string apiKey;
  // The host part of the configured listen address; a host name there (not
  // an IP literal) is accepted in the Host header besides IP literals and
  // "localhost".
  std::string listenHost;
  // The desktop the panel runs on: the tray's, or one that has nothing to
  // show (headless).
  std::shared_ptr<PanelDesktop> desktop = std::make_shared<PanelDesktop>();
  // Where a login is kept between runs: the desktop's keyring, or one that
  // keeps nothing.
  std::shared_ptr<PanelKeyring> keyring = std::make_shared<PanelKeyring>();
  // The uploads running now, which the page follows: the panel's own and the
  // drops onto the popup, which the tray's drop bridge puts on the same board.
  std::shared_ptr<UploadBoard> uploads = std::make_shared<UploadBoard>();
};

http::Handler newLocalHandler(PanelConfig config);

}  // namespace qf
