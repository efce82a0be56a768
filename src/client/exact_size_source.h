// A request body read from an open file that must be exactly as long as
// announced: a body shorter or longer than its Content-Length would leave the
// server with a truncated file or the connection out of step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/client.h"

namespace qf {

// The texts a transfer fails with, in the wording of the caller.
struct ExactSizeFailures {
  std::function<std::string(int e)> readFailed;  // told the errno of the read
  std::string shrank;                            // the file ended early
  // The file holds more than announced; empty when the caller's file cannot
  // grow, and then the extra read that notices it is skipped.
  std::string grew;
  // Asked once the last byte is read, before it goes out: a text when the
  // file is no longer the one the body began with. Empty for a file that
  // only its owner writes.
  std::function<std::string()> changed;
};

// Sends `size` bytes of `fd` from offset 0. `keepAlive` lives as long as the
// source, for a caller whose descriptor is owned by the body itself.
BodySource exactSizeSource(int fd, std::int64_t size, ExactSizeFailures failures,
                           std::shared_ptr<void> keepAlive = nullptr);

}  // namespace qf
