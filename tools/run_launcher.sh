#!/usr/bin/env bash
# `make run`: builds the launcher with a configuration that points at the sample content
# server on 127.0.0.1 (the game client and the news), starts that server and opens the
# launcher. With no display it runs under a private Xvfb (with a compositing manager), waits
# until the page shows the news and a usable play panel (tools/launcher_screenshot.py), writes
# a screenshot of the screen to $RUN_BUILD/screenshot.png, then stops everything.
#   RUN_BUILD   build directory (default build-run)
#   RUN_PORT    content-server port (default: a free one)
#   RUN_FRONTEND_DIST the front end's built files (default frontend/dist, else app/page)
#   RUN_TIMEOUT how long the page may take to get there under Xvfb (default 120 seconds)
set -euo pipefail
cd "$(dirname "$0")/.."
RUN_BUILD=${RUN_BUILD:-build-run}
JOBS=${JOBS:-4}
PORT=${RUN_PORT:-$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')}
mkdir -p "$RUN_BUILD/server"
CONFIG="$(pwd)/$RUN_BUILD/launcher-config.json"
/usr/bin/python3 tools/content_server.py config "$PORT" --news --out "$CONFIG"
DIST=${RUN_FRONTEND_DIST:-$(pwd)/frontend/dist}
[ -f "$DIST/index.html" ] || DIST=$(pwd)/app/page
WAIT=()
[ "$DIST" -ef frontend/dist ] || WAIT=(--any-page)
cmake -S . -B "$RUN_BUILD" -G Ninja -DLAUNCHER_BUILD_TESTS=OFF -DLAUNCHER_CONFIG_FILE="$CONFIG" \
  -DLAUNCHER_FRONTEND_DIST="$DIST" >/dev/null
cmake --build "$RUN_BUILD" -j "$JOBS" --target launcher

pids=()
cleanup() {
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

/usr/bin/python3 tools/content_server.py demo "$RUN_BUILD/server" --port "$PORT" &
pids+=($!)
echo "sample content server on http://127.0.0.1:$PORT"

if [ -n "${DISPLAY:-}" ]; then
  "$RUN_BUILD/launcher"
  exit 0
fi

# No display: a private one, found by Xvfb itself.
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
read -r -t 10 number <&"$fd" || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$number"
xcompmgr -n >/dev/null 2>&1 &
pids+=($!)
/usr/bin/python3 tools/launcher_screenshot.py "$RUN_BUILD/launcher" "$RUN_BUILD/screenshot.png" \
  --timeout "${RUN_TIMEOUT:-120}" "${WAIT[@]}"
echo "screenshot: $RUN_BUILD/screenshot.png"
