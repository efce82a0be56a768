// The virtual drive: the server's WebDAV share as the folder "QuillfenCloud"
// in the home directory, mounted by rclone (preferred) or gio and released by
// fusermount and gio. No state is kept between calls.
#pragma once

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
// token as a cookie through its environment only. Blocks while rclone runs.
Error mountWebDAV(const std::string& serverURL, const std::string& token);

// Runs "fusermount -u -z DIR" and then "gio mount -u URL", waiting for each;
// both always run and their outcome is ignored.
void unmountWebDAV(const std::string& serverURL);

}  // namespace qf
