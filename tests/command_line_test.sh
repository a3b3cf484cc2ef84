#!/usr/bin/env bash
# `--version` and `--help` answer on standard output, with nothing on standard error and exit
# status 0, without a display and before the built-in configuration is read.
# Usage: command_line_test.sh LAUNCHER BAD_CONFIG_LAUNCHER VERSION
set -uo pipefail
launcher="${1:?usage: $0 LAUNCHER BAD_CONFIG_LAUNCHER VERSION}"
bad_config="${2:?}"
version="${3:?}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

help="Usage: $(basename "$launcher") [--automation]
Opens the Quillan Launcher window, which installs, updates and starts the game.

  --automation  let WebKitWebDriver drive the window (for tests)
  --help        print this help and exit
  --version     print the version and exit"

failures=0
# expect NAME EXPECTED_OUTPUT PROGRAM ARGUMENT...
expect() {
  local name="$1" expected="$2"
  shift 2
  env -u DISPLAY -u WAYLAND_DISPLAY "$@" >"$work/out" 2>"$work/err"
  local status=$?
  if [ "$status" -ne 0 ] || [ "$(cat "$work/out")" != "$expected" ] || [ -s "$work/err" ]; then
    echo "FAIL $name: exit status $status" >&2
    diff <(echo "$expected") "$work/out" >&2
    sed 's/^/  stderr: /' "$work/err" >&2
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

expect "--version" "Quillan Launcher $version" "$launcher" --version
expect "--help" "$help" "$launcher" --help
expect "--help wins over --version" "$help" "$launcher" --version --help
expect "beside --automation" "Quillan Launcher $version" "$launcher" --automation --version
expect "with a configuration that does not parse" "Quillan Launcher $version" \
  "$bad_config" --version

# An answer that cannot be written is not a success.
if env -u DISPLAY -u WAYLAND_DISPLAY "$launcher" --version >/dev/full 2>/dev/null; then
  echo "FAIL --version to a full device exited 0" >&2
  failures=$((failures + 1))
else
  echo "ok   --version to a full device fails"
fi

[ "$failures" -eq 0 ]
