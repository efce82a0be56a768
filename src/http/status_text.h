// Reason phrases and the date format of HTTP headers.
#pragma once

#include <ctime>
#include <string>

namespace qf::http {

// The standard reason phrase of a status code, "" for an unknown code.
const char* statusText(int status);

// "Mon, 02 Jan 2006 15:04:05 GMT". Written by hand rather than with strftime,
// whose day and month names follow the process locale (GTK sets it).
std::string httpDate(std::time_t t);

}  // namespace qf::http
