// libcurl, opened the first time the client needs it.
//
// The client calls libcurl's functions as usual; the definitions below stand
// in for them. The first call opens "libcurl.so.4", resolves every function
// the client uses and passes the call on; later calls go straight through.
// libcurl pulls in some three dozen libraries (TLS twice over, Kerberos, LDAP,
// SSH, IDN, compression) that cost more start-up time and memory than the
// whole rest of the program, and a headless panel that nobody has logged in
// to yet never talks to the server. Only the functions the client calls are
// here: a new one fails to link until it is added.
//
// curl_global_init is the one exception: it only notes its flags, and the real
// call happens once, right after the library is opened and before any other
// of its functions runs, which is all libcurl asks of it.
#define CURL_DISABLE_TYPECHECK  // plain prototypes, not the checking macros
#include <curl/curl.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>

#include "base/log.h"

namespace {

struct Libcurl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_free) free;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_setopt) multi_setopt;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_timeout) multi_timeout;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_strerror) url_strerror;
};

Libcurl lib;
std::once_flag opened;
// What the client asked curl_global_init for; -1 until it asked.
std::atomic<long> globalInitFlags{-1};

// The program cannot reach its server without libcurl, so a libcurl that cannot
// be opened or lacks a symbol ends it with the reason.
[[noreturn]] void cannotUse(const std::string& why) {
  qf::logLine("libcurl kullanılamıyor: " + why);
  _exit(1);
}

template <typename Fn>
void resolve(void* handle, Fn& fn, const char* name) {
  fn = reinterpret_cast<Fn>(dlsym(handle, name));
  if (!fn) cannotUse(dlerror());
}

void open() {
  void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!h) cannotUse(dlerror());
  resolve(h, lib.global_init, "curl_global_init");
  resolve(h, lib.free, "curl_free");
  resolve(h, lib.slist_append, "curl_slist_append");
  resolve(h, lib.slist_free_all, "curl_slist_free_all");
  resolve(h, lib.easy_init, "curl_easy_init");
  resolve(h, lib.easy_cleanup, "curl_easy_cleanup");
  resolve(h, lib.easy_reset, "curl_easy_reset");
  resolve(h, lib.easy_setopt, "curl_easy_setopt");
  resolve(h, lib.easy_getinfo, "curl_easy_getinfo");
  resolve(h, lib.easy_strerror, "curl_easy_strerror");
  resolve(h, lib.multi_init, "curl_multi_init");
  resolve(h, lib.multi_cleanup, "curl_multi_cleanup");
  resolve(h, lib.multi_setopt, "curl_multi_setopt");
  resolve(h, lib.multi_add_handle, "curl_multi_add_handle");
  resolve(h, lib.multi_remove_handle, "curl_multi_remove_handle");
  resolve(h, lib.multi_perform, "curl_multi_perform");
  resolve(h, lib.multi_poll, "curl_multi_poll");
  resolve(h, lib.multi_wakeup, "curl_multi_wakeup");
  resolve(h, lib.multi_timeout, "curl_multi_timeout");
  resolve(h, lib.multi_info_read, "curl_multi_info_read");
  resolve(h, lib.url, "curl_url");
  resolve(h, lib.url_cleanup, "curl_url_cleanup");
  resolve(h, lib.url_set, "curl_url_set");
  resolve(h, lib.url_get, "curl_url_get");
  resolve(h, lib.url_strerror, "curl_url_strerror");
  const long flags = globalInitFlags.load();
  if (CURLcode rc = lib.global_init(flags >= 0 ? flags : CURL_GLOBAL_DEFAULT))
    cannotUse(std::string("curl_global_init: ") + lib.easy_strerror(rc));
}

const Libcurl& curl() {
  std::call_once(opened, open);
  return lib;
}

// The one argument after the option, read as the type the option's number
// says it takes (the same ranges serve the easy and the multi options).
template <typename Call>
auto withOptionArgument(long option, va_list ap, Call call) {
  if (option < CURLOPTTYPE_OBJECTPOINT) return call(va_arg(ap, long));
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return call(va_arg(ap, void*));
  if (option < CURLOPTTYPE_OFF_T) return call(va_arg(ap, void (*)()));
  if (option < CURLOPTTYPE_BLOB) return call(va_arg(ap, curl_off_t));
  return call(va_arg(ap, void*));
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  globalInitFlags.store(flags);
  return CURLE_OK;
}

void curl_free(void* p) { curl().free(p); }
curl_slist* curl_slist_append(curl_slist* list, const char* s) { return curl().slist_append(list, s); }
void curl_slist_free_all(curl_slist* list) { curl().slist_free_all(list); }

CURL* curl_easy_init(void) { return curl().easy_init(); }
void curl_easy_cleanup(CURL* h) { curl().easy_cleanup(h); }
void curl_easy_reset(CURL* h) { curl().easy_reset(h); }
const char* curl_easy_strerror(CURLcode code) { return curl().easy_strerror(code); }

CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  CURLcode rc = withOptionArgument(option, ap, [&](auto arg) { return curl().easy_setopt(h, option, arg); });
  va_end(ap);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);  // every kind of information is written through a pointer
  va_end(ap);
  return curl().easy_getinfo(h, info, out);
}

CURLM* curl_multi_init(void) { return curl().multi_init(); }
CURLMcode curl_multi_cleanup(CURLM* m) { return curl().multi_cleanup(m); }

CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  va_list ap;
  va_start(ap, option);
  CURLMcode rc = withOptionArgument(option, ap, [&](auto arg) { return curl().multi_setopt(m, option, arg); });
  va_end(ap);
  return rc;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) { return curl().multi_add_handle(m, h); }
CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) { return curl().multi_remove_handle(m, h); }
CURLMcode curl_multi_perform(CURLM* m, int* running) { return curl().multi_perform(m, running); }
CURLMcode curl_multi_poll(CURLM* m, curl_waitfd extra[], unsigned int n, int timeoutMs, int* ready) {
  return curl().multi_poll(m, extra, n, timeoutMs, ready);
}
CURLMcode curl_multi_wakeup(CURLM* m) { return curl().multi_wakeup(m); }
CURLMcode curl_multi_timeout(CURLM* m, long* ms) { return curl().multi_timeout(m, ms); }
CURLMsg* curl_multi_info_read(CURLM* m, int* left) { return curl().multi_info_read(m, left); }

CURLU* curl_url(void) { return curl().url(); }
void curl_url_cleanup(CURLU* u) { curl().url_cleanup(u); }
CURLUcode curl_url_set(CURLU* u, CURLUPart part, const char* content, unsigned int flags) {
  return curl().url_set(u, part, content, flags);
}
CURLUcode curl_url_get(CURLU* u, CURLUPart part, char** content, unsigned int flags) {
  return curl().url_get(u, part, content, flags);
}
const char* curl_url_strerror(CURLUcode code) { return curl().url_strerror(code); }

}  // extern "C"
