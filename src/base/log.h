// The one diagnostic log, on standard error. Each line starts with the local
// date and time ("2026/12/14 15:04:05 ") and is written in one piece, so lines
// from different threads never interleave.
#pragma once

#include <string>
#include <string_view>

namespace qf {

// Writes one line. Much of what is logged comes from outside (a server's
// error text, a program's output), so no entry may start a line of its own
// or drive the terminal: line ends at the end are dropped, every other
// control character is shown escaped (\n, \r, \t, else \xHH).
void logLine(const std::string& text);

// The text as logLine writes it, without the time and the line feed.
std::string oneLine(std::string_view text);

// printf-style convenience for the same.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Formats like printf into a std::string.
std::string strformat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qf
