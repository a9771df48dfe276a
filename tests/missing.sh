#!/usr/bin/env bash
# Ends a test that cannot run here for want of a tool or a right. Outside CI it is skipped
# (status 77) and says why; under CI=true it fails (status 1) naming what is missing, since
# the CI set-up installs everything the tests need and a skip there means the set-up broke.
# Usage: missing.sh REASON...   or, from a test script: source missing.sh; missing REASON...
missing() {
  case "${CI:-}" in
    [Tt][Rr][Uu][Ee] | 1)
      echo "FAILED (CI=true, nothing may be skipped): $*"
      exit 1
      ;;
  esac
  echo "skipped: $*"
  exit 77
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then missing "$@"; fi
