#!/usr/bin/env bash
# Installs the web interface's npm modules from the committed lockfile, when they changed.
set -euo pipefail
cd "$(dirname "$0")/.."
UI=apps/desktop/ui
[ -f "$UI/package-lock.json" ] || exit 0
stamp="$UI/node_modules/.kestrova-lock.sha256"
want="$(sha256sum "$UI/package-lock.json" | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then exit 0; fi
echo "installing the web interface's npm modules"
(cd "$UI" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
echo "$want" > "$stamp"
