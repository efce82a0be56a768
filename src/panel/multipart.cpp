// The streaming reader of multipart/form-data bodies: a window over the body
// in which the next boundary is searched, part headers, and the sinks that
// keep text fields and file contents.
#include "panel/multipart.h"

#include <string.h>

#include <cstring>

#include "base/strings.h"
#include "panel/multipart_params.h"

namespace qf {

namespace {

constexpr size_t kWindowBytes = 1u << 20;
constexpr size_t kMaxBoundaryBytes = 70;  // the limit of the multipart format itself

const char* const kTruncated = "gövde kapanış sınırından önce bitti";

using ReadFn = std::function<long long(char*, size_t)>;
using Sink = std::function<Error(std::string_view)>;
using PartHeaders = std::vector<std::pair<std::string, std::string>>;

enum class Delimiter { Next, Close };

// The body seen through a window: bytes in [begin_, end_) are read and not
// yet consumed.
class BodyScanner {
 public:
  BodyScanner(const ReadFn& read, const std::string& boundary)
      : read_(read), delim_("\n--" + boundary), buf_(kWindowBytes) {
    // A line break in front lets the boundary that opens the body be found
    // by the same search as every later one.
    buf_[0] = '\r';
    buf_[1] = '\n';
    end_ = 2;
  }

  // Passes everything up to the next boundary line to `sink` and consumes
  // that line; `which` says whether it was the closing one.
  Error readData(const Sink& sink, Delimiter& which) {
    size_t searchFrom = begin_;
    for (;;) {
      const char* base = buf_.data();
      const void* hit = end_ > searchFrom
                            ? ::memmem(base + searchFrom, end_ - searchFrom, delim_.data(), delim_.size())
                            : nullptr;
      if (hit) {
        size_t at = static_cast<size_t>(static_cast<const char*>(hit) - base);
        size_t dataEnd = at > begin_ && base[at - 1] == '\r' ? at - 1 : at;
        size_t after = 0;
        Tail tail = boundaryTail(at + delim_.size(), which, after);
        if (tail == Tail::NotBoundary) {
          searchFrom = at + 1;
          continue;
        }
        if (Error e = emit(sink, dataEnd)) return e;
        if (tail == Tail::Complete) {
          begin_ = after;
          return Error();
        }
      } else if (end_ - begin_ > delim_.size()) {
        // Only the last bytes can be the start of a boundary still arriving.
        if (Error e = emit(sink, end_ - delim_.size())) return e;
      }
      if (Error e = fill()) return e;
      searchFrom = begin_;
    }
  }

  // Where the unconsumed bytes begin in the body.
  std::int64_t offset() const { return windowStart_ + static_cast<std::int64_t>(begin_); }

  // The header lines of a part up to the empty line, at most maxBytes in all.
  Error readHeaders(size_t maxBytes, PartHeaders& out) {
    size_t used = 0;
    for (;;) {
      const char* base = buf_.data();
      const void* nl = ::memchr(base + begin_, '\n', end_ - begin_);
      if (!nl) {
        if (used + (end_ - begin_) > maxBytes) return Error("parça başlığı çok büyük");
        if (Error e = fill()) return e;
        continue;
      }
      size_t lineEnd = static_cast<size_t>(static_cast<const char*>(nl) - base);
      std::string_view line(base + begin_, lineEnd - begin_);
      begin_ = lineEnd + 1;
      used += line.size() + 1;
      if (used > maxBytes) return Error("parça başlığı çok büyük");
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) return Error();
      if (line.front() == ' ' || line.front() == '\t') {  // a folded continuation
        if (out.empty()) return Error("parça başlığı bozuk");
        out.back().second += " " + trimSpace(line);
        continue;
      }
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return Error("parça başlığı bozuk");
      out.emplace_back(trimSpace(line.substr(0, colon)), trimSpace(line.substr(colon + 1)));
    }
  }

 private:
  enum class Tail { Complete, NeedMore, NotBoundary };

  // What follows "--boundary" decides whether it is one: "--" closes the
  // form, blanks and a line end open the next part, anything else is data.
  Tail boundaryTail(size_t q, Delimiter& which, size_t& after) const {
    const char* b = buf_.data();
    if (q >= end_) return Tail::NeedMore;
    if (b[q] == '-') {
      if (q + 1 >= end_) return Tail::NeedMore;
      if (b[q + 1] != '-') return Tail::NotBoundary;
      which = Delimiter::Close;
      after = q + 2;
      return Tail::Complete;
    }
    size_t r = q;
    while (r < end_ && (b[r] == ' ' || b[r] == '\t')) ++r;
    if (r >= end_) return Tail::NeedMore;
    if (b[r] == '\r') {
      if (r + 1 >= end_) return Tail::NeedMore;
      if (b[r + 1] != '\n') return Tail::NotBoundary;
      ++r;
    }
    if (b[r] != '\n') return Tail::NotBoundary;
    which = Delimiter::Next;
    after = r + 1;
    return Tail::Complete;
  }

