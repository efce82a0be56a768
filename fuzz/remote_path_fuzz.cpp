// Remote paths: isUnsafeRemotePath against an independent lexical clean,
// joinRemotePath against its definition, the percent-encoding of the path in
// the upload URL, and the guarantee that no "." or ".." segment and no NUL
// byte is ever sent.
//
// Input: texts separated by line feeds; each is checked alone, and all of
// them together are joined as the parts of one remote path.
#include <string>
#include <vector>

#include "base/percent_encoding.h"
#include "base/slash_path.h"
#include "base/strings.h"
#include "client/client.h"
#include "fuzz/fuzz_support.h"
#include "panel/remote_path_check.h"
#include "panel/upload_endpoints.h"

using namespace qf;
using qf::fuzz::show;

namespace {

// Stack of kept elements; ".." that nothing absorbs stays at the bottom of a
// relative path and vanishes at the root.
struct Cleaned {
  bool rooted = false;
  std::vector<std::string> elems;
  std::string text() const {
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < elems.size(); ++i) out += (i ? "/" : "") + elems[i];
    return out.empty() ? "." : out;
  }
};

Cleaned referenceClean(const std::string& path) {
  Cleaned c;
  c.rooted = !path.empty() && path[0] == '/';
  for (const std::string& e : fuzz::splitAll(path, '/')) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!c.elems.empty() && c.elems.back() != "..")
        c.elems.pop_back();
      else if (!c.rooted)
        c.elems.push_back("..");
      continue;
    }
    c.elems.push_back(e);
  }
  return c;
}

bool referenceUnsafe(const std::string& raw) {
  if (raw.find('\0') != std::string::npos) return true;  // a C call would see another path
  std::string t = trimSpace(raw);
  if (t.empty()) return false;
  Cleaned c = referenceClean(t);
  return !c.rooted && !c.elems.empty() && c.elems.front() == "..";
}

std::string referenceJoin(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& raw : parts) {
    std::string p = trimSpace(raw);
    while (!p.empty() && p.front() == '/') p.erase(0, 1);
    while (!p.empty() && p.back() == '/') p.pop_back();
    if (p.empty()) continue;
    out += (out.empty() ? "" : "/") + p;
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // the encoder writes upper-case digits only
}

// Every byte is either left as it is (letters, digits, "/" and the few marks
// allowed in a path segment) or written as %XX; decoding gives the path back.
void checkEscaped(const std::string& path) {
  const std::string esc = percentEncode(path, UrlPart::filePath);
  std::string decoded;
  for (size_t i = 0; i < esc.size(); ++i) {
    char c = esc[i];
    if (c == '%') {
      FUZZ_CHECK(i + 2 < esc.size() && hexValue(esc[i + 1]) >= 0 && hexValue(esc[i + 2]) >= 0,
                 "bad escape in %s", show(esc).c_str());
      decoded += static_cast<char>(hexValue(esc[i + 1]) * 16 + hexValue(esc[i + 2]));
      i += 2;
      continue;
    }
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 std::string_view("-_.~$&+:=@/").find(c) != std::string_view::npos;
    FUZZ_CHECK(plain, "byte 0x%02x left unescaped in %s", static_cast<unsigned char>(c), show(esc).c_str());
    decoded += c;
  }
  FUZZ_CHECK(decoded == path, "escaping %s does not decode back (got %s)", show(path).c_str(),
             show(decoded).c_str());
}

// A segment a server would read as "stay here" or "climb", blanks around it
// allowed (a server may trim them).
bool hasDotSegment(const std::string& path) {
  for (const std::string& seg : fuzz::splitAll(path, '/')) {
    std::string t = trimSpace(seg);
    if (t == "." || t == "..") return true;
  }
  return false;
}

// PutFile must refuse such a path, or one holding a NUL, before any byte goes
// out. The client points at a loopback port nobody listens on, so a path that
// slipped through would come back as a connection failure instead.
void checkNeverSent(Client& client, const std::string& remote) {
  std::string stripped = !remote.empty() && remote[0] == '/' ? remote.substr(1) : remote;
  const bool refused = hasDotSegment(stripped) || stripped.find('\0') != std::string::npos;
  const bool sendable = isSendableRemotePath(stripped);
  FUZZ_CHECK(sendable == !refused, "isSendableRemotePath(%s) = %d", show(stripped).c_str(), sendable);
  if (!refused) return;
  BodySource empty;
  empty.size = 0;
  empty.read = [](char*, size_t, std::string&) -> long long { return 0; };
  Result<long> put = client.PutFile(Context::background(), remote, empty);
  FUZZ_CHECK(put.err && startsWith(put.err.text(), "güvensiz uzak yol"),
             "remote path %s was not refused: status %ld, error %s", show(remote).c_str(),
             put.err ? 0L : put.value(), show(put.err.text()).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Client client("http://127.0.0.1:1", "", "");
  std::vector<std::string> parts = fuzz::splitAll(std::string_view(reinterpret_cast<const char*>(data), size), '\n');

  for (const std::string& p : parts) {
    bool unsafe = isUnsafeRemotePath(p);
    FUZZ_CHECK(unsafe == referenceUnsafe(p), "isUnsafeRemotePath(%s) = %d", show(p).c_str(), unsafe);
    std::string t = trimSpace(p);
    if (!t.empty()) {
      std::string clean = cleanSlashPath(t);
      FUZZ_CHECK(clean == referenceClean(t).text(), "cleanSlashPath(%s) = %s, expected %s", show(t).c_str(),
                 show(clean).c_str(), show(referenceClean(t).text()).c_str());
      FUZZ_CHECK(cleanSlashPath(clean) == clean, "cleaning %s twice changes it", show(t).c_str());
      if (t[0] == '/' && t.find('\0') == std::string::npos)
        FUZZ_CHECK(!unsafe, "rooted path %s found unsafe", show(t).c_str());
    }
    checkEscaped(p);
    checkNeverSent(client, p);
  }

  std::string joined = joinRemotePath(parts);
  FUZZ_CHECK(joined == referenceJoin(parts), "joinRemotePath gave %s, expected %s", show(joined).c_str(),
             show(referenceJoin(parts)).c_str());
  FUZZ_CHECK(joined.empty() || (joined.front() != '/' && joined.back() != '/'), "joined path %s has an outer slash",
             show(joined).c_str());
  checkEscaped(joined);
  checkNeverSent(client, joined);

  // The form upload: a target that passed the check and a part's file name.
  if (parts.size() >= 2 && !isUnsafeRemotePath(parts[0])) {
    std::string name = formFileName(parts[1]);
    FUZZ_CHECK(name.find('/') == std::string::npos, "stored name %s keeps a folder", show(name).c_str());
    if (isSendableFileName(name)) {
      std::string remote = joinRemotePath({trimSpace(parts[0]), name});
      checkNeverSent(client, remote);
    }
  }
  return 0;
}
