#!/usr/bin/env bash
# Configures and builds the Toolbox into build/ (the binary is build/quillfen-toolbox).
# Usage: scripts/build.sh [TARGET...]   (every target, the tests included, when none is named)
#
# The compiler's output goes to build/build.log; the terminal gets one line
# per quarter of the work, every compiler warning, and when the build fails
# its errors and the log's name.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
log="$PWD/build/build.log"

fail() {
  echo "build: failed; all of its output is in $log" >&2
  # The errors themselves, else (a failure of another kind) the log's end.
  grep -E -m 30 -A 3 ': (fatal )?error: |undefined reference|CMake Error' "$log" >&2 || tail -n 30 "$log" >&2
  exit 1
}

echo "build: configuring (build/)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$log" 2>&1 || fail

targets=()
(($#)) && targets=(--target "$@")
echo "build: compiling ${*:-everything, the tests included}"
# make's "[ 42%]" lines tell how far the build is; one line for each quarter passed.
shown=0
set +e
cmake --build build -j"$(nproc)" "${targets[@]}" 2>&1 | while IFS= read -r line; do
  printf '%s\n' "$line" >>"$log"
  if [[ $line =~ ^\[\ *([0-9]+)%\] ]]; then
    quarter=$((BASH_REMATCH[1] / 25 * 25))
    if ((quarter > shown)); then
      shown=$quarter
      echo "build: $shown %"
    fi
  fi
done
status=${PIPESTATUS[0]}
set -e

warnings=$(grep -E ': warning: ' "$log" | sort -u || true)
if [ -n "$warnings" ]; then
  echo "build: compiler warnings (all output is in $log):"
  printf '%s\n' "$warnings"
fi
((status == 0)) || fail
echo "build: done"
