#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and `make run` need.
# Only what is missing is installed; nothing happens when everything is there.
#   tools/install-deps.sh          what the build and the tests need
#   tools/install-deps.sh bench    that, and the references and server of `make bench`
#   tools/install-deps.sh package  that, and Debian's package checks (`make package`)
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang clang-format libclang-rt-dev clang-19 libclang-rt-19-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libssl-dev
  zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libbrotli-dev libsodium-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev nghttp2-server minisign
  ca-certificates
  xvfb xauth xcompmgr x11-utils xdotool imagemagick python3-selenium
  zip unzip 7zip zstd libarchive-tools python3 dpkg-dev file time bc
)
if [ "${1:-}" = bench ]; then
  PACKAGES+=(nginx-light curl openssl coreutils util-linux findutils)
fi
if [ "${1:-}" = package ]; then
  PACKAGES+=(lintian devscripts python3-debian)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js and npm for the front end: Debian's `nodejs` and `npm` (18 on Debian 12, 20 on 13),
# unless the machine already has a `node` of at least NODE_MAJOR and an `npm` on its PATH, from
# wherever; a nodejs package of another origin brings its own npm, which Debian's would
# conflict with. The front end's build and test tools run on Node.js 18 and newer.
NODE_MAJOR=18
node_usable() {
  command -v node >/dev/null && command -v npm >/dev/null &&
    [ "$(node -p 'process.versions.node.split(".")[0]')" -ge "$NODE_MAJOR" ]
}
if ! node_usable; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

if ! node_usable; then
  echo "The front end needs Node.js $NODE_MAJOR or newer and npm; found node" \
    "$(node --version 2>/dev/null || echo "(none)"), npm $(npm --version 2>/dev/null || echo "(none)")" >&2
  exit 1
fi
