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

http::Handler asset(std::string name, std::string contentType) {
  return [name = std::move(name), contentType = std::move(contentType)](http::Request&, http::ResponseWriter& w) {
    serveEmbed(w, name, contentType);
  };
}

// In registration order. Under "/api/" only the rows below answer; any other
// API path gets the plain 404, never a made-up success.
std::vector<Route> panelRoutes(const PanelConfig& config) {
  const std::shared_ptr<Client>& client = config.client;
  return {
      {"/", Match::prefix, Guard::none, indexPage(config.apiKey)},
      {"/app.js", Match::exact, Guard::none, asset("webui/app.js", "application/javascript; charset=utf-8")},
      {"/style.css", Match::exact, Guard::none, asset("webui/style.css", "text/css; charset=utf-8")},
      {"/logo.png", Match::exact, Guard::none, asset("webui/logo.png", "image/png")},
      {"/api/", Match::prefix, Guard::none, notFound},
      {"/api/window/hide", Match::exact, Guard::key, handleWindowHide},
      {"/api/open-external", Match::exact, Guard::key, withClient(client, handleOpenExternal)},
      {"/api/login", Match::exact, Guard::key, withClient(client, handleLogin)},
      {"/api/logout", Match::exact, Guard::key, withClient(client, handleLogout)},
      {"/api/status", Match::exact, Guard::key, withClient(client, handleStatus)},
      {"/api/check", Match::exact, Guard::key, withClient(client, handleCheck)},
      {"/api/logs", Match::exact, Guard::key, withClient(client, handleLogs)},
      {"/api/sse", Match::exact, Guard::key, withClient(client, handleSSE)},
      {"/api/native-drop", Match::exact, Guard::key, handleNativeDrop},
      {"/api/upload-local", Match::exact, Guard::key, withClient(client, handleUploadLocal)},
      {"/api/upload", Match::exact, Guard::key, withClient(client, handleUpload)},
      {"/api/upload-progress", Match::exact, Guard::key, handleUploadProgress},
  };
}

}  // namespace

http::Handler newLocalHandler(PanelConfig config) {
  return newPanelRouter(panelRoutes(config), config.apiKey, std::move(config.listenHost));
}

}  // namespace qf
