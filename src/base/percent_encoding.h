// Percent-encoding (RFC 3986, section 2.1) of the URLs we send and the
// redirects we answer with, and decoding of the request targets and header
// values we receive. GLib does the work; what is ours is which bytes each
// part keeps, a NUL that never stays raw, and the blank of a form.
#pragma once

#include <string>
#include <string_view>

namespace qf {

// The URL part a text goes into decides which bytes stay as they are; every
// other byte becomes %XX with upper-case hex digits.
enum class UrlPart {
  // A whole path: unreserved characters, "/" and the sub-delimiters a path
  // keeps ($ & + , : ; = @). A "?" or "#" is encoded, so it cannot start a
  // query or a fragment.
  path,
  // A path made of file names: as `path`, but "," and ";" are encoded too, so
  // that no server reads them as parameters of a segment.
  filePath,
  // A key or value of a form-encoded query: unreserved characters only, and
  // a blank becomes "+".
  queryComponent,
  // A text passed back as the client sent it: only the bytes a header cannot
  // carry as they are (controls, the blank, DEL, non-ASCII) are encoded.
  headerText,
};

std::string percentEncode(std::string_view in, UrlPart part);

// Decodes %XX escapes (either case of hex digit) in a path or any text where
// "+" is a plus; a %00 gives a NUL byte, which the caller must expect. False
// on a broken escape ("%", "%4", "%G0"), and out is then left as it was.
bool unescapePath(std::string_view in, std::string& out);

// Decodes one key or value of a form-encoded query: %XX escapes, and "+"
// becomes a blank (while %2B stays a plus). False on a broken escape.
bool unescapeQueryComponent(std::string_view in, std::string& out);

}  // namespace qf
