#!/usr/bin/env bash
# The engine stands below the layers that use it: no file under
# <root>/src/engine may include the pipeline, the command handlers, the
# shell, the enhancement client or the updater. Prints each offending
# include and exits 1; exits 0 when there is none.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
engine="$root/src/engine"
if [ ! -d "$engine" ]; then
  echo "no engine folder at $engine" >&2
  exit 2
fi
found=$(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](pipeline|api|shell|enhance[a-z_]*|update)/' \
  "$engine" || true)
if [ -n "$found" ]; then
  echo "The engine must not include the layers above it:"
  echo "$found" | sed "s#^$root/##"
  exit 1
fi
echo "engine includes: none from the layers above"
