// The one connection to the Quillfen server: base URL, identity and token,
// and libcurl transfers over one pool of reusable connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace qf {

class ConnectionPool;  // client/connection_pool.h
class UploadProgress;  // client/upload_progress.h

std::string normalizeBaseURL(const std::string& raw);

// Turns a transfer failure into one of the Turkish sentences (connection
// refused, no answer in time, TLS impossible, a reply over its limit)
// prefixed with the base URL; other failures pass through unchanged. Decided
// by libcurl's code and the errno kept in the failure, or for a failure our
// own timers and limits found, by its kind; never by its text.
Error friendlyNetworkError(const Error& err, const std::string& baseURL);

// The most each kind of reply may carry. A reply over its limit fails its
// call and its connection is closed: a broken proxy, or an address that names
// a large download, must not fill the memory in the seconds an exchange may take.
// Login, logout and status replies: a token and a few names, or an error page.
inline constexpr size_t kSessionReplyLimit = 1 << 20;
// The audit log: at most 1000 entries are ever asked for, a few KiB each.
inline constexpr size_t kAuditReplyLimit = 4 << 20;
// A PUT's reply is read only to be dropped; past this it is not worth reading.
inline constexpr size_t kDiscardedReplyLimit = 1 << 20;
// The header block of any reply, the event stream's included.
inline constexpr size_t kReplyHeaderLimit = 64 << 10;

// Reads a request body piece by piece: fills buf with up to len bytes and
// returns how many (0 at the end), or -1 to abort the transfer; `error` then
// says why and becomes the transfer's error text.
struct BodySource {
  std::function<long long(char* buf, size_t len, std::string& error)> read;
  long long size = -1;  // announced length, -1 when unknown
  // Starts the body over from its first byte; false when it cannot. Without
  // it, a request whose kept-alive connection turns out dead cannot be sent
  // again on a fresh one and fails.
  std::function<bool()> rewind;
  // Told, as the transfer goes on, how many body bytes the server has taken
  // so far (acknowledged by its end of the connection, not merely written
  // into ours); never decreases within one attempt.
  std::function<void(std::int64_t accepted)> progress;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A whole reply of the regular client: its status and body.
struct Reply {
  long status = 0;
  std::string body;
};

// One server stream left open for reading (the event stream).
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Blocks until some bytes arrive; 0 at the normal end of the stream,
  // -1 on failure (see error()). Safe to call from one thread at a time.
  virtual long long read(char* buf, size_t len) = 0;
  virtual std::string error() const = 0;
  // Ends the stream; a read blocked in another thread returns -1 promptly.
  // The connection is released when the last owner lets go.
  virtual void close() = 0;
};

struct UploadResult {
  std::string Name;
  std::string Path;
  std::int64_t Size = 0;
  bool OK = false;
  std::string Error;  // "error" left out of the JSON form when empty
};
void to_json(nlohmann::ordered_json& j, const UploadResult& r);

// A value of several parts that may fail is a named struct ending in `err`.
struct LoginResult {
  std::string token, username, role;
  std::string server;  // the base URL the token belongs to
  long status = 0;     // the server's answer to the login; 0 when none came
  Error err;
};
struct StatusResult {
  std::optional<nlohmann::json> map;  // absent: no body or not an object
  long status = 0;
  Error err;
};
struct CheckResult {
  bool connected = false, authenticated = false;
  Error err;
};
struct AuditResult {
  // Each entry exactly as the server wrote it (raw JSON text).
  std::optional<std::vector<std::string>> entries;
  long status = 0;
  Error err;
};
struct UserInfo {
  std::string username, role, token;
};

// What one operation needs of the session, read under one acquisition of the
// lock: the address a request goes to and the token it carries always belong
// together, whatever a concurrent login, refused login or logout does.
struct SessionSnapshot {
  std::string baseURL, username, role, token;

  // "Authorization" and "Cookie" for the token; none without one.
  std::vector<std::string> authHeaders() const;
};

