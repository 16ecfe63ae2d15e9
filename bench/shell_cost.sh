#!/usr/bin/env bash
# What the shell costs on the test desktop, beside the least GTK 3 + WebKitGTK
# program that shows the same (bench/least_webview.cpp). Run by hand; not a test.
#
#   bench/shell_cost.sh [BUILD_DIR] [ROUNDS] [OTHER_PROGRAM...]
#
# BUILD_DIR (default build) holds tavrine and least_webview. Each of ROUNDS
# (default 3) runs, one after the other in one desktop session:
#   tavrine    the program with a fresh home, the button on, F9 held for listening
#   tavrine:NAME  the same for each OTHER_PROGRAM (another build of the program,
#         named by its file name), so that a change is measured against what it
#         replaces in the same session
#   least      least_webview --mic: a 420 x 64 and a 44 x 44 window with the bars
#   least-one  least_webview: the 420 x 64 window alone (one window, one view)
# and for each reports
#   map   start to the HUD's (least: its first window's) window mapped, ms,
#         polled every 5 ms;
#   pss   the proportional set size of the program and every process it started,
#         10 s after the start, MiB;
#   anon  the anonymous part of pss, MiB: the tree's own memory. The rest maps
#         files (the libraries), which PSS shares out among every process on
#         the machine that maps them, so it moves with what else runs;
#   idle  CPU of that process tree over 5 s with nothing shown, % of one core,
#         from 10 s after the start (on a loaded machine the tail of start-up);
#   later the same from 20 s to 30 s after the start: idle once settled;
#   listen  the same over 5 s with the HUD and the button listening (tavrine:
#         F9 held through XTest, 1 s after the press; least: SIGUSR1, 1 s after).
# CPU is utime + stime of whole processes from /proc/PID/stat, summed over the
# tree. The machine may be loaded: compare the rows of one session only, and on
# a busy machine run it as `nice -n -10 bench/shell_cost.sh` so that the
# programs get the CPU they ask for.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [[ "${_TAVRINE_COST_INSIDE:-}" != 1 ]]; then
  build=$(realpath "${1:-$root/build}")
  for exe in tavrine least_webview; do
    [[ -x "$build/$exe" ]] || { echo "shell_cost.sh: no $build/$exe; build it first" >&2; exit 2; }
  done
  others=()
  for exe in "${@:3}"; do
    [[ -x "$exe" ]] || { echo "shell_cost.sh: no program $exe" >&2; exit 2; }
    others+=("$(realpath "$exe")")
  done
  export _TAVRINE_COST_INSIDE=1
  exec bash "$root/tests/harness/desktop.sh" \
    bash "$root/tests/harness/pulse.sh" run -- bash "$0" "$build" "${2:-3}" "${others[@]}"
fi
unset _TAVRINE_COST_INSIDE
build=$1 rounds=$2
others=("${@:3}")
hz=$(getconf CLK_TCK)

