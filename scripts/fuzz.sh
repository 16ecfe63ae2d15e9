#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan + UBSan), replays every seed
# corpus and kept regression input, then fuzzes each target for SECONDS
# (default 30; 0 replays only), several at once. A finding fails the run and
# prints the input.
#   bash scripts/fuzz.sh [SECONDS]
#   bash scripts/fuzz.sh --build      (builds the targets and stops)
# FUZZ_JOBS sets how many targets run at once (default: one per core, each
# fuzzer being a single thread);
# FUZZ_TARGETS="url accelerator" picks some.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_only=0
[ "${1:-}" = --build ] && build_only=1
seconds=${1:-30}
build="$root/build-fuzz"
cores=$(nproc)
jobs=${FUZZ_JOBS:-$cores}

CC=clang CXX=clang++ cmake -S "$root/tests/fuzz" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$cores" --target fuzz_targets
[ "$build_only" = 1 ] && exit 0

targets=${FUZZ_TARGETS:-$(cat "$build/fuzz_targets.txt")}
out="$build/runs"
rm -rf "$out"
mkdir -p "$out"
# The package target unpacks every input into a scratch folder: in memory, where
# the system has it, so that the disk does not set its pace; and removed here,
# as a target that ends at its time limit never cleans up after itself.
scratch_parent=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_parent=/dev/shm
TMPDIR=$(mktemp -d "$scratch_parent/tavrine-fuzz.XXXXXX")
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# Prints a kept input so that the log alone shows it.
show_input() {
  echo "--- input $1 ($(stat -c %s "$1") bytes), as hex:"
  od -A d -t x1z -v "$1" | head -n 64
}
export -f show_input

# One target: replay its seeds and regressions, then fuzz from them into a
# scratch corpus (the checked-in one is never written).
run_one() {
  local name=$1 seconds=$2 root=$3 build=$4 out=$5
  local bin="$build/fuzz_$name" seeds="$root/tests/fuzz/corpus/$name"
  local kept="$root/tests/fuzz/regressions/$name" log="$out/$name.log"
  local dirs=("$seeds")
  [ -d "$kept" ] && dirs+=("$kept")
  # A failing input is written under the run's folder, not into the tree.
  if ! "$bin" -runs=0 -artifact_prefix="$out/$name-replay-" "${dirs[@]}" \
      >"$out/$name.replay.log" 2>&1; then
    echo "FAIL $name: a seed or kept input fails on replay"
    tail -n 40 "$out/$name.replay.log"
    return 1
  fi
  if [ "$seconds" -eq 0 ]; then
    printf 'ok   %-16s replayed\n' "$name"
    return 0
  fi
  mkdir -p "$out/$name.corpus"
  if ! "$bin" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$out/$name-" "$out/$name.corpus" "${dirs[@]}" >"$log" 2>&1; then
    echo "FAIL $name: fuzzing found a fault"
    grep -v '^#[0-9]' "$log" | tail -n 60
    for f in "$out/$name"-crash-* "$out/$name"-leak-* "$out/$name"-timeout-* "$out/$name"-oom-*; do
      [ -f "$f" ] && show_input "$f"
    done
    return 1
  fi
  local runs rate
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  printf 'ok   %-16s %10s runs %8s exec/s\n' "$name" "$runs" "$rate"
}
export -f run_one

status=0
printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c \
  'run_one "$@"' _ {} "$seconds" "$root" "$build" "$out" || status=1
exit $status
