// The multipart reader on bodies given in pieces of every size, so that a
// boundary split anywhere between two reads is met.
#include "panel/multipart.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/upload_fixtures.h"
#include "panel/form_body.h"
#include "panel/multipart_params.h"

namespace qf {
namespace {

namespace fs = std::filesystem;
using test::patternBytes;
using test::ScratchDir;

// Builds multipart bodies by hand, feeds them to readMultipartForm through the reader that
// pieces() makes, and compares the MultipartForm it fills with what went in. Contents are read
// back through contentOf(), so a file kept in memory and one spilled to disk are checked the same
// way. Spilled content lands under the fixture's scratch folder and goes when the form is
// destroyed, which is why several tests put the form in an inner block and look at the folder
// after it. The last test, and the one for form-data names, call the parsing helpers directly,
// without a body.
const std::string& kType = test::kFormType;
const auto filePart = test::formFilePart;
const auto textPart = test::formTextPart;

// A body reader that hands out `body` in pieces of at most `piece` bytes.
std::function<long long(char*, size_t)> pieces(const std::string& body, size_t piece) {
  // The position sits behind a shared_ptr because a std::function may be copied: the copies then
  // advance one position instead of starting over. The body is captured by value, so a caller may
  // pass a temporary.
  auto at = std::make_shared<size_t>(0);
  return [body, piece, at](char* buf, size_t len) -> long long {
    // Once the whole body is handed out the third term is 0, so the reader returns 0, which means
    // the end of the body; a negative result would mean a failed read.
    size_t n = std::min({len, piece, body.size() - *at});
    std::memcpy(buf, body.data() + *at, n);
    *at += n;
    return static_cast<long long>(n);
  };
}

// Gives the text of an opening error in angle brackets instead of stopping, so the caller's
// comparison fails and prints the reason.
std::string contentOf(const FormFile& f) {
  Result<BodySource> opened = f.open();
  if (opened.err) return "<" + opened.err.text() + ">";
  BodySource& src = opened.value();
  EXPECT_EQ(src.size, f.size());
  std::string out, why;
  // Smaller than the largest contents read through it, so the 5000-byte files take at least five
  // reads and the source's own position is exercised too.
  char buf[1000];
  for (;;) {
    long long n = src.read(buf, sizeof buf, why);
    // The end and a failed read both leave the loop; after a failure the caller sees content that
    // is too short.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Compares contents without printing megabytes of bytes on a mismatch.
testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
  if (got == want) return testing::AssertionSuccess();
  // Stops at the shorter length when one string is the start of the other: "abc" against "abcd"
  // reports a first difference at 3.
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                     << ", first difference at " << at;
}

// gtest builds a new fixture for each test, so each starts with an empty scratch folder. Forms are
// locals of the test body and are gone before the folder is.
class Multipart : public testing::Test {
 protected:
  ScratchDir tmp_{"qf-multipart-"};
};

TEST_F(Multipart, ReadsFieldsAndFilesWhereverTheReadsSplitIt) {
  // Contents that look like boundaries without being one.
  const std::string tricky = "satır\r\n--XyZ-ama-değil\r\n--XyZX\r\n\r\n--Xy\r\n-- XyZ\r\n";
  // Ten parts, of which eight count. The one without a name and the one whose disposition is
  // attachment yield nothing, and neither do the texts before the first boundary and after the
  // closing one. The rest also covers a lower-case header name, a header folded over two lines,
  // blanks after a boundary and lines ended by LF alone.
  const std::string body =
      "önsöz, yok sayılır\r\n" + textPart("path", " Belgeler ") + filePart("files", "a/b.txt", tricky) +
      filePart("files", "boş.txt", "") +
      "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"eski\"; "
      "filename*=UTF-8''%C3%A7%C4%B1kt%C4%B1%20%23.pdf\r\n\r\n%PDF\r\n" +
      "--XyZ\r\ncontent-disposition: form-data; name=\"file\"; filename=\"C:\\dir\\\\a \\\"q\\\".txt\"\r\n\r\nq\r\n" +
      "--XyZ\r\nContent-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n\r\n\r\n" +
      "--XyZ\r\nContent-Disposition: form-data; filename=\"adsiz\"\r\n\r\nadı yok\r\n" +
      "--XyZ\r\nContent-Disposition: attachment; name=\"x\"\r\n\r\nek\r\n" +
      "--XyZ\r\nX-Katlanmis: bir\r\n  iki\r\nContent-Disposition: form-data;\r\n name=\"katli\"\r\n\r\nk\r\n" +
      "--XyZ  \r\nContent-Disposition: form-data; name=\"lf\"\n\nyalnız LF\n--XyZ--\r\nsonsöz --XyZ\r\n";
  // With pieces of 1 each byte comes in its own read, so the boundaries are split at every
  // position; with 1 << 20 the reader's own buffer is the only limit, as the body is far shorter.
  for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(64), size_t(1) << 20}) {
    SCOPED_TRACE(piece);
    MultipartForm form(tmp_.path());
    Error err = readMultipartForm(kType, pieces(body, piece), {}, form);
    ASSERT_FALSE(err) << err.text();
    // Values keep the order of the body and their blanks. The part with filename="" counts as an
    // empty value, not as a file, which is how a form sends a file field left unfilled.
    EXPECT_EQ(form.values, (std::vector<std::pair<std::string, std::string>>{
                               {"path", " Belgeler "}, {"empty", ""}, {"katli", "k"}, {"lf", "yalnız LF"}}));
    ASSERT_EQ(form.files.size(), 4u);
    EXPECT_EQ(form.files[0].field(), "files");
    EXPECT_EQ(form.files[0].fileName(), "a/b.txt");
    EXPECT_EQ(contentOf(form.files[0]), tricky);
    EXPECT_EQ(form.files[1].fileName(), "boş.txt");
    // A file with a name and no content is still a file, unlike the part with an empty filename.
    EXPECT_EQ(form.files[1].size(), 0);
    EXPECT_EQ(contentOf(form.files[1]), "");
    EXPECT_EQ(form.files[2].fileName(), "çıktı #.pdf");  // the extended form wins
    // The line break before a boundary belongs to the boundary, so "%PDF\r\n" in the body reads as
    // "%PDF".
    EXPECT_EQ(contentOf(form.files[2]), "%PDF");
    EXPECT_EQ(form.files[3].field(), "file");
    EXPECT_EQ(form.files[3].fileName(), "C:\\dir\\a \"q\".txt");  // a stray backslash stays
    EXPECT_EQ(form.filesNamed("files").size(), 3u);
    EXPECT_EQ(form.filesNamed("file").size(), 1u);
    EXPECT_EQ(*form.firstValue("path"), " Belgeler ");
    // firstValue looks among the text values only, so a name used just by file parts gives a null
    // pointer.
    EXPECT_EQ(form.firstValue("files"), nullptr);
    // Under the default limits these few bytes stay in memory, and no folder is made until
    // something has to spill.
    EXPECT_EQ(form.spillPath(), "");
  }
}

// Browsers write a quote, CR and LF in a part's names as %22, %0D and %0A;
// the reader gives them back, in the plain parameters only: the extended
// form is percent-encoded as a whole and decoded once already.
TEST_F(Multipart, NamesComeBackAsTheBrowserWasGiven) {
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"rapor %22son%22.bin\"\r\n\r\nr\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"iki%0D%0Asat%0ar.txt\"\r\n\r\ni\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename*=UTF-8''y%2522z.txt\r\n\r\ny\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"not%22e\"\r\n\r\nv\r\n--XyZ--\r\n";
  MultipartForm form(tmp_.path());
  Error err = readMultipartForm(kType, pieces(body, 5), {}, form);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(form.files.size(), 3u);
  EXPECT_EQ(form.files[0].fileName(), "rapor \"son\".bin");
  EXPECT_EQ(contentOf(form.files[0]), "r");
  EXPECT_EQ(form.files[1].fileName(), "iki\r\nsat\nr.txt");
  // The extended form turns %25 into a percent sign, so y%2522z becomes y%22z. A second decoding
  // would make a quote of it.
  EXPECT_EQ(form.files[2].fileName(), "y%22z.txt");
  // Field names go through the same decoding as file names.
  EXPECT_EQ(form.values, (std::vector<std::pair<std::string, std::string>>{{"not\"e", "v"}}));
}

// The text is gone through once, and what an escape produced is not looked at again. In "%%22" the
// first percent sign begins no known escape and stays, then %22 becomes the quote. Hex digits
// match in either case, and an escape cut off by the end of the text stays as written.
TEST(FormDataName, UndoesOnlyTheThreeEscapesOfTheFormEncoding) {
  const std::pair<std::string, std::string> cases[] = {
      {"rapor %22son%22.bin", "rapor \"son\".bin"},
      {"a%0Db%0d%0Ac%0a", "a\rb\r\nc\n"},
      {"%22", "\""},
      {"%2522", "%2522"},       // decoded once: the rest is not read again
      {"%%22", "%\""},
      {"%20 %41 %2F %5C %00", "%20 %41 %2F %5C %00"},  // every other escape stays
      {"100% %2", "100% %2"},
      {"%0", "%0"},
      {"%0B %0G %2Z", "%0B %0G %2Z"},
      {"ş%22ğ", "ş\"ğ"},
      {"", ""},
  };
  for (const auto& [written, want] : cases) EXPECT_EQ(decodeFormDataName(written), want) << written;
}

TEST_F(Multipart, RefusesWhatIsNotAWholeForm) {
  struct Case {
    const char* what;
    std::string contentType, body, error;
    // Rows that give no limits run under the defaults.
    MultipartLimits limits = {};
  };
  std::string closing = "--XyZ--\r\n";
  MultipartLimits twoParts;
  twoParts.maxParts = 2;
  // The limit is on all text fields together: the row's values have 5 and 6 bytes, each under 10,
  // but 11 in sum.
  MultipartLimits smallText;
  smallText.maxTextBytes = 10;
  // Two rows use this: a name of 200 characters, and a header line that never ends. The second has
  // to be refused while it is being read; waiting for its line end would give the error for a body
  // that stops early instead.
  MultipartLimits smallHeader;
  smallHeader.maxPartHeaderBytes = 100;
  // The messages are compared whole. An absent boundary and an empty one share a message, while an
  // unclosed quote makes the content type unreadable, so it is refused as not being
  // multipart/form-data at all. A body that ends right after "--XyZ" is incomplete, since neither
  // a line end nor the closing dashes followed.
  const Case cases[] = {
      {"no content type", "", closing, "içerik türü multipart/form-data değil"},
      {"another type", "application/json", closing, "içerik türü multipart/form-data değil"},
      {"mixed", "multipart/mixed; boundary=XyZ", closing, "içerik türü multipart/form-data değil"},
      {"no boundary", "multipart/form-data", closing, "içerik türünde boundary yok"},
      {"empty boundary", "multipart/form-data; boundary=\"\"", closing, "içerik türünde boundary yok"},
      {"unclosed quote", "multipart/form-data; boundary=\"XyZ", closing, "içerik türü multipart/form-data değil"},
      {"boundary too long", "multipart/form-data; boundary=" + std::string(71, 'b'), closing,
       "boundary 70 karakterden uzun"},
      {"empty body", kType, "", "gövde kapanış sınırından önce bitti"},
      {"no boundary in the body", kType, "sadece metin\r\n", "gövde kapanış sınırından önce bitti"},
      {"cut in a part", kType, textPart("a", "b") + "--XyZ\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\nyar",
       "gövde kapanış sınırından önce bitti"},
      {"cut in the headers", kType, "--XyZ\r\nContent-Disposition: form-da", "gövde kapanış sınırından önce bitti"},
      {"cut after a boundary", kType, textPart("a", "b") + "--XyZ", "gövde kapanış sınırından önce bitti"},
      {"header without colon", kType, "--XyZ\r\nbozuk satır\r\n\r\nx\r\n" + closing, "parça başlığı bozuk"},
      {"continuation first", kType, "--XyZ\r\n devam\r\n\r\nx\r\n" + closing, "parça başlığı bozuk"},
      {"absurd part name", kType, textPart(std::string(200, 'n'), "x") + closing, "parça başlığı çok büyük",
       smallHeader},
      {"endless header", kType, "--XyZ\r\nX: " + std::string(300, 'h'), "parça başlığı çok büyük", smallHeader},
      {"too many parts", kType, textPart("a", "1") + textPart("b", "2") + textPart("c", "3") + closing,
       "çok fazla parça", twoParts},
      {"text too large", kType, textPart("a", "12345") + textPart("b", "678901") + closing,
       "metin alanları çok büyük", smallText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new form for each row, so nothing collected before one refusal counts in the next.
    MultipartForm form(tmp_.path());
    Error err = readMultipartForm(c.contentType, pieces(c.body, 5), c.limits, form);
    EXPECT_EQ(err.text(), c.error);
  }
}

// A negative result from the reader has a message of its own, apart from the one for a body that
// ends before its closing boundary.
TEST_F(Multipart, BodyThatBreaksOffIsAnError) {
  std::string head = textPart("a", "b") + "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\n";
  // Shared for the same reason as the position in pieces(): a copy of the function must know that
  // the data was already sent.
  auto sent = std::make_shared<bool>(false);
  auto read = [&head, sent](char* buf, size_t len) -> long long {
    if (*sent) return -1;  // the client went away
    *sent = true;
    std::memcpy(buf, head.data(), std::min(len, head.size()));
    return static_cast<long long>(std::min(len, head.size()));
  };
  MultipartForm form(tmp_.path());
  EXPECT_EQ(readMultipartForm(kType, read, {}, form).text(), "istek gövdesi okunamadı");
}

TEST_F(Multipart, ContentBeyondTheBudgetSpillsToPrivateFiles) {
  // No body length is passed here, so the reader finds out that a part is too big only as its
  // bytes arrive.
  MultipartLimits limits;
  limits.maxMemoryFileBytes = 1000;
  const std::string a = patternBytes(600, 1), b = patternBytes(700, 2), c = patternBytes(400, 3),
                    d = patternBytes(5000, 4);
  const std::string body = filePart("files", "a", a) + filePart("files", "b", b) + filePart("files", "c", c) +
                           filePart("files", "d", d) + "--XyZ--\r\n";
  std::string folder;
  {
    MultipartForm form(tmp_.path());
    Error err = readMultipartForm(kType, pieces(body, 97), limits, form);
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(form.files.size(), 4u);
    // a fits; b does not fit beside it and goes to a file; c fits in what is left; d never fits.
    EXPECT_FALSE(form.files[0].spilled());
    EXPECT_TRUE(form.files[1].spilled());
    EXPECT_FALSE(form.files[2].spilled());
    EXPECT_TRUE(form.files[3].spilled());
    // 600 + 700 passes 1000, so b moves to a file and gives back what it held; 600 + 400 is
    // exactly 1000 and still fits, so the limit itself is allowed.
    EXPECT_EQ(form.memoryBytes(), 1000u);
    EXPECT_TRUE(sameBytes(contentOf(form.files[0]), a));
    EXPECT_TRUE(sameBytes(contentOf(form.files[1]), b));
    EXPECT_TRUE(sameBytes(contentOf(form.files[2]), c));
    EXPECT_TRUE(sameBytes(contentOf(form.files[3]), d));
    EXPECT_EQ(form.files[3].size(), 5000);

    // Copied out of the form, because the path is needed after the form is gone.
    folder = form.spillPath();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(fs::path(folder).parent_path(), tmp_.path());
    struct stat st;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits as well, so the folder must be open to
    // its owner and have nothing else set.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
      ++files;
    }
    // One file each for b and d; the parts kept in memory leave none.
    EXPECT_EQ(files, 2u);
  }
  // The form's destructor removes the folder and the files in it, but not the root it was given.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

// With the body's length known, a part that the rest of the body could not
// fit in memory beside what is kept goes to its file from its first byte and
// never passes through memory; what comes after it may fit again.
TEST_F(Multipart, PartThatMayNotFitGoesToItsFileFromTheStart) {
  MultipartLimits limits;
  limits.maxMemoryFileBytes = 1000;
  const std::string big = patternBytes(5000, 5), small = patternBytes(600, 6);
  const std::string body = filePart("f", "big", big) + filePart("f", "small", small) + "--XyZ--\r\n";
  // The first blank line ends the headers of the first part, and 4 steps over its "\r\n\r\n" to
  // the first byte of big.
  const size_t bigStarts = body.find("\r\n\r\n") + 4;
  MultipartForm form(tmp_.path());
  auto read = pieces(body, 97);
  size_t delivered = 0;
  bool inFileEarly = false;  // while well under the budget
  Error err = readMultipartForm(
      kType,
      [&](char* buf, size_t len) {
        // Looked at before the read, so it shows what the reader did with the bytes of earlier
        // calls. Between 200 and 900 bytes of big have arrived by then, less than the budget of
        // 1000: a reader that spills only on overflow would have no folder yet. With pieces of 97
        // several calls fall in this window.
        if (delivered > bigStarts + 200 && delivered < bigStarts + 900) inFileEarly |= !form.spillPath().empty();
        long long n = read(buf, len);
        delivered += static_cast<size_t>(n);
        return n;
      },
      limits, form, static_cast<long long>(body.size()));
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(inFileEarly);
  ASSERT_EQ(form.files.size(), 2u);
  EXPECT_TRUE(form.files[0].spilled());
  // big took nothing from the budget, and by now the rest of the body is little more than 600
  // bytes, so small fits.
  EXPECT_FALSE(form.files[1].spilled());
  EXPECT_TRUE(sameBytes(contentOf(form.files[0]), big));
  EXPECT_TRUE(sameBytes(contentOf(form.files[1]), small));
}

TEST_F(Multipart, FilesOfAFailedFormGoWithIt) {
  const std::string body = filePart("f", "x", patternBytes(5000, 1)) + filePart("f", "y", "kesik");
  {
    MultipartLimits limits;
    limits.maxMemoryFileBytes = 100;
    MultipartForm form(tmp_.path());
    EXPECT_EQ(readMultipartForm(kType, pieces(body, 1000), limits, form).text(), "gövde kapanış sınırından önce bitti");
    // Failing does not remove what was spilled; the folder stays until the form is destroyed at
    // the end of the block.
    EXPECT_FALSE(form.spillPath().empty());
  }
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

// A full disk is met as a write error while spilling; a file size limit
// gives the same without filling a disk.
TEST_F(Multipart, WriteErrorWhileSpillingIsAClearError) {
  const std::string body = filePart("f", "x", patternBytes(300000, 1)) + "--XyZ--\r\n";
  MultipartLimits limits;
  limits.maxMemoryFileBytes = 1000;
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process. Ignored, it lets the write past the limit fail
  // with EFBIG, which the reader can report.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered. The hard one stays, so the old value can be put back without
  // privileges.
  small.rlim_cur = 100000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Declared outside the block, so that the form is destroyed and the limit and signal handler are
  // restored before any check can leave the test.
  Error err;
  std::string folder;
  {
    MultipartForm form(tmp_.path());
    err = readMultipartForm(kType, pieces(body, 65536), limits, form);
    folder = form.spillPath();
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(err.text(), "geçici dosyaya yazılamadı: file too large");
  // A folder was made, so the error came from writing the file and not from creating its place.
  EXPECT_FALSE(folder.empty());
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(Multipart, MissingTemporaryRootIsAClearError) {
  const std::string body = filePart("f", "x", patternBytes(3000, 1)) + "--XyZ--\r\n";
  MultipartLimits limits;
  limits.maxMemoryFileBytes = 1000;
  // The root is a folder that was never created. Constructing the form does not fail on it; the
  // error comes from the read, when 3000 bytes pass the budget of 1000 and need a file.
  MultipartForm form((tmp_.path() / "yok").string());
  EXPECT_EQ(readMultipartForm(kType, pieces(body, 65536), limits, form).text(),
            "geçici klasör oluşturulamadı: no such file or directory");
}

TEST(MediaValue, Parses) {
  struct Case {
    std::string value;
    std::optional<MediaValue> want;
  };
  using P = std::map<std::string, std::string>;
  // Types and parameter names are lowered in case, values are not. Of two equal names the first
  // wins, but an extended value beats the plain one even when both are given, and its name is then
  // listed in the third member. An unquoted value must be a token, so a/b is refused and "a/b" in
  // quotes would be needed.
  const Case cases[] = {
      {"form-data", MediaValue{"form-data", {}}},
      {"Form-Data; NAME=x", MediaValue{"form-data", P{{"name", "x"}}}},
      {"multipart/form-data; boundary=----abc", MediaValue{"multipart/form-data", P{{"boundary", "----abc"}}}},
      {"form-data; name=\"a;b\"; filename=\"x=y.txt\";", MediaValue{"form-data", P{{"name", "a;b"}, {"filename", "x=y.txt"}}}},
      {"form-data; name = \"a\" ;filename=b", MediaValue{"form-data", P{{"name", "a"}, {"filename", "b"}}}},
      {"form-data; name=a; name=b", MediaValue{"form-data", P{{"name", "a"}}}},
      {"form-data; name={x}", MediaValue{"form-data", P{{"name", "{x}"}}}},  // braces: a MIME token, not an HTTP one
      {"form-data; name=a/b", std::nullopt},
      {"form-data; filename*=utf-8'tr'%C4%9F; filename=g", MediaValue{"form-data", P{{"filename", "ğ"}}, {"filename"}}},
      {"", std::nullopt},
      {"; name=a", std::nullopt},
      {"form-data; name", std::nullopt},
      {"form-data; name=", std::nullopt},
      {"form-data; name=\"a", std::nullopt},
      {"form-data; name=\"a\r\nb\"", std::nullopt},
      {"form-data name=a", std::nullopt},
      {"form-data; filename*=latin1''%E7", std::nullopt},
      {"form-data; filename*=UTF-8''%G0", std::nullopt},
      {"form-data; filename*=UTF-8''%4", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = parseMediaValue(c.value);
    // Both must agree before either is dereferenced below; a row that expects a refusal ends at
    // the continue.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->type, c.want->type);
    EXPECT_EQ(got->params, c.want->params);
    // Tells which values came in extended form and are fully decoded, so that the %22 decoding can
    // be kept to the plain ones.
    EXPECT_EQ(got->extended, c.want->extended);
  }
}

}  // namespace
}  // namespace qf
