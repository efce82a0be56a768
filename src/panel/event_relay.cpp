#include "panel/event_relay.h"

#include <nlohmann/json.hpp>

#include "client/sse_parser.h"
#include "panel/json_writer.h"

namespace qf {

namespace {

void runBroker(broker& b, const Context& ctx, std::shared_ptr<ResponseStream> stream) {
  std::unique_ptr<SseParser> parser = ParseSSE(std::move(stream), ctx);
  bool consumerGone = false;
  // The parser ends on its own once ctx ends (its stream is closed under
  // it), so this loop always finishes.
  while (std::optional<std::string> payload = parser->messages().recv()) {
    if (consumerGone) continue;
    if (!b.events.send(std::move(*payload), ctx)) {
      consumerGone = true;
      b.events.close();
    }
  }
  b.events.close();
}

}  // namespace

broker::~broker() {
  if (task.joinable()) task.join();
}

std::unique_ptr<broker> newBroker(const Context& ctx, std::shared_ptr<ResponseStream> stream) {
  auto b = std::make_unique<broker>();
  broker* raw = b.get();
  b->task = std::thread([raw, ctx, stream = std::move(stream)]() mutable { runBroker(*raw, ctx, std::move(stream)); });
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
  Error err;
  std::shared_ptr<ResponseStream> stream = client.OpenSSE(ctx, err);
  if (err) {
    ctx.cancel();
    writeJSON(w, 502, nlohmann::json{{"error", err.text()}});
    return;
  }

  w.setHeader("Content-Type", "text/event-stream; charset=utf-8");
  w.setHeader("Cache-Control", "no-store");
  w.setHeader("X-Accel-Buffering", "no");
  w.writeHeader(200);
  w.flush();  // the panel sees the stream open before the first event

  std::unique_ptr<broker> b = newBroker(ctx, stream);
  std::string frame;
  auto writeFrame = [&](const std::string& payload) {
    frame.assign("data: ").append(payload).append("\n\n");
    return w.write(frame);
  };
  // Waiting on ctx as well: a silent server must not keep this thread once
  // the panel client has gone.
  while (std::optional<std::string> payload = b->events.recv(ctx)) {
    bool ok = writeFrame(*payload);
    // Payloads already waiting go out in the same send; the flush comes as
    // soon as none is, so no frame waits for one that is still to come.
    while (ok) {
      std::optional<std::string> next = b->events.tryRecv();
      if (!next) break;
      ok = writeFrame(*next);
    }
    if (!ok || !w.flush()) break;
  }
  stream->close();
  ctx.cancel();
  b.reset();
}

}  // namespace qf
