#!/usr/bin/env bash
# The run command's build: after the setup, a new build folder installs no npm
# packages again (here npm fails, as it would without the network), and a
# build without tests holds the program and no test or benchmark.
#
#   tests/build/setup_build_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrine-build-test-XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "setup_build_test: $*" >&2
  exit 1
}

[[ -f $src/ui/node_modules/.tavrine-npm-ci.stamp ]] || fail "run scripts/setup.sh first"
mkdir -p "$work/bin"
printf '#!/bin/sh\necho "npm: no network" >&2\nexit 1\n' >"$work/bin/npm"
chmod +x "$work/bin/npm"

cmake -S "$src" -B "$work/build" -G Ninja -DTAVRINE_BUILD_TESTS=OFF >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "the configure without tests failed"; }
PATH="$work/bin:$PATH" cmake --build "$work/build" --target tavrine_ui_modules >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; fail "the first build ran npm again"; }
grep -q "npm ci" "$work/build.log" && { cat "$work/build.log"; fail "the first build ran npm ci"; }

targets=$(ninja -C "$work/build" -t targets all | cut -d: -f1)
grep -qx "tavrine" <<<"$targets" || fail "no target for the program"
if grep -E '(^|/)(test_[a-z_]+|tavrine_bench|bench_[a-z_]+|paste_target|shell_probe)$' <<<"$targets"; then
  fail "the build without tests holds the targets above"
fi
echo "setup_build_test: passed"
