#!/usr/bin/env bash
# The window under a virtual X display (showing the packed diagnostic page,
# smoke.html, whose controls this script drives): it opens once, titled "Nightloom" at
# 1440x940; the packed page loads from the nightloom:// scheme and reaches
# the back end; F1 sends "nightloom://menu" with "help"; the page's
# chooser button opens the native file dialog, which answers null when
# cancelled and the real path of a file typed into it; with the page's
# "Ask before closing" ticked, Ctrl+Q shows a native confirm dialog and
# cancelling it keeps the window; confirming closes it and the program ends
# with code 0.
#
# usage: window_smoke.sh <nightloom program> [screenshot.png]
# Exit code 77 (skipped) when xvfb-run, xwininfo or xdotool is missing.
set -uo pipefail
prog=$1
shot=${2:-}
if [ "${NIGHTLOOM_FALLBACK_PAGE:-OFF}" = ON ]; then
  echo "SKIP: the fallback page is packed (the page's npm packages are missing)"; exit 77
fi
for tool in xvfb-run xwininfo xdotool; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
done
if [ -z "${NIGHTLOOM_IN_XVFB:-}" ]; then
  exec env NIGHTLOOM_IN_XVFB=1 xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" "$@"
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export NIGHTLOOM_DATA_DIR=$scratch/data NIGHTLOOM_CACHE_DIR=$scratch/cache \
       NIGHTLOOM_TMP_DIR=$scratch/tmp NIGHTLOOM_DEBUG_SHELL=1 GSETTINGS_BACKEND=memory \
       NIGHTLOOM_TEST_COMMANDS=1 NIGHTLOOM_TEST_PAGE=smoke.html
"$prog" >"$scratch/out" 2>"$scratch/err" &
pid=$!

fail() {
  echo "FAIL: $*"
  echo "--- program's stderr"; cat "$scratch/err"
  kill "$pid" 2>/dev/null
  exit 1
}
# wait_for <fixed text> <seconds>: true once the program's stderr holds it.
wait_for() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    grep -qF -- "$1" "$scratch/err" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

wait_for "nightloom: invoke job_status resolved" 60 || fail "the page did not reach the back end"
# The page sends its first calls together; their answers may come in any order.
wait_for "nightloom: invoke system_info resolved" 30 || fail "system_info was not answered"
wait_for "nightloom: invoke set_menu_labels resolved" 30 || fail "the menu labels were not set"

mapfile -t windows < <(xdotool search --onlyvisible --name '^Nightloom$')
[ "${#windows[@]}" -eq 1 ] || fail "expected one visible window titled Nightloom, found ${#windows[@]}"
win=${windows[0]}
info=$(xwininfo -id "$win")
grep -q 'Width: 1440' <<<"$info" || fail "window width: $info"
grep -q 'Height: 940' <<<"$info" || fail "window height: $info"

[ -n "$shot" ] && import -window root "$shot"

xdotool windowfocus --sync "$win" 2>/dev/null || xdotool windowfocus "$win"
sleep 0.3
xdotool key F1
wait_for 'nightloom: event nightloom://menu "help"' 10 || fail "F1 did not send the help menu event"

# dialog_window: the id of the visible file dialog titled "Choose frames".
dialog_window() {
  timeout 15 xdotool search --sync --onlyvisible --name '^Choose frames$' | head -1
}
xdotool key Tab Tab Return  # the page's second button: "Choose frames…"
dialog=$(dialog_window)
[ -n "$dialog" ] || fail "the file dialog did not open"
xdotool windowfocus --sync "$dialog"
xdotool key Escape
wait_for "nightloom: invoke choose_open resolved null" 10 || fail "a cancelled dialog did not answer null"
# The cancelled dialog can still be mapped for a moment after it answered: wait
# until it is gone, or the next search could return its id.
for ((i = 0; i < 100; i++)); do
  [ -z "$(xdotool search --onlyvisible --name '^Choose frames$' | head -1)" ] && break
  sleep 0.1
done

picked="$scratch/frame 1.fit"
touch "$picked"
xdotool windowfocus --sync "$win"
xdotool key Return
dialog=$(dialog_window)
[ -n "$dialog" ] || fail "the file dialog did not open again"
# On a busy machine the dialog may take the keys before its location field
# is up (GTK then drops them): while the dialog is still open, type again.
chosen=""
for attempt in 1 2 3 4 5; do
  dialog=$(dialog_window)
  [ -n "$dialog" ] || break
  xdotool windowfocus --sync "$dialog"
  xdotool key ctrl+l
  sleep 0.3
  xdotool key ctrl+a
  xdotool type --delay 5 "$picked"
  sleep 0.3
  xdotool key Return
  if wait_for "nightloom: invoke choose_open resolved [\"$picked\"]" 10; then chosen=1; break; fi
  grep -q "nightloom: invoke choose_open resolved \\[" "$scratch/err" && break  # answered with something else
done
[ -n "$chosen" ] || fail "the chosen path did not come back"

# confirm_window: the id of a visible window titled "Nightloom" other than the main one.
confirm_window() {
  local i w
  for ((i = 0; i < 100; i++)); do
    for w in $(xdotool search --onlyvisible --name '^Nightloom$'); do
      [ "$w" != "$win" ] && { echo "$w"; return 0; }
    done
    sleep 0.1
  done
  return 1
}
xdotool windowfocus --sync "$win"
xdotool key Tab space  # the page's checkbox, after the chooser button
# Ticking it sends a second job_status call; wait until the page has it.
for ((i = 0; i < 300; i++)); do
  [ "$(grep -cF "nightloom: invoke job_status resolved" "$scratch/err")" -ge 2 ] && break
  sleep 0.1
done
[ "$(grep -cF "nightloom: invoke job_status resolved" "$scratch/err")" -ge 2 ] || fail "the checkbox was not ticked"
xdotool key ctrl+q
box=$(confirm_window) || fail "closing did not ask first"
xdotool windowfocus --sync "$box"
xdotool key Escape
sleep 1
kill -0 "$pid" 2>/dev/null || fail "the window closed although the page said no"
[ "$(xdotool search --onlyvisible --name '^Nightloom$' | wc -l)" -eq 1 ] || fail "the confirm dialog stayed"

xdotool windowfocus --sync "$win"
xdotool key ctrl+q
box=$(confirm_window) || fail "closing did not ask the second time"
xdotool windowfocus --sync "$box"
xdotool key Return
for ((i = 0; i < 100; i++)); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "Ctrl+Q did not close the window"
wait "$pid"
code=$?
[ "$code" -eq 0 ] || fail "the program ended with code $code"
echo "window smoke test passed"
