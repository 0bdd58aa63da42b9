#!/usr/bin/env bash
# How many compiles to run at once for a preset: one a core, but no more than the memory now
# available holds at the heaviest compile's peak, so a machine with many cores and little memory
# neither swaps nor kills a compile.
#   scripts/build-jobs.sh <preset>          the number
#   scripts/build-jobs.sh <preset> --why    the number and how it was found
# The peak is measured with scripts/compile-peaks.sh: the heaviest object of dev, ci and release
# reaches 1,742 to 1,956 MiB, so each job is given 2 GiB whatever the preset.
set -euo pipefail
preset=${1:-dev}
per_job=2048
cores=$(nproc)
available=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo 2>/dev/null || true)
jobs=$cores
if [[ -n "$available" ]]; then
  fits=$((available / per_job))
  ((fits < 1)) && fits=1
  ((fits < jobs)) && jobs=$fits
fi
if [[ "${2:-}" == --why ]]; then
  echo "$jobs jobs: $cores cores, ${available:-unknown} MiB available, $per_job MiB for each compile of preset $preset"
else
  echo "$jobs"
fi
