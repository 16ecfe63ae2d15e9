#!/usr/bin/env bash
# Installs the web front end's packages into ui/node_modules exactly as
# ui/package-lock.json pins them. Idempotent: npm ci runs only when node_modules is
# missing or older than the lock or package.json. The CMake build runs this too.
set -euo pipefail
ui=$(cd "$(dirname "$0")/../ui" && pwd)
stamp="$ui/node_modules/.tavrine-npm-ci.stamp"

# With a Node.js recent enough to build it (ui-node.sh brings one where needed).
if [ -z "${TAVRINE_UI_NODE:-}" ]; then
  exec env TAVRINE_UI_NODE=1 bash "$(dirname "$0")/ui-node.sh" bash "$0" "$@"
fi

if [ ! -f "$stamp" ] || [ "$ui/package-lock.json" -nt "$stamp" ] || [ "$ui/package.json" -nt "$stamp" ]; then
  echo "ui-setup: npm ci"
  (cd "$ui" && npm ci --no-audit --no-fund)
  touch "$stamp"
fi
