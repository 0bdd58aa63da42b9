#!/usr/bin/env bash
# Installs the web interface's npm modules from the committed lockfile, when they changed.
# Safe to run from several builds at once: one installs, the others wait for it.
set -euo pipefail
cd "$(dirname "$0")/.."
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
