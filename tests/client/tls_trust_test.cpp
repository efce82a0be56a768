// The certificates self-hosters use: a server behind nginx with a
// certificate from a private CA, made here. Without being told of the CA
// the client refuses it; CURL_CA_BUNDLE, SSL_CERT_FILE and SSL_CERT_DIR
// tell it as they tell the curl tool; QUILLFEN_INSECURE_TLS accepts anything
// and says so in the log.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "base/process.h"
#include "client/client.h"
#include "client/upload_fixtures.h"
#include "support/http_client.h"

namespace qf {
namespace {

using test::ScratchDir;

const char* const kTrustVariables[] = {"CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR", "QUILLFEN_INSECURE_TLS"};

// Runs openssl; the test fails with its output when it does.
bool openssl(const std::vector<std::string>& args) {
  test::Subprocess run;
  Error err = run.start("openssl", args);
  std::optional<test::ExitStatus> status = err ? std::nullopt : run.wait(std::chrono::seconds(30));
  bool ok = status && status->exited && status->code == 0;
  EXPECT_TRUE(ok) << err.text() << run.describe();
  return ok;
}

// Two CAs of our own; nginx on loopback serving a status reply over TLS
// with a certificate for 127.0.0.1 that the first CA signed.
class PrivateCA : public testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = std::make_unique<Pki>(); }
  static void TearDownTestSuite() { pki_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(pki_->ok);
    for (const char* name : kTrustVariables) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kTrustVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  // A client made with exactly these variables set (the client reads them once, when made).
  static std::unique_ptr<Client> clientWith(const std::map<std::string, std::string>& env) {
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    auto c = std::make_unique<Client>(pki_->baseURL(), "", "");
    for (const auto& [name, value] : env) ::unsetenv(name.c_str());
    c->SetToken("t", "", "");
    return c;
  }

  struct Pki {
    ScratchDir dir{"qf-tls-"};
    test::Subprocess nginx;
    int tlsPort = 0, plainPort = 0;
    bool ok = false;

    std::string path(const std::string& name) const { return (dir / name).string(); }
    std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(tlsPort); }

    bool makeCA(const std::string& name) {
      return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", path(name + ".key"), "-out", path(name + ".pem"), "-days", "2", "-subj",
                      "/CN=Quillfen deneme CA " + name});
    }

    Pki() {
      test::writeFile(dir / "server.ext", "subjectAltName=IP:127.0.0.1\n");
      ok = makeCA("ca") && makeCA("other-ca") &&
           openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    path("server.key"), "-out", path("server.csr"), "-subj", "/CN=127.0.0.1"}) &&
           openssl({"x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                    "-CAcreateserial", "-out", path("server.pem"), "-days", "2", "-extfile", path("server.ext")});
      // The folder form: certificates found by the hash of their subject.
      std::filesystem::create_directories(dir / "certs");
      std::filesystem::copy_file(dir / "ca.pem", dir / "certs" / "ca.pem");
      ok = ok && openssl({"rehash", path("certs")});
      if (ok) ok = startNginx();
    }

    bool startNginx() {
      tlsPort = test::closedPort();
      plainPort = test::closedPort();
      std::string p = path("nginx");
      std::filesystem::create_directories(p);
      std::ofstream(p + "/nginx.conf")
          << "user root;\nworker_processes 1;\npid " << p << "/nginx.pid;\nerror_log " << p << "/error.log;\n"
          << "events { worker_connections 16; }\nhttp {\n  access_log off;\n"
          << "  client_body_temp_path " << p << "/body;\n  proxy_temp_path " << p << "/proxy;\n"
          << "  fastcgi_temp_path " << p << "/fastcgi;\n  uwsgi_temp_path " << p << "/uwsgi;\n"
          << "  scgi_temp_path " << p << "/scgi;\n"
          << "  server {\n    listen 127.0.0.1:" << tlsPort << " ssl;\n"
          << "    ssl_certificate " << path("server.pem") << ";\n    ssl_certificate_key " << path("server.key")
          << ";\n"
          << "    location = /api/auth/status {\n      default_type application/json;\n"
          << "      return 200 '{\"authenticated\":true,\"username\":\"tls\",\"role\":\"user\"}';\n    }\n  }\n"
          // Answers once nginx has bound every listener, the TLS one included.
          << "  server { listen 127.0.0.1:" << plainPort << "; return 204; }\n}\n";
      std::string program = findProgram("nginx").empty() ? "/usr/sbin/nginx" : "nginx";
      Error err = nginx.start(program, {"-p", p + "/", "-c", p + "/nginx.conf", "-g", "daemon off;"});
      EXPECT_FALSE(err) << err.text();
      std::string plain = "http://127.0.0.1:" + std::to_string(plainPort) + "/";
      bool up = !err && test::waitUntil([&] { return test::httpGet(plain).status == 204 || !nginx.running(); }) &&
                nginx.running();
      EXPECT_TRUE(up) << nginx.describe() << test::readFile(p + "/error.log");
      return up;
    }
  };

  static inline std::unique_ptr<Pki> pki_;
  std::map<std::string, std::string> saved_;
};

