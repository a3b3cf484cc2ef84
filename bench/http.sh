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

. bench/common.sh
make_work /tmp/http-bench.XXXXXX

mkdir -p "$WORK/root"
head -c "$SIZE" /dev/urandom > "$WORK/root/body.bin"
start_content_server "$WORK/root"
URL="http://127.0.0.1:$PORT/body.bin"

client_read() { "$BENCH" "$URL" | awk '{print $1}'; }
curl_read() { elapsed curl -s -o /dev/null "$URL"; }

C=$(measure client_read)
R=$(measure curl_read)
awk -v c="$C" -v r="$R" -v s="$SIZE" 'BEGIN {
  printf "body of %d bytes: client %.3f s (%.0f MB/s)   curl %.3f s   ratio %.2f\n",
         s, c, s / c / 1e6, r, c / r }'
