#!/usr/bin/env bash
# Installs the missing Debian packages of the lists named (in scripts/, default
# packages.txt: what building and running the program needs), Debian's nodejs
# and npm where no Node.js is installed, then the web front end's npm packages.
# Idempotent: apt-get update runs only when something has to be installed.
#
#   scripts/setup.sh [LIST...]      e.g. setup.sh packages.txt test-packages.txt
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lists=("$@")
((${#lists[@]})) || lists=(packages.txt)
wanted=()
for list in "${lists[@]}"; do
  mapfile -t -O "${#wanted[@]}" wanted < <(grep -Ev '^\s*(#|$)' "$here/$list")
done
# A Node.js from elsewhere (its own npm included) is kept as it is.
command -v node >/dev/null || wanted+=(nodejs npm)
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
bash "$here/ui-setup.sh"
