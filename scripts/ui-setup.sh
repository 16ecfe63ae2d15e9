#!/usr/bin/env bash
# Installs the web front end's packages into ui/node_modules exactly as
# ui/package-lock.json pins them. Idempotent: npm ci runs only when node_modules is
# missing or older than the lock or package.json. The CMake build runs this too.
set -euo pipefail
ui=$(cd "$(dirname "$0")/../ui" && pwd)
stamp="$ui/node_modules/.tavrine-npm-ci.stamp"

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "ui-setup: node and npm are needed to build the web front end" >&2
  exit 1
fi
# Vite 8 needs Node.js 20.19 or later.
if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number);
              process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'; then
  echo "ui-setup: Node.js 20.19 or later is needed, found $(node --version)" >&2
  exit 1
fi

if [ ! -f "$stamp" ] || [ "$ui/package-lock.json" -nt "$stamp" ] || [ "$ui/package.json" -nt "$stamp" ]; then
  echo "ui-setup: npm ci"
  (cd "$ui" && npm ci --no-audit --no-fund)
  touch "$stamp"
fi
