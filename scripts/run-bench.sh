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
# The interface's benchmarks drive the real window under a virtual display.
for b in bench/ui_*.mjs; do
  echo "== $(basename "$b" .mjs)"
  KESTROVA_BIN="${KESTROVA_BIN:-$(realpath "$BUILD/apps/desktop/kestrova")}" \
    dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" node "$b" || status=1
done
# The editor's frame rate runs in the real window under Xvfb.
if [ -x "$BUILD/apps/desktop/kestrova" ] && [ -x "$BUILD/tools/kestrova-cmd/kestrova-cmd" ] \
   && command -v xvfb-run >/dev/null && command -v dbus-run-session >/dev/null && command -v node >/dev/null; then
  echo "== editor_fps"
  bash "$(dirname "$0")/install-npm.sh" >/dev/null
  KESTROVA_BIN="$BUILD/apps/desktop/kestrova" KESTROVA_CMD="$BUILD/tools/kestrova-cmd/kestrova-cmd" \
    dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" node bench/editor_fps.mjs || status=1
fi
exit $status