  Error emit(const Sink& sink, size_t upTo) {
    if (upTo <= begin_) return Error();
    Error e = sink(std::string_view(buf_.data() + begin_, upTo - begin_));
    begin_ = upTo;
    return e;
  }

  // Reads more of the body behind what is left in the window.
  Error fill() {
    if (eof_) return Error(kTruncated);
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      windowStart_ += static_cast<std::int64_t>(begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buf_.size()) return Error("parça sınırı bozuk");
    long long n = read_(buf_.data() + end_, buf_.size() - end_);
    if (n < 0) return Error("istek gövdesi okunamadı");
    if (n == 0) {
      eof_ = true;
      return Error(kTruncated);
    }
    end_ += static_cast<size_t>(n);
    return Error();
  }

  const ReadFn& read_;
  std::string delim_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
  std::int64_t windowStart_ = -2;  // the two bytes put in front are no part of the body
  bool eof_ = false;
};

Error discard(std::string_view) { return Error(); }

enum class PartKind { Skip, Text, File };

// A parameter of a part's disposition as the user wrote it; a value in the
// extended form is decoded already.
std::string dispositionName(const MediaValue& disposition, const std::string& param) {
  const std::string& value = disposition.params.at(param);
  return disposition.extended.count(param) ? value : decodeFormDataName(value);
}

// Parts without a form-data disposition or without a name are not fields of
// the form; a part that declares a non-empty file name is a file.
PartKind describePart(const PartHeaders& headers, std::string& name, std::string& fileName) {
  for (const auto& [k, v] : headers) {
    if (!equalFoldAscii(k, "Content-Disposition")) continue;
    auto disposition = parseMediaValue(v);
    if (!disposition || disposition->type != "form-data") return PartKind::Skip;
    auto n = disposition->params.find("name");
    if (n == disposition->params.end() || n->second.empty()) return PartKind::Skip;
    name = dispositionName(*disposition, "name");
    auto f = disposition->params.find("filename");
    if (f == disposition->params.end() || f->second.empty()) return PartKind::Text;
    fileName = dispositionName(*disposition, "filename");
    return PartKind::File;
  }
  return PartKind::Skip;
}

}  // namespace

Error multipartBoundary(std::string_view contentType, std::string& boundary) {
  auto media = parseMediaValue(contentType);
  if (!media || media->type != "multipart/form-data") return Error("içerik türü multipart/form-data değil");
  auto it = media->params.find("boundary");
  if (it == media->params.end() || it->second.empty()) return Error("içerik türünde boundary yok");
  if (it->second.size() > kMaxBoundaryBytes) return Error("boundary 70 karakterden uzun");
  boundary = it->second;
  return Error();
}

Error readMultipartForm(std::string_view contentType, const ReadFn& read, const MultipartLimits& limits,
                        MultipartForm& form, long long bodyLength) {
  std::string boundary;
  if (Error e = multipartBoundary(contentType, boundary)) return e;
  BodyScanner scanner(read, boundary);
  Delimiter which = Delimiter::Next;
  // Whatever comes before the first boundary is no part of the form.
  if (Error e = scanner.readData(discard, which)) return e;

  size_t parts = 0, textLeft = limits.maxTextBytes, memoryLeft = limits.maxMemoryFileBytes;
  while (which == Delimiter::Next) {
    if (++parts > limits.maxParts) return Error("çok fazla parça");
    PartHeaders headers;
    if (Error e = scanner.readHeaders(limits.maxPartHeaderBytes, headers)) return e;
    std::string name, fileName;
    switch (describePart(headers, name, fileName)) {
      case PartKind::Skip:
        if (Error e = scanner.readData(discard, which)) return e;
        break;
      case PartKind::Text: {
        std::string value;
        auto keep = [&](std::string_view data) {
          if (data.size() > textLeft) return Error("metin alanları çok büyük");
          textLeft -= data.size();
          value.append(data);
          return Error();
        };
        if (Error e = scanner.readData(keep, which)) return e;
        form.values.emplace_back(std::move(name), std::move(value));
        break;
      }
      case PartKind::File: {
        FormFileWriter writer(std::move(name), std::move(fileName), form.spill(), memoryLeft);
        // When the rest of the body would not fit in the memory left, this
        // part may not either: a file of its own from the first byte costs
        // less than copying it there once it has outgrown the budget.
        if (bodyLength >= 0 && bodyLength - scanner.offset() > static_cast<std::int64_t>(memoryLeft)) {
          if (Error e = writer.storeInFile()) return e;
        }
        if (Error e = scanner.readData([&](std::string_view data) { return writer.write(data); }, which)) return e;
        FormFile file;
        if (Error e = writer.finish(file)) return e;
        form.files.push_back(std::move(file));
        break;
      }
    }
  }
  return Error();
}

}  // namespace qf
