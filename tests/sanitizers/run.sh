#!/usr/bin/env bash
# Builds and runs the C++ suites under sanitizers: every test under
# AddressSanitizer + UndefinedBehaviorSanitizer (build-asan), the tests labelled
# "concurrency" under ThreadSanitizer (build-tsan, only their targets).
# Every report fails the run. Reports go to a folder per tree that must be
# empty at the end: a child process (the real binary a test starts) may report
# and abort without its test noticing.
# Usage: tests/sanitizers/run.sh [asan] [tsan]   (both when none is named)
set -uo pipefail
cd "$(dirname "$0")/../.."
HERE="$PWD/tests/sanitizers"
# -O1 without full debug information builds and runs much faster than the
# normal tree; -g1 still gives reports their file and line.
FLAGS="-O1 -g1"

configure() { # TREE SANITIZER
  cmake -S . -B "$1" -DQF_SANITIZE="$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$FLAGS" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$FLAGS" >/dev/null
}

build() { # TREE [TARGET]: quiet unless it fails
  cmake --build "$1" -j2 ${2:+--target "$2"} >"$1/build.log" 2>&1 || { tail -n 60 "$1/build.log"; return 1; }
}

fresh_report_dir() { # TREE
  rm -rf "$1/sanitizer-reports" && mkdir -p "$1/sanitizer-reports" && echo "$PWD/$1/sanitizer-reports"
}

# Sanitized tests run several times slower, and a few tests bound how long
# something may take; one rerun of a failed test keeps such a bound from
# failing here on a slow machine (the normal run holds every assertion to
# account). A report is never retried away: it stays in the report folder.
RERUN="--repeat until-pass:2"

# Prints every report left in DIR; fails when there is one.
no_reports() { # DIR NAME
  local files=("$1"/*)
  [ -e "${files[0]}" ] || return 0
  echo "== $2: ${#files[@]} sanitizer report file(s) in $1"
  local f
  for f in "${files[@]}"; do echo "-- $f"; cat "$f"; done
  return 1
}

run_asan() {
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer: build (build-asan)"
  configure build-asan address && build build-asan || return 1
  local reports status=0
  reports=$(fresh_report_dir build-asan) || return 1
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer: every C++ test but the soak and package ones"
  # The fault and soak tests hold the real binary's memory, threads and
  # timing to account, which ASan's quarantine and slowness would swamp; the
  # package test would only wrap this tree's instrumented binary in a .deb.
  # intercept_tls_get_addr=0: this LeakSanitizer misreads glibc's table of
  # dynamic TLS once libraries are opened at run time (GTK modules, WebKit)
  # and its leak scan crashes. Without it those TLS blocks are ordinary heap
  # blocks, reached through each thread's static TLS, so the scan misses nothing.
  ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1:intercept_tls_get_addr=0:log_path=$reports/asan" \
  UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
  LSAN_OPTIONS="suppressions=$HERE/lsan.supp:print_suppressions=0" \
    ctest --test-dir build-asan -LE "^(faults|install)$" --output-on-failure -j2 --timeout 900 $RERUN || status=1
  no_reports "$reports" "ASan/UBSan" || status=1
  return $status
}

run_tsan() {
  echo "== ThreadSanitizer: build of the concurrency tests (build-tsan)"
  configure build-tsan thread && build build-tsan concurrency_tests || return 1
  local reports status=0
  reports=$(fresh_report_dir build-tsan) || return 1
  echo "== ThreadSanitizer: tests labelled concurrency"
  # Without address-space randomisation TSan's fixed memory layout fits on
  # kernels with many random mmap bits too.
  TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:suppressions=$HERE/tsan.supp:print_suppressions=0:log_path=$reports/tsan" \
    setarch "$(uname -m)" -R \
    ctest --test-dir build-tsan -L concurrency --output-on-failure -j2 --timeout 900 $RERUN || status=1
  no_reports "$reports" "TSan" || status=1
  return $status
}

runs=("$@")
((${#runs[@]})) || runs=(asan tsan)
status=0
for r in "${runs[@]}"; do
  case "$r" in
    asan) run_asan || status=1 ;;
    tsan) run_tsan || status=1 ;;
    *) echo "usage: $0 [asan] [tsan]" >&2; exit 2 ;;
  esac
done
exit $status
