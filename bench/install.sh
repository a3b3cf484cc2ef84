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

. bench/common.sh
make_work /tmp/engine-bench.XXXXXX

echo "preparing a client of $SIZE bytes in $WORK"
$PY $TOOL sample-client "$WORK/src" --data-bytes "$SIZE"
$PY $TOOL build "$WORK/src" "$WORK/root/client/linux/latest" --stored
start_content_server "$WORK/root"
BASE="http://127.0.0.1:$PORT/client/linux/latest"
$PY $TOOL config "$PORT" --out "$WORK/config.json"
read -r NAME ASIZE AHASH < <($PY -c 'import json,sys; a=json.load(open(sys.argv[1]))["archive"]; print(a["name"], a["size"], a["hash"])' "$WORK/root/client/linux/latest/manifest.json")
URL="$BASE/$NAME?hash=$AHASH"
cat "$WORK/root/client/linux/latest/$NAME" > /dev/null  # same page cache for everyone

engine_install() {
  rm -rf "$WORK/data"
  XDG_DATA_HOME="$WORK/data" HOME="$WORK/home" "$BENCH" install "$WORK/config.json" 2>/dev/null
}
tools_steps() {
  curl -s -o "$WORK/tools/$NAME" "$URL"
  md5sum "$WORK/tools/$NAME" > /dev/null
  unzip -q -o "$WORK/tools/$NAME" -d "$WORK/tools/install"
  rm -f "$WORK/tools/$NAME"
  (cd "$WORK/tools/install" && find . -type f -print0 | xargs -0 md5sum > /dev/null)
}
tools_install() {
  rm -rf "$WORK/tools"
  mkdir -p "$WORK/tools/install"
  elapsed tools_steps
}
engine_download() {
  rm -rf "$WORK/dl" && mkdir -p "$WORK/dl"
  "$BENCH" download "$BASE" "$NAME" "$ASIZE" "$AHASH" "$WORK/dl" 2>/dev/null
}
curl_download() { elapsed curl -s -o /dev/null "$URL"; }

E_INSTALL=$(measure engine_install)
T_INSTALL=$(measure tools_install)
E_DOWNLOAD=$(measure engine_download)
C_DOWNLOAD=$(measure curl_download)

printf 'install   engine %8.3f s   tools (curl -o, md5sum, unzip -q, md5sum tree) %8.3f s   ratio %.2f (target <= 1.0)\n' \
  "$E_INSTALL" "$T_INSTALL" "$(awk -v a="$E_INSTALL" -v b="$T_INSTALL" 'BEGIN {print a / b}')"
printf 'download  engine %8.3f s   curl -o /dev/null %8.3f s   ratio %.2f (target <= 1.1)\n' \
  "$E_DOWNLOAD" "$C_DOWNLOAD" "$(awk -v a="$E_DOWNLOAD" -v b="$C_DOWNLOAD" 'BEGIN {print a / b}')"
