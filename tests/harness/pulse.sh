#!/usr/bin/env bash
# A private sound server with no hardware, spoken to through the PulseAudio
# protocol: PulseAudio itself, or PipeWire with pipewire-pulse and WirePlumber
# (what Debian's desktops run). A null sink "test" plays into nothing; the
# default source "mic" records what the sink plays, as a microphone would hear
# it (a remap of the sink's monitor: the monitor itself is the speakers', which
# the program never records).
#
#   pulse.sh start DIR     start a server in DIR (PULSE_RUNTIME_PATH and HOME point there)
#   pulse.sh stop DIR      stop it by its process ids
#   pulse.sh run [--server pulseaudio|pipewire] -- CMD…
#                          start a server in a fresh folder, run CMD with the
#                          environment pointing at it, stop the server, exit with CMD's status
#
# The server is TAVRINE_AUDIO_SERVER's (pulseaudio unless it says pipewire);
# run's --server sets it. CMD sees PULSE_RUNTIME_PATH, HOME, TAVRINE_PULSE_DIR,
# TAVRINE_PULSE_HARNESS and TAVRINE_AUDIO_SERVER. DIR/pid holds the process id
# of the server that speaks the protocol (stopping it with SIGSTOP hangs the server).
set -euo pipefail

die() {
  echo "pulse.sh: $*" >&2
  exit 1
}

server=${TAVRINE_AUDIO_SERVER:-pulseaudio}

