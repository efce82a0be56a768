#!/usr/bin/env bash
# Sets up (only what running needs), builds and runs the Toolbox: tray mode
# when a display is present, the panel alone ("serve") otherwise. Extra arguments go to the program.
# Builds only the program and the desktop module it opens in tray mode;
# scripts/test.sh builds the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh run
./scripts/build.sh quillfen-toolbox quillfen-toolbox-desktop

# With no server configured the program talks to http://localhost:8080, where
# there is usually nothing: say how to try it against the stand-in instead.
settings="${HOME:-.}/.config/quillfen-tray.json"
server="${QUILLFEN_SERVER_URL:-}"
if [ ! -e "$settings" ] && [ -z "${server//[[:space:]]/}" ]; then
  echo "run: no server configured; to try the stand-in, start \`python3 tests/standin/standin.py --port 8080\` in another terminal, then \`QUILLFEN_SERVER_URL=http://127.0.0.1:8080 ./scripts/run.sh\`"
fi
if [ -n "${DISPLAY:-}" ] && [ $# -eq 0 ]; then
  echo "run: a display is present, starting in tray mode (build/quillfen-toolbox)"
  exec ./build/quillfen-toolbox
elif [ $# -eq 0 ]; then
  echo "run: no display, starting only the panel (build/quillfen-toolbox serve)"
  exec ./build/quillfen-toolbox serve
else
  exec ./build/quillfen-toolbox "$@"
fi
