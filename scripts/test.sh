#!/usr/bin/env bash
# Sets everything up, builds and runs every test through CTest: the regular build, then
# the same suite under AddressSanitizer + UndefinedBehaviorSanitizer, then the threaded
# parts under ThreadSanitizer. KORVENHALE_SANITIZERS=0 skips the two sanitizer passes.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KORVENHALE_BUILD_DIR:-$root/build}"
jobs="$(nproc)"

"$root/scripts/setup.sh" "$build"
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900)

if [ "${KORVENHALE_SANITIZERS:-1}" != "0" ]; then
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp"
  "$root/scripts/setup.sh" "$build-asan" -DKORVENHALE_SANITIZE=address -DKORVENHALE_BENCHMARKS=OFF
  (cd "$build-asan" && ctest --output-on-failure -j "$jobs" --timeout 900 -LE "fuzz|load")

  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp"
  "$root/scripts/setup.sh" "$build-tsan" -DKORVENHALE_SANITIZE=thread -DKORVENHALE_BENCHMARKS=OFF
  (cd "$build-tsan" && ctest --output-on-failure -j "$jobs" --timeout 900 -L threaded)
fi
