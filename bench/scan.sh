#!/usr/bin/env bash
# Scan benchmark: the launcher's read_local_files (bench_scan) against
# `find … -type f -print0 | xargs -0 -P$(nproc) md5sum` on one generated, page-cached client
# tree, in one run; and the launcher's MD5 on one core against `openssl speed -evp md5`.
#
#   bench/scan.sh [BUILD_DIR]        (default: build; the tree goes to $BENCH_DIR or /tmp)
#
# The tree: about 2,000 files and 1 GiB, three of them 220 MB, the rest of long-tailed sizes,
# in nested directories. Each tool runs RUNS times (default 3); the best wall time counts.
# Targets: scan at most 1.0x the parallel md5sum, its peak memory under 256 MB, and MD5 per
# core within 10% of openssl. The tree is removed at the end.
set -euo pipefail

BUILD=${1:-build}
RUNS=${RUNS:-3}
NPROC=$(nproc)
ROOT="$(cd "$(dirname "$0")/.." && pwd)"

cmake --build "$ROOT/$BUILD" --target bench_scan >/dev/null
BENCH="$ROOT/$BUILD/bench_scan"

WORK=$(mktemp -d "${BENCH_DIR:-/tmp}/scan-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
TREE="$WORK/client"

echo "generating the client tree in $TREE ..."
/usr/bin/python3 - "$TREE" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(7)
big = [220 * 10**6] * 3
small_count = 2000 - len(big)
rest = 2**30 - sum(big)
raw = [rng.paretovariate(1.1) for _ in range(small_count)]
scale = rest / sum(raw)
sizes = big + [max(1, int(r * scale)) for r in raw]
rng.shuffle(sizes)
chunk = os.urandom(1 << 20)
for i, size in enumerate(sizes):
    path = os.path.join(root, f"data{i % 12:02d}", f"part{i % 5}", f"file{i:05d}.bin")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        # Distinct content per file: a small header, then shared random bytes.
        f.write(i.to_bytes(8, "little"))
        left -= min(left, 8)
        while left > 0:
            n = min(left, len(chunk))
            f.write(chunk[:n])
            left -= n
PY
FILES=$(find "$TREE" -type f | wc -l)
BYTES=$(du -sb "$TREE" | cut -f1)
LARGEST=$(find "$TREE" -type f -printf '%s %p\n' | sort -n | tail -1 | cut -d' ' -f2)
echo "tree: $FILES files, $BYTES bytes; $NPROC cores"

# Page cache: read everything twice.
find "$TREE" -type f -print0 | xargs -0 cat >/dev/null
find "$TREE" -type f -print0 | xargs -0 cat >/dev/null

now() { date +%s.%N; }
# best_of NAME COMMAND...: runs the command RUNS times, prints the best wall time in seconds and
# keeps the peak resident memory (kB) of the best run in PEAK_KB.
best_of() {
  local best="" t0 t1 t peak
  for ((r = 0; r < RUNS; r++)); do
    t0=$(now)
    /usr/bin/time -f "%M" -o "$WORK/rss" bash -c "$1" >/dev/null
    t1=$(now)
    t=$(echo "$t1 - $t0" | bc -l)
    peak=$(tail -1 "$WORK/rss")
    if [ -z "$best" ] || (($(echo "$t < $best" | bc -l))); then
      best=$t
      PEAK_KB=$peak
    fi
  done
  BEST=$best
}

best_of "'$BENCH' '$TREE'"
SCAN=$BEST
SCAN_PEAK=$PEAK_KB
COUNT=$("$BENCH" "$TREE" | cut -d' ' -f1)

# As written: xargs packs as many names into one md5sum as the command line holds, so with
# this tree -P has few invocations to spread.
best_of "find '$TREE' -type f -print0 | xargs -0 -P$NPROC md5sum"
MD5SUM=$BEST
# The same with at most 16 names per md5sum, so that all cores get work.
best_of "find '$TREE' -type f -print0 | xargs -0 -n16 -P$NPROC md5sum"
MD5SUM_N=$BEST

# The machine may be shared: the two MD5 figures are taken alternately, best of RUNS each.
RATE=0
OPENSSL=0
max() { echo "if ($1 > $2) $1 else $2" | bc -l; }
for ((r = 0; r < RUNS; r++)); do
  RATE=$(max "$RATE" "$("$BENCH" --md5-rate "$LARGEST" 2)")
  OPENSSL=$(max "$OPENSSL" "$(openssl speed -evp md5 -bytes 16384 -seconds 2 2>/dev/null |
    awk '/^md5/ { v = $NF; sub(/k$/, "", v); printf "%.1f", v / 1000 }')")
done

ratio() { echo "scale=2; $1 / $2" | bc -l; }
echo
printf "%-52s %8.3f s   peak %6d MB   (%s files listed)\n" "read_local_files (bench_scan)" "$SCAN" \
  $((SCAN_PEAK / 1024)) "$COUNT"
printf "%-52s %8.3f s   ratio %s (target <= 1.0)\n" "find | xargs -0 -P$NPROC md5sum" "$MD5SUM" \
  "$(ratio "$SCAN" "$MD5SUM")"
printf "%-52s %8.3f s   ratio %s\n" "find | xargs -0 -n16 -P$NPROC md5sum" "$MD5SUM_N" \
  "$(ratio "$SCAN" "$MD5SUM_N")"
printf "%-52s %8s MB/s\n" "MD5 on one core (bench_scan --md5-rate)" "$RATE"
printf "%-52s %8s MB/s   ratio %s (target >= 0.90)\n" "openssl speed -evp md5 (16 KiB blocks)" \
  "$OPENSSL" "$(ratio "$RATE" "$OPENSSL")"
echo "peak memory of the scan: $((SCAN_PEAK / 1024)) MB (target < 256 MB)"
