#!/usr/bin/env bash
# Installs the Debian packages the project needs, then configures and builds it.
# Usage: scripts/setup.sh [--run] [build-dir] [extra cmake arguments...]
# The packages: those the program needs to build and run (scripts/deps-run.txt), and
# unless --run is given, the tests' tool chain too (scripts/deps.txt).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
lists=("$root/scripts/deps-run.txt" "$root/scripts/deps.txt")
if [ "${1:-}" = "--run" ]; then
  lists=("$root/scripts/deps-run.txt")
  shift
fi
build="${1:-$root/build}"
shift || true

mapfile -t packages < <(cat "${lists[@]}" | grep -v '^\s*#' | sed '/^\s*$/d')
# How root's commands run: directly as root, through sudo, or (neither) not at all.
sudo=""
can_be_root=1
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then sudo="sudo"; else can_be_root=0; fi
fi
# What is installed, and what installed packages provide: a Node.js from outside Debian
# (NodeSource's nodejs) provides npm and conflicts with Debian's npm package.
declare -A present=()
while read -r name; do present[$name]=1; done < <(
  dpkg-query -W -f='${db:Status-Abbrev}|${Package}|${Provides}\n' 2>/dev/null | awk -F'|' '
    $1 ~ /^ii/ {
      print $2
      n = split($3, provided, /, */)
      for (i = 1; i <= n; i++) { sub(/ .*/, "", provided[i]); if (provided[i] != "") print provided[i] }
    }')
missing=()
for p in "${packages[@]}"; do
  [ -n "${present[$p]:-}" ] || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$can_be_root" -eq 0 ]; then
    echo "missing Debian packages: ${missing[*]}; as root, run: apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The polkit action behind user verification; polkit reads actions from this folder only.
policy="$root/data/com.korvenhale.desktop.policy"
actions=/usr/share/polkit-1/actions
if [ -d "$actions" ] && ! cmp -s "$policy" "$actions/$(basename "$policy")"; then
  if [ "$can_be_root" -eq 0 ] || ! $sudo install -m 0644 "$policy" "$actions/"; then
    echo "warning: $policy not installed in $actions: user verification stays unavailable" >&2
  fi
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" "$@"
cmake --build "$build" -j "${KORVENHALE_JOBS:-$(nproc)}"
