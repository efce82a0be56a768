// The server's audit log and its live event stream.
#include "base/log.h"
#include "client/client.h"
#include "client/connection_pool.h"
#include "client/raw_json.h"

namespace qf {

// Callers must check both err and status: a reply other than 200 that comes back without an error
// sets only status and leaves entries empty.
AuditResult Client::AuditLogs(const Context& ctx, int limit) {
  AuditResult out;
  SessionSnapshot session = Snapshot();
  if (session.token.empty()) {
    out.status = 401;
    out.err = Error("oturum açılmadı");
    return out;
  }
  std::map<std::string, std::string> query;
  // A limit of zero or below sends no parameter, which leaves the count to the server.
  if (limit > 0) query["limit"] = std::to_string(limit);
  Result<Reply> got = get(ctx, session, "/api/audit/logs", query, kAuditReplyLimit);
  if (got.err) {
    out.err = got.err;
    return out;
  }
  const std::string& body = got.value().body;
  out.status = got.value().status;
  // An empty 200 body counts as no entries, not as a parse failure.
  if (out.status == 200 && !body.empty()) {
    auto split = splitJsonArray(body);
    if (split.err) {
      out.err = Error("log ayrıştırılamadı: " + split.err.text());
      return out;
    }
    out.entries = std::move(split).value();
  }
  return out;
}

Result<std::shared_ptr<ResponseStream>> Client::OpenSSE(const Context& ctx) {
  SessionSnapshot session = Snapshot();
  if (session.token.empty()) return Error("oturum açılmadı");
  const std::string& base = session.baseURL;
  TransferRequest req;
  req.method = "GET";
  req.url = base + "/api/events/stream";
  req.headers = session.authHeaders();
  req.headers.push_back("Accept: text/event-stream");
  req.headers.push_back("Cache-Control: no-cache");
  // The exchange timeout covers the whole transfer, body included, so it would cut a healthy
  // stream after 8 s by default; the connect timeout still applies.
  req.bounded = false;
  Result<ConnectionPool::Opened> opened = pool_->open(ctx, req);
  if (opened.err) return friendlyNetworkError(opened.err, base);
  if (long status = opened.value().head.status; status != 200) {
    // Aborts a transfer still running, so its connection closes instead of returning to the pool
    // with unread body.
    opened.value().stream->close();
    return Error(strformat("SSE bağlantısı başarısız: HTTP %ld", status));
  }
  return std::move(opened.value().stream);
}

}  // namespace qf
