#!/usr/bin/env bash
# Nightloom developer entry point.
#   ./dev.sh deps    install the Debian packages the project needs (idempotent)
#   ./dev.sh build   configure and build (Release) into build/
#   ./dev.sh test    deps + build + every test through CTest (and the concurrency tests under TSan)
#   ./dev.sh run     deps + build + start the program (the window, or --serve without a display)
#   ./dev.sh bench   deps + build + run the benchmarks
#   ./dev.sh package [dir]  build the program and pack a portable install folder
#                    (signed when NIGHTLOOM_UPDATE_SECRET_KEY names a minisign secret key)
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
BUILD_DIR=${NIGHTLOOM_BUILD_DIR:-$ROOT/build}
JOBS=${NIGHTLOOM_JOBS:-$(nproc)}

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then echo sudo; else
      echo "Installing packages needs root (or sudo)." >&2; exit 1; fi
  fi
}

deps() {
  local wanted=() missing=()
  while read -r pkg; do
    [ -n "$pkg" ] && wanted+=("$pkg")
  done < <(cat tools/deps.d/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | sort -u)
  for pkg in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    local SUDO; SUDO=$(need_root)
    echo "Installing: ${missing[*]}"
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  # Optional per-area set-up steps (npm packages for the page, data tools).
  for hook in tools/deps.d/*.sh; do
    [ -e "$hook" ] && bash "$hook"
  done
  return 0
}

configure() {
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
}

build() {
  configure "$BUILD_DIR"
  cmake --build "$BUILD_DIR" -j "$JOBS"
}

run_tests() {
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS" "$@"
}

# A portable install folder packed as nightloom-{version}-linux-{arch}.tar.gz:
# nightloom/bin/nightloom and the marker nightloom/nightloom-install
# ("nightloom {version} linux-{arch}"). With NIGHTLOOM_UPDATE_SECRET_KEY (a
# minisign secret key without password) the program is built with its public
# half as the update key, and the package is signed with the trusted comment
# the updater requires; the feed's "signature" is printed.
package() {
  local out=${1:-$BUILD_DIR/package} pubkey="" key=${NIGHTLOOM_UPDATE_SECRET_KEY:-}
  if [ -n "$key" ]; then
    local keydir; keydir=$(mktemp -d)
    minisign -R -s "$key" -p "$keydir/update.pub" >/dev/null
    pubkey=$(sed -n 2p "$keydir/update.pub")
    rm -rf "$keydir"
  fi
  # Always given, so a key cached by an earlier signed build does not linger.
  configure "$BUILD_DIR" "-DNIGHTLOOM_UPDATE_PUBKEY=$pubkey"
  cmake --build "$BUILD_DIR" -j "$JOBS" --target nightloom
  local version arch stage file
  version=$("$BUILD_DIR/src/nightloom" --version | awk '{print $2}')
  arch=$(uname -m)
  stage=$(mktemp -d)
  mkdir -p "$stage/nightloom/bin" "$out"
  install -m 0755 "$BUILD_DIR/src/nightloom" "$stage/nightloom/bin/nightloom"
  printf 'nightloom %s linux-%s\n' "$version" "$arch" > "$stage/nightloom/nightloom-install"
  cp LICENSE THIRD_PARTY.md "$stage/nightloom/"
  file="$out/nightloom-$version-linux-$arch.tar.gz"
  tar -C "$stage" --owner=0 --group=0 --numeric-owner -czf "$file" nightloom
  rm -rf "$stage"
  echo "$file"
  if [ -n "$key" ]; then
    rm -f "$file.minisig"
    minisign -S -s "$key" -m "$file" -t "nightloom $version linux-$arch" >/dev/null
    echo "signature: $(base64 -w0 "$file.minisig")"
  fi
}

cmd=${1:-}
shift || true
case "$cmd" in
  deps)  deps ;;
  build) deps; build ;;
  test)
    deps; build
    run_tests "$BUILD_DIR"
    # The concurrency stress tests again, under ThreadSanitizer in their own build.
    if [ -d tests/concurrency ] && [ "${NIGHTLOOM_SKIP_TSAN:-0}" != 1 ]; then
      configure "$ROOT/build-tsan" -DNIGHTLOOM_SANITIZE=thread -DNIGHTLOOM_BENCH=OFF
      cmake --build "$ROOT/build-tsan" -j "$JOBS"
      TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_tests "$ROOT/build-tsan"
    fi
    ;;
  run)   deps; build
         # Without a display (and no arguments) the page is served to a browser instead.
         if [ $# -eq 0 ] && [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then set -- --serve; fi
         exec "$BUILD_DIR/src/nightloom" "$@" ;;
  bench) deps; build; exec "$BUILD_DIR/bench/nightloom_bench" "$@" ;;
  package) deps; package "$@" ;;
  *) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
