#!/usr/bin/env bash
# Installs the Debian packages the build and tests need. Idempotent and quiet.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git mold ccache
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libsqlite3-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libyaml-cpp-dev libicu-dev libtiff-dev libgdcm-dev
  libzip-dev libcurl4-openssl-dev libssl-dev libre2-dev libpng-dev libturbojpeg0-dev
  libjpeg62-turbo-dev libbrotli-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev
  webkit2gtk-driver xvfb xauth imagemagick libgl1-mesa-dri libegl-dev dbus-daemon
  python3 python3-pil python3-numpy python3-gi gir1.2-glib-2.0 gir1.2-webkit2-4.1 poppler-utils
  python3-tifffile python3-pydicom python3-onnx dcmtk libvips-tools zip curl
  fuse3 libfuse3-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The machine image may carry its own Node.js build (with npm inside); take Debian's only when none is there.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs npm); fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
