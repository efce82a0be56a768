#!/usr/bin/env bash
# Sets up, builds and runs the Toolbox: tray mode when a display is present,
# the panel alone ("serve") otherwise. Extra arguments go to the program.
# Builds only the program and the desktop module it opens in tray mode;
# scripts/test.sh builds the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh quillfen-toolbox quillfen-toolbox-desktop
if [ -n "${DISPLAY:-}" ] && [ $# -eq 0 ]; then
  echo "run: a display is present, starting in tray mode (build/quillfen-toolbox)"
  exec ./build/quillfen-toolbox
elif [ $# -eq 0 ]; then
  echo "run: no display, starting only the panel (build/quillfen-toolbox serve)"
  exec ./build/quillfen-toolbox serve
else
  exec ./build/quillfen-toolbox "$@"
fi
