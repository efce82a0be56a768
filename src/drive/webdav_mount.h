// The virtual drive: the server's WebDAV share as the folder "QuillfenCloud"
// in the home directory, mounted by rclone (preferred) or gio and released by
// fusermount and gio. The one rclone mount this process has made is kept in
// mind, so that releasing it first waits for what it still has to send.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "drive/upload_drain.h"

namespace qf {

// $HOME/QuillfenCloud, cleaned; "QuillfenCloud" when HOME is unset or empty.
std::string getMountDir();

// The share's address for gio: the first "http://" becomes "dav://", then the
// first "https://" becomes "davs://", and one "/" is appended.
std::string gioWebDAVURL(const std::string& serverURL);

// Mounts serverURL's share (serverURL: normalised, no trailing "/") for user
// into getMountDir(), releasing any earlier mount first (unmountWebDAV). rclone
// gets the remote, the session token as a cookie and its remote control's
// credentials through its environment only, runs in the background in a
// session of its own and counts as mounted once the folder is a mount point
// (60 s at most). When rclone is missing or fails, mountWithGio with a limit
// of 30 s. Blocks while either runs, and gives up at once, leaving no mount
// half made, when ctx is cancelled (a quit).
Error mountWebDAV(const Context& ctx, const std::string& serverURL, const std::string& user,
                  const std::string& token);

// "gio mount" of the share, waited for: success only when gio reports the
// mount made. A refusal is logged with gio's own output; a gio still running
// when timeLimit passes is killed (with anything it started) and the mount
// it may yet complete is released; so is a gio killed because ctx ended.
Error mountWithGio(const Context& ctx, const std::string& serverURL, std::chrono::milliseconds timeLimit);

// Waits, as `wait` allows, for what this process's rclone mount still has to
// send (drainUploads), and says how that went. Nothing to wait for without
// such a mount.
DriveDrain drainWebDAV(const DriveWait& wait);

// drainWebDAV, then "fusermount -u -z DIR" and "gio mount -u URL", waiting for
// each (10 s at most); both always run and their outcome is ignored. rclone
// is given a few seconds to end once its mount is released.
void unmountWebDAV(const std::string& serverURL, const DriveWait& wait = {});

}  // namespace qf
