#!/usr/bin/env bash
# Fetches ONNX Runtime into third_party/onnxruntime: the prebuilt libonnxruntime.so.1 from the
# npm package onnxruntime-node (taken with `npm pack`, which runs no install script) and the C/C++
# headers from Debian's libonnxruntime-dev (downloaded with apt's own client and a private list,
# never installed). Idempotent: a stamp file records the versions and digests.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEST="$ROOT/third_party/onnxruntime"
STAMP="$DEST/.stamp"

NPM_PACKAGE="onnxruntime-node"
NPM_VERSION="1.30.0"
NPM_INTEGRITY="sha512-twhs1C2C/BFkz1yc5OY0KIU2GUq6DURO7hD4bx5Q2Qy3nAMJwRXW8xU3NVczE29VA9lolLOYepoD8fjTGOfIqw=="
LIB_API_VERSION=30

DEB_PACKAGE="libonnxruntime-dev"
DEB_VERSION="1.23.2+dfsg-6.1"
DEB_SHA256="4630a94adb36dc056feb124e51c6e952e2cab5188bc093a25bee8a7e1ac5196d"
MIN_HEADER_API=22

CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/kestrova/onnxruntime"

case "$(uname -m)" in
  x86_64) ARCH_DIR="x64" ;;
  aarch64 | arm64) ARCH_DIR="arm64" ;;
  *) echo "install-onnxruntime: no prebuilt ONNX Runtime for $(uname -m)" >&2; exit 1 ;;
esac

stamp_text() {
  local lib_sha hdr_sha
  lib_sha="$(sha256sum "$DEST/lib/libonnxruntime.so.1" | cut -d' ' -f1)"
  hdr_sha="$(cd "$DEST/include" && find . -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)"
  printf '%s %s %s\n%s %s %s\n' "$NPM_PACKAGE" "$NPM_VERSION" "$lib_sha" "$DEB_PACKAGE" "$1" "$hdr_sha"
}

if [ -f "$STAMP" ] && [ -f "$DEST/lib/libonnxruntime.so.1" ] && [ -f "$DEST/include/onnxruntime_c_api.h" ]; then
  recorded_deb="$(sed -n 2p "$STAMP" | cut -d' ' -f2)"
  if [ "$(stamp_text "$recorded_deb")" = "$(cat "$STAMP")" ]; then
    exit 0
  fi
fi

TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT
mkdir -p "$CACHE"

# --- the library ---------------------------------------------------------------------------------
echo "install-onnxruntime: fetching $NPM_PACKAGE@$NPM_VERSION (npm pack)"
tarball="$(cd "$TMP" && npm pack "$NPM_PACKAGE@$NPM_VERSION" --pack-destination "$TMP" --prefer-offline --silent | tail -n1)"
tarball="$TMP/$tarball"
actual_integrity="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [ "$actual_integrity" != "$NPM_INTEGRITY" ]; then
  echo "install-onnxruntime: $tarball does not match the registry's integrity value" >&2
  echo "  expected $NPM_INTEGRITY" >&2
  echo "  got      $actual_integrity" >&2
  exit 1
fi
member="package/bin/napi-v6/linux/$ARCH_DIR/libonnxruntime.so.1"
tar -xzf "$tarball" -C "$TMP" "$member"

# --- the headers ---------------------------------------------------------------------------------
archive=""
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  archive="$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i ~ /\/debian\/?$/) { print $i; exit } }' "$f")"
  [ -n "$archive" ] && break
done
if [ -z "$archive" ] && [ -f /etc/apt/sources.list ]; then
  archive="$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^(https?|file):/ && $i ~ /\/debian\/?$/) { print $i; exit } }' /etc/apt/sources.list)"
fi
if [ -z "$archive" ]; then
  echo "install-onnxruntime: could not find the Debian archive address in the apt sources" >&2
  exit 1
fi

