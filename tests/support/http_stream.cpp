/*
 * Runs one GET on a background thread and publishes the answer piece by piece to the test's
 * thread. The thread drives a curl multi handle; its callbacks append to the body and publish the
 * head under mu_, then notify cv_, on which the wait calls sleep. close() sets a flag and wakes
 * the multi handle, and the loop in run() then ends the transfer. However the loop ends, run()
 * marks the stream as ended, so no waiter is left to sit out its timeout.
 */
#include "support/http_stream.h"

#include "base/strings.h"
#include "support/curl_easy.h"

namespace qf::test {

// What the curl callbacks of one stream write into, on the stream's thread.
struct HttpStream::Sink {
  HttpStream* self;
  Headers received;
  long status = 0;  // of the last status line

  static size_t onBody(char* data, size_t size, size_t n, void* user) {
    HttpStream* s = static_cast<Sink*>(user)->self;
    {
      std::lock_guard<std::mutex> lk(s->mu_);
      s->body_.append(data, size * n);
    }
    s->cv_.notify_all();
    return size * n;
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::string line(data, size * n);
    // Kept aside until the head is complete, since a "100 Continue" line arrives here too and must
    // not be reported as the answer.
    if (long status = detail::addHeaderLine(line, &sink->received)) sink->status = status;
    // The blank line ends a head; an interim answer (1xx) is followed by another.
    if (trimSpace(line).empty() && sink->status >= 200) {
      HttpStream* s = sink->self;
      std::lock_guard<std::mutex> lk(s->mu_);
      // Status and headers are published together under the lock, so a reader never sees half a
      // head.
      s->status_ = sink->status;
      s->headers_ = sink->received;
      s->headDone_ = true;
      s->cv_.notify_all();
    }
    return size * n;
  }
};

HttpStream::HttpStream(const std::string& url, const Headers& headers) {
  // Made before the thread starts, because run() uses it at once and close() may wake it at any
  // time.
  multi_ = curl_multi_init();
  thread_ = std::thread([this, url, headers] { run(url, headers); });
}

HttpStream::~HttpStream() {
  // The order matters: the thread must be told to stop before the join, and must have let go of
  // its easy handle before the multi handle is destroyed.
  close();
  thread_.join();
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void HttpStream::close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  // A wake-up sent while the thread is not polling is kept for its next curl_multi_poll, so a
  // close() between the stop_ check and the poll is still noticed at once.
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void HttpStream::run(std::string url, Headers headers) {
  CURLM* multi = static_cast<CURLM*>(multi_);
  auto easy = detail::newEasy(url);
  auto list = detail::headerList(headers);
  // Lives on this stack and is known to curl by address, so the easy handle is removed and freed
  // before run() returns.
  Sink sink{this, {}, 0};
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, Sink::onBody);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, Sink::onHeader);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &sink);
  curl_multi_add_handle(multi, easy.get());

  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stop_) break;
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        result = m->data.result;
        finished = true;
      }
    }
    if (!finished) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // Removing the handle closes a connection still open: the server sees the hang-up.
  curl_multi_remove_handle(multi, easy.get());
  easy.reset();

  // After a close() the result is still CURLE_OK, so hanging up on purpose leaves no error.
  std::lock_guard<std::mutex> lk(mu_);
  if (result != CURLE_OK) error_ = qf::Error(url + ": " + curl_easy_strerror(result));
  headDone_ = true;
  ended_ = true;
  cv_.notify_all();
}

long HttpStream::waitForStatus(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return headDone_; });
  return status_;
}

bool HttpStream::waitForText(std::string_view needle, std::chrono::milliseconds timeout,
                             size_t from) {
  std::unique_lock<std::mutex> lk(mu_);
  // The test on `from` comes first: with 4 bytes received and `from` at 10 the answer is simply
  // not yet, and the search runs again when more arrives.
  auto found = [&] { return from <= body_.size() && body_.find(needle, from) != std::string::npos; };
  cv_.wait_for(lk, timeout, [&] { return found() || ended_; });
  return found();
}

bool HttpStream::waitForEnd(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return ended_; });
}

std::string HttpStream::body() const {
  std::lock_guard<std::mutex> lk(mu_);
  return body_;
}

Headers HttpStream::headers() const {
  std::lock_guard<std::mutex> lk(mu_);
  return headers_;
}

bool HttpStream::ended() const {
  std::lock_guard<std::mutex> lk(mu_);
  return ended_;
}

qf::Error HttpStream::error() const {
  std::lock_guard<std::mutex> lk(mu_);
  return error_;
}

}  // namespace qf::test
