// The live event relay: each panel subscription to "/api/sse" opens its own
// stream from the server and forwards every payload to that one panel client.
//
// Two threads take part in a subscription: the request's (the endpoint) and
// the broker's, which reads and parses the server stream. They are joined by
// a queue without a buffer, so a slow panel client slows the reading of the
// server stream instead of piling payloads up in memory. Both end when the
// subscription ends.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/handoff.h"
#include "client/client.h"
#include "http/server.h"

namespace qf {

// One subscription's go-between. Its thread parses the server stream and
// hands each payload on through `events`, which it alone closes: when the
// stream ends or fails, or at once when ctx ends. Once ctx has ended it
// closes the stream under its own read, so that read returns even from a
// silent server; otherwise closing the stream is the endpoint's job.
struct broker {
  Handoff<std::string> events;
  std::thread task;

  broker() = default;
  broker(const broker&) = delete;
  broker& operator=(const broker&) = delete;
  // Waits for the broker's thread.
  ~broker();
};

// Starts the broker's thread on an opened server stream and returns at once.
std::unique_ptr<broker> newBroker(const Context& ctx, std::shared_ptr<ResponseStream> stream);

// "/api/sse", GET only: relays the server's event stream as one
// "data: <payload>\n\n" frame per payload, each flushed at once.
void handleSSE(Client& client, http::Request& req, http::ResponseWriter& w);

}  // namespace qf
