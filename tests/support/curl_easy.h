// What the test HTTP helpers share: one-time libcurl set-up and the options
// every test request uses.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "support/http_client.h"

namespace qf::test::detail {

struct CurlSlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, CurlSlistFree>;

struct CurlEasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using EasyPtr = std::unique_ptr<CURL, CurlEasyFree>;

// A fresh handle for `url`: no proxy, no signals, and the path sent exactly
// as given ("/../" included), since tests probe what servers do with it.
EasyPtr newEasy(const std::string& url);

// The request headers as a curl list; curl's own Expect and Content-Type
// are switched off unless the caller names them.
SlistPtr headerList(const Headers& headers);

// Takes one header line as curl delivers it: a status line (after
// "100 Continue" or a redirect) starts the list over. Returns the status of
// a status line, else 0.
long addHeaderLine(const std::string& line, Headers* into);

// Collects the answer's headers with addHeaderLine.
void collectHeaders(CURL* c, Headers* into);

}  // namespace qf::test::detail
