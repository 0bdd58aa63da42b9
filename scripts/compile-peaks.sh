#!/usr/bin/env bash
# Compiles every object of a build folder again, past the compiler cache and into a scratch
# folder, and prints each compile's peak resident size, largest first (a compile that failed,
# say for a generated header not built yet, is marked so):
#   scripts/compile-peaks.sh build/dev [jobs] [regex of the objects to compile]
# The figures behind the memory a job is given in scripts/build-jobs.sh.
set -euo pipefail
build=$(cd "${1:?usage: compile-peaks.sh <build folder> [jobs]}" && pwd)
jobs=${2:-2}
only=${3:-.}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-peaks-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
n=0
while IFS= read -r command; do
  n=$((n + 1))
  object=$(sed -E 's/.* -o ([^ ]+).*/\1/' <<<"$command")
  command=$(sed -E "s# -o [^ ]+# -o $scratch/$n.o#; s# -MF [^ ]+# -MF $scratch/$n.d#; s#/usr/bin/ccache ##" <<<"$command")
  printf '%s\t%s\n' "$object" "$command" >"$scratch/$n.job"
done < <(ninja -C "$build" -t commands | grep -E ' -c ' | grep -v -- '-x c++-header' | grep -E -- "-o [^ ]*($only)")
export build
find "$scratch" -name '*.job' -print0 | xargs -0 -P "$jobs" -I{} bash -c '
  IFS=$'"'"'\t'"'"' read -r object command < "$1"
  (cd "$build" && /usr/bin/time -q -f "%M %x" -o "$1.peak" bash -c "$command" >/dev/null 2>&1) || true
  peak=$(tail -1 "$1.peak")
  printf "%s\t%s\n" "$peak" "$object"' _ {} |
  sort -rn | awk -F'\t' '{ split($1, f, " "); printf "%7.0f MiB  %s%s\n", f[1] / 1024, $2, (f[2] != "0" ? "  (failed)" : "") }'
