// The server's audit log and its live event stream.
#include "base/log.h"
#include "client/client.h"
#include "client/connection_pool.h"
#include "client/raw_json.h"

namespace qf {

AuditResult Client::AuditLogs(const Context& ctx, int limit) {
  AuditResult out;
  SessionSnapshot session = Snapshot();
  if (session.token.empty()) {
    out.status = 401;
    out.err = Error("oturum açılmadı");
    return out;
  }
  std::map<std::string, std::string> query;
  if (limit > 0) query["limit"] = std::to_string(limit);
  std::string body;
  Error err;
  long status = get(ctx, session, "/api/audit/logs", query, kAuditReplyLimit, body, err);
  if (err) {
    out.err = err;
    return out;
  }
  out.status = status;
  if (status == 200 && !body.empty()) {
    if (Error invalid = splitJsonArray(body, out.entries)) {
      out.err = Error("log ayrıştırılamadı: " + invalid.text());
      return out;
    }
  }
  return out;
}

std::shared_ptr<ResponseStream> Client::OpenSSE(const Context& ctx, Error& err) {
  err = Error();
  SessionSnapshot session = Snapshot();
  if (session.token.empty()) {
    err = Error("oturum açılmadı");
    return nullptr;
  }
  const std::string& base = session.baseURL;
  TransferRequest req;
  req.method = "GET";
  req.url = base + "/api/events/stream";
  req.headers = session.authHeaders();
  req.headers.push_back("Accept: text/event-stream");
  req.headers.push_back("Cache-Control: no-cache");
  req.bounded = false;
  HttpResponse resp;
  auto stream = pool_->open(ctx, req, resp, err);
  if (err) {
    err = friendlyNetworkError(err, base);
    return nullptr;
  }
  if (resp.status != 200) {
    stream->close();
    err = Error(strformat("SSE bağlantısı başarısız: HTTP %ld", resp.status));
    return nullptr;
  }
  return stream;
}

}  // namespace qf