work=$(mktemp -d)
pid=""
cleanup() {
  xdotool keyup F9 2>/dev/null || true
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

now_ms() { echo $(($(date +%s%N) / 1000000)); }

mapped() { xwininfo -name "$1" 2>/dev/null | grep -q "Map State: IsViewable"; }

# The pids of the tree below $1, $1 included.
tree() {
  ps -e -o pid=,ppid= | awk -v top="$1" '
    { parent[$1] = $2 }
    END {
      inside[top] = 1; grew = 1
      while (grew) { grew = 0; for (p in parent) if (!(p in inside) && (parent[p] in inside)) { inside[p] = 1; grew = 1 } }
      for (p in inside) print p
    }'
}

# utime + stime of the tree, in clock ticks, one "pid ticks" line each.
ticks() {
  for p in $(tree "$1"); do
    [[ -r /proc/$p/stat ]] || continue
    local line
    line=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    line=${line##*) }
    # Fields after the name: state is 1, utime 12, stime 13.
    echo "$p $(echo "$line" | awk '{ print $12 + $13 }')"
  done
}

# CPU of the tree over $2 seconds, % of one core, of the processes alive at
# both ends (a read that failed at the start must not count a whole lifetime).
cpu() {
  local before after
  before=$(ticks "$1")
  sleep "$2"
  after=$(ticks "$1")
  awk -v hz="$hz" -v secs="$2" 'NR == FNR { b[$1] = $2; next } $1 in b { used += $2 - b[$1] }
    END { printf "%.1f", 100 * used / hz / secs }' <(echo "$before") <(echo "$after")
}

# "PSS ANON" of the tree, MiB.
pss() {
  local total=0 anon=0 line
  for p in $(tree "$1"); do
    [[ -r /proc/$p/smaps_rollup ]] || continue
    line=$(awk '/^Pss:/ { p = $2 } /^Pss_Anon:/ { a = $2 } END { print p + 0, a + 0 }' \
      "/proc/$p/smaps_rollup" 2>/dev/null) || continue
    total=$((total + ${line% *}))
    anon=$((anon + ${line#* }))
  done
  awk -v kb="$total" -v anon="$anon" 'BEGIN { printf "%.1f %.1f", kb / 1024, anon / 1024 }'
}

fresh_home() {
  local home="$work/home-$1"
  rm -rf "$home"
  mkdir -p "$home"/{config/com.tavrine.app,data,cache,runtime}
  chmod 700 "$home/runtime"
  cat >"$home/config/com.tavrine.app/config.json" <<'JSON'
{"engine_url": "http://127.0.0.1:9", "hotkey": "F9", "device_id": "", "sounds": false,
 "hotkey_mode": "hold", "tap_modifier": "option", "beta_updates": false,
 "last_run_version": "0.1.39", "auto_update": false, "streaming": false,
 "mic_button": true, "mic_button_pos": null}
JSON
  echo "$home"
}

# One measured run: NAME, window title to wait for, the command.
measure() {
  local name=$1 title=$2
  shift 2
  local home t0 t1
  home=$(fresh_home "$name")
  t0=$(now_ms)
  HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime" \
    "$@" >"$work/$name.log" 2>&1 &
  pid=$!
  until mapped "$title"; do
    kill -0 "$pid" 2>/dev/null || { cat "$work/$name.log" >&2; echo "$name ended" >&2; exit 1; }
    sleep 0.005
  done
  t1=$(now_ms)
  while (($(now_ms) - t0 < 10000)); do sleep 0.1; done
  local mem idle later listen
  mem=$(pss "$pid")
  idle=$(cpu "$pid" 5)
  while (($(now_ms) - t0 < 20000)); do sleep 0.1; done
  later=$(cpu "$pid" 10)
  if [[ $name == tavrine* ]]; then
    xdotool keydown F9
    local log="$home/config/com.tavrine.app/debug.log" i
    for ((i = 0; i < 100; i++)); do grep -q "started, cue hold" "$log" 2>/dev/null && break; sleep 0.02; done
    grep -q "started, cue hold" "$log" 2>/dev/null || echo "  ($name: no dictation started)" >&2
  else
    kill -USR1 "$pid"
  fi
  sleep 1
  listen=$(cpu "$pid" 5)
  [[ $name == tavrine* ]] && xdotool keyup F9
  printf '%-20s map %5d ms   pss %6s MiB   anon %5s MiB   idle %5s %%   later %5s %%   listen %6s %%\n' \
    "$name" $((t1 - t0)) "${mem% *}" "${mem#* }" "$idle" "$later" "$listen"
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
  pid=""
  sleep 1
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 1; round <= rounds; round++)); do
  echo "round $round of $rounds"
  measure tavrine "Tavrine HUD" "$build/tavrine"
  for exe in "${others[@]}"; do measure "tavrine:$(basename "$exe")" "Tavrine HUD" "$exe"; done
  measure least "least hud" "$build/least_webview" --mic
  measure least-one "least hud" "$build/least_webview"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
