#!/usr/bin/env bash
# Runs the live web-view tests and the thread-heavy native tests ROUNDS times (default 20), four
# at once, under one session bus. Fails on any failed test and on any sanitizer report, also one
# printed by a process whose exit status did not change.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/dev}"
ROUNDS="${ROUNDS:-20}"
# The live web views, then the asset cache, the work scheduler and its continuations, the
# dispatcher's lanes, the side writes behind edits, commit, and the review-set lanes.
SELECT='^(desktop\.(assets_live|images_live)|webview\.host_live|desktop_tests\.shard[0-9]+)$'
# The desktop binary's shards run only these suites (the live entries name their own filter).
export GTEST_FILTER='AssetCacheTest.*:WorkScheduler.*:JobStart.*:JobContinuation.*:LateAnswer.*:Dispatcher.*:EditingCommands.*:Commit.*:CommitAtEveryStep.*:ReviewSetCommands.*'
REPORT='ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|runtime error:'
log="$(mktemp "${TMPDIR:-/tmp}/kestrova-stress.XXXXXX")"
# The tests' temporary folders in a folder of this run's own, away from what else runs here.
scratch="$(mktemp -d "${TMPDIR:-/tmp}/kestrova-stress-tmp.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch"
failures=0
for round in $(seq 1 "$ROUNDS"); do
  dbus-run-session -- ctest --test-dir "$BUILD" -R "$SELECT" -j 4 --timeout 600 --output-on-failure >"$log" 2>&1
  status=$?
  reports=$(grep -cE "$REPORT" "$log")
  failed=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests failed out of.*/\1/p' "$log")
  failed=${failed:-0}
  [ $status -ne 0 ] && [ "$failed" -eq 0 ] && failed=1
  echo "round $round: $(sed -n 's/^[0-9]*% tests passed, [0-9]* tests failed out of \([0-9]*\)/\1/p' "$log") tests, $failed failed, $reports reports"
  if [ "$failed" -gt 0 ] || [ "$reports" -gt 0 ]; then
    failures=$((failures + failed + reports))
    cp "$log" "$log.round$round"
    grep -E -B2 -A30 "$REPORT|\*\*\*Failed|\(Failed\)|Timeout" "$log" | head -200
    echo "round $round's log: $log.round$round"
  fi
done
rm -f "$log"
echo "make stress: $ROUNDS rounds, $failures failures"
[ "$failures" -eq 0 ]
