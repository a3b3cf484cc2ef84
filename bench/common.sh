# Shared by the benchmark scripts that run the sample content server (source it after
# `cd` to the repository root): a work directory removed at exit with the server stopped,
# the server itself, timing and medians.

# make_work TEMPLATE: sets WORK to a fresh directory made from TEMPLATE (mktemp -d); it and
# the server started by start_content_server go when the script exits.
make_work() {
  WORK=$(mktemp -d "$1")
  SERVER_PID=
  trap bench_cleanup EXIT
}
bench_cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}

# start_content_server ROOT: serves ROOT on 127.0.0.1 with tools/content_server.py in the
# background; sets SERVER_PID and PORT once it listens.
start_content_server() {
  /usr/bin/python3 tools/content_server.py serve "$1" --port 0 > "$WORK/server.out" &
  SERVER_PID=$!
  for _ in $(seq 100); do grep -q listening "$WORK/server.out" 2>/dev/null && break; sleep 0.1; done
  PORT=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$WORK/server.out")
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# elapsed COMMAND...: runs COMMAND and prints its wall time in seconds.
elapsed() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@"
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}'
}

# measure FUNCTION: the median of what FUNCTION prints over RUNS runs.
measure() {
  local values=()
  for _ in $(seq "$RUNS"); do values+=("$($1)"); done
  printf '%s\n' "${values[@]}" | median
}
