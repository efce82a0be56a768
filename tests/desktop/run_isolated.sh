#!/usr/bin/env bash
# Runs a desktop test on its own X server (1600x900, or QF_SCREEN) and D-Bus session, with a HOME and
# runtime folder of its own, so that GTK, WebKit and gvfs touch nothing of the
# machine's. Usage: run_isolated.sh COMMAND [ARGS...]
set -euo pipefail

# Where it may, it runs with mounts of its own, without the machine's FUSE
# mounts: gvfs's trash backend looks for a trash folder on every mount (the
# file chooser waits for it), and a network mount whose server has gone
# answers each look only after many seconds. The test's own mounts end with it.
if [ -z "${QF_OWN_MOUNTS:-}" ] && unshare --mount --propagation private true 2>/dev/null; then
  QF_OWN_MOUNTS=1 exec unshare --mount --propagation private "$0" "$@"
fi
if [ -n "${QF_OWN_MOUNTS:-}" ]; then
  mapfile -t foreign < <(awk '$3 ~ /^fuse/ {print $2}' /proc/self/mounts)
  for point in "${foreign[@]}"; do
    umount -l "$(printf '%b' "$point")" 2>/dev/null || true
  done
fi

T=$(mktemp -d /tmp/qf-desktop-XXXXXX)
# The session's gvfs may still hold its mount in the runtime folder, and a
# drive may still be mounted in HOME: they are let go of before the folder is
# removed (which would otherwise remove the files behind a mount too), and the
# test's own status is what the run ends with.
finish() {
  local status=$?
  awk -v t="$T/" 'index($2, t) == 1 {print $2}' /proc/self/mounts | sort -r | while read -r point; do
    umount -l "$point" 2>/dev/null || fusermount -u -z "$point" 2>/dev/null || true
  done
  # Never through a mount that would not let go.
  awk -v t="$T/" 'index($2, t) == 1 {found=1} END {exit !found}' /proc/self/mounts || rm -rf "$T" || true
  exit "$status"
}
trap finish EXIT
mkdir -m 700 "$T/xdg" "$T/home" "$T/tmp"
# Temporary files of the test and its children go with the rest.
env -u XDG_CONFIG_HOME -u QF_OWN_MOUNTS HOME="$T/home" XDG_RUNTIME_DIR="$T/xdg" TMPDIR="$T/tmp" \
  xvfb-run -a -s "-screen 0 ${QF_SCREEN:-1600x900}x24" dbus-run-session -- "$@"
