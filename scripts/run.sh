#!/usr/bin/env bash
# Sets up what the program needs, builds it (without the tests and benchmarks) and starts it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh" --run "$root/build" -DBUILD_TESTING=OFF -DKORVENHALE_BENCHMARKS=OFF
exec "$root/build/korvenhale" "$@"
