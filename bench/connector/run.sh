#!/usr/bin/env bash
# Benchmarks the connector against a WebSocket server built on the npm package `ws` that
# does the same work (UTF-8 check, JSON parse, the identical reply), like with like: each
# server in a process of its own serving on one thread, the client in another, on
# loopback. Several runs (default 5); in each, for 30-byte and 4 KiB requests, both servers
# are measured one after the other, in alternating order. Prints every run, then each
# figure as the ratio connector / ws: the median of the runs and their lowest and highest,
# beside each server's median.
#   bench/connector/run.sh [build-dir] [seconds per throughput run] [runs]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
seconds="${2:-3}"
runs="${3:-5}"

(cd "$here" && npm ci --no-audit --no-fund --silent)
cmake --build "$build" --target connector_bench connector_bench_server

results="$(mktemp)"
server_pid=""
trap 'rm -f "$results"; [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true' EXIT

measure() {  # <server> <size> <run>
  local server="$1" size="$2" run="$3" port
  if [ "$server" = connector ]; then
    coproc SERVER { exec "$build/bench/connector_bench_server"; }
  else
    coproc SERVER { exec node "$here/same_work_server.js"; }
  fi
  server_pid="$SERVER_PID"
  read -r port <&"${SERVER[0]}"
  local line
  line="$("$build/bench/connector_bench" --port "$port" --pid "$server_pid" --size "$size" --seconds "$seconds")"
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  echo "run=$run server=$server size=$size $line" | tee -a "$results"
}

for run in $(seq 1 "$runs"); do
  for size in 30 4096; do
    if [ $((run % 2)) -eq 1 ]; then order="connector ws"; else order="ws connector"; fi
    for server in $order; do measure "$server" "$size" "$run"; done
  done
done

python3 - "$results" <<'PY'
import sys, statistics
rows = [dict(f.split("=", 1) for f in line.split()) for line in open(sys.argv[1])]
metrics = [("p50_us", "round trip p50"), ("p99_us", "round trip p99"), ("rate1", "messages/s, 1 connection"),
           ("rate64", "messages/s, 64 connections"), ("cpu1_us", "server CPU us/message, 1 conn."),
           ("cpu64_us", "server CPU us/message, 64 conn.")]
print()
runs = len({r["run"] for r in rows})
print(f"ratio connector / ws (same work, one serving thread each): median of {runs} runs [lowest - highest];"
      " each server's median beside it")
for size in ("30", "4096"):
    print(f"\n{size}-byte requests")
    print(f"{'':34} {'ratio':>6} {'spread':>15} {'connector':>11} {'ws':>11}")
    for key, name in metrics:
        ours = {r["run"]: float(r[key]) for r in rows if r["server"] == "connector" and r["size"] == size}
        theirs = {r["run"]: float(r[key]) for r in rows if r["server"] == "ws" and r["size"] == size}
        ratios = sorted(ours[k] / theirs[k] for k in ours)
        print(f"{name:34} {statistics.median(ratios):6.2f} [{ratios[0]:5.2f} - {ratios[-1]:5.2f}] "
              f"{statistics.median(ours.values()):11.2f} {statistics.median(theirs.values()):11.2f}")
PY
