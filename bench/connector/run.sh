#!/usr/bin/env bash
# Benchmarks the connector against a minimal WebSocket echo server built on the npm
# package `ws`, on loopback, and prints both with their ratios.
#   bench/connector/run.sh [build-dir] [seconds per throughput run]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
seconds="${2:-3}"

(cd "$here" && npm ci --no-audit --no-fund --silent)
cmake --build "$build" --target connector_bench

coproc ECHO { exec node "$here/echo_server.js"; }
trap 'kill "$ECHO_PID" 2>/dev/null || true' EXIT
read -r port <&"${ECHO[0]}"
"$build/bench/connector_bench" --echo-port "$port" --seconds "$seconds"
