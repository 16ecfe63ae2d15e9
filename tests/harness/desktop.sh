#!/usr/bin/env bash
# Runs one command on a private test desktop: an Xvfb screen of 1920 x 1080 x 24,
# a session bus of its own, and the xcompmgr compositor, so that transparent
# windows are really transparent. Everything started here is stopped by its
# process id when the command ends, also when it fails or is interrupted.
#
#   tests/harness/desktop.sh COMMAND [ARG...]
#
# The command's exit status is the script's. A missing prerequisite fails with
# a message naming it (exit status 2); nothing is skipped.
set -uo pipefail

fail() {
  echo "desktop.sh: $*" >&2
  exit 2
}

if [[ "${_TAVRINE_DESKTOP_INSIDE:-}" != 1 ]]; then
  (($# > 0)) || fail "usage: desktop.sh COMMAND [ARG...]"
  missing=()
  for tool in xvfb-run Xvfb xauth dbus-run-session xcompmgr; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
  done
  ((${#missing[@]} == 0)) ||
    fail "missing prerequisite(s): ${missing[*]} (Debian packages xvfb xauth dbus xcompmgr, listed in scripts/test-packages.txt)"
  command -v "$1" >/dev/null 2>&1 || fail "missing prerequisite: $1 (the command to run)"

  export _TAVRINE_DESKTOP_INSIDE=1
  # xvfb-run stops its server and dbus-run-session its bus when the command ends.
  # Desktops started side by side (ctest -j) search for a free display from
  # different numbers, so that two rarely race for the same one.
  exec xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 1920x1080x24 -nolisten tcp" \
    dbus-run-session -- bash "$0" "$@"
fi

# Inside: DISPLAY and DBUS_SESSION_BUS_ADDRESS name the private server and bus.
unset _TAVRINE_DESKTOP_INSIDE
compositor=""
command_pid=""
stop_all() {
  [[ -n "$command_pid" ]] && kill "$command_pid" 2>/dev/null
  if [[ -n "$compositor" ]]; then
    kill "$compositor" 2>/dev/null
    wait "$compositor" 2>/dev/null
  fi
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

xcompmgr 2>"${TMPDIR:-/tmp}/xcompmgr.$$.log" &
compositor=$!
# xcompmgr exits at once when the server lacks the Composite extension.
sleep 0.3
if ! kill -0 "$compositor" 2>/dev/null; then
  cat "${TMPDIR:-/tmp}/xcompmgr.$$.log" >&2
  rm -f "${TMPDIR:-/tmp}/xcompmgr.$$.log"
  compositor=""
  fail "the compositor xcompmgr did not start"
fi
rm -f "${TMPDIR:-/tmp}/xcompmgr.$$.log"

"$@" &
command_pid=$!
wait "$command_pid"
status=$?
command_pid=""
exit "$status"
