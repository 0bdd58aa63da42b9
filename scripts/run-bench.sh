#!/usr/bin/env bash
# Runs every benchmark at full size and prints its figures.
set -euo pipefail
BUILD="${1:-build/release}"
shopt -s nullglob
status=0
for b in "$BUILD"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" || status=1
done
exit $status
