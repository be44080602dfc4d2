#!/usr/bin/env bash
# A picture of the window as a person would see it: starts the program under
# a virtual X display, waits for the page, saves the screen as PNG.
#
# usage: tools/window_screenshot.sh [out.png] [nightloom program]
set -euo pipefail
out=${1:-window.png}
prog=${2:-$(dirname "$0")/../build/src/nightloom}
if [ -z "${NIGHTLOOM_IN_XVFB:-}" ]; then
  exec env NIGHTLOOM_IN_XVFB=1 xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" "$out" "$prog"
fi
scratch=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null; rm -rf "$scratch"' EXIT
NIGHTLOOM_DATA_DIR=$scratch/data NIGHTLOOM_TMP_DIR=$scratch/tmp NIGHTLOOM_CACHE_DIR=$scratch/cache \
  NIGHTLOOM_DEBUG_SHELL=1 "$prog" 2>"$scratch/err" &
pid=$!
# The page asks for its settings once it has drawn itself and is ready (the
# debug shell logs every command the page invokes).
for ((i = 0; i < 300; i++)); do
  grep -qF "invoke page_settings" "$scratch/err" && break
  sleep 0.1
done
grep -qF "invoke page_settings" "$scratch/err" || { echo "the page did not start; its log:" >&2; cat "$scratch/err" >&2; exit 1; }
# The web view paints after the page is ready: the grab is taken again until
# it shows the page (a blank or half-painted window has a handful of
# colours), and the script fails rather than save a blank picture.
for ((i = 0; i < 50; i++)); do
  import -window root "$scratch/grab.png"
  colours=$(identify -format %k "$scratch/grab.png")
  if [ "$colours" -ge 64 ]; then
    mv "$scratch/grab.png" "$out"
    echo "saved $out"
    exit 0
  fi
  sleep 0.2
done
echo "the window stayed blank ($colours colours) after the page was ready" >&2
exit 1
