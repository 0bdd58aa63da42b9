#!/usr/bin/env bash
# Times CI as a two-core machine would run it: a fresh clone of this checkout's HEAD beside it
# (the tests read ../shared), `.ci/run` pinned to two cores (so nproc says 2), then the wall time,
# the CPU time of everything it waited for, and the ten slowest test entries.
# usage: scripts/ci-time.sh [CORES]   (CORES: a taskset list, default 0,1)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cores="${1:-0,1}"
clone="$(dirname "$repo")/ci-time.$$"
log="$clone.log"
trap 'rm -rf "$clone"' EXIT
git clone -q --no-local "$repo" "$clone"
git -C "$clone" checkout -q "$(git -C "$repo" rev-parse HEAD)"
echo "ci-time: $(git -C "$clone" log -1 --format='%h %s') on cores $cores, log in $log"
start=$(date +%s)
status=0
( cd "$clone" && exec /usr/bin/time -f 'cpu %U %S' -o "$clone.cpu" taskset -c "$cores" \
    env -u CMAKE_CXX_COMPILER_LAUNCHER -u CMAKE_C_COMPILER_LAUNCHER CI=true bash .ci/run ) >"$log" 2>&1 || status=$?
end=$(date +%s)
read -r _ user sys < <(grep "^cpu " "$clone.cpu") || true
rm -f "$clone.cpu"
wall=$((end - start))
printf 'ci-time: exit %d, wall %d min %02d s, cpu %.1f min (user %.0f s, system %.0f s)\n' \
  "$status" $((wall / 60)) $((wall % 60)) "$(echo "($user + $sys) / 60" | bc -l)" "$user" "$sys"
grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: ' "$log" | tail -n +1 | grep -oE '#[0-9]+: [^ ]+ .* [0-9.]+ sec$' |
  awk '{ print $(NF-1), $2 }' | sort -rn | head -10 | awk '{ printf "  %8.1f s  %s\n", $1, $2 }'
grep -E 'tests passed|tests failed' "$log" | tail -1
exit "$status"
