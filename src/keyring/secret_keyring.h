// The desktop's Secret Service, through libsecret, as the panel's keyring:
// one item per server and user under the schema "org.quillfen.Toolbox",
// in the default keyring, never anywhere else.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "panel/panel_keyring.h"

namespace qf {

class SecretKeyring : public PanelKeyring {
 public:
  // Asks nothing yet: state() says "not usable" until a call has looked.
  // Without a session bus nothing is ever asked of D-Bus (no bus is started
  // for us), and every call fails at once.
  explicit SecretKeyring(std::chrono::milliseconds callLimit = std::chrono::seconds(2));

  KeyringState state() const override;
  void refresh() override;
  Error store(const std::string& server, const std::string& username, const std::string& password) override;
  Error forget(const std::string& server, const std::string& username) override;
  std::optional<SavedLogin> find(const std::string& server, const std::string& username) override;

 private:
  void remember(const KeyringState& seen);

  const std::chrono::milliseconds callLimit_;
  const bool busThere_;
  mutable std::mutex mu_;
  KeyringState state_;
};

}  // namespace qf
