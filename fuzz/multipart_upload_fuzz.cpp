// The multipart upload endpoint through the real router, with the key, and
// the form reader under it. The client points at a loopback port nobody
// listens on, so every transfer fails at once and nothing leaves the machine.
//
// Checked: only the endpoint's own answers come back; with every transfer
// failing, "ok" is false and "count" 0 and no result carries an error text;
// a stored name never keeps a folder nor, unless it came in the extended
// form, a browser's escape of a quote, CR or LF; no name or path that holds
// a NUL is ever tried (the form is refused); no temporary file outlives its request;
// and a form read with a tiny memory budget (everything spilled to files), or
// with its length known (large parts spilled from their first byte), gives
// exactly the fields, names and contents of the same form read in memory.
//
// Input: the Content-Type line (empty: form-data with boundary "B"), a line
// feed, the raw query, a line feed, one control byte (bit 0: method other
// than POST; bits 1-3: body chunk size, 0 unbounded), then the body.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "client/client.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/panel_request.h"
#include "panel/local_handler.h"
#include "panel/multipart.h"

using namespace qf;
using qf::fuzz::show;
using nlohmann::json;

namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
std::string tempRoot;

bool containsFold(std::string_view text, std::string_view what) {
  for (size_t i = 0; i + what.size() <= text.size(); ++i)
    if (equalFoldAscii(text.substr(i, what.size()), what)) return true;
  return false;
}

bool holdsFormEscape(std::string_view name) {
  return containsFold(name, "%22") || containsFold(name, "%0D") || containsFold(name, "%0A");
}

size_t entriesIn(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  size_t n = 0;
  while (dirent* e = ::readdir(d))
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") ++n;
  ::closedir(d);
  return n;
}

std::string contentOf(const FormFile& f) {
  Result<BodySource> opened = f.open();
  if (opened.err) return "<cannot open: " + opened.err.text() + ">";
  BodySource& src = opened.value();
  std::string out;
  char buf[257];
  for (int guard = 0; guard < 100000; ++guard) {
    std::string why;
    long long n = src.read(buf, sizeof buf, why);
    if (n == 0) break;
    if (n < 0) return out + "<read failed: " + why + ">";
    out.append(buf, static_cast<size_t>(n));
  }
  FUZZ_CHECK(src.size < 0 || static_cast<size_t>(src.size) == out.size(), "announced %lld bytes, read %zu",
             src.size, out.size());
  return out;
}

struct ReadForm {
  Error err;
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::vector<std::string>> files;  // field, name, size, content
};

ReadForm readForm(const std::string& contentType, const std::string& body, const MultipartLimits& limits,
                  long long bodyLength = -1) {
  ReadForm out;
  MultipartForm form(tempRoot);
  size_t pos = 0;
  out.err = readMultipartForm(
      contentType,
      [&](char* buf, size_t len) -> long long {
        size_t n = std::min({len, body.size() - pos, size_t{7}});
        std::copy_n(body.data() + pos, n, buf);
        pos += n;
        return static_cast<long long>(n);
      },
      limits, form, bodyLength);
  out.values = form.values;
  for (const FormFile& f : form.files)
    out.files.push_back({f.field(), f.fileName(), std::to_string(f.size()), contentOf(f)});
  return out;
}

