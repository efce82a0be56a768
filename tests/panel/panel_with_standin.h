// The real panel handler on a loopback port, in front of a shared client of
// the stand-in server, with a home folder of its own for the configuration
// file and none of the program's environment variables set.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "client/client.h"
#include "client/standin_fixture.h"
#include "panel/local_handler.h"
#include "panel/panel_server.h"
#include "panel/recording_desktop.h"
#include "support/http_client.h"

namespace qf::test {

class PanelWithStandIn : public WithStandIn {
 protected:
  static constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

  void SetUp() override {
    WithStandIn::SetUp();
    std::string pattern = (std::filesystem::temp_directory_path() / "qf-panel-home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    saveEnv("HOME", home_);
    for (const char* name :
         {"QUILLFEN_SERVER_URL", "QUILLFEN_USER", "QUILLFEN_PASS", "QUILLFEN_PANEL_PORT", "XDG_CONFIG_HOME"})
      saveEnv(name, std::nullopt);
    client = std::make_shared<Client>(standin().baseURL(), "", "");
    panel = std::make_unique<PanelServer>(newLocalHandler({client, kKey, "", desktop}));
  }

  void TearDown() override {
    panel.reset();
    for (auto it = savedEnv_.rbegin(); it != savedEnv_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
    std::error_code ignored;
    if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
  }

  // A panel request carrying the key.
  HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                    Headers headers = {}) {
    headers.emplace_back("X-Tray-Api-Key", kKey);
    return httpRequest(method, panel->url(target), body, headers);
  }

  // Starts over on serverURL: a new client there, carrying the session the
  // current one holds, behind a new panel (its port changes).
  void useServer(const std::string& serverURL) {
    UserInfo who = client->GetUserInfo();
    panel.reset();
    client = std::make_shared<Client>(serverURL, "", "");
    if (!who.token.empty()) client->SetToken(who.token, who.username, who.role);
    panel = std::make_unique<PanelServer>(newLocalHandler({client, kKey, "", desktop}));
  }

  void login() {
    LoginResult r = client->Login(Context::background(), standin().user(), standin().password());
    ASSERT_FALSE(r.err) << r.err.text();
  }

  std::string configPath() const { return home_ + "/.config/quillfen-tray.json"; }

  std::shared_ptr<Client> client;
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  std::unique_ptr<PanelServer> panel;

 private:
  void saveEnv(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    savedEnv_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }

  std::string home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
};

}  // namespace qf::test
