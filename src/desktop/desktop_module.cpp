/*
 * Finds the desktop module on disk, opens it, trades tables of entry points with it and publishes
 * the outcome to the other threads. A load walks the candidate paths under one mutex; the first
 * file that opens is asked for its table, which is checked before anything in it is called. The
 * popup and the table then go into two atomics, so readers take no lock.
 */
#include "desktop/desktop_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "base/log.h"
#include "desktop/native_module.h"

namespace qf {

namespace {

// Static storage keeps this table valid for as long as the module may hold the pointer passed to
// its entry function.
const qf_core_entry_points coreEntryPoints = {
    .size = sizeof(qf_core_entry_points),
    .version = QF_DESKTOP_INTERFACE_VERSION,
    .go_systray_set_tooltip = go_systray_set_tooltip,
    .go_native_drop_event = go_native_drop_event,
    .go_native_drop_add_path = go_native_drop_add_path,
    .go_native_drop_commit = go_native_drop_commit,
};

std::mutex loadMu;
// Written once under loadMu, the popup before the table; read from any
// thread (the panel's hide request).
std::atomic<qf_popup*> popup{nullptr};
std::atomic<const qf_desktop_module*> loaded{nullptr};

// dlerror() clears its message when read and later dl calls replace it, so callers fetch it once,
// before dlclose().
std::string lastDlError() {
  const char* e = dlerror();
  return e ? e : "unknown error";
}

}  // namespace

Error moduleFits(const std::string& path, const qf_desktop_module* module) {
  if (!module) return Error(path + ": the module returned no operations");
  if (module->version == QF_DESKTOP_INTERFACE_VERSION && module->size == sizeof(qf_desktop_module)) return Error();
  return Error(strformat("%s: interface version %u with a table of %zu bytes, expected version %u with %zu bytes",
                         path.c_str(), module->version, module->size, QF_DESKTOP_INTERFACE_VERSION,
                         sizeof(qf_desktop_module)));
}

// For a program at /opt/q/bin/app this gives the file in /opt/q/bin, then the one in
// /opt/q/lib/quillfen-toolbox. An unreadable link gives an empty list, which loadDesktopModule()
// reports with a message of its own.
std::vector<std::string> desktopModuleCandidates() {
  std::error_code ec;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  std::filesystem::path dir = program.parent_path();
  return {
      (dir / QF_DESKTOP_MODULE_FILE).string(),
      (dir.parent_path() / QF_DESKTOP_MODULE_INSTALL_DIR / QF_DESKTOP_MODULE_FILE).string(),
  };
}

Error loadDesktopModule(const std::vector<std::string>& candidates) {
  std::lock_guard<std::mutex> lk(loadMu);
  if (loaded.load()) return Error();
  std::string misses;
  for (const std::string& path : candidates) {
    // Bind everything now, so a module that does not fit this program fails
    // here with a message rather than later in the middle of the tray.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      std::string why = lastDlError();
      // dlopen() returns null both for a missing file and for one that won't load; only the
      // missing one lets the search go on.
      if (::access(path.c_str(), F_OK) == 0) return Error(why);
      misses += (misses.empty() ? "" : "; ") + why;
      continue;
    }
    auto entry = reinterpret_cast<qf_desktop_module_entry>(dlsym(handle, QF_DESKTOP_MODULE_ENTRY));
    if (!entry) {
      std::string why = lastDlError();
      dlclose(handle);
      return Error(why);
    }
    const qf_desktop_module* module = entry(&coreEntryPoints);
    if (Error unfit = moduleFits(path, module)) {
      dlclose(handle);
      return unfit;
    }
    // Never closed: its code runs until the process ends.
    popup.store(module->c_popup_new());
    loaded.store(module);
    return Error();
  }
  return Error(misses.empty() ? "the program's own folder is unknown (no /proc/self/exe)" : misses);
}

const qf_desktop_module* desktopModule() { return loaded.load(); }

// The table is stored after the popup, so a reader that sees the table also sees its popup.
qf_popup* desktopPopup() { return loaded.load() ? popup.load() : nullptr; }

}  // namespace qf
