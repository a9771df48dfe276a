#!/usr/bin/env bash
# Builds the connector's fuzz targets with clang, or runs one of them for a bounded time.
#   run.sh build <build-dir>
#   run.sh run <build-dir> <handshake|incoming|frames> <seconds>
# A run fails (non-zero) on any finding: a crash, a sanitizer report, a leak, an input
# that takes over 10 s. Findings are kept in <build-dir>/findings.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
action="$1"
build="$2"

case "$action" in
  build)
    generator=()
    command -v ninja >/dev/null && generator=(-G Ninja)
    CC=clang CXX=clang++ cmake -S "$here" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$build"
    ;;
  run)
    name="$3"
    seconds="$4"
    case "$name" in
      handshake) dict="$here/http.dict" ;;
      incoming) dict="$here/json.dict" ;;
      frames) dict="$here/frames.dict" ;;
      *) echo "unknown fuzz target: $name" >&2; exit 2 ;;
    esac
    # New inputs go to a corpus of the build's own; the seeds in the tree stay as they are.
    corpus="$build/corpus/$name"
    mkdir -p "$corpus" "$build/findings"
    "$build/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -dict="$dict" \
      -artifact_prefix="$build/findings/$name-" -print_final_stats=1 \
      "$corpus" "$here/corpus/$name"
    ;;
  *)
    echo "usage: run.sh build <dir> | run.sh run <dir> <target> <seconds>" >&2
    exit 2
    ;;
esac
