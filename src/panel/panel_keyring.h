// Where a login is kept between runs: the desktop's keyring. The panel knows
// no keyring service: a run with one hands it an implementation of this
// interface; without one (tests, a machine without a session bus) the
// defaults keep nothing and say so.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace qf {

// Whether a login can be kept now and, when it cannot, a short reason for the
// page to show beside its box.
struct KeyringState {
  bool usable = false;
  std::string reason;
};

struct SavedLogin {
  std::string username, password;
};

inline constexpr const char* kKeyringMissing = "Anahtarlık hizmeti bulunamadı";

class PanelKeyring {
 public:
  virtual ~PanelKeyring() = default;

  // As last seen; returns at once.
  virtual KeyringState state() const { return {false, kKeyringMissing}; }
  // Looks at the keyring again (bounded), for state() to tell.
  virtual void refresh() {}
  // Each of these is bounded in time and never asks the user anything: a
  // keyring that would need a prompt counts as not usable.
  // Keeps the password for the server and user, replacing what was kept.
  virtual Error store(const std::string& server, const std::string& username, const std::string& password) {
    return Error(kKeyringMissing);
  }
  // Removes what is kept for the server and user; nothing kept is no error.
  virtual Error forget(const std::string& server, const std::string& username) { return Error(kKeyringMissing); }
  // The login kept for the server (for that user when one is named); the
  // newest one when several users have one.
  virtual std::optional<SavedLogin> find(const std::string& server, const std::string& username) {
    return std::nullopt;
  }

  // A kept password the server refused at start: the user's name, for the
  // login form, until the next login or logout.
  void noteRefused(const std::string& username);
  std::string refusedUser() const;
  void clearRefused();

 private:
  mutable std::mutex refusedMu_;
  std::string refusedUser_;
};

}  // namespace qf
