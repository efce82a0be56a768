#include "cmd/auto_login.h"

#include <chrono>

#include "base/context.h"
#include "base/log.h"

namespace qf {

namespace {

constexpr auto kLoginLimit = std::chrono::seconds(5);
constexpr long kRefused = 401;

}  // namespace

void autoLogin(Client& client, const Config& cfg, PanelKeyring& keyring) {
  std::string user = cfg.Username, password = cfg.Password;
  const bool fromKeyring = user.empty() || password.empty();
  const std::string server = client.ServerURL();
  // One look at the keyring at most, bounded, before the login: the look-up
  // when the login comes from it, else the look that the page's box needs.
  if (!fromKeyring) {
    keyring.refresh();
  } else {
    std::optional<SavedLogin> saved = keyring.find(server, cfg.Username);
    if (!saved) return;
    user = std::move(saved->username);
    password = std::move(saved->password);
  }

  Context ctx = Context::background().withTimeout(kLoginLimit);
  LoginResult r = client.Login(ctx, user, password);
  ctx.cancel();
  if (r.err) {
    logLine("Otomatik giriş başarısız: " + r.err.text());
    // Only the server's refusal tells that the password is wrong; a server
    // that cannot be reached now may take it at the next start.
    if (fromKeyring && r.status == kRefused) {
      (void)keyring.forget(server, user);
      keyring.noteRefused(user);
    }
    return;
  }
  // A server whose answer names nobody leaves the client with the name it
  // was made with, which a kept login did not give it.
  if (fromKeyring && r.username.empty()) client.SetToken(r.token, user, r.role);
  logLine("Otomatik giriş başarılı.");
}

}  // namespace qf
