// multipart/form-data bodies for tests, written out byte by byte.
#pragma once

#include <string>

namespace qf::test {

// The part builders below spell the boundary out in their own literals, so a change here must also
// be made in kFormType, in both builders and in formEnd.
inline const std::string kFormBoundary = "XyZ";
inline const std::string kFormType = "multipart/form-data; boundary=XyZ";

inline std::string formFilePart(const std::string& field, const std::string& fileName, const std::string& content) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + fileName +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
}
inline std::string formTextPart(const std::string& field, const std::string& value) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"\r\n\r\n" + value + "\r\n";
}
// No line break stands in front, because each part built above already ends with one.
inline std::string formEnd() { return "--XyZ--\r\n"; }

}  // namespace qf::test
