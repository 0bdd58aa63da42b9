#!/usr/bin/env bash
# Runs the native tests of a ThreadSanitizer build (preset tsan): every test binary, the
# scenario and converter tests through kestrova-cmd, and the live web-view tests under a virtual
# display, all under one session bus. The window's end-to-end tests (WebDriver) and benchmarks
# are left out. Every process writes its reports to one folder; the run fails on a failed test
# and on any report, even one from a process whose exit status nobody checks.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/tsan}"
JOBS="${JOBS:-$(nproc)}"
EXCLUDE='^(e2e|bench|ui)\.'
reports="$(mktemp -d "${TMPDIR:-/tmp}/kestrova-tsan.XXXXXX")"
# The tests' temporary folders in a folder of this run's own, away from what else runs here.
scratch="$(mktemp -d "${TMPDIR:-/tmp}/kestrova-tsan-tmp.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch"
# die_after_fork=0: the commit crash tests fork a child that starts its own workers while the
# parent's idle workers wait; the sanitizer follows the child as well.
export TSAN_OPTIONS="log_path=$reports/report suppressions=$PWD/tests/tsan.supp second_deadlock_stack=1 halt_on_error=0 die_after_fork=0 ${TSAN_OPTIONS:-}"

dbus-run-session -- ctest --test-dir "$BUILD" -E "$EXCLUDE" -j "$JOBS" --timeout 900 --output-on-failure
status=$?

tests=$(ctest --test-dir "$BUILD" -N -E "$EXCLUDE" | sed -n 's/^Total Tests: //p')
shopt -s nullglob
files=("$reports"/report.*)
count=0
if [ ${#files[@]} -gt 0 ]; then
  count=$(cat "${files[@]}" | grep -c '^WARNING: ThreadSanitizer\|^ThreadSanitizer:.*FATAL\|^==[0-9]*==ERROR: ThreadSanitizer')
  cat "${files[@]}"
  echo "reports kept in $reports"
  [ "$count" -gt 0 ] || count=${#files[@]}
else
  rm -rf "$reports"
fi
echo "make tsan: ${tests:-0} tests, $count reports"
[ $status -eq 0 ] && [ "$count" -eq 0 ]