need() {
  local missing=() tools=(pactl paplay espeak-ng)
  case $server in
    pulseaudio) tools+=(pulseaudio) ;;
    pipewire) tools+=(pipewire pipewire-pulse wireplumber dbus-run-session) ;;
    *) die "unknown sound server '$server' (pulseaudio or pipewire)" ;;
  esac
  for tool in "${tools[@]}"; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
  done
  if ((${#missing[@]})); then
    die "missing prerequisite(s): ${missing[*]} (Debian packages: pulseaudio pulseaudio-utils espeak-ng; pipewire pipewire-pulse wireplumber dbus)"
  fi
  if ! ls /usr/lib/*/libcanberra-0.30/libcanberra-pulse.so >/dev/null 2>&1; then
    die "missing prerequisite: the libcanberra PulseAudio backend (Debian package libcanberra-pulse)"
  fi
  if [[ ! -e /usr/share/sounds/freedesktop/stereo/dialog-information.oga ]]; then
    die "missing prerequisite: the freedesktop sound theme (Debian package sound-theme-freedesktop)"
  fi
}

# pactl against the server in $dir.
dpactl() { PULSE_RUNTIME_PATH=$dir HOME=$dir pactl "$@"; }

start_pulseaudio() {
  (
    export PULSE_RUNTIME_PATH=$dir HOME=$dir XDG_RUNTIME_DIR=$dir
    unset PULSE_SERVER DISPLAY
    # No shared memory with the clients: PulseAudio 16 now and then aborted
    # mid-suite in its import of a client's memory block
    # (memblock_replace_import), and the sound goes over the socket just as well.
    pulseaudio -D -n --exit-idle-time=-1 --realtime=no --high-priority=no --disable-shm=yes \
      --use-pid-file=yes --log-target=file:"$dir/server.log" \
      -L "module-native-protocol-unix auth-anonymous=1" \
      -L "module-null-sink sink_name=test rate=48000 channels=2" >/dev/null 2>&1
  ) || die "pulseaudio did not start (log: $dir/server.log)"
  [[ -s $dir/pid ]] || die "pulseaudio started but wrote no pid file in $dir"
  echo "$(cat "$dir/pid")" >"$dir/pids"
}

# The three daemons, each in the background with its log; the protocol's
# socket is DIR/native, where PULSE_RUNTIME_PATH finds it.
start_pipewire() {
  [[ -n ${DBUS_SESSION_BUS_ADDRESS:-} ]] || die "PipeWire needs a session bus (run inside dbus-run-session)"
  sed "s|\"unix:native\"|\"unix:$dir/native\"|" /usr/share/pipewire/pipewire-pulse.conf \
    >"$dir/pipewire-pulse.conf"
  local pids=()
  (
    export XDG_RUNTIME_DIR=$dir HOME=$dir XDG_STATE_HOME=$dir/state XDG_CONFIG_HOME=$dir/.config
    unset PULSE_SERVER DISPLAY PIPEWIRE_REMOTE
    exec pipewire >"$dir/pipewire.log" 2>&1
  ) &
  pids+=($!)
  for _ in $(seq 100); do
    [[ -S $dir/pipewire-0 ]] && break
    sleep 0.05
  done
  [[ -S $dir/pipewire-0 ]] || die "pipewire did not start (log: $dir/pipewire.log)"
  for daemon in wireplumber "pipewire-pulse -c $dir/pipewire-pulse.conf"; do
    (
      export XDG_RUNTIME_DIR=$dir HOME=$dir XDG_STATE_HOME=$dir/state XDG_CONFIG_HOME=$dir/.config
      unset PULSE_SERVER DISPLAY PIPEWIRE_REMOTE
      # shellcheck disable=SC2086
      exec $daemon >"$dir/${daemon%% *}.log" 2>&1
    ) &
    pids+=($!)
  done
  echo "${pids[*]}" >"$dir/pids"
  echo "${pids[2]}" >"$dir/pid"
  for _ in $(seq 100); do
    dpactl info >/dev/null 2>&1 && break
    sleep 0.05
  done
  dpactl info >/dev/null 2>&1 || die "pipewire-pulse does not answer (log: $dir/pipewire-pulse.log)"
  dpactl load-module module-null-sink sink_name=test rate=48000 channels=2 >/dev/null ||
    die "cannot load the null sink"
}

start() {
  dir=$1
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  # An empty client.conf keeps the user's own settings (and autospawn) out.
  mkdir -p "$dir/.config/pulse"
  printf 'autospawn = no\n' >"$dir/.config/pulse/client.conf"
  "start_$server"
  dpactl load-module module-remap-source master=test.monitor source_name=mic >/dev/null ||
    die "cannot load the microphone (a remap of test.monitor)"
  # The session manager may take a moment to know the new nodes.
  for _ in $(seq 100); do
    dpactl set-default-sink test >/dev/null 2>&1 && dpactl set-default-source mic >/dev/null 2>&1 &&
      [[ $(dpactl get-default-source 2>/dev/null) == mic ]] && return 0
    sleep 0.05
  done
  die "cannot make mic the default source of the new server in $dir"
}

stop() {
  local dir=$1 pid
  [[ -s $dir/pids ]] || return 0
  for pid in $(cat "$dir/pids"); do
    kill -CONT "$pid" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
  done
  for pid in $(cat "$dir/pids"); do
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -f "$dir/pid" "$dir/pids" "$dir/native" "$dir/pipewire-0" "$dir/pipewire-0.lock"
}

# A server that ended under the command explains the failures that follow: its
# logs' ends go to stderr before the folder goes.
tell_early_end() {
  local dir=$1 pid
  [[ -s $dir/pids ]] || return 0
  for pid in $(cat "$dir/pids"); do
    # A daemon's zombie (no reaper in a container) has ended too.
    [[ $(ps -o stat= -p "$pid" 2>/dev/null) == [!Z]* ]] && continue
    echo "pulse.sh: the sound server's process $pid ended before the command did; its logs end:" >&2
    tail -n 5 "$dir"/*.log >&2 || true
    return 0
  done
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
    if [[ ${1:-} == --server ]]; then
      server=${2:?pulse.sh run --server pulseaudio|pipewire -- CMD…}
      shift 2
    fi
    [[ ${1:-} == -- ]] && shift
    (($#)) || die "pulse.sh run [--server pulseaudio|pipewire] -- CMD…"
    export TAVRINE_AUDIO_SERVER=$server
    need
    # PipeWire's daemons talk on the session bus: a private one where there is none.
    if [[ $server == pipewire && -z ${DBUS_SESSION_BUS_ADDRESS:-} ]]; then
      exec dbus-run-session -- bash "$0" run -- "$@"
    fi
    dir=$(mktemp -d "${TMPDIR:-/tmp}/tavrine-pulse-XXXXXX")
    trap 'tell_early_end "$dir"; stop "$dir"; rm -rf "$dir"' EXIT
    start "$dir"
    status=0
    PULSE_RUNTIME_PATH=$dir HOME=$dir XDG_RUNTIME_DIR=$dir TAVRINE_PULSE_DIR=$dir \
      TAVRINE_PULSE_HARNESS=$(cd "$(dirname "$0")" && pwd)/pulse.sh "$@" || status=$?
    exit "$status"
    ;;
  *)
    die "usage: pulse.sh start DIR | stop DIR | run [--server pulseaudio|pipewire] -- CMD…"
    ;;
esac
