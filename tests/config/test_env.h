// Helpers for tests that touch the process environment and the file system.
// Each test runs in its own process under CTest, but a helper still puts back
// what it changed so tests can also run together in one binary.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace qf::testing {

// Sets or unsets one variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh directory under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qf-config-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A clean slate for configuration tests: HOME points into a temporary folder
// and none of the variables the configuration reads is set.
class ConfigSandbox {
 public:
  ConfigSandbox()
      : home_("HOME", (dir_.path() / "home").string()),
        url_("QUILLFEN_SERVER_URL", std::nullopt),
        user_("QUILLFEN_USER", std::nullopt),
        pass_("QUILLFEN_PASS", std::nullopt),
        port_("QUILLFEN_PANEL_PORT", std::nullopt) {}

  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path configFile() const { return home() / ".config" / "quillfen-tray.json"; }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv home_, url_, user_, pass_, port_;
};

}  // namespace qf::testing
