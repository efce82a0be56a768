#!/usr/bin/env bash
# Runs a desktop test on its own X server (1600x900, or QF_SCREEN) and D-Bus session, with a HOME and
# runtime folder of its own, so that GTK, WebKit and gvfs touch nothing of the
# machine's. Usage: run_isolated.sh COMMAND [ARGS...]
set -euo pipefail
T=$(mktemp -d /tmp/qf-desktop-XXXXXX)
trap 'rm -rf "$T"' EXIT
mkdir -m 700 "$T/xdg" "$T/home" "$T/tmp"
# Temporary files of the test and its children go with the rest.
env -u XDG_CONFIG_HOME HOME="$T/home" XDG_RUNTIME_DIR="$T/xdg" TMPDIR="$T/tmp" \
  xvfb-run -a -s "-screen 0 ${QF_SCREEN:-1600x900}x24" dbus-run-session -- "$@"
