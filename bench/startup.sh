#!/usr/bin/env bash
# Start-up time and idle memory of the program on the test desktop.
#
#   bench/startup.sh [PROGRAM] [RUNS] [IDLE_SECONDS]
#
# PROGRAM defaults to build/tavrine, else build-shell/shell_probe. For each of
# RUNS (default 5) starts the program with a fresh home folder and measures the
# time from the start to the HUD window being mapped (polled every 5 ms, so
# figures are good to about 5 ms). After the last run's start it waits
# IDLE_SECONDS (default 10) and sums the proportional set size (PSS) of the
# program and of every process it started (the WebKit web and network
# processes) from /proc/*/smaps_rollup. Not a test: it only reports.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [[ "${_TAVRINE_BENCH_INSIDE:-}" != 1 ]]; then
  program=${1:-}
  if [[ -z "$program" ]]; then
    program="$root/build/tavrine"
    [[ -x "$program" ]] || program="$root/build-shell/shell_probe"
  fi
  [[ -x "$program" ]] || { echo "startup.sh: no program at $program; build it first" >&2; exit 2; }
  export _TAVRINE_BENCH_INSIDE=1
  exec bash "$root/tests/harness/desktop.sh" bash "$0" "$(realpath "$program")" "${2:-5}" "${3:-10}"
fi
unset _TAVRINE_BENCH_INSIDE
program=$1 runs=$2 idle=$3

work=$(mktemp -d)
pid=""
# The killed program's status is no failure of the run, and the folder goes
# whatever happened.
cleanup() {
  if [[ -n "$pid" ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

now_ms() { echo $(($(date +%s%N) / 1000000)); }

hud_mapped() {
  xwininfo -name "Tavrine HUD" 2>/dev/null | grep -q "Map State: IsViewable"
}

# Every process below pid, by walking the parent links in /proc.
family() {
  local all=" $1 " grew=1
  while ((grew)); do
    grew=0
    for stat in /proc/[0-9]*/stat; do
      local p=${stat#/proc/} line
      p=${p%/stat}
      [[ "$all" == *" $p "* ]] && continue
      line=$(cat "$stat" 2>/dev/null) || continue
      line=${line##*) }
      local ppid
      ppid=$(echo "$line" | cut -d' ' -f2)
      if [[ "$all" == *" $ppid "* ]]; then
        all+="$p "
        grew=1
      fi
    done
  done
  echo $all
}

start() {
  local home="$work/home-$1"
  mkdir -p "$home"/{config,data,cache,runtime}
  chmod 700 "$home/runtime"
  HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime" \
    "$program" >"$work/run-$1.log" 2>&1 &
  pid=$!
}

times=()
for ((i = 1; i <= runs; i++)); do
  t0=$(now_ms)
  start "$i"
  until hud_mapped; do
    kill -0 "$pid" 2>/dev/null || { cat "$work/run-$i.log" >&2; echo "the program ended" >&2; exit 1; }
    sleep 0.005
  done
  t1=$(now_ms)
  times+=($((t1 - t0)))
  if ((i < runs)); then
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    pid=""
  fi
done

sorted=$(printf '%s\n' "${times[@]}" | sort -n)
median=$(echo "$sorted" | sed -n "$(((runs + 1) / 2))p")
echo "start to HUD mapped, $runs runs (ms): ${times[*]}"
echo "  median $median ms, min $(echo "$sorted" | head -1) ms, max $(echo "$sorted" | tail -1) ms"

sleep "$idle"
total=0
echo "idle PSS after ${idle} s:"
for p in $(family "$pid"); do
  [[ -r /proc/$p/smaps_rollup ]] || continue
  kb=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup")
  printf '  %-22s pid %-7s %7d kB\n' "$(cat /proc/$p/comm)" "$p" "$kb"
  total=$((total + kb))
done
printf '  %-22s %12s %7d kB (%d MiB)\n' "total" "" "$total" $((total / 1024))
