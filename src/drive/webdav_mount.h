// The virtual drive: the server's WebDAV share as the folder "QuillfenCloud"
// in the home directory, mounted by rclone (preferred) or gio and released by
// fusermount and gio. No state is kept between calls.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace qf {

// $HOME/QuillfenCloud, cleaned; "QuillfenCloud" when HOME is unset or empty.
std::string getMountDir();

// The share's address for gio: the first "http://" becomes "dav://", then the
// first "https://" becomes "davs://", and one "/" is appended.
std::string gioWebDAVURL(const std::string& serverURL);

// Mounts serverURL's share (serverURL: normalised, no trailing "/") into
// getMountDir(), releasing any earlier mount first. rclone gets the session
// token as a cookie through its environment only; when rclone is missing or
// fails, mountWithGio with a limit of 30 s. Blocks while either runs.
Error mountWebDAV(const std::string& serverURL, const std::string& token);

// "gio mount" of the share, waited for: success only when gio reports the
// mount made. A refusal is logged with gio's own output; a gio still running
// when timeLimit passes is killed (with anything it started) and the mount
// it may yet complete is released.
Error mountWithGio(const std::string& serverURL, std::chrono::milliseconds timeLimit);

// Runs "fusermount -u -z DIR" and then "gio mount -u URL", waiting for each
// (10 s at most); both always run and their outcome is ignored.
void unmountWebDAV(const std::string& serverURL);

}  // namespace qf
