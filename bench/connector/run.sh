#!/usr/bin/env bash
# Benchmarks the connector against a WebSocket server built on the npm package `ws` that
# does the same work (UTF-8 check, JSON parse, the identical reply), like with like: each
# server in a process of its own serving on one thread and pinned to a core of its own,
# the client pinned to two further cores, on loopback. Where the scheduler puts the
# threads otherwise decides the round trip more than either server does. Several runs
# (default 5); in each, for 30-byte and 4 KiB requests, both servers run at once: round
# trips on one connection go to each in turn, so both meet the same machine; then each
# server alone at 1 and 64 connections, with 1 request in flight on each (the extension
# keeps one) and with 32, the order of the servers alternating from run to run. Every
# reply is checked byte for byte. Prints every run, then each figure as the ratio
# connector / ws: the median of the runs and their lowest and highest, beside each
# server's median.
#   bench/connector/run.sh [build-dir] [seconds per load] [runs]
# The cores: KORVENHALE_BENCH_CPUS="<connector> <ws> <client>" (default "1 2 3,4"); pick
# idle ones on a shared machine.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
seconds="${2:-3}"
runs="${3:-5}"

(cd "$here" && npm ci --no-audit --no-fund --silent)
cmake --build "$build" --target connector_bench connector_bench_server

read -r cpu_ours cpu_ws cpu_client <<<"${KORVENHALE_BENCH_CPUS:-1 2 3,4}"

results="$(mktemp)"
pids=()
trap 'rm -f "$results"; for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT

measure() {  # <size> <run>
  local size="$1" run="$2" port ref_port line
  coproc OURS { exec taskset -c "$cpu_ours" "$build/bench/connector_bench_server"; }
  local pid="$OURS_PID"
  read -r port <&"${OURS[0]}"
  coproc THEIRS { exec taskset -c "$cpu_ws" node "$here/same_work_server.js"; }
  local ref_pid="$THEIRS_PID"
  read -r ref_port <&"${THEIRS[0]}"
  pids=("$pid" "$ref_pid")
  taskset -c "$cpu_client" "$build/bench/connector_bench" --port "$port" --pid "$pid" --ref-port "$ref_port" --ref-pid "$ref_pid" \
    --size "$size" --seconds "$seconds" --reference-first $((run % 2 == 0)) |
    while read -r line; do echo "run=$run size=$size $line" | tee -a "$results"; done
  kill "$pid" "$ref_pid"
  wait "$pid" "$ref_pid" 2>/dev/null || true
  pids=()
}

for run in $(seq 1 "$runs"); do
  for size in 30 4096; do measure "$size" "$run"; done
done

python3 - "$results" <<'PY'
import sys, statistics
rows = [dict(f.split("=", 1) for f in line.split()) for line in open(sys.argv[1])]
metrics = [("p50_us", "round trip p50, 1 conn."), ("p99_us", "round trip p99, 1 conn."),
           ("p50_64_us", "round trip p50, 64 conn."),
           ("cpu1_w1_us", "CPU us/message, 1 conn., 1 in flight"),
           ("cpu64_w1_us", "CPU us/message, 64 conn., 1 in flight"),
           ("cpu1_w32_us", "CPU us/message, 1 conn., 32 in flight"),
           ("cpu64_w32_us", "CPU us/message, 64 conn., 32 in flight"),
           ("rate1_w1", "messages/s, 1 conn., 1 in flight"), ("rate64_w1", "messages/s, 64 conn., 1 in flight"),
           ("rate1_w32", "messages/s, 1 conn., 32 in flight"), ("rate64_w32", "messages/s, 64 conn., 32 in flight")]
print()
runs = len({r["run"] for r in rows})
print(f"ratio connector / ws (same work, one serving thread each, each pinned to a core of its own):"
      f" median of {runs} runs [lowest - highest]; each server's median beside it")
for size in ("30", "4096"):
    print(f"\n{size}-byte requests")
    print(f"{'':40} {'ratio':>6} {'spread':>15} {'connector':>11} {'ws':>11}")
    for key, name in metrics:
        ours = {r["run"]: float(r[key]) for r in rows if r["server"] == "connector" and r["size"] == size}
        theirs = {r["run"]: float(r[key]) for r in rows if r["server"] == "ws" and r["size"] == size}
        ratios = sorted(ours[k] / theirs[k] for k in ours)
        print(f"{name:40} {statistics.median(ratios):6.2f} [{ratios[0]:5.2f} - {ratios[-1]:5.2f}] "
              f"{statistics.median(ours.values()):11.2f} {statistics.median(theirs.values()):11.2f}")
PY
