// The settings record, its file (quillfen-tray.json in $XDG_CONFIG_HOME or
// ~/.config) and the environment variables that override it.
#pragma once

#include <functional>
#include <string>

#include "base/defaults.h"
#include "base/error.h"

namespace qf {

inline constexpr const char* kDefaultListenAddr = "127.0.0.1:0";

struct Config {
  std::string ServerURL;
  std::string Token;     // run-time only, never in the file
  std::string Username;  // run-time only
  std::string Password;  // run-time only
  std::string Role;      // run-time only
  std::string ListenAddr;
  bool OpenBrowser = false;
  bool Headless = false;
};

// The variable's value trimmed of white space, or fallback when nothing is left.
std::string envOr(const char* name, const std::string& fallback);
std::string configFilePath();
// Defaults, then the file, then the environment. Never fails.
Config loadConfig();
// Removes QUILLFEN_PASS from our environment once start-up has read it, its
// text wiped first; later loads then see no password.
void forgetPasswordVariable();
// Writes the file atomically (temporary file + rename): missing directories
// 0700, a new file 0600, a replaced file keeps its permission.
Error saveConfig(const Config& cfg);
// load, change, save; saves within this process are serialised.
Error updateConfig(const std::function<void(Config&)>& change);

// File format helpers, exposed for tests and fuzzing.
// Decodes the file's bytes; false (and cfg untouched) on any error.
bool decodeConfigFile(const std::string& bytes, Config& cfg);
std::string encodeConfigFile(const Config& cfg);
// QUILLFEN_PANEL_PORT: the listen address for a valid value, "" otherwise.
std::string listenAddrFromPort(const std::string& value);

}  // namespace qf
