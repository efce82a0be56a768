#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ suites through CTest (desktop
# ones under their own Xvfb and D-Bus session), the page in headless Chromium
# and Firefox, then the C++ suites again under sanitizers
# (tests/sanitizers/run.sh: ASan + UBSan, and TSan for the concurrency tests),
# which take about as long again.
# --no-sanitizers leaves those out, for a quicker run while working;
# --sanitizers-only runs just those.
# Usage: scripts/test.sh [--no-sanitizers | --sanitizers-only]
set -uo pipefail
cd "$(dirname "$0")/.."
normal=1 sanitizers=1
case "${1:-}" in
  "") ;;
  --no-sanitizers) sanitizers=0 ;;
  --sanitizers-only) normal=0 ;;
  *) echo "usage: $0 [--no-sanitizers | --sanitizers-only]" >&2; exit 2 ;;
esac
./scripts/setup.sh test || exit 1

status=0
if ((normal)); then
  ./scripts/build.sh || exit 1
  echo "== C++ tests (ctest)"
  ctest --test-dir build --output-on-failure -j2 --timeout 600 || status=1

  # Both engines at once, each in a runner of its own; each report is
  # printed whole when both have ended.
  echo "== browser tests (node --test), Chromium and Firefox side by side"
  reports=$(mktemp -d)
  runners=()
  for engine in chromium firefox; do
    QF_ENGINE=$engine QF_BINARY="$PWD/build/quillfen-toolbox" node --test tests/browser/ >"$reports/$engine" 2>&1 &
    runners+=($!)
  done
  for pid in "${runners[@]}"; do wait "$pid" || status=1; done
  for engine in chromium firefox; do
    echo "-- browser tests in $engine"
    cat "$reports/$engine"
  done
  rm -rf "$reports"
fi

if ((sanitizers)); then
  ./tests/sanitizers/run.sh || status=1
fi
exit $status
