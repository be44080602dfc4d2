#!/usr/bin/env bash
# The source of the packed deep-sky catalogue: OpenNGC as Debian's kstars-data
# ships it (/usr/share/kstars/OpenNGC.kscat). The package is downloaded, not
# installed (installing it would pull in a Qt runtime), and the one file is
# extracted into the build cache, where CMake's generator step reads it:
#   ${NIGHTLOOM_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/nightloom-build}/kstars-data/
# Skips the work when the file is already there. A failure leaves the build
# able to configure: it then packs only the curated objects and says so.
set -uo pipefail
cache=${NIGHTLOOM_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/nightloom-build}
dest=$cache/kstars-data
target=$dest/OpenNGC.kscat
[ -s "$target" ] && exit 0
mkdir -p "$dest" || exit 0
work=$(mktemp -d "$dest/download.XXXXXX") || exit 0
trap 'rm -rf "$work"' EXIT

fetch() { (cd "$work" && apt-get download -qq kstars-data >/dev/null 2>&1); }
if ! fetch; then
  # A fresh machine may not have the package lists yet.
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null 2>&1
  elif command -v sudo >/dev/null 2>&1; then
    sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null 2>&1
  fi
  if ! fetch; then
    echo "kstars-data could not be downloaded: the deep-sky catalogue will hold the curated objects only." >&2
    exit 0
  fi
fi
deb=$(ls "$work"/kstars-data_*.deb 2>/dev/null | head -n 1)
if [ -z "$deb" ] ||
   ! dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/kstars/OpenNGC.kscat > "$work/OpenNGC.kscat" ||
   [ ! -s "$work/OpenNGC.kscat" ]; then
  echo "OpenNGC.kscat could not be extracted from kstars-data: the deep-sky catalogue will hold the curated objects only." >&2
  exit 0
fi
dpkg-deb -f "$deb" Version > "$dest/kstars-data.version" 2>/dev/null
mv "$work/OpenNGC.kscat" "$target"
echo "Deep-sky catalogue source: $target"
exit 0
