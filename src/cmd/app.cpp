#include "cmd/app.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "base/task_group.h"
#include "client/client.h"
#include "cmd/auto_login.h"
#include "cmd/flags.h"
#include "cmd/listen_addr.h"
#include "cmd/panel_key.h"
#include "cmd/termination.h"
#include "config/config.h"
#include "desktop/browser.h"
#include "desktop/desktop_module.h"
#include "desktop/single_instance.h"
#include "desktop/tray.h"
#include "desktop/tray_facility.h"
#include "http/server.h"
#include "keyring/secret_keyring.h"
#include "panel/local_handler.h"

namespace qf {

namespace {

constexpr auto kShutdownLimit = std::chrono::seconds(3);
// From the quit or the signal to the end of the process, whatever still runs.
constexpr auto kExitLimit = std::chrono::milliseconds(3400);
constexpr const char* kTrayUnavailable =
    "tray modu başlatılamıyor. Yalnızca paneli çalıştırmak için 'serve' veya '--headless' ile başlatın.";

// A run without a desktop: nothing to hide or drop, but web addresses still
// open in the browser.
class HeadlessDesktop : public PanelDesktop {
 public:
  void openBrowser(const std::string& url) override { qf::openBrowser(url); }
};

// The exit limit's watch, for the life of the process: never taken apart,
// so that it still watches while the rest is (a destructor that joins a
// thread stuck in an uninterruptible read would otherwise keep the process).
TaskGroup& exitWatch() {
  static TaskGroup* group = new TaskGroup;
  return *group;
}

// The exit path is given kExitLimit. What may still run past it (a handler
// stuck in a read from a hung mount, a name lookup that never answers, which
// nothing can interrupt) must not keep the process: by then the steps that
// matter have had their turn, the drive's unmount first, then the panel's
// shutdown with its 3 s grace, so the process ends without the rest
// (joining such threads, destructors).
void armExitLimit() {
  static std::once_flag armed;
  std::call_once(armed, [] {
    exitWatch().spawn([](const Context& ctx) {
      if (ctx.waitFor(kExitLimit)) return;
      logLine("Kapanış süresi doldu; bitmeyen işler beklenmeden çıkılıyor.");
      std::fflush(nullptr);
      ::_exit(0);
    });
  });
}

}  // namespace

int runApp(int argc, char** argv) {
  // Before anything else: never run with a predictable key.
  std::optional<std::string> key = generatePanelApiKey();
  if (!key) {
    logLine("panel API anahtarı oluşturulamadı: rastgele kaynak kullanılamıyor");
    return 1;
  }

  // The programs we start (the browser above all) get the environment the
  // user gave us, not the back end forced below for our own GTK.
  rememberStartEnvironment();
  setenv("GDK_BACKEND", "x11", 1);

  CommandLine cl = parseCommandLine(argc, argv, std::cout, std::cerr);
  if (cl.exit) return cl.exitCode;
  bool headless = cl.headless || serveRequested(cl.args);

  if (!headless) {
    // The toolkit is loaded only now: a headless start never pays for it.
    if (Error err = loadDesktopModule()) {
      logLine("Masaüstü modülü yüklenemedi (" + err.text() + "): " + kTrayUnavailable);
      return 1;
    }
    if (!canShowTray()) {
      logLine(std::string("Ekran bulunamadı: ") + kTrayUnavailable);
      return 1;
    }
    // Before anything that a second copy must not do twice: log in, listen.
    switch (claimTrayInstance()) {
      case TrayInstance::first:
        break;
      case TrayInstance::askedOther:
        logLine("[tray] Quillfen Toolbox bu ekranda zaten çalışıyor; onun penceresi gösterildi.");
        return 0;
      case TrayInstance::otherSilent:
        logLine("[tray] Quillfen Toolbox bu ekranda zaten çalışıyor, ancak yanıt vermedi.");
        return 0;
    }
  }

  Config cfg = loadConfig();
  forgetPasswordVariable();
  auto client = std::make_shared<Client>(cfg.ServerURL, cfg.Username, cfg.Password);
  auto keyring = std::make_shared<SecretKeyring>();
  autoLogin(*client, cfg, *keyring);

  const ListenChoice listen = panelListenAddr(cfg.ListenAddr);
  if (listen.replaced)
    logLine("Dinleme adresi \"" + cfg.ListenAddr + "\" bu makinenin dışına açık; panel bunun yerine \"" + listen.addr +
            "\" adresini dinliyor.");
  auto uploads = std::make_shared<UploadBoard>();
  std::shared_ptr<TrayRun> tray;
  std::shared_ptr<PanelDesktop> desktop = std::make_shared<HeadlessDesktop>();
  if (!headless) {
    desktop = tray = std::make_shared<TrayRun>(client, uploads, DesktopActions::real());
    tray->quitting = armExitLimit;
  }
  http::Handler handler = newLocalHandler(PanelConfig{client, *key, listen.host, desktop, keyring, uploads});

  Result<Listener> listener = listenTCP(listen.addr);
  if (listener.err) {
    logLine("panel dinlenemedi: " + listener.err.text());
    return 1;
  }
  const int listenFd = listener.value().fd;
  std::string panelURL = "http://" + listener.value().addr + "/";

  auto signals = std::make_unique<TerminationSignals>();

  http::ServerOptions opts;
  opts.headerTimeout = std::chrono::seconds(5);
  opts.idleTimeout = std::chrono::seconds(120);
  http::Server server(handler, opts);

  // Serving blocks until the server shuts down, and so does the wait for a
  // signal: each has a thread of its own, which sleeps until then.
  std::thread serving([&] {
    if (Error err = server.serve(listenFd)) logLine("panel sunucusu durdu: " + err.text());
  });
  // A signal in tray mode ends the program the way the quit item does: a
  // session logout sends SIGTERM and soon after SIGKILL, and only the quit
  // path unmounts the drive before the process goes. A quit asked for before
  // the tray runs ends its run as soon as it starts.
  std::thread shutdownTask([&] {
    if (!signals->wait()) return;
    armExitLimit();
    if (headless)
      server.shutdown(kShutdownLimit);
    else
      tray->requestQuit();
  });

  if (headless) {
    std::cout << "Quillfen Toolbox (headless)\n"
              << "Sunucu:  " << cfg.ServerURL << "\n"
              << "Panel:   " << panelURL << std::endl;
    if (cfg.OpenBrowser) openBrowser(panelURL);
    shutdownTask.join();  // the termination request, then the graceful shutdown (3 s at most)
    serving.join();
    signals.reset();
    return 0;
  }

  runTray(*tray, panelURL, server);
  // The tray has unmounted and shut the panel down, from its quit item or
  // from a signal; a signal that comes later has nothing left to end.
  signals->release();
  shutdownTask.join();
  serving.join();
  signals.reset();
  return 0;
}

}  // namespace qf
