#!/usr/bin/env bash
set -euo pipefail
BUILD="${1:-build/release}"
APP="$BUILD/apps/desktop/kestrova"
if [ ! -x "$APP" ]; then
  echo "The Kestrova window is not built yet: this checkout has the libraries and their tests only."
  exit 1
fi
exec "$APP"
