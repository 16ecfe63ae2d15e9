#!/usr/bin/env bash
# A private PulseAudio server with no hardware: a null sink "test" whose monitor
# is the default source, i.e. the microphone.
#
#   pulse.sh start DIR     start a server in DIR (PULSE_RUNTIME_PATH and HOME point there)
#   pulse.sh stop DIR      stop it by its process id
#   pulse.sh run -- CMD…   start a server in a fresh folder, run CMD with the
#                          environment pointing at it, stop the server, exit with CMD's status
#
# CMD sees PULSE_RUNTIME_PATH, HOME, TAVRINE_PULSE_DIR and TAVRINE_PULSE_HARNESS.
set -euo pipefail

die() {
  echo "pulse.sh: $*" >&2
  exit 1
}

need() {
  local missing=()
  for tool in pulseaudio pactl paplay espeak-ng; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
  done
  if ((${#missing[@]})); then
    die "missing prerequisite(s): ${missing[*]} (Debian packages: pulseaudio pulseaudio-utils espeak-ng)"
  fi
  if ! ls /usr/lib/*/libcanberra-0.30/libcanberra-pulse.so >/dev/null 2>&1; then
    die "missing prerequisite: the libcanberra PulseAudio backend (Debian package libcanberra-pulse)"
  fi
  if [[ ! -e /usr/share/sounds/freedesktop/stereo/dialog-information.oga ]]; then
    die "missing prerequisite: the freedesktop sound theme (Debian package sound-theme-freedesktop)"
  fi
}

start() {
  local dir=$1
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  # An empty client.conf keeps the user's own settings (and autospawn) out.
  mkdir -p "$dir/.config/pulse"
  printf 'autospawn = no\n' >"$dir/.config/pulse/client.conf"
  (
    export PULSE_RUNTIME_PATH=$dir HOME=$dir XDG_RUNTIME_DIR=$dir
    unset PULSE_SERVER DISPLAY
    pulseaudio -D -n --exit-idle-time=-1 --realtime=no --high-priority=no \
      --use-pid-file=yes --log-target=file:"$dir/server.log" \
      -L "module-native-protocol-unix auth-anonymous=1" \
      -L "module-null-sink sink_name=test rate=48000 channels=2" >/dev/null 2>&1
  ) || die "pulseaudio did not start (log: $dir/server.log)"
  [[ -s $dir/pid ]] || die "pulseaudio started but wrote no pid file in $dir"
  PULSE_RUNTIME_PATH=$dir HOME=$dir pactl set-default-source test.monitor >/dev/null ||
    die "cannot reach the new server in $dir"
}

stop() {
  local dir=$1 pid
  [[ -s $dir/pid ]] || return 0
  pid=$(cat "$dir/pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$dir/pid"
}

case ${1:-} in
  start)
    need
    start "${2:?pulse.sh start DIR}"
    ;;
  stop)
    stop "${2:?pulse.sh stop DIR}"
    ;;
  run)
    shift
    [[ ${1:-} == -- ]] && shift
    (($#)) || die "pulse.sh run -- CMD…"
    need
    dir=$(mktemp -d "${TMPDIR:-/tmp}/tavrine-pulse-XXXXXX")
    trap 'stop "$dir"; rm -rf "$dir"' EXIT
    start "$dir"
    status=0
    PULSE_RUNTIME_PATH=$dir HOME=$dir XDG_RUNTIME_DIR=$dir TAVRINE_PULSE_DIR=$dir \
      TAVRINE_PULSE_HARNESS=$(cd "$(dirname "$0")" && pwd)/pulse.sh "$@" || status=$?
    exit "$status"
    ;;
  *)
    die "usage: pulse.sh start DIR | stop DIR | run -- CMD…"
    ;;
esac
