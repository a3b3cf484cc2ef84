#!/usr/bin/env bash
# Checks a built launcher package: its name and control fields, exactly the expected files, and
# a stripped executable. Usage: tools/check_package.sh BUILD_DIR
set -euo pipefail
build="${1:?usage: $0 BUILD_DIR}"
version="$(sed -n 's/^project(quillan_launcher VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)"
deb="$build/quillan-launcher_${version}_amd64.deb"
[ -f "$deb" ] || { echo "no package at $deb" >&2; exit 1; }

fail() { echo "package check: $*" >&2; exit 1; }

[ "$(dpkg-deb --field "$deb" Package)" = quillan-launcher ] || fail "wrong Package field"
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "wrong Version field"
[ "$(dpkg-deb --field "$deb" Architecture)" = amd64 ] || fail "wrong Architecture field"

expected="./usr/bin/quillan-launcher
./usr/share/applications/quillan-launcher.desktop
./usr/share/icons/hicolor/128x128/apps/quillan-launcher.png
./usr/share/icons/hicolor/256x256/apps/quillan-launcher.png
./usr/share/icons/hicolor/32x32/apps/quillan-launcher.png"
files="$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)"
if [ "$files" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$files") >&2 || true
  fail "unexpected file list"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
dpkg-deb --extract "$deb" "$work"
description="$(file -b "$work/usr/bin/quillan-launcher")"
case "$description" in
  *ELF*", stripped"*) ;;
  *) fail "the executable is not stripped: $description" ;;
esac
[ -x "$work/usr/bin/quillan-launcher" ] || fail "the executable is not executable"
echo "package check: $deb ($(stat -c %s "$work/usr/bin/quillan-launcher") bytes executable) is good"
