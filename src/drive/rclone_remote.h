// The drive's rclone remote, defined wholly through rclone's environment.
//
// rclone keeps the writes it has not sent yet in a cache folder named after
// the remote, plus a hash of every remote option given through the
// environment or the command line. A remote whose name and options come from
// the server and the user alone keeps one folder from mount to mount, so what
// one mount could not send, the next mount of the same server and user sends.
// The session token changes at every login and so travels apart, as rclone's
// global extra header, which is no remote option.
#pragma once

#include <string>

#include "base/error.h"
#include "base/process.h"

namespace qf {

struct RcloneRemote {
  std::string name;  // "quillfen" and 16 hexadecimal digits of a hash of server and user
  EnvVars env;       // the remote's type, address and vendor, and the cookie header
};

// The remote for serverURL's share as user, carrying token as the cookie
// "quillfen_token". A token that cannot travel as exactly that one cookie
// value (empty, blank at either end, holding a control or a non-ASCII byte)
// is an error.
Result<RcloneRemote> rcloneRemote(const std::string& serverURL, const std::string& user, const std::string& token);

// text with secret replaced by "***" in every form in which a program might
// print it: as it is, quoted with backslash escapes, with its double quotes
// doubled, and percent-encoded.
std::string maskSecret(std::string text, const std::string& secret);

}  // namespace qf
