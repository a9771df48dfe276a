#!/usr/bin/env bash
# Installs the Debian packages the project needs, then configures and builds it.
# Usage: scripts/setup.sh [build-dir] [extra cmake arguments...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
shift || true

mapfile -t packages < <(grep -v '^\s*#' "$root/scripts/deps.txt" | sed '/^\s*$/d')
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The polkit action behind user verification; polkit reads actions from this folder only.
policy="$root/data/com.korvenhale.desktop.policy"
actions=/usr/share/polkit-1/actions
if [ -d "$actions" ] && ! cmp -s "$policy" "$actions/$(basename "$policy")"; then
  $sudo install -m 0644 "$policy" "$actions/" ||
    echo "warning: $policy not installed in $actions: user verification stays unavailable" >&2
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" "$@"
cmake --build "$build" -j "${KORVENHALE_JOBS:-$(nproc)}"
