#include "panel/local_handler.h"

#include <vector>

#include "panel/event_relay.h"
#include "panel/native_drop_endpoint.h"
#include "panel/page_routes.h"
#include "panel/router.h"
#include "panel/session_endpoints.h"
#include "panel/upload_endpoints.h"
#include "panel/upload_endpoints_progress.h"

namespace qf {

namespace {

// The shape of an endpoint that talks to the server through the shared client.
using Endpoint = void (*)(Client&, http::Request&, http::ResponseWriter&);

http::Handler withClient(const std::shared_ptr<Client>& client, Endpoint endpoint) {
  return [client, endpoint](http::Request& req, http::ResponseWriter& w) { endpoint(*client, req, w); };
}

// The shape of an upload, which the page follows on the board.
using UploadEndpoint = void (*)(Client&, UploadBoard&, http::Request&, http::ResponseWriter&);

http::Handler uploading(const PanelConfig& config, UploadEndpoint endpoint) {
  return [client = config.client, uploads = config.uploads, endpoint](http::Request& req, http::ResponseWriter& w) {
    endpoint(*client, *uploads, req, w);
  };
}

// The shape of an endpoint that asks something of the desktop.
using DesktopEndpoint = void (*)(PanelDesktop&, http::Request&, http::ResponseWriter&);

http::Handler withDesktop(const std::shared_ptr<PanelDesktop>& desktop, DesktopEndpoint endpoint) {
  return [desktop, endpoint](http::Request& req, http::ResponseWriter& w) { endpoint(*desktop, req, w); };
}

// The shape of the login and logout, which also keep or forget the password.
using SessionEndpoint = void (*)(Client&, PanelKeyring&, http::Request&, http::ResponseWriter&);

// When a login or logout changed the session, whatever else shows it is told
// at once; a refused login, or a logout without a session, changed nothing.
http::Handler changingSession(const PanelConfig& config, SessionEndpoint endpoint) {
  return [client = config.client, desktop = config.desktop, keyring = config.keyring, endpoint](
             http::Request& req, http::ResponseWriter& w) {
    const std::string before = client->GetUserInfo().token;
    endpoint(*client, *keyring, req, w);
    if (client->GetUserInfo().token != before) desktop->sessionChanged();
  };
}

http::Handler asset(std::string name, std::string contentType) {
  return [name = std::move(name), contentType = std::move(contentType)](http::Request&, http::ResponseWriter& w) {
    serveEmbed(w, name, contentType);
  };
}

// In registration order. Under "/api/" only the rows below answer; any other
// API path gets the plain 404, never a made-up success.
std::vector<Route> panelRoutes(const PanelConfig& config) {
  const std::shared_ptr<Client>& client = config.client;
  const std::shared_ptr<PanelDesktop>& desktop = config.desktop;
  return {
      {"/", Match::prefix, Guard::none, indexPage(config.apiKey)},
      {"/app.js", Match::exact, Guard::none, asset("webui/app.js", "application/javascript; charset=utf-8")},
      {"/style.css", Match::exact, Guard::none, asset("webui/style.css", "text/css; charset=utf-8")},
      {"/logo.png", Match::exact, Guard::none, asset("webui/logo.png", "image/png")},
      {"/api/", Match::prefix, Guard::none, notFound},
      {"/api/window/hide", Match::exact, Guard::key, withDesktop(desktop, handleWindowHide)},
      {"/api/open-external", Match::exact, Guard::key,
       [client, desktop](http::Request& req, http::ResponseWriter& w) {
         handleOpenExternal(*client, *desktop, req, w);
       }},
      {"/api/login", Match::exact, Guard::key, changingSession(config, handleLogin)},
      {"/api/logout", Match::exact, Guard::key, changingSession(config, handleLogout)},
      {"/api/status", Match::exact, Guard::key, withClient(client, handleStatus)},
      {"/api/check", Match::exact, Guard::key,
       [client, keyring = config.keyring](http::Request& req, http::ResponseWriter& w) {
         handleCheck(*client, *keyring, req, w);
       }},
      {"/api/logs", Match::exact, Guard::key, withClient(client, handleLogs)},
      {"/api/sse", Match::exact, Guard::key, withClient(client, handleSSE), Holds::descriptors},
      {"/api/native-drop", Match::exact, Guard::key, withDesktop(desktop, handleNativeDrop)},
      {"/api/upload-local", Match::exact, Guard::key, uploading(config, handleUploadLocal), Holds::descriptors},
      {"/api/upload", Match::exact, Guard::key, uploading(config, handleUpload), Holds::descriptors},
      {"/api/upload-progress", Match::exact, Guard::key,
       [uploads = config.uploads](http::Request& req, http::ResponseWriter& w) {
         handleUploadProgress(*uploads, req, w);
       }},
  };
}

}  // namespace

http::Handler newLocalHandler(PanelConfig config) {
  return newPanelRouter(panelRoutes(config), config.apiKey, std::move(config.listenHost));
}

}  // namespace qf
