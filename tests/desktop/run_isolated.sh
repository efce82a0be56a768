#!/usr/bin/env bash
# Runs a desktop test on its own X server (1600x900, or QF_SCREEN) and D-Bus session, with a HOME and
# runtime folder of its own, so that GTK, WebKit and gvfs touch nothing of the
# machine's. Usage: run_isolated.sh COMMAND [ARGS...]
# The exit status is the test's own: nothing of the clean-up afterwards
# changes it.
set -uo pipefail
T=$(mktemp -d /tmp/qf-desktop-XXXXXX) || exit 1

cleanup() {
  # gvfs mounts a FUSE view of the runtime folder ($T/xdg/gvfs), and its
  # daemon may outlive the session by a moment: released lazily first (its
  # daemon then ends by itself), else the folder cannot be removed.
  local view="$T/xdg/gvfs"
  if mountpoint -q "$view" 2>/dev/null; then
    fusermount3 -u -z "$view" 2>/dev/null || fusermount -u -z "$view" 2>/dev/null || umount -l "$view" 2>/dev/null
  fi
  mountpoint -q "$view" 2>/dev/null || rm -rf "$T" 2>/dev/null
  return 0
}
trap cleanup EXIT

mkdir -m 700 "$T/xdg" "$T/home" "$T/tmp" || exit 1
# Temporary files of the test and its children go with the rest.
env -u XDG_CONFIG_HOME HOME="$T/home" XDG_RUNTIME_DIR="$T/xdg" TMPDIR="$T/tmp" \
  xvfb-run -a -s "-screen 0 ${QF_SCREEN:-1600x900}x24" dbus-run-session -- "$@"
status=$?
cleanup
trap - EXIT
exit "$status"
