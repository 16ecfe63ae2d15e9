#!/usr/bin/env bash
# Sets up, builds and runs every test through ctest; then the unit suite once more
# under AddressSanitizer + UndefinedBehaviorSanitizer, and once under
# ThreadSanitizer (TAVRINE_TSAN=0 leaves that out); then the fuzz targets replay
# their corpora and kept inputs and fuzz each for FUZZ_SECONDS (default 30; 0
# replays only).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" packages.txt test-packages.txt
jobs=$(nproc)

# Line tables only: a backtrace needs no more, and full debug information of the
# Asio and Beast templates costs about 40 % of the build and gigabytes of writes.
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRINE_BUILD_TESTS=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build "$root/build" -j "$jobs"

# The sanitizer and fuzz builds run one after the other while the tests of the
# main build run, at the lowest CPU and disk priority: those tests mostly wait (on
# desktops, audio, peers and time-outs) and the builds take only what they leave.
# Each build's output goes to <build>/side.log, its exit status to <build>/side.status.
side_builds=(build-asan)
[ "${TAVRINE_TSAN:-1}" != 0 ] && side_builds+=(build-tsan)
side_builds+=(build-fuzz)
for b in "${side_builds[@]}"; do
  mkdir -p "$root/$b"
  rm -f "$root/$b/side.status" "$root/$b/side.log"
done
side_build() {
  case $1 in
    build-asan | build-tsan)
      local sanitize=address,undefined
      [ "$1" = build-tsan ] && sanitize=thread
      cmake -S "$root" -B "$root/$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DTAVRINE_SANITIZE="$sanitize" &&
        cmake --build "$root/$1" -j "$jobs" --target tavrine_unit_tests ;;
    build-fuzz) bash "$root/scripts/fuzz.sh" --build ;;
  esac
}
# Runs one side build into its log and notes its exit status.
run_side_build() {
  local status=0
  side_build "$1" >>"$root/$1/side.log" 2>&1 || status=$?
  echo "$status" >"$root/$1/side.status"
  [ "$status" = 0 ]
}
# Its own process group (job control on for this one job), so that a failed or
# stopped run ends the builds with it.
set -m
(
  renice -n 19 -p "$BASHPID" >/dev/null
  ionice -c 3 -p "$BASHPID" 2>/dev/null || true
  for b in "${side_builds[@]}"; do run_side_build "$b" || exit 1; done
) </dev/null &
side=$!
set +m
usual_nice=$(nice)
trap 'kill -- -"$side" 2>/dev/null || true' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# Sets the side builds' priority: low while tests run, the usual one while the
# run waits for them (else a machine busy with other work would starve them).
side_priority() {
  if [ "$1" = low ]; then
    renice -n 19 -g "$side" >/dev/null 2>&1 || true
    ionice -c 3 -P "$side" 2>/dev/null || true
  else
    ionice -c 2 -n 4 -P "$side" 2>/dev/null || true
    renice -n "$usual_nice" -g "$side" >/dev/null 2>&1
  fi
}

# Waits for one side build and shows its output. Where the system lets no
# priority be raised, the side builds stop instead and the rest of each goes on
# here, from where it was.
await_build() {
  local b=$1
  if kill -0 "$side" 2>/dev/null && ! side_priority usual; then
    kill -- -"$side" 2>/dev/null || true
    wait "$side" 2>/dev/null || true
  fi
  while [ ! -f "$root/$b/side.status" ] && kill -0 "$side" 2>/dev/null; do sleep 1; done
  [ -f "$root/$b/side.status" ] || run_side_build "$b" || true
  cat "$root/$b/side.log"
  if [ "$(cat "$root/$b/side.status")" != 0 ]; then
    echo "the build in $b failed" >&2
    exit 1
  fi
  side_priority low
}

ctest --test-dir "$root/build" --output-on-failure -j "$jobs" -LE stress
# The three stress runs side by side whatever the cores: each mostly waits on its
# own desktop.
ctest --test-dir "$root/build" --output-on-failure -j "$(( jobs > 3 ? jobs : 3 ))" -L stress

await_build build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$root/build-asan" -L unit --output-on-failure -j "$jobs"

if [ "${TAVRINE_TSAN:-1}" != 0 ]; then
  await_build build-tsan
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp" \
    ctest --test-dir "$root/build-tsan" -L unit --output-on-failure -j "$jobs"
fi

await_build build-fuzz
bash "$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-30}"
