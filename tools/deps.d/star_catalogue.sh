#!/usr/bin/env bash
# Fetches the Tycho-2 catalogue (Debian source package tycho2 2-4) into the
# build cache and converts it into the packed star block once. The system's
# apt set-up is left untouched: a private deb-src list and private package
# lists live in the cache. Skips everything when the block is already there.
# Without network the build goes on without a catalogue (the plate solver
# then reports it missing) and says so here.
set -uo pipefail
cd "$(dirname "$0")/../.."
cache="${NIGHTLOOM_BUILD_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/nightloom-build}/tycho2"
tarball="$cache/tycho2_2.orig.tar.xz"
block="$cache/star_catalogue.bin"
want=b0d74bd4280e53f7cfc4b37ccb30a1cfbbc30131907dda81c706bbbab5632dfa
tool=tools/build_star_catalogue/build_star_catalogue.py
python=/usr/bin/python3
[ -x "$python" ] || python=python3

stamp="$cache/star_catalogue.stamp"
tool_sum=$(sha256sum "$tool" | cut -d' ' -f1)
if [ -f "$block" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$tool_sum" ]; then
  exit 0
fi
mkdir -p "$cache/apt/lists/partial" "$cache/apt/cache/archives/partial"
if [ ! -f "$tarball" ] || [ "$(sha256sum "$tarball" | cut -d' ' -f1)" != "$want" ]; then
  rm -f "$tarball"
  printf '%s\n' "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
    > "$cache/apt/sources.list"
  apt_opts=(-o "Dir::Etc::SourceList=$cache/apt/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
            -o "Dir::State::Lists=$cache/apt/lists" -o "Dir::Cache=$cache/apt/cache"
            -o "APT::Sandbox::User=root" -qq)
  echo "Fetching the tycho2 source package (Tycho-2 star catalogue, 121 MB)"
  if ! apt-get "${apt_opts[@]}" update >/dev/null ||
     ! (cd "$cache" && apt-get "${apt_opts[@]}" source --download-only tycho2=2-4 >/dev/null); then
    echo "Could not fetch the tycho2 source package: the build goes on without a star catalogue." >&2
    exit 0
  fi
  got=$(sha256sum "$tarball" 2>/dev/null | cut -d' ' -f1)
  if [ "$got" != "$want" ]; then
    echo "tycho2_2.orig.tar.xz has SHA-256 '$got', expected $want: removed." >&2
    rm -f "$tarball"
    exit 0
  fi
  rm -f "$cache"/tycho2_2-4.dsc "$cache"/tycho2_2-4.debian.tar.xz
fi
echo "Packing the star catalogue"
if "$python" "$tool" "$tarball" "$block"; then
  echo "$tool_sum" > "$stamp"
else
  echo "Packing the star catalogue failed: the build goes on without it." >&2
fi
exit 0
