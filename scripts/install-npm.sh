#!/usr/bin/env bash
# Installs the web interface's npm modules from the committed lockfile, when they changed.
# Safe to run from several builds at once: one installs, the others wait for it.
set -euo pipefail
cd "$(dirname "$0")/.."

# --- tests/e2e: the end-to-end tests' npm modules (selenium-webdriver) -----------------------
# Its own block, run first, so that the interface's early exits below never skip it.
(
  E2E=tests/e2e
  [ -f "$E2E/package-lock.json" ] || exit 0
  command -v npm >/dev/null || { echo "npm is missing: install Node.js 20 (scripts/install-deps.sh)" >&2; exit 1; }
  stamp="$E2E/node_modules/.kestrova-lock.sha256"
  want="$( { sha256sum "$E2E/package-lock.json" | cut -d' ' -f1; node --version; } | tr '\n' ' ')"
  current() { [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; }
  current && exit 0
  exec 8>"${TMPDIR:-/tmp}/kestrova-npm-e2e-$(pwd | sha256sum | cut -c1-16).lock"
  flock 8
  current && exit 0
  echo "installing the end-to-end tests' npm modules"
  (cd "$E2E" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error >/dev/null)
  echo "$want" > "$stamp"
)
# --- the web interface's modules -------------------------------------------------------------
UI=apps/desktop/ui
[ -f "$UI/package-lock.json" ] || exit 0
command -v npm >/dev/null || { echo "npm is missing: install Node.js 20 (scripts/install-deps.sh)" >&2; exit 1; }

stamp="$UI/node_modules/.kestrova-lock.sha256"
want="$( { sha256sum "$UI/package-lock.json" | cut -d' ' -f1; node --version; } | tr '\n' ' ')"
current() { [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; }
current && exit 0

# The lock lives outside the checkout (npm ci replaces node_modules whole).
lock="${TMPDIR:-/tmp}/kestrova-npm-$(pwd | sha256sum | cut -c1-16).lock"
exec 9>"$lock"
flock 9
current && exit 0
echo "installing the web interface's npm modules"
# The cache serves what it holds; only missing packages are fetched.
(cd "$UI" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error >/dev/null)
echo "$want" > "$stamp"
