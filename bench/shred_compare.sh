#!/usr/bin/env bash
# Runs the shredding benchmark and prints, per size, how shred_and_delete compares with
# coreutils' `shred -n 0 -z -u` and with a plain write + fsync of the same size, and what
# a sparse file of 50 GiB costs against a dense file of what it holds.
# Usage: bench/shred_compare.sh [build-dir] [extra benchmark flags...]
set -euo pipefail
build="${1:-build}"
shift || true
bench="$build/bench/shred_bench"
if [[ ! -x "$bench" ]]; then
  echo "no $bench: build with Google Benchmark installed first" >&2
  exit 1
fi
command -v shred >/dev/null || { echo "coreutils shred not found" >&2; exit 1; }

csv="$("$bench" --benchmark_format=csv --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true "$@" 2>/dev/null)"
echo "$csv" | grep -E '^"?BM_' | grep '_median' | cut -d, -f1,3,5
echo
echo "$csv" | awk -F, '
  /_median/ {
    gsub(/"/, "", $1)
    split($1, part, "/")
    name = part[1]; size = part[2]
    if (name == "BM_ProcessStart") { start = $3; next }
    if (name == "BM_ShredSparse50GiB") { sparse = $3; next }
    if (name == "BM_ShredAndDelete" && size == 2097152) { dense2 = $3; next }
    t[name, size] = $3; sizes[size] = 1
  }
  END {
    printf "%-10s %12s %12s %12s %18s %14s\n", "size", "ours ms", "coreutils ms", "write ms",
           "coreutils/ours", "ours/write"
    for (s in sizes) {
      ours = t["BM_ShredAndDelete", s]; cu = t["BM_CoreutilsShred", s]; wr = t["BM_WriteFsync", s]
      printf "%-10s %12.2f %12.2f %12.2f %18.2f %14.2f\n", (s / 1048576) " MiB", ours, cu, wr, cu / ours, ours / wr
    }
    if (sparse != "") printf "\na sparse file of 50 GiB holding 2 MiB shreds in %.2f ms (a dense one of 2 MiB: %.2f ms)\n", sparse, dense2
    if (start != "") printf "\nstarting a program through the shell takes %.2f ms of each coreutils run\n", start
  }'
