#!/usr/bin/env bash
# The web front end under Debian 12's own Node.js (18) and npm (9.2): the setup
# brings the project's Node.js beside it, and the install, the build and the
# unit tests pass. Debian 12's node is fetched with apt-get download and
# unpacked into a scratch folder; its JavaScript parts, which it looks for in
# /usr/share/nodejs, are laid over /usr/share in a mount namespace of this test
# alone. The system's node is left as it is.
#
#   tests/build/node18_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrine-node18-test-XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "node18_test: $*" >&2
  exit 1
}

# Debian 12's nodejs, with the packages its node binary cannot start without.
version=$(apt-cache madison nodejs | awk '$3 ~ /deb12/ {print $3; exit}')
[[ -n $version ]] || fail "no Debian 12 nodejs in the apt sources (apt-cache madison nodejs)"
mkdir -p "$work/debs" "$work/root" "$work/bin"
(cd "$work/debs" && apt-get download "nodejs=$version" "libnode108=$version" \
  node-acorn node-cjs-module-lexer node-undici >"$work/download.log" 2>&1) ||
  { cat "$work/download.log"; fail "apt-get download failed"; }
for deb in "$work"/debs/*.deb; do dpkg -x "$deb" "$work/root"; done
# Debian 12's npm version, as the registry has it (its tarball bundles its own
# dependencies, where Debian's package needs two hundred others).
(cd "$work" && npm pack --silent npm@9.2.0 >/dev/null 2>"$work/pack.log") ||
  { cat "$work/pack.log"; fail "npm pack npm@9.2.0 failed"; }
tar -xzf "$work/npm-9.2.0.tgz" -C "$work" && mv "$work/package" "$work/npm"

libdir=$(dirname "$(find "$work/root" -name 'libnode.so.108' | head -n1)")
cat >"$work/bin/node" <<EOF
#!/bin/sh
LD_LIBRARY_PATH="$libdir" exec "$work/root/usr/bin/node" "\$@"
EOF
cat >"$work/bin/npm" <<EOF
#!/bin/sh
exec node "$work/npm/bin/npm-cli.js" "\$@"
EOF
chmod +x "$work/bin/node" "$work/bin/npm"

# A copy of the front end and the scripts, without installed packages.
mkdir -p "$work/tree"
tar -C "$src" --exclude=node_modules --exclude=.install.lock -cf - ui scripts | tar -C "$work/tree" -xf -
system_node=$(node --version)

cat >"$work/inside.sh" <<EOF
set -euo pipefail
mount -t overlay overlay -o "lowerdir=$work/root/usr/share:/usr/share" /usr/share
export PATH="$work/bin:\$PATH"
test "\$(node --version)" = v18.20.4 || { echo "node is \$(node --version), not Debian 12's" >&2; exit 1; }
test "\$(npm --version)" = 9.2.0 || { echo "npm is \$(npm --version)" >&2; exit 1; }
bash "$work/tree/scripts/ui-setup.sh"
cd "$work/tree/ui"
TAVRINE_DIST_OUT="$work/dist" bash ../scripts/ui-node.sh npm run --silent build -- --logLevel warn
NO_COLOR=1 bash ../scripts/ui-node.sh npm test
EOF
unshare_flags=(--mount)
[[ $(id -u) == 0 ]] || unshare_flags+=(--map-root-user)
unshare "${unshare_flags[@]}" bash "$work/inside.sh" >"$work/run.log" 2>&1 ||
  { cat "$work/run.log"; fail "the front end failed under Node.js 18"; }

grep -q "installing the project's own Node.js" "$work/run.log" ||
  { cat "$work/run.log"; fail "the project's Node.js was not installed"; }
for page in index.html hud.html mic.html settings.html; do
  [[ -f $work/dist/$page ]] || fail "the build made no $page"
done
[[ $(node --version) == "$system_node" ]] || fail "the system's node changed"
grep -E "ui-node|Tests|Test Files" "$work/run.log" || true
echo "node18_test: passed"
