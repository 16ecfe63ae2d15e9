#!/usr/bin/env bash
# Sets up, builds and runs every test through ctest; then the unit suite once more
# under AddressSanitizer + UndefinedBehaviorSanitizer, and once under
# ThreadSanitizer (TAVRINE_TSAN=0 leaves that out); then the fuzz targets replay
# their corpora and kept inputs and fuzz each for FUZZ_SECONDS (default 30; 0
# replays only).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
jobs=$(nproc)

# Line tables only: a backtrace needs no more, and full debug information of the
# Asio and Beast templates costs about 40 % of the build and gigabytes of writes.
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build "$root/build" -j "$jobs"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs" -LE stress
ctest --test-dir "$root/build" --output-on-failure -j "$jobs" -L stress

cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTAVRINE_SANITIZE=address,undefined
cmake --build "$root/build-asan" -j "$jobs" --target tavrine_unit_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$root/build-asan" -L unit --output-on-failure -j "$jobs"

if [ "${TAVRINE_TSAN:-1}" != 0 ]; then
  cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVRINE_SANITIZE=thread
  cmake --build "$root/build-tsan" -j "$jobs" --target tavrine_unit_tests
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp" \
    ctest --test-dir "$root/build-tsan" -L unit --output-on-failure -j "$jobs"
fi

bash "$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-30}"
