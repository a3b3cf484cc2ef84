#!/usr/bin/env bash
# Fresh install through the engine against the same steps done by tools, and the archive
# download alone against curl, on the sample content server (127.0.0.1) with a client of
# SIZE bytes (default 1 GiB). Each measurement runs RUNS times (default 3); the median is
# reported. Needs a build (BUILD, default build) with the engine_bench target.
#
#   bench/install.sh            # 1 GiB
#   SIZE=104857600 bench/install.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
SIZE=${SIZE:-1073741824}
RUNS=${RUNS:-3}
PY=/usr/bin/python3
TOOL=tools/content_server.py
BENCH="$BUILD/engine_bench"
[ -x "$BENCH" ] || { echo "build $BENCH first (make build)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/engine-bench.XXXXXX)
SERVER_PID=
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "preparing a client of $SIZE bytes in $WORK"
$PY $TOOL sample-client "$WORK/src" --data-bytes "$SIZE"
$PY $TOOL build "$WORK/src" "$WORK/root/client/linux/latest" --stored
$PY $TOOL serve "$WORK/root" --port 0 > "$WORK/server.out" &
SERVER_PID=$!
for _ in $(seq 100); do grep -q listening "$WORK/server.out" 2>/dev/null && break; sleep 0.1; done
PORT=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$WORK/server.out")
BASE="http://127.0.0.1:$PORT/client/linux/latest"
$PY $TOOL config "$PORT" --out "$WORK/config.json"
read -r NAME ASIZE AHASH < <($PY -c 'import json,sys; a=json.load(open(sys.argv[1]))["archive"]; print(a["name"], a["size"], a["hash"])' "$WORK/root/client/linux/latest/manifest.json")
URL="$BASE/$NAME?hash=$AHASH"
cat "$WORK/root/client/linux/latest/$NAME" > /dev/null  # same page cache for everyone

now() { date +%s.%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

engine_install() {
  rm -rf "$WORK/data"
  XDG_DATA_HOME="$WORK/data" HOME="$WORK/home" "$BENCH" install "$WORK/config.json" 2>/dev/null
}
tools_install() {
  rm -rf "$WORK/tools"
  mkdir -p "$WORK/tools/install"
  local t0 t1
  t0=$(now)
  curl -s -o "$WORK/tools/$NAME" "$URL"
  md5sum "$WORK/tools/$NAME" > /dev/null
  unzip -q -o "$WORK/tools/$NAME" -d "$WORK/tools/install"
  rm -f "$WORK/tools/$NAME"
  (cd "$WORK/tools/install" && find . -type f -print0 | xargs -0 md5sum > /dev/null)
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}'
}
engine_download() {
  rm -rf "$WORK/dl" && mkdir -p "$WORK/dl"
  "$BENCH" download "$BASE" "$NAME" "$ASIZE" "$AHASH" "$WORK/dl" 2>/dev/null
}
curl_download() {
  local t0 t1
  t0=$(now)
  curl -s -o /dev/null "$URL"
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}'
}

measure() {  # name function
  local f=$2 values=()
  for _ in $(seq "$RUNS"); do values+=("$($f)"); done
  printf '%s\n' "${values[@]}" | median
}

E_INSTALL=$(measure install engine_install)
T_INSTALL=$(measure install tools_install)
E_DOWNLOAD=$(measure download engine_download)
C_DOWNLOAD=$(measure download curl_download)

printf 'install   engine %8.3f s   tools (curl -o, md5sum, unzip -q, md5sum tree) %8.3f s   ratio %.2f (target <= 1.0)\n' \
  "$E_INSTALL" "$T_INSTALL" "$(awk -v a="$E_INSTALL" -v b="$T_INSTALL" 'BEGIN {print a / b}')"
printf 'download  engine %8.3f s   curl -o /dev/null %8.3f s   ratio %.2f (target <= 1.1)\n' \
  "$E_DOWNLOAD" "$C_DOWNLOAD" "$(awk -v a="$E_DOWNLOAD" -v b="$C_DOWNLOAD" 'BEGIN {print a / b}')"
