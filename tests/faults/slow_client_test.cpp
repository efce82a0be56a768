// Panel clients that misbehave on the wire: a request head dribbled in byte
// by byte must not hold a connection past the 5 s header limit, and heads
// beyond the size limit get a clean refusal instead of a hang or a reset.
#include <gtest/gtest.h>

#include <future>

#include "faults/toolbox_process.h"
#include "http/raw_client.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qf::http::test::RawClient;

class PanelWire : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(toolbox.ok()); }

  std::string request(const std::string& target, const std::string& extraHeaders = "") const {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tray-Api-Key: " + toolbox.key() + "\r\n" +
           extraHeaders + "\r\n";
  }

  Toolbox toolbox{ToolboxOptions{}};
};

struct Dribbled {
  bool closed = false;        // the server hung up before the head was complete
  Clock::duration after{};    // from the first dribbled byte to the hang-up
  std::string leftover;       // whatever the server sent for the dribbled request
};

// Sends `head` one byte every 150 ms and watches for the server hanging up.
Dribbled dribble(RawClient& c, const std::string& head) {
  Dribbled d;
  auto start = Clock::now();
  for (char byte : head) {
    if (!c.send(std::string(1, byte)) || c.waitClosed(150ms)) {
      d.closed = true;
      break;
    }
  }
  d.after = Clock::now() - start;
  d.leftover = c.leftover();
  return d;
}

TEST_F(PanelWire, AHeadSlowerThanTheHeaderLimitIsCutOff) {
  // 100 bytes at 150 ms each would take 15 s: three times the limit.
  const std::string head = request("/api/native-drop", "X-Pad: " + std::string(40, 'p') + "\r\n");
  ASSERT_GT(head.size(), 90u);

  // On a fresh connection, and on a kept-alive one after a normal exchange:
  // the limit counts from the first byte of each request.
  auto fresh = std::async(std::launch::async, [&] {
    RawClient c(toolbox.port());
    return dribble(c, head);
  });
  auto reused = std::async(std::launch::async, [&] {
    RawClient c(toolbox.port());
    Dribbled failed;
    if (!c.send(request("/api/native-drop"))) return failed;
    auto first = c.readResponse();
    if (!first || first->status != 200) return failed;
    std::this_thread::sleep_for(1s);  // idle time does not count against the next head
    return dribble(c, head);
  });

  // Other clients are served meanwhile.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(toolbox.call("GET", "/api/native-drop", "", {}, 2s).status, 200);

  for (auto* f : {&fresh, &reused}) {
    ASSERT_EQ(f->wait_for(25s), std::future_status::ready);
    Dribbled d = f->get();
    EXPECT_TRUE(d.closed) << "the connection outlived the whole dribbled head";
    EXPECT_GE(d.after, 4500ms);
    EXPECT_LT(d.after, 8s);
    // Hanging up silently or refusing are both clean; serving it is not.
    EXPECT_EQ(d.leftover.find("200 OK"), std::string::npos) << d.leftover;
  }
}

TEST_F(PanelWire, OversizedHeadsAreRefusedWithA4xx) {
  struct Case {
    const char* what;
    std::string head;
    bool refused;
  };
  std::string manyHeaders;
  for (int i = 0; i < 12000; ++i) manyHeaders += "X-H" + std::to_string(i) + ": " + std::string(90, 'h') + "\r\n";
  const Case cases[] = {
      {"a 2 MiB address", request("/api/native-drop?q=" + std::string(2 << 20, 'a')), true},
      {"one 2 MiB header", request("/api/native-drop", "X-Big: " + std::string(2 << 20, 'b') + "\r\n"), true},
      {"12000 headers", request("/api/native-drop", manyHeaders), true},
      {"a 24 KiB header stays within the limit", request("/api/native-drop", "X-Big: " + std::string(24 << 10, 'b') + "\r\n"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(toolbox.port());
    ASSERT_TRUE(client.connected());
    // The server may stop reading once the limit is passed; its answer counts.
    client.send(c.head);
    auto answer = client.readResponse(false, 10s);
    ASSERT_TRUE(answer) << "no answer at all; got: " << client.leftover().substr(0, 200);
    if (c.refused) {
      EXPECT_GE(answer->status, 400);
      EXPECT_LT(answer->status, 500);
      EXPECT_TRUE(client.waitClosed(5s)) << "the connection stayed open after the refusal";
    } else {
      EXPECT_EQ(answer->status, 200) << answer->body;
    }
  }
  // The panel is unharmed.
  EXPECT_EQ(toolbox.call("GET", "/api/native-drop").status, 200);
}

}  // namespace
}  // namespace qf::test
