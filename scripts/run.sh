#!/usr/bin/env bash
# Sets up and builds Tavrine, then starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build" -j "$(nproc)"
if [ -x "$root/build/tavrine" ]; then
  exec "$root/build/tavrine"
fi
echo "run: built; the program itself is not part of this build yet"
