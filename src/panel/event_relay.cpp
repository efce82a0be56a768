#include "panel/event_relay.h"

#include <nlohmann/json.hpp>

#include "client/sse_parser.h"
#include "panel/json_writer.h"

namespace qf {

namespace {

void runBroker(EventBroker& b, const Context& ctx, std::shared_ptr<ResponseStream> stream) {
  // The stream is parsed right on this thread: a parser thread of its own
  // would add a second hand-over, with a thread switch, to every payload.
  SseReader reader = ParseSSE(stream, ctx);
  while (std::optional<std::string> payload = reader.next()) {
    std::vector<std::string> payloads;
    payloads.push_back(std::move(*payload));
    while (std::optional<std::string> more = reader.nextReadAlready()) payloads.push_back(std::move(*more));
    if (!b.events.send(std::move(payloads), ctx)) {
      // The consumer has gone. Once the stream is closed, reading on ends
      // right after the messages already read, with the reader's log line.
      stream->close();
      while (reader.next()) {
      }
      break;
    }
  }
  b.events.close();
}

}  // namespace

std::unique_ptr<EventBroker> newBroker(const Context& ctx, std::shared_ptr<ResponseStream> stream) {
  auto b = std::make_unique<EventBroker>(ctx);
  EventBroker* raw = b.get();
  b->task.spawn([raw, stream = std::move(stream)](const Context& brokerCtx) mutable {
    runBroker(*raw, brokerCtx, std::move(stream));
  });
  return b;
}

void handleSSE(Client& client, http::Request& req, http::ResponseWriter& w) {
  if (req.method != "GET") {
    writeJSON(w, 405, nlohmann::json{{"error", "GET bekleniyor"}});
    return;
  }
  // Ends when the panel client goes away (seen on its socket, also while
  // the server is silent) or when this endpoint is done.
  Context ctx = req.ctx.withCancel();
  Result<std::shared_ptr<ResponseStream>> opened = client.OpenSSE(ctx);
  if (opened.err) {
    ctx.cancel();
    writeJSON(w, 502, nlohmann::json{{"error", opened.err.text()}});
    return;
  }
  std::shared_ptr<ResponseStream> stream = std::move(opened.value());

  w.setHeader("Content-Type", "text/event-stream; charset=utf-8");
  w.setHeader("Cache-Control", "no-store");
  w.setHeader("X-Accel-Buffering", "no");
  w.writeHeader(200);
  w.flush();  // the panel sees the stream open before the first event

  std::unique_ptr<EventBroker> b = newBroker(ctx, stream);
  std::string frame;
  auto writeFrame = [&](const std::string& payload) {
    frame.assign("data: ").append(payload).append("\n\n");
    return w.write(frame);
  };
  // Waiting on ctx as well: a silent server must not keep this thread once
  // the panel client has gone.
  while (std::optional<std::vector<std::string>> payloads = b->events.recv(ctx)) {
    // One frame, one write; the flush follows the last of them.
    bool ok = true;
    for (const std::string& payload : *payloads)
      if (!(ok = writeFrame(payload))) break;
    if (!ok || !w.flush()) break;
  }
  stream->close();
  ctx.cancel();
  b.reset();
}

}  // namespace qf
