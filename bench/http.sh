#!/usr/bin/env bash
# One body of SIZE bytes (default 1 GiB) read from the sample content server on 127.0.0.1
# through the launcher's HTTP client, against curl -o /dev/null on the same address. Each
# runs RUNS times (default 3); the medians are reported. Needs a build (BUILD, default build)
# with the bench_http target.
#
#   bench/http.sh
#   SIZE=209715200 bench/http.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
SIZE=${SIZE:-1073741824}
RUNS=${RUNS:-3}
BENCH="$BUILD/bench_http"
[ -x "$BENCH" ] || { echo "build $BENCH first (make build)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/http-bench.XXXXXX)
SERVER_PID=
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/root"
head -c "$SIZE" /dev/urandom > "$WORK/root/body.bin"
/usr/bin/python3 tools/content_server.py serve "$WORK/root" --port 0 > "$WORK/server.out" &
SERVER_PID=$!
for _ in $(seq 100); do grep -q listening "$WORK/server.out" 2>/dev/null && break; sleep 0.1; done
PORT=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$WORK/server.out")
URL="http://127.0.0.1:$PORT/body.bin"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
client_read() { "$BENCH" "$URL" | awk '{print $1}'; }
curl_read() {
  local t0 t1
  t0=$(date +%s.%N)
  curl -s -o /dev/null "$URL"
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}'
}
measure() {
  local values=()
  for _ in $(seq "$RUNS"); do values+=("$($1)"); done
  printf '%s\n' "${values[@]}" | median
}

C=$(measure client_read)
R=$(measure curl_read)
awk -v c="$C" -v r="$R" -v s="$SIZE" 'BEGIN {
  printf "body of %d bytes: client %.3f s (%.0f MB/s)   curl %.3f s   ratio %.2f\n",
         s, c, s / c / 1e6, r, c / r }'
