// The one diagnostic log, on standard error. Each line starts with the local
// date and time ("2026/12/14 15:04:05 ") and is written in one piece, so lines
// from different threads never interleave.
#pragma once

#include <string>

namespace qf {

// Writes one line; a line feed is added unless the text already ends with one.
void logLine(const std::string& text);

// printf-style convenience for the same.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Formats like printf into a std::string.
std::string strformat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qf
