// A clean slate for configuration tests: HOME points into a scratch folder
// and none of the variables the configuration reads is set.
#pragma once

#include <filesystem>
#include <optional>

#include "support/scratch.h"

namespace qf::test {

class ConfigSandbox {
 public:
  ConfigSandbox()
      : home_("HOME", (dir_.path() / "home").string()),
        url_("QUILLFEN_SERVER_URL", std::nullopt),
        user_("QUILLFEN_USER", std::nullopt),
        pass_("QUILLFEN_PASS", std::nullopt),
        port_("QUILLFEN_PANEL_PORT", std::nullopt),
        xdg_("XDG_CONFIG_HOME", std::nullopt) {}

  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path configFile() const { return home() / ".config" / "quillfen-tray.json"; }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  ScratchDir dir_{"qf-config-"};
  ScopedEnv home_, url_, user_, pass_, port_, xdg_;
};

}  // namespace qf::test
