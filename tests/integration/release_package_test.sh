#!/usr/bin/env bash
# The release archive as the README makes it (cpack in the build folder): the
# install tree and nothing else, a stripped program small enough for every
# update to download, and the program's debug information in a file of its own
# beside the archive, which the program names.
set -euo pipefail
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "release_package: $*" >&2; exit 1; }

(cd "$build" && cpack -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log" >&2; fail "cpack failed"; }
version=$(cat "$build/package/VERSION")
name="tavrine-$version-linux-x86_64"
archive="$out/$name.tar.gz"
debug="$out/$name.debug"
[ -f "$archive" ] || fail "no $name.tar.gz"
[ -f "$debug" ] || fail "no $name.debug beside the archive"

size=$(stat -c %s "$archive")
[ "$size" -le 4000000 ] || fail "the archive is $size bytes, more than 4 MB"

# bin/tavrine, share/tavrine/... and share/tavrine/VERSION, and nothing else.
members=$(tar -tzf "$archive" | sed 's|^\./||' | grep -v '^$')
other=$(grep -Ev '^(bin/|bin/tavrine|share/|share/tavrine/.*)$' <<<"$members" || true)
[ -z "$other" ] || fail "the archive holds more than the install tree: $other"
grep -qx 'bin/tavrine' <<<"$members" || fail "no bin/tavrine"
grep -qx 'share/tavrine/VERSION' <<<"$members" || fail "no share/tavrine/VERSION"

tree="$out/tree"
mkdir "$tree"
tar -C "$tree" -xzf "$archive"
[ "$(cat "$tree/share/tavrine/VERSION")" = "$version" ] || fail "VERSION is not $version"
[ -x "$tree/bin/tavrine" ] || fail "bin/tavrine is not executable"
sections=$(readelf -S --wide "$tree/bin/tavrine")
if grep -Eq '\.debug_|\.symtab' <<<"$sections"; then
  fail "bin/tavrine carries debug information or a symbol table"
fi
readelf -p .gnu_debuglink "$tree/bin/tavrine" | grep -q "$name.debug" ||
  fail "bin/tavrine does not name $name.debug"
readelf -S --wide "$debug" | grep -q '\.debug_info' || fail "$name.debug holds no debug information"
# The debug file belongs to this very program: its code addresses match.
[ "$(readelf -n "$tree/bin/tavrine" | grep 'Build ID')" = "$(readelf -n "$debug" | grep 'Build ID')" ] ||
  fail "$name.debug has another build id"
echo "release_package: $size bytes, debug information $(stat -c %s "$debug") bytes"
