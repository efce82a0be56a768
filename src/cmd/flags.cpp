#include "cmd/flags.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/strings.h"
#include "cmd/version.h"

namespace qf {

namespace {

constexpr const char* kHeadlessHelp = "tray olmadan paneli tarayıcıda açar (test modu)";
constexpr const char* kVersionHelp = "sürümü yazar ve çıkar";

// The command word and the environment, one line each under the flag: the
// usage text is where one looks first for how to start the program.
constexpr const char* kMoreUsage =
    "  serve                  ilk argüman olarak: tray olmadan yalnızca panel (-headless gibi)\n"
    "Ortam değişkenleri:\n"
    "  QUILLFEN_SERVER_URL    sunucu adresi (yapılandırma dosyasındakinin yerine geçer)\n"
    "  QUILLFEN_USER          kullanıcı adı; QUILLFEN_PASS ile birlikte açılışta otomatik giriş\n"
    "  QUILLFEN_PASS          otomatik giriş için parola\n"
    "  QUILLFEN_PANEL_PORT    panelin 127.0.0.1 üzerinde dinlediği port (yoksa boş bir port)\n"
    "  QUILLFEN_INSECURE_TLS  tam olarak \"true\" ise sunucu sertifikası denetlenmez\n"
    "  CURL_CA_BUNDLE         güvenilen CA sertifikaları dosyası (PEM); varsa yalnızca o okunur\n"
    "  SSL_CERT_FILE          güvenilen CA sertifikaları dosyası (CURL_CA_BUNDLE yoksa)\n"
    "  SSL_CERT_DIR           güvenilen CA sertifikaları klasörü, openssl rehash adlarıyla (CURL_CA_BUNDLE yoksa)\n";

void printUsage(std::ostream& out, const std::string& program) {
  out << "Usage of " << program << ":\n"
      << "  -headless\n"
      << "    \t" << kHeadlessHelp << "\n"
      << "  -version\n"
      << "    \t" << kVersionHelp << "\n"
      << kMoreUsage;
}

// The boolean spellings the flag accepts.
std::optional<bool> parseBool(std::string_view s) {
  // Compared whole and by exact case: "tRUE", "yes" and the empty value of "-headless=" are in
  // neither list, and the caller reports them instead of taking them for false.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

// Code points that print as blanks or nothing at all; an error message shows
// them escaped so the user can see what was typed.
bool isInvisible(uint32_t r) {
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || (r >= 0x2000 && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF ||
         (r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF9 && r <= 0xFFFB);
}

// A double-quoted form of s with control characters, invisible code points
// and bytes that are not UTF-8 escaped.
std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Appends the lowest digits * 4 bits of v, highest nibble first and leading zeros kept: 0x1b
  // with two digits gives "1b", U+00A0 with four gives "00a0".
  auto hex = [](std::string& out, uint32_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
  };
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            hex(out, c, 2);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t r = 0;
    const size_t n = decodeRune(s, i, r);
    // Length 0 means no valid sequence starts here. One byte is escaped and the scan resumes at
    // the next, so a stray 0xff becomes \xff and the text behind it stays readable.
    if (n == 0) {
      out += "\\x";
      hex(out, c, 2);
      ++i;
    } else if (isInvisible(r)) {
      out += "\\u";
      hex(out, r, 4);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
  return out;
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& diag) {
  CommandLine cl;
  const std::string program = (argc > 0 && argv[0] != nullptr) ? argv[0] : "quillfen-toolbox";
  auto fail = [&](const std::string& message) {
    diag << message << "\n";
    printUsage(diag, program);
    cl.exit = true;
    cl.exitCode = 2;
    return cl;
  };

  bool version = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
    if (arg.size() < 2 || arg[0] != '-') break;  // first positional argument
    size_t hyphens = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
      hyphens = 2;
    }
    std::string_view name = arg.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(arg));

    std::optional<std::string_view> value;
    if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    bool* flag = name == "headless" ? &cl.headless : name == "version" ? &version : nullptr;
    if (!flag) {
      if (name == "help" || name == "h") {
        printUsage(out, program);
        cl.exit = true;
        cl.exitCode = 0;
        return cl;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    // A boolean never takes the next argument as its value.
    if (!value) {
      *flag = true;
    } else if (std::optional<bool> b = parseBool(*value)) {
      *flag = *b;
    } else {
      return fail("invalid boolean value " + quote(*value) + " for -" + std::string(name) + ": parse error");
    }
  }
  for (; i < argc; ++i) cl.args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  // Acted on once the whole line has parsed, so a mistake after it is still
  // reported as one.
  if (version) {
    out << "quillfen-toolbox " << kProgramVersion << "\n";
    cl.exit = true;
    cl.exitCode = 0;
  }
  return cl;
}

bool serveRequested(const std::vector<std::string>& args) { return !args.empty() && args[0] == "serve"; }

}  // namespace qf
