// Runs the tray exactly as tray mode does, with the real panel on a loopback
// listener, for the desktop tests. Adds two test routes in front of the
// panel: "/__test/page-loads" (how often "/" was fetched) and
// "/__test/native-drop" (the last drop snapshot).
//
// Environment: QF_TEST_SERVER_URL (the stand-in), QF_TEST_TOKEN (optional:
// start with a session). Prints "PANEL <url>" once serving, "TRAY-DONE" when
// runTray has returned.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "base/log.h"
#include "desktop/desktop_module.h"
#include "desktop/tray.h"
#include "http/server.h"
#include "panel/local_handler.h"

int main() {
  setenv("GDK_BACKEND", "x11", 1);
  if (qf::Error err = qf::loadDesktopModule({QF_DESKTOP_MODULE_PATH})) {
    std::fprintf(stderr, "desktop module: %s\n", err.text().c_str());
    return 3;
  }
  std::random_device rd;
  std::string key;
  for (int i = 0; i < 4; ++i) key += qf::strformat("%08x", rd());

  const char* serverURL = std::getenv("QF_TEST_SERVER_URL");
  auto client = std::make_shared<qf::Client>(serverURL ? serverURL : "http://127.0.0.1:9", "", "");
  if (const char* token = std::getenv("QF_TEST_TOKEN")) client->SetToken(token, "demo", "admin");

  qf::Result<qf::Listener> listener = qf::listenTCP("127.0.0.1:0");
  if (listener.err) {
    std::fprintf(stderr, "listen: %s\n", listener.err.text().c_str());
    return 1;
  }
  const int fd = listener.value().fd;
  const std::string addr = listener.value().addr;
  auto uploads = std::make_shared<qf::UploadBoard>();
  auto run = std::make_shared<qf::TrayRun>(client, uploads, qf::DesktopActions::real());
  qf::http::Handler panel =
      qf::newLocalHandler(qf::PanelConfig{client, key, "127.0.0.1", run, std::make_shared<qf::PanelKeyring>(), uploads});
  std::atomic<int> pageLoads{0};
  qf::http::Server server([&](qf::http::Request& r, qf::http::ResponseWriter& w) {
    if (r.path == "/__test/page-loads") {
      w.write(std::to_string(pageLoads.load()));
      return;
    }
    if (r.path == "/__test/native-drop") {
      nlohmann::ordered_json j = run->lastNativeDrop();
      w.setHeader("Content-Type", "application/json");
      w.write(j.dump());
      return;
    }
    if (r.method == "GET" && r.path == "/") ++pageLoads;
    panel(r, w);
  });
  std::thread serving([&] { server.serve(fd); });
  std::string url = "http://" + addr + "/";
  std::printf("PANEL %s\n", url.c_str());
  std::fflush(stdout);

  if (!qf::canShowTray()) {
    std::fprintf(stderr, "no display\n");
    server.shutdown(std::chrono::seconds(0));
    serving.join();
    return 3;
  }
  qf::runTray(*run, url, server);
  serving.join();
  std::printf("TRAY-DONE\n");
  std::fflush(stdout);
  return 0;
}
