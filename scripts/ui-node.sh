#!/usr/bin/env bash
# Runs its arguments with a Node.js that can build the web front end: Vite 8
# needs 20.19 or later. The system's is used where it is recent enough; else
# (Debian 12 ships 18) the Node.js pinned in node-runtime/package-lock.json is
# installed once from the npm registry into node-runtime/node_modules, beside
# the system's, and put first on PATH for the command.
set -euo pipefail
runtime=$(cd "$(dirname "$0")/node-runtime" && pwd)
stamp="$runtime/node_modules/.tavrine-npm-ci.stamp"

recent_enough() {
  "$1" -e 'const [a, b] = process.versions.node.split(".").map(Number);
           process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)' 2>/dev/null
}
own_bin() {
  local d
  for d in "$runtime"/node_modules/node-linux-*/bin; do
    [ -x "$d/node" ] && { echo "$d"; return; }
  done
  return 0  # none: the caller says so
}

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "ui-node: node and npm are needed to build the web front end (bash scripts/setup.sh installs them)" >&2
  exit 1
fi
if ! recent_enough node; then
  # One install at a time: the build and the tests may both come here first.
  exec 9>"$runtime/.install.lock"
  flock 9
  if [ ! -f "$stamp" ] || [ "$runtime/package-lock.json" -nt "$stamp" ] || [ -z "$(own_bin)" ]; then
    echo "ui-node: Node.js $(node --version) is older than 20.19; installing the project's own Node.js"
    (cd "$runtime" && npm ci --no-audit --no-fund)
    mkdir -p "$runtime/node_modules"  # none where no package fits this machine
    touch "$stamp"
  fi
  exec 9>&-
  bin=$(own_bin)
  if [ -z "$bin" ] || ! recent_enough "$bin/node"; then
    echo "ui-node: no Node.js 20.19 or later for this machine ($(uname -m)); install one and try again" >&2
    exit 1
  fi
  export PATH="$bin:$PATH"
fi
exec "$@"