deb_file() { (ls "$CACHE"/${DEB_PACKAGE}_"${1//:/%3a}"_*.deb 2>/dev/null || true) | head -n1; }

version="$DEB_VERSION"
deb="$(deb_file "$version")"
if [ -z "$deb" ]; then
  echo "install-onnxruntime: fetching $DEB_PACKAGE $version (apt-get download, private list)"
  L="$TMP/apt"
  mkdir -p "$L/lists/partial" "$L/cache/archives/partial"
  {
    echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $archive forky main"
    echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $archive sid main"
  } >"$L/sources.list"
  O=(-o "Dir::Etc::sourcelist=$L/sources.list" -o "Dir::Etc::sourceparts=-"
     -o "Dir::State::Lists=$L/lists" -o "Dir::Cache=$L/cache")
  if [ "$(id -u)" -eq 0 ]; then O+=(-o "APT::Sandbox::User=root"); fi
  apt-get "${O[@]}" -qq update >/dev/null
  if ! (cd "$TMP" && apt-get "${O[@]}" -qq download "$DEB_PACKAGE=$version" >/dev/null 2>&1); then
    candidate="$(apt-cache "${O[@]}" policy "$DEB_PACKAGE" | awk '/Candidate:/ { print $2 }')"
    if [ -z "$candidate" ] || [ "$candidate" = "(none)" ]; then
      echo "install-onnxruntime: the archive serves neither $DEB_PACKAGE $version nor another version" >&2
      exit 1
    fi
    echo "install-onnxruntime: $DEB_PACKAGE $version is gone; trying the candidate $candidate"
    version="$candidate"
    (cd "$TMP" && apt-get "${O[@]}" -qq download "$DEB_PACKAGE=$version" >/dev/null)
  fi
  fetched="$(ls "$TMP"/${DEB_PACKAGE}_*.deb | head -n1)"
  if [ "$version" = "$DEB_VERSION" ] && [ "$(sha256sum "$fetched" | cut -d' ' -f1)" != "$DEB_SHA256" ]; then
    echo "install-onnxruntime: $fetched does not have the expected SHA-256 $DEB_SHA256" >&2
    exit 1
  fi
  cp "$fetched" "$CACHE/"
  deb="$CACHE/$(basename "$fetched")"
fi
if [ "$version" = "$DEB_VERSION" ] && [ "$(sha256sum "$deb" | cut -d' ' -f1)" != "$DEB_SHA256" ]; then
  echo "install-onnxruntime: cached $deb does not have the expected SHA-256; removing it, run again" >&2
  rm -f "$deb"
  exit 1
fi

dpkg-deb -x "$deb" "$TMP/deb"
header="$TMP/deb/usr/include/onnxruntime/onnxruntime_c_api.h"
api="$(awk '/#define ORT_API_VERSION/ { print $3; exit }' "$header")"
if [ -z "$api" ] || [ "$api" -lt "$MIN_HEADER_API" ] || [ "$api" -gt "$LIB_API_VERSION" ]; then
  echo "install-onnxruntime: $DEB_PACKAGE $version has ORT_API_VERSION ${api:-unknown}; the library" \
       "$NPM_PACKAGE $NPM_VERSION needs headers between $MIN_HEADER_API and $LIB_API_VERSION" >&2
  exit 1
fi

# --- put both in place ---------------------------------------------------------------------------
rm -rf "$DEST"
mkdir -p "$DEST/lib" "$DEST/include"
cp "$TMP/$member" "$DEST/lib/libonnxruntime.so.1"
cp -r "$TMP/deb/usr/include/onnxruntime/." "$DEST/include/"
cp "$TMP/deb/usr/share/doc/$DEB_PACKAGE/copyright" "$DEST/include/copyright"
stamp_text "$version" >"$STAMP"
echo "install-onnxruntime: ONNX Runtime $NPM_VERSION with $DEB_PACKAGE $version headers in $DEST"
