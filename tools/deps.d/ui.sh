#!/usr/bin/env bash
# npm packages for the page (ui/) and its browser tests (tests/browser/).
# Installs from the lock files only when they changed since the last install,
# so a machine that already has them needs no network. Without npm, or when
# the install fails, the build packs the fallback page (ui/fallback) and the
# browser tests report themselves skipped.
set -uo pipefail
cd "$(dirname "$0")/../.."
if ! command -v npm >/dev/null 2>&1; then
  echo "npm not found: the fallback page will be packed and the browser tests skipped." >&2
  exit 0
fi
for dir in ui tests/browser; do
  [ -f "$dir/package-lock.json" ] || continue
  stamp="$dir/node_modules/.nightloom-lock.sha256"
  want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    continue
  fi
  echo "Installing the npm packages of $dir"
  if (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error); then
    echo "$want" > "$stamp"
  else
    echo "npm ci failed in $dir: the build goes on without it." >&2
  fi
done
exit 0