void checkSpillAgreesWithMemory(const std::string& contentType, const std::string& body) {
  MultipartLimits tiny;
  tiny.maxMemoryFileBytes = 3;
  MultipartLimits small;
  small.maxMemoryFileBytes = 40;
  ReadForm inMemory = readForm(contentType, body, MultipartLimits{});
  for (const ReadForm& other : {readForm(contentType, body, tiny),
                                readForm(contentType, body, small, static_cast<long long>(body.size()))}) {
    FUZZ_CHECK(entriesIn(tempRoot) == 0, "a form left %zu entries in its temporary root", entriesIn(tempRoot));
    FUZZ_CHECK(static_cast<bool>(inMemory.err) == static_cast<bool>(other.err) &&
                   inMemory.err.text() == other.err.text(),
               "in memory: %s; spilled: %s", show(inMemory.err.text()).c_str(), show(other.err.text()).c_str());
    if (inMemory.err) return;
    FUZZ_CHECK(inMemory.values == other.values, "text fields differ once files spill");
    FUZZ_CHECK(inMemory.files == other.files, "file parts differ once files spill");
  }
  for (const auto& f : inMemory.files)
    FUZZ_CHECK(f[2] == std::to_string(f[3].size()), "part %s has size %s but %zu bytes", show(f[1]).c_str(),
               f[2].c_str(), f[3].size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/qf-fuzz-multipart-XXXXXX";
  FUZZ_CHECK(::mkdtemp(dir) != nullptr, "no temporary folder");
  tempRoot = dir;
  ::setenv("TMPDIR", dir, 1);
  std::atexit([] { ::rmdir(tempRoot.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto client = std::make_shared<Client>("http://127.0.0.1:1", "", "");
  static http::Handler router = newLocalHandler(PanelConfig{client, kKey, ""});
  fuzz::Input in(data, size);
  std::string contentType(in.until("\n"));
  if (contentType.empty()) contentType = "multipart/form-data; boundary=B";
  const std::string query(in.until("\n"));
  const uint8_t control = in.byte();
  const std::string method = (control & 1) ? "GET" : "POST";
  const std::string body(in.rest());

  checkSpillAgreesWithMemory(contentType, body);

  http::Request req = fuzz::makeRequest(method, "/api/upload", query,
                                        {{"Content-Type", contentType}, {"X-Tray-Api-Key", kKey}}, body,
                                        (control >> 1) & 7);
  fuzz::RecordingWriter w;
  router(req, w);
  FUZZ_CHECK(entriesIn(tempRoot) == 0, "the request left %zu entries in the temporary folder", entriesIn(tempRoot));
  FUZZ_CHECK(w.getHeader("Cache-Control") == "no-store", "answer %d without no-store", w.status);
  json answer = w.json();
  FUZZ_CHECK(answer.is_object(), "answer %d is not a JSON object: %s", w.status, show(w.body).c_str());

  if (method != "POST") {
    const json refused = {{"error", "POST bekleniyor"}};
    FUZZ_CHECK(w.status == 405 && answer == refused, "answered %s", show(w.body).c_str());
    return 0;
  }
  if (w.status == 400) {
    std::string e = answer.value("error", "");
    bool known = e == "Güvensiz dosya yolu" || e == "Yüklenecek dosya seçilmedi" ||
                 (startsWith(e, "Çok parçalı form hatası: ") && e.size() > std::strlen("Çok parçalı form hatası: "));
    FUZZ_CHECK(known && answer.size() == 1, "400 with %s", show(w.body).c_str());
    return 0;
  }
  FUZZ_CHECK(w.status == 200, "answered %d %s", w.status, show(w.body).c_str());
  FUZZ_CHECK(answer["ok"] == false && answer["count"] == 0, "a transfer to a closed port succeeded: %s",
             show(w.body).c_str());
  FUZZ_CHECK(answer["results"].is_null() || (answer["results"].is_array() && !answer["results"].empty()),
             "results %s", show(answer["results"].dump()).c_str());
  if (answer["results"].is_array()) {
    for (const auto& r : answer["results"]) {
      std::string name = r["name"].get<std::string>(), path = r["path"].get<std::string>();
      FUZZ_CHECK(name.find('/') == std::string::npos, "stored name %s keeps a folder", show(name).c_str());
      // The browser's escapes of a quote, CR and LF are undone in a plain
      // file name, so only an extended one (decoded as a whole) can keep them.
      FUZZ_CHECK(!holdsFormEscape(name) || containsFold(body, "filename*"), "stored name %s keeps a form escape",
                 show(name).c_str());
      FUZZ_CHECK(path.find('\0') == std::string::npos, "remote path %s holding a NUL was tried", show(path).c_str());
      FUZZ_CHECK(r["ok"] == false && !r.contains("error") && r["size"].get<long long>() >= 0, "result %s",
                 show(r.dump()).c_str());
      std::string tail = joinRemotePath({name});
      FUZZ_CHECK(path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0,
                 "remote path %s does not end in the name %s", show(path).c_str(), show(name).c_str());
    }
  }
  return 0;
}