TEST_F(PrivateCA, TrustFollowsTheVariablesAsTheCurlToolReadsThem) {
  const std::string ca = pki_->path("ca.pem"), other = pki_->path("other-ca.pem"), dir = pki_->path("certs");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool accepted;
  };
  const Case cases[] = {
      {"nothing said: the system's CAs only", {}, false},
      {"CURL_CA_BUNDLE", {{"CURL_CA_BUNDLE", ca}}, true},
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", ca}}, true},
      {"SSL_CERT_DIR, hashed", {{"SSL_CERT_DIR", dir}}, true},
      {"a bundle of another CA", {{"SSL_CERT_FILE", other}}, false},
      // CURL_CA_BUNDLE alone counts when it is set...
      {"CURL_CA_BUNDLE over SSL_CERT_FILE", {{"CURL_CA_BUNDLE", other}, {"SSL_CERT_FILE", ca}}, false},
      {"CURL_CA_BUNDLE over SSL_CERT_DIR", {{"CURL_CA_BUNDLE", other}, {"SSL_CERT_DIR", dir}}, false},
      // ...and set means not empty.
      {"an empty CURL_CA_BUNDLE", {{"CURL_CA_BUNDLE", ""}, {"SSL_CERT_FILE", ca}}, true},
      // SSL_CERT_DIR and SSL_CERT_FILE both count.
      {"the folder beside another CA's file", {{"SSL_CERT_FILE", other}, {"SSL_CERT_DIR", dir}}, true},
      {"any certificate", {{"QUILLFEN_INSECURE_TLS", "true"}}, true},
      {"any certificate, whatever the bundle", {{"QUILLFEN_INSECURE_TLS", "true"}, {"CURL_CA_BUNDLE", other}}, true},
      {"the switch is exact", {{"QUILLFEN_INSECURE_TLS", "TRUE"}}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testing::internal::CaptureStderr();
    auto c = clientWith(k.env);
    testing::internal::GetCapturedStderr();
    StatusResult st = c->Status(Context::background().withTimeout(std::chrono::seconds(5)));
    if (k.accepted) {
      ASSERT_FALSE(st.err) << st.err.text();
      EXPECT_EQ(st.status, 200);
      ASSERT_TRUE(st.map);
      EXPECT_EQ(st.map->value("username", ""), "tls");
    } else {
      // libcurl's own account of the refusal, not the sentence for a server without TLS.
      EXPECT_EQ(st.err.kind(), ErrorKind::Other) << st.err.text();
      EXPECT_NE(st.err.text().find("certificate"), std::string::npos) << st.err.text();
    }
  }
}

TEST_F(PrivateCA, TheInsecureSwitchIsLoggedOnceWhenTheClientIsMade) {
  for (const char* value : {"true", "TRUE", "1"}) {
    SCOPED_TRACE(value);
    testing::internal::CaptureStderr();
    auto c = clientWith({{"QUILLFEN_INSECURE_TLS", value}});
    (void)c->Status(Context::background().withTimeout(std::chrono::seconds(5)));
    std::string log = testing::internal::GetCapturedStderr();
    const std::string line =
        "QUILLFEN_INSECURE_TLS=true: sunucu sertifikaları doğrulanmıyor; "
        "bağlantı araya girenlere karşı korumasız.\n";
    if (std::string(value) == "true") {
      ASSERT_EQ(log.size(), 20 + line.size()) << log;  // "YYYY/MM/DD HH:MM:SS " and the line, once
      EXPECT_EQ(log.substr(20), line);
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

}  // namespace
}  // namespace qf
