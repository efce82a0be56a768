// A form's file part put to the server while it is still arriving, so that
// receiving the form and sending the file overlap instead of following each
// other.
//
// Parts carry no length, but the request does: a part that runs to the end
// of the body is as long as the rest of the body less the closing
// delimiter. The put starts on that bet, and only for a part that, were it
// the last, would be the one file of the form to upload, with its target
// folder already settled (no "path" can follow a last part); a lost bet
// leaves the next such part free to be bet on. The put reads the part's
// temporary file while it grows and holds the last byte back until the
// part ends. When the part turns out shorter (more parts follow), longer or
// cut off, the put is aborted before the server has the whole body, so it
// stores nothing, and the part is put afterwards from its copy like any
// other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "client/client.h"
#include "panel/multipart.h"

namespace qf {

struct EarlyPutSettings {
  // A part is put early once this much of it has arrived. Smaller parts
  // gain little, and a form of several files, of which only the first is
  // ever bet on (and lost), then shows the server no aborted put unless that
  // first file is large.
  std::int64_t startAfterBytes = 8u << 20;
  std::chrono::milliseconds stall{8000};    // content that stops arriving this long fails the put
};

// The part's temporary file read while it is still being written, up to the
// announced length, whose last byte is held back until confirm().
class GrowingFileReader {
 public:
  GrowingFileReader(std::int64_t announced, std::chrono::milliseconds stall);
  ~GrowingFileReader();
  GrowingFileReader(const GrowingFileReader&) = delete;
  GrowingFileReader& operator=(const GrowingFileReader&) = delete;

  // Writer side.
  bool open(const std::string& path);
  void grew(std::int64_t stored);     // bytes now in the file; beyond the announced length it fails
  void confirm();                     // everything announced is there: the last byte may go
  void fail(const std::string& why);  // the reader's next read fails with this
  bool failed() const;

  // Reader side, as a BodySource reads: bytes, 0 at the end, -1 with error.
  long long read(char* buf, size_t len, std::string& error);
  std::int64_t delivered() const;

 private:
  std::int64_t readableLocked() const;

  int fd_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t announced_, stored_ = 0, delivered_ = 0;
  std::chrono::milliseconds stall_;
  bool confirmed_ = false;
  std::string failure_;
};

class EarlyPartPut : public FilePartWatcher {
 public:
  // `queryPath` is the request's "path" query value when it has one;
  // `bodyLength` the request's announced length (-1 when unknown: no bet).
  EarlyPartPut(Client& client, const Context& ctx, const MultipartForm& form, std::optional<std::string> queryPath,
               long long bodyLength, std::string boundary, EarlyPutSettings settings = {});
  ~EarlyPartPut() override;  // aborts a put still running and waits for it
  EarlyPartPut(const EarlyPartPut&) = delete;
  EarlyPartPut& operator=(const EarlyPartPut&) = delete;

  bool begins(const std::string& field, const std::string& fileName, std::int64_t offset) override;
  void storedIn(const std::string& path) override;
  void stored(std::int64_t size) override;
  void ended(std::int64_t size, bool closing) override;

  // The form failed: the put must not complete.
  void abort();
  struct Outcome {
    size_t index;  // of the part in the form's files
    long status;   // the server's answer
  };
  // Waits for the put to end. Its outcome when the bet held and the part
  // was put whole; nullopt when it still has to be put.
  std::optional<Outcome> finish();

 private:
  std::optional<std::string> settledTarget() const;
  void start();
  void join();

  Client& client_;
  Context ctx_;
  const MultipartForm& form_;
  std::optional<std::string> queryPath_;
  long long bodyLength_;
  std::string boundary_;
  EarlyPutSettings settings_;

  bool betting_ = false;  // the current part is bet on
  size_t index_ = 0;      // its place in the form's files
  std::string remote_;
  std::int64_t announced_ = 0;
  std::optional<GrowingFileReader> file_;
  std::thread thread_;
  bool held_ = false;  // the bet held: the last byte was let go
  long status_ = 0;
  Error putErr_;
};

}  // namespace qf
