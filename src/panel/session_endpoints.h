// The panel's session endpoints: hide the popup, open a web address, log in
// and out, report the session and the connection, and the recent audit log.
// Each is thin: one or two client, configuration or desktop calls shaped into
// the panel's JSON. Server calls run under the request's context, so they are
// abandoned when the panel client goes away.
#pragma once

#include <optional>
#include <string_view>

#include "client/client.h"
#include "config/config.h"
#include "http/server.h"
#include "panel/panel_desktop.h"
#include "panel/panel_keyring.h"

namespace qf {

// "/api/window/hide", any method.
void handleWindowHide(PanelDesktop& desktop, http::Request& req, http::ResponseWriter& w);
// "/api/open-external", any method; query "url".
void handleOpenExternal(Client& client, PanelDesktop& desktop, http::Request& req, http::ResponseWriter& w);
// "/api/login", POST with {"username", "password", "server", "remember"};
// the keyring keeps the password of a login with "remember" true, and
// forgets the one kept for that server and user otherwise.
void handleLogin(Client& client, PanelKeyring& keyring, http::Request& req, http::ResponseWriter& w);
// "/api/logout", any method; the keyring forgets the session's password.
void handleLogout(Client& client, PanelKeyring& keyring, http::Request& req, http::ResponseWriter& w);
// "/api/status", any method.
void handleStatus(Client& client, http::Request& req, http::ResponseWriter& w);
// "/api/check", any method; also says whether the login form can offer to
// remember the password, and names the user whose kept password the server
// refused at start.
void handleCheck(Client& client, const PanelKeyring& keyring, http::Request& req, http::ResponseWriter& w);
// "/api/logs", any method; query "limit".
void handleLogs(Client& client, http::Request& req, http::ResponseWriter& w);

// The edit a logout makes to the saved configuration: every credential
// emptied, everything else (the server address included) kept.
void clearSavedAuth(Config& cfg);

// The audit-log limit of a "limit" query value: 50 when absent, empty,
// not a decimal integer or below 1; at most 1000.
int auditLimitOf(std::string_view value);

struct LoginBody {
  std::string username, password, server;
  bool remember = false;
};
// The login body read leniently: the first JSON value of the body must be an
// object; unknown keys are ignored, missing or null keys read as empty (false
// for "remember"), a key of another type (text, or a boolean for "remember")
// makes the whole body invalid (nullopt).
std::optional<LoginBody> parseLoginBody(std::string_view body);

// The answer of "/api/status" for a status object the server sent: the
// client's user name and role where the server left them out or null, and
// always the client's server address.
nlohmann::json completeStatusAnswer(nlohmann::json answer, const UserInfo& who, const std::string& server);

}  // namespace qf
