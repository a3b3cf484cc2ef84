#!/usr/bin/env bash
# Checks a built launcher package: its name and control fields, exactly the expected files, a
# stripped and hardened executable, a machine-readable copyright file, and Debian's own verdict
# (lintian, no error or warning). Usage: tools/check_package.sh BUILD_DIR
# Needs lintian, hardening-check and python3-debian (tools/install-deps.sh package).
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
./usr/share/doc/quillan-launcher/changelog.gz
./usr/share/doc/quillan-launcher/copyright
./usr/share/icons/hicolor/128x128/apps/quillan-launcher.png
./usr/share/icons/hicolor/256x256/apps/quillan-launcher.png
./usr/share/icons/hicolor/32x32/apps/quillan-launcher.png
./usr/share/man/man1/quillan-launcher.1.gz"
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

# Debian's glibc start files carry no control-flow protection marking before trixie, so no
# executable linked with them can show it, however its own code is compiled.
cf_option=()
if ! readelf -n /usr/lib/x86_64-linux-gnu/Scrt1.o 2>/dev/null | grep -q IBT; then
  cf_option=(--nocfprotection)
fi
hardening-check --quiet "${cf_option[@]}" "$work/usr/bin/quillan-launcher" >&2 ||
  fail "the executable lacks hardening (hardening-check)"

# The copyright file parses as the machine-readable format and covers the npm packages the
# page is built from.
/usr/bin/python3 - "$work/usr/share/doc/quillan-launcher/copyright" <<'PY' || fail "bad copyright file"
import sys
from debian.copyright import Copyright
with open(sys.argv[1], encoding="utf-8") as f:
    copyright = Copyright(f, strict=True)
react = copyright.find_files_paragraph("frontend/node_modules/react/index.js")
if react is None or react.files == ("*",):
    sys.exit("the copyright file lists no npm package")
PY
[ "$(zcat "$work/usr/share/doc/quillan-launcher/changelog.gz" | head -1)" = \
  "quillan-launcher ($version) stable; urgency=medium" ] || fail "changelog of another version"

lintian --allow-root --fail-on error,warning --display-info "$deb" >&2 ||
  fail "lintian found errors or warnings"
echo "package check: $deb ($(stat -c %s "$work/usr/bin/quillan-launcher") bytes executable) is good"
