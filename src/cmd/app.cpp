#include "cmd/app.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "client/client.h"
#include "cmd/flags.h"
#include "cmd/listen_addr.h"
#include "cmd/panel_key.h"
#include "cmd/termination.h"
#include "config/config.h"
#include "desktop/browser.h"
#include "desktop/desktop_module.h"
#include "desktop/tray.h"
#include "http/server.h"
#include "panel/local_handler.h"

namespace qf {

namespace {

constexpr auto kLoginLimit = std::chrono::seconds(5);
constexpr auto kShutdownLimit = std::chrono::seconds(3);
constexpr const char* kTrayUnavailable =
    "tray modu başlatılamıyor. Yalnızca paneli çalıştırmak için 'serve' veya '--headless' ile başlatın.";

// The host part of "host:port" (brackets of an IPv6 literal removed).
std::string hostOf(const std::string& addr) {
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    return close == std::string::npos ? addr : addr.substr(1, close - 1);
  }
  auto colon = addr.rfind(':');
  return colon == std::string::npos ? addr : addr.substr(0, colon);
}

void autoLogin(Client& client, const Config& cfg) {
  if (cfg.Username.empty() || cfg.Password.empty()) return;
  Context ctx = Context::background().withTimeout(kLoginLimit);
  LoginResult r = client.Login(ctx, cfg.Username, cfg.Password);
  ctx.cancel();
  if (r.err)
    logLine("Otomatik giriş başarısız: " + r.err.text());
  else
    logLine("Otomatik giriş başarılı.");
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
  }

  Config cfg = loadConfig();
  forgetPasswordVariable();
  auto client = std::make_shared<Client>(cfg.ServerURL, cfg.Username, cfg.Password);
  autoLogin(*client, cfg);

  const ListenChoice listen = panelListenAddr(cfg.ListenAddr);
  if (listen.replaced)
    logLine("Dinleme adresi \"" + cfg.ListenAddr + "\" bu makinenin dışına açık; panel bunun yerine \"" + listen.addr +
            "\" adresini dinliyor.");
  http::Handler handler = newLocalHandler(PanelConfig{client, *key, hostOf(listen.addr)});

  Result<http::Listener> listener = http::listenTCP(listen.addr);
  if (listener.err) {
    logLine("panel dinlenemedi: " + listener.err.text());
    return 1;
  }
  const int listenFd = listener.value.fd;
  std::string panelURL = "http://" + listener.value.addr + "/";

  auto signals = std::make_unique<TerminationSignals>();

  http::ServerOptions opts;
  opts.headerTimeout = std::chrono::seconds(5);
  opts.idleTimeout = std::chrono::seconds(120);
  http::Server server(handler, opts);

  std::thread serving([&] {
    if (Error err = server.serve(listenFd)) logLine("panel sunucusu durdu: " + err.text());
  });
  std::thread shutdownTask([&] {
    if (signals->wait()) server.shutdown(kShutdownLimit);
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

  runTray(panelURL, client, server, listenFd);
  // The tray has shut the panel down; later signals changed nothing while it ran.
  signals->release();
  shutdownTask.join();
  serving.join();
  signals.reset();
  return 0;
}

}  // namespace qf
