#!/usr/bin/env bash
# Sets up and builds Tavrine alone (no tests, no benchmarks), then starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" packages.txt
# A build folder the test command made keeps its tests; a new one has none.
tests=()
[ -f "$root/build/CMakeCache.txt" ] || tests=(-DTAVRINE_BUILD_TESTS=OFF)
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${tests[@]}"
cmake --build "$root/build" -j "$(nproc)" --target tavrine
exec "$root/build/tavrine"
