#!/usr/bin/env bash
# Sets everything up, builds and runs every test through CTest: the regular build, then
# the same suite under AddressSanitizer + UndefinedBehaviorSanitizer, then the suites
# labelled `threaded` under ThreadSanitizer. KORVENHALE_SANITIZERS=0 skips the two
# sanitizer passes; KORVENHALE_JOBS sets how many jobs build and test at once (default:
# every processor). Under CI=true a test that is skipped fails the run: the set-up
# installs everything the tests need, so a skip there means it broke.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KORVENHALE_BUILD_DIR:-$root/build}"
export KORVENHALE_JOBS="${KORVENHALE_JOBS:-$(nproc)}"

under_ci() { case "${CI:-}" in [Tt][Rr][Uu][Ee] | 1) return 0 ;; esac; return 1; }

# Runs CTest in a build folder with further arguments; a selection that matches no test
# fails, and under CI=true so does any test that did not run.
run_ctest() {
  local dir="$1" log
  shift
  log="$(mktemp)"
  local status=0
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$KORVENHALE_JOBS" --timeout 900 "$@") 2>&1 |
    tee "$log" || status=$?
  if [ "$status" -eq 0 ] && under_ci && grep -q '^The following tests did not run:' "$log"; then
    echo "CI=true: every test must run; these were skipped:" >&2
    sed -n '/^The following tests did not run:/,/^$/p' "$log" | tail -n +2 >&2
    status=1
  fi
  rm -f "$log"
  return "$status"
}

# The tests and benchmarks are built here even where scripts/run.sh configured them out.
"$root/scripts/setup.sh" "$build" -DBUILD_TESTING=ON -DKORVENHALE_BENCHMARKS=ON
run_ctest "$build"

if [ "${KORVENHALE_SANITIZERS:-1}" != "0" ]; then
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp"
  "$root/scripts/setup.sh" "$build-asan" -DKORVENHALE_SANITIZE=address -DBUILD_TESTING=ON -DKORVENHALE_BENCHMARKS=OFF
  run_ctest "$build-asan" -LE "fuzz|load"

  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp"
  "$root/scripts/setup.sh" "$build-tsan" -DKORVENHALE_SANITIZE=thread -DBUILD_TESTING=ON -DKORVENHALE_BENCHMARKS=OFF
  run_ctest "$build-tsan" -L threaded
fi
