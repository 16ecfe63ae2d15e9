#!/usr/bin/env bash
# Run by hand: the HUD and the microphone button windows of the real program on
# an Xvfb screen, with and without the xcompmgr compositor, over a blue window.
# Writes root screenshots and prints what the HUD window shows where the page
# paints nothing (its top-left corner) and inside the pill. After "hidden" the
# page paints nothing at all, so every column should show the blue below.
#
#   ui/browser/bench/linux_look.sh PROGRAM [OUT_DIR]
#
# Needs xvfb-run, xcompmgr, dbus-run-session, xdotool and ImageMagick (scripts/packages.txt).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
program=${1:?usage: linux_look.sh PROGRAM [OUT_DIR]}
out=${2:-$here/../out/linux-look}
mkdir -p "$out"

if [[ "${_LOOK_INSIDE:-}" != 1 ]]; then
  status=0
  for mode in composited plain; do
    _LOOK_INSIDE=1 xvfb-run -a -n $((300 + RANDOM % 500)) -s "-screen 0 1920x1080x24 -nolisten tcp" \
      dbus-run-session -- bash "$0" "$program" "$out" "$mode" 2>/dev/null || status=1
  done
  exit $status
fi

mode=$3
script="$out/look-$mode.js"
# The test seam runs this in the hidden main page; each step leaves a mark in
# debug.log for the screenshots below.
{
  cat "$repo/tests/integration/scripts/prelude.js"
  cat <<'JS'
const hud = (payload) => call("plugin:event|emit", { event: "tavrine://hud", payload });
const mark = (m) => call("log_debug", { msg: `look ${m}` });
await pause(2000);
await mark("idle");
await pause(1000);
await hud({ state: "listening" });
await mark("listening");
await pause(2500);
await hud({ state: "error", message: "request timeout" });
await mark("error");
await pause(2500);
await hud({ state: "canceled" });
await mark("smaller");
await pause(1000);
await hud({ state: "hide" });
await mark("hidden");
await pause(2500);
await hud({ state: "listening" });
await mark("again");
await pause(60000);
return results;
JS
} >"$script"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$home"; }
home=$(mktemp -d)
trap cleanup EXIT
convert -size 1920x1080 xc:'#2040c0' "$out/blue.png"
display -geometry 1920x1080+0+0 "$out/blue.png" &
pids+=($!)
sleep 1
if [[ $mode == composited ]]; then
  xcompmgr &
  pids+=($!)
  sleep 0.5
fi
mkdir -p "$home"/{config,data,cache,run}
chmod 700 "$home/run"
HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache \
  XDG_RUNTIME_DIR=$home/run TAVRINE_TEST_SCRIPT=$script "$program" >"$out/program-$mode.log" 2>&1 &
pids+=($!)

px() { convert "$1" -format "%[pixel:p{$2,$3}]" info:; }
# Screenshots first, pixels read afterwards: on a loaded machine the reading
# would fall behind the page's steps.
for m in idle listening error smaller hidden again; do
  for _ in $(seq 1200); do
    grep -q "look $m" "$home"/config/*/debug.log 2>/dev/null && break
    sleep 0.05
  done
  sleep 0.7
  import -window root "$out/$mode-$m.png"
done
for m in idle listening error smaller hidden again; do
  shot="$out/$mode-$m.png"
  convert "$shot" -crop 1200x100+720+970 +repage "$out/$mode-$m-crop.png"
  # The HUD window spans (750, 992) to (1170, 1056). "HUD low" lies inside the
  # two-line error pill but below the one-line pill.
  printf '%-10s %-9s HUD corner %-22s HUD centre %-22s HUD low %-22s\n' "$mode" "$m" \
    "$(px "$shot" 752 994)" "$(px "$shot" 960 1024)" "$(px "$shot" 800 1048)"
done
# The button's disc grows to 44 px under the pointer and shrinks back to 20 px
# 1.5 s after the last move; "ring" lies inside the large disc only.
for m in expanded collapsed; do
  if [[ $m == expanded ]]; then
    xdotool mousemove 1868 1028 sleep 0.1 mousemove 1869 1029
    sleep 0.5
  else
    xdotool mousemove 400 300
    sleep 8
  fi
  shot="$out/$mode-button-$m.png"
  import -window root "$shot"
  convert "$shot" -crop 56x56+1840+1000 +repage -scale 400% "$out/$mode-button-$m-crop.png"
  printf '%-10s %-9s button corner %-22s centre %-22s ring %s\n' "$mode" "$m" \
    "$(px "$shot" 1841 1001)" "$(px "$shot" 1868 1028)" "$(px "$shot" 1884 1028)"
done
