#!/usr/bin/env bash
# Times CI as a two-core machine would run it: a fresh clone of this checkout's HEAD beside it
# (the tests read ../shared), `.ci/run` pinned to two cores (so nproc says 2), then the wall time,
# the share of it that setup and build took and the share the tests took, the CPU time of
# everything it waited for, the compiler cache's hits, and the ten slowest test entries.
#
# usage: scripts/ci-time.sh [--cold] [--change FILE] [CORES]
#   --cold         compile with an empty compiler cache of its own (as a fresh machine), leaving
#                  the user's cache alone; without it ccache's folder (CCACHE_DIR if set, else
#                  the user's) serves the clone
#   --change FILE  append a comment line to FILE (a path in the checkout) in the clone first, as
#                  an edit of one source would
#   CORES          a taskset list, default 0,1
set -euo pipefail
# Braced, so that bash reads the whole script before it runs: an edit of this file while a
# run goes on cannot change what the run does.
{
repo="$(cd "$(dirname "$0")/.." && pwd)"
cold=0
change=""
cores="0,1"
while [ $# -gt 0 ]; do
  case "$1" in
    --cold) cold=1 ;;
    --change) change="$2"; shift ;;
    -*) echo "ci-time: unknown option $1" >&2; exit 2 ;;
    *) cores="$1" ;;
  esac
  shift
done
clone="$(dirname "$repo")/ci-time.$$"
log="$clone.log"
cache_env=()
if [ "$cold" = 1 ]; then
  cache_env=(CCACHE_DIR="$clone.ccache")
fi
trap 'rm -rf "$clone" "$clone.ccache"' EXIT
git clone -q --no-local "$repo" "$clone"
git -C "$clone" checkout -q "$(git -C "$repo" rev-parse HEAD)"
if [ -n "$change" ]; then
  [ -f "$clone/$change" ] || { echo "ci-time: no file $change in the checkout" >&2; exit 2; }
  printf '// ci-time %s\n' "$$" >>"$clone/$change"
fi
echo "ci-time: $(git -C "$clone" log -1 --format='%h %s') on cores $cores${change:+, $change changed}$([ "$cold" = 1 ] && echo ', cold cache'), log in $log"
env "${cache_env[@]}" ccache --zero-stats >/dev/null 2>&1 || true
start=$(date +%s)
# Each line of the log starts with the second it was printed, so the build's and the tests'
# shares can be told apart afterwards.
( cd "$clone" && exec /usr/bin/time -f 'cpu %U %S' -o "$clone.cpu" taskset -c "$cores" \
    env -u CMAKE_CXX_COMPILER_LAUNCHER -u CMAKE_C_COMPILER_LAUNCHER "${cache_env[@]}" CI=true bash .ci/run ) 2>&1 |
  while IFS= read -r line; do printf '%(%s)T %s\n' -1 "$line"; done >"$log" || true
status=$(awk '/^Command exited with non-zero status/ { print $NF; exit }' "$clone.cpu" 2>/dev/null || true)
status=${status:-0}
end=$(date +%s)
user="" sys=""
read -r _ user sys < <(grep "^cpu " "$clone.cpu" 2>/dev/null) || true
if [ -z "$user" ]; then
  # The run was stopped before it ended: no time was recorded.
  [ "$status" != 0 ] || status=1
  user=0 sys=0
fi
rm -f "$clone.cpu"
wall=$((end - start))
tests_from=$(awk '/ Test project / { print $1; exit }' "$log")
tests_from=${tests_from:-$end}
build=$((tests_from - start))
tests=$((end - tests_from))
printf 'ci-time: exit %d, wall %d min %02d s, cpu %.1f min (user %.0f s, system %.0f s)\n' \
  "$status" $((wall / 60)) $((wall % 60)) "$(echo "($user + $sys) / 60" | bc -l)" "$user" "$sys"
printf 'ci-time: setup and build %d min %02d s (%d %%), tests %d min %02d s (%d %%)\n' \
  $((build / 60)) $((build % 60)) $((100 * build / (wall > 0 ? wall : 1))) \
  $((tests / 60)) $((tests % 60)) $((100 * tests / (wall > 0 ? wall : 1)))
if stats=$(env "${cache_env[@]}" ccache --print-stats 2>/dev/null); then
  hits=$(awk '$1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { n += $2 } END { print n + 0 }' <<<"$stats")
  misses=$(awk '$1 == "cache_miss" { print $2 + 0 }' <<<"$stats")
  echo "ci-time: compiler cache ${hits} hits, ${misses:-0} misses"
fi
plain=$(sed -E 's/^[0-9]+ //' "$log")
grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: ' <<<"$plain" | grep -oE '#[0-9]+: [^ ]+ .* [0-9.]+ sec$' |
  awk '{ print $(NF-1), $2 }' | sort -rn | head -10 | awk '{ printf "  %8.1f s  %s\n", $1, $2 }'
grep -E 'tests passed|tests failed' <<<"$plain" | tail -1
exit "$status"
}
