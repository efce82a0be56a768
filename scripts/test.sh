#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ suites through CTest (desktop
# ones under their own Xvfb and D-Bus session) and the page in headless Chromium.
set -uo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh || exit 1
./scripts/build.sh || exit 1

status=0
echo "== C++ tests (ctest)"
ctest --test-dir build --output-on-failure -j2 --timeout 600 || status=1

echo "== browser tests (node --test)"
QF_BINARY="$PWD/build/quillfen-toolbox" node --test tests/browser/ || status=1

exit $status
