#!/usr/bin/env bash
# Runs one fuzz target for a while: scripts/fuzz.sh <target> <seconds>
# Targets are the fuzz/<target>_fuzz.cpp files (sse_reader, audit_entries, session_replies, config_reader,
# json_bodies, multipart_upload, remote_path, base_url, drop_paths, http_connection).
# Builds the libFuzzer binary with clang into build-fuzz-clang/ (or $QF_FUZZ_BUILD)
# if needed, seeds from fuzz/corpus/<target>/ (with the tokens of fuzz/<target>.dict
# and the libFuzzer flags of fuzz/<target>.options, one a line, when there are
# such files) and keeps what it learns in a work corpus
# outside the repository ($QF_FUZZ_WORK, default ~/.cache/quillfen-fuzz/<target>/).
# Crashing inputs land in that folder's artifacts/; copy one into
# fuzz/corpus/<target>/ to make it a regression input of the normal build.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:?usage: scripts/fuzz.sh <target> <seconds>}
seconds=${2:?usage: scripts/fuzz.sh <target> <seconds>}
[[ -f fuzz/${target}_fuzz.cpp ]] || { echo "no fuzz target $target" >&2; exit 2; }

build=${QF_FUZZ_BUILD:-build-fuzz-clang}
if [[ ! -f $build/CMakeCache.txt ]]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -DQF_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" -j2 --target "fuzz_$target"

work=${QF_FUZZ_WORK:-$HOME/.cache/quillfen-fuzz}/$target
mkdir -p "$work/corpus" "$work/artifacts"

# The code under test logs to stderr (e.g. every broken event stream);
# -close_fd_mask=2 keeps that out of the run's output while libFuzzer's own
# lines still come through. A crash is replayed afterwards for its report.
dict=()
[[ -f fuzz/$target.dict ]] && dict=(-dict="fuzz/$target.dict")
options=()
[[ -f fuzz/$target.options ]] && mapfile -t options < <(grep -v -e '^#' -e '^$' "fuzz/$target.options")
status=0
nice -n 19 "$build/fuzz/fuzz_$target" "$work/corpus" "fuzz/corpus/$target" "${dict[@]}" "${options[@]}" \
  -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -close_fd_mask=2 \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1 || status=$?

if [[ $status -ne 0 ]]; then
  for crash in "$work"/artifacts/*; do
    [[ -f $crash ]] || continue
    echo "== replaying $crash"
    "$build/fuzz/fuzz_$target" "$crash" 2>&1 | tail -40 || true
  done
fi
exit $status
