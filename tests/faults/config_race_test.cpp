// Two Toolbox processes of one user share one configuration file. Both save
// it again and again (every login and logout does), while a reader keeps
// reading it: the reader must only ever see a complete file, old or new.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "faults/toolbox_process.h"
#include "support/standin.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;

// Login/logout rounds per panel: two saves each, a thousand saves in all.
constexpr int kRoundsPerPanel = 250;

struct Reading {
  int reads = 0;
  int torn = 0;
  std::string firstTorn;
};

// Reads the file until `stop`, checking that each read is one whole JSON object.
Reading readUntil(const std::string& path, const std::atomic<bool>& stop) {
  Reading r;
  while (!stop) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;  // not written yet
    std::stringstream text;
    text << in.rdbuf();
    ++r.reads;
    auto value = nlohmann::json::parse(text.str(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
      if (r.torn++ == 0) r.firstTorn = text.str();
    }
  }
  return r;
}

TEST(ConfigRace, TwoPanelsSavingAtOnceNeverTearTheFile) {
  StandIn server;
  ASSERT_TRUE(server.ok());
  std::string home = (std::filesystem::temp_directory_path() / "qf-faults-shared-home-XXXXXX").string();
  ASSERT_NE(::mkdtemp(home.data()), nullptr);
  struct RemoveAtEnd {
    std::string dir;
    ~RemoveAtEnd() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } removeHome{home};
  {
    Toolbox first(ToolboxOptions{.serverURL = server.baseURL(), .home = home});
    Toolbox second(ToolboxOptions{.serverURL = server.baseURL(), .home = home});
    ASSERT_TRUE(first.ok() && second.ok());

    std::atomic<bool> stop{false};
    auto reader = std::async(std::launch::async, readUntil, first.configPath(), std::cref(stop));
    auto rounds = [&](Toolbox& panel) {
      int failed = 0;
      for (int i = 0; i < kRoundsPerPanel; ++i) {
        if (!panel.login(server.user(), server.password()).json().value("ok", false)) ++failed;
        if (!panel.call("POST", "/api/logout").json().value("ok", false)) ++failed;
      }
      return failed;
    };
    auto a = std::async(std::launch::async, rounds, std::ref(first));
    auto b = std::async(std::launch::async, rounds, std::ref(second));
    bool finished = a.wait_for(120s) == std::future_status::ready && b.wait_for(60s) == std::future_status::ready;
    stop = true;
    ASSERT_TRUE(finished) << "the logins did not finish";
    EXPECT_EQ(a.get(), 0);
    EXPECT_EQ(b.get(), 0);
    Reading r = reader.get();

    EXPECT_GT(r.reads, 100) << "the reader hardly ran";
    EXPECT_EQ(r.torn, 0) << r.torn << " of " << r.reads << " reads were not a whole JSON object; the first:\n"
                         << r.firstTorn;
    std::ifstream in(first.configPath());
    auto last = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(last.is_object());
    EXPECT_EQ(last.value("server_url", ""), server.baseURL());

    // Only the file itself is left: no temporary copy from an interrupted save.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(home + "/.config"))
      left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"quillfen-tray.json"});
    std::cout << "[ figures  ] " << 4 * kRoundsPerPanel << " saves by two panels, " << r.reads
              << " reads, none torn\n";
  }
}

}  // namespace
}  // namespace qf::test