class Client {
 public:
  Client(const std::string& serverURL, const std::string& username, const std::string& password);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string ServerURL() const;
  bool HasToken() const;
  void SetToken(const std::string& token, const std::string& username, const std::string& role);
  UserInfo GetUserInfo() const;
  SessionSnapshot Snapshot() const;

  // Session (client/session.cpp).
  LoginResult Login(const Context& ctx, const std::string& username, const std::string& password);
  // A login at another server ("" for the current one). The client keeps
  // addressing its current server, with its token, while the login runs; a
  // successful login switches server and token together, in one step, unless
  // another login switched the server meanwhile. A refused one changes nothing.
  LoginResult LoginAt(const Context& ctx, const std::string& server, const std::string& username,
                      const std::string& password);
  Error Logout(const Context& ctx);
  StatusResult Status(const Context& ctx);
  CheckResult CheckConnection(const Context& ctx);

  // Audit log and event stream (client/events.cpp).
  AuditResult AuditLogs(const Context& ctx, int limit);
  // The open event stream, or an error. The caller closes the stream.
  Result<std::shared_ptr<ResponseStream>> OpenSSE(const Context& ctx);

  // Uploads (client/upload.cpp).
  // The reply's status code, or why the exchange failed.
  Result<long> PutFile(const Context& ctx, const std::string& remotePath, BodySource body);
  // One result per file tried; when the context ends, the context's error,
  // with those collected so far in partialValue(). With progress, the files are
  // counted first and each one's progress is reported there as it goes.
  Result<std::vector<UploadResult>> UploadLocalPaths(const Context& ctx, const std::vector<std::string>& paths,
                                                     const std::string& targetFolder,
                                                     UploadProgress* progress = nullptr);

  // The generic exchange with the session's server: its base URL + path
  // (which may carry a query), its token. The regular client's 8 s limit
  // covers the whole exchange; a reply body over replyLimit fails it. body may be null.
  Result<Reply> do_(const Context& ctx, const SessionSnapshot& session, const std::string& method,
                    const std::string& path, const std::string* body, size_t replyLimit);
  // GET with the query (sorted by name, form-encoded) appended.
  Result<Reply> get(const Context& ctx, const SessionSnapshot& session, const std::string& path,
                    const std::map<std::string, std::string>& query, size_t replyLimit);

  ConnectionPool& pool() { return *pool_; }

 private:
  // Moves to the server that issued a login's token and takes the token and
  // identity, unless the client has meanwhile been pointed elsewhere than
  // where it was when the login started.
  bool adoptLogin(const SessionSnapshot& before, const std::string& server, const std::string& token,
                  const std::string& username, const std::string& role);
  // Takes a user name and role reported by the server (each only when
  // non-empty), unless the session asked about has meanwhile changed.
  void updateIdentity(const SessionSnapshot& askedOf, const std::string& username, const std::string& role);

  mutable std::shared_mutex mu_;
  std::string baseURL_, username_, password_, token_, role_;
  std::unique_ptr<ConnectionPool> pool_;
};

// The cookie header value "quillfen_token=<token>" in the standard cookie
// form: quoted when the value holds a blank or a comma, bytes not allowed in
// a cookie value left out.
std::string tokenCookie(const std::string& token);

// Remote paths (client/remote_path.cpp).
std::string joinRemotePath(const std::vector<std::string>& parts);
// False when a server would read the path otherwise than it stands: a "." or
// ".." segment (blanks around it allowed) stays or climbs, and a NUL byte
// cuts the path short wherever it is taken as a C string.
// Stricter than the panel's climbing check: this is the last look before a
// path goes on the wire, where a server may resolve "." and ".." its own
// way, so any such segment is refused whatever it leads to.
bool isSendableRemotePath(const std::string& remotePath);
UploadResult uploadResult(const std::string& name, const std::string& path, std::int64_t size, long status,
                          const Error& err);

}  // namespace qf
