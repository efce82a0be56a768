// The server as a real client uses it: libcurl uploads with
// "Expect: 100-continue", chunked uploads, and connection reuse.
#include <curl/curl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "http/test_server.h"

namespace qf::http::test {
namespace {

using namespace std::chrono_literals;

// Runs real libcurl transfers against TestServer and judges them by the answer text. Upload bytes
// go from readUpload through curl to describeBody, whose one-line summary comes back through
// collect into the fixture's answer. The callbacks work on raw pointers to the Upload and to
// answer, so both must stay alive until curl_easy_perform returns.
struct Upload {
  size_t size;
  size_t sent = 0;
};

size_t readUpload(char* buf, size_t size, size_t n, void* p) {
  auto* u = static_cast<Upload*>(p);
  // Once sent reaches size this is 0, and returning 0 tells curl that the upload is complete.
  size_t k = std::min(size * n, u->size - u->sent);
  std::memset(buf, 'u', k);
  u->sent += k;
  return k;
}

size_t collect(char* data, size_t size, size_t n, void* p) {
  static_cast<std::string*>(p)->append(data, size * n);
  // Any other count would make curl abort the transfer with a write error.
  return size * n;
}

// Answers with what it learnt about the request body.
void describeBody(Request& r, ResponseWriter& w) {
  std::string body;
  // The limit is 64 MiB, far above the 3 MiB and 1 MiB uploads, so the size reported is that of
  // the whole body.
  bool ok = r.readBodyPrefix(body, 64 << 20);
  w.write(std::string(ok ? "read " : "failed ") + std::to_string(body.size()) + " expect=" + r.header("Expect") +
          " te=" + r.header("Transfer-Encoding"));
}

class Curl : public ::testing::Test {
 protected:
  void SetUp() override {
    curl = curl_easy_init();
    ASSERT_TRUE(curl);
    // Ignores any proxy set in the environment, so requests go straight to 127.0.0.1.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  }
  void TearDown() override {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
  CURLcode post(int port, Upload& u, bool chunked) {
    answer.clear();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/up";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readUpload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &u);
    // Without "100 Continue" curl would sit out this whole wait.
    curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 10000L);
    if (chunked) {
      // curl does not copy the list; it must live through the transfer and is freed in TearDown.
      headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    } else {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(u.size));
    }
    return curl_easy_perform(curl);
  }
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  std::string answer;
};

TEST_F(Curl, LargeUploadIsAskedForWithContinue) {
  TestServer s(describeBody);
  Upload u{3 << 20};
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(post(s.port, u, false), CURLE_OK);
  // Five seconds is half the wait set in post(), so a missing interim answer fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(answer, "read 3145728 expect=100-continue te=");
}

TEST_F(Curl, ChunkedUpload) {
  TestServer s(describeBody);
  Upload u{1 << 20};
  ASSERT_EQ(post(s.port, u, true), CURLE_OK);
  EXPECT_EQ(answer, "read 1048576 expect=100-continue te=chunked");
}

TEST_F(Curl, ReusesItsConnection) {
  TestServer s([](Request& r, ResponseWriter& w) { w.write(r.path); });
  std::string base = "http://127.0.0.1:" + std::to_string(s.port);
  for (const char* path : {"/a", "/b", "/c"}) {
    answer.clear();
    curl_easy_setopt(curl, CURLOPT_URL, (base + path).c_str());
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    EXPECT_EQ(answer, path);
    long fresh = -1;
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &fresh);
    // The count covers the last transfer only: 1 for "/a", which has to connect, then 0 for "/b"
    // and "/c".
    EXPECT_EQ(fresh, path[1] == 'a' ? 1 : 0) << path;
  }
}

}  // namespace
}  // namespace qf::http::test
