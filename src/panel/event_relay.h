// The live event relay: each panel subscription to "/api/sse" opens its own
// stream from the server and forwards every payload to that one panel client.
//
// Two threads take part in a subscription: the request's (the endpoint) and
// the broker's, which reads and parses the server stream. They are joined by
// a queue without a buffer, so a slow panel client slows the reading of the
// server stream instead of piling payloads up in memory. What crosses the
// queue at once is every payload of the bytes already read from the server:
// one thread switch per read instead of per payload, no payload waiting for
// one still to come, and never more in memory than the reader's own buffer
// holds. Both threads end when the subscription ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/handoff.h"
#include "base/task_group.h"
#include "client/client.h"
#include "http/server.h"

namespace qf {

// One subscription's go-between. Its thread parses the server stream and
// hands the payloads on through `events`, in order, as many at a time as
// the last read brought whole. It alone closes `events`: when the
// stream ends or fails, or at once when ctx ends. Once ctx has ended it
// closes the stream under its own read, so that read returns even from a
// silent server; otherwise closing the stream is the endpoint's job.
struct EventBroker {
  Handoff<std::vector<std::string>> events;
  // The broker's one thread; its end cancels and waits for it.
  TaskGroup task;

  explicit EventBroker(const Context& ctx) : task(ctx) {}
};

// Starts the broker's thread on an opened server stream and returns at once.
std::unique_ptr<EventBroker> newBroker(const Context& ctx, std::shared_ptr<ResponseStream> stream);

// "/api/sse", GET only: relays the server's event stream as one
// "data: <payload>\n\n" frame per payload, flushed as soon as no payload waits.
void handleSSE(Client& client, http::Request& req, http::ResponseWriter& w);

}  // namespace qf
