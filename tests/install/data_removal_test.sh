#!/usr/bin/env bash
# The README's data removal, run as it stands there (the indented lines under "Removing
# your data"), on a data folder that is a folder and on one that is a link to a folder on
# "another disk": the data goes where it really is, then the link; what lies beside the
# data, and the home around it, stays.
# Usage: data_removal_test.sh <source folder>
set -euo pipefail
readme="$1/README.md"
commands=$(awk '/^### Removing your data/ { on = 1 } on && /^    / { sub(/^    /, ""); print } on && /^## / { exit }' "$readme")
[ -n "$commands" ] || { echo "FAILED: no commands under \"Removing your data\" in $readme"; exit 1; }

work=$(mktemp -d /tmp/korvenhale-data-removal-XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
fill() { # <folder>: what the program keeps there
  mkdir -p "$1/blobs" "$1/webview/data/localstorage" "$1/updates" "$1/ephemeral"
  echo cipher >"$1/blobs/a.enc"
  echo cookie >"$1/webview/data/cookies.sqlite"
  : >"$1/instance.lock"
}
for case in folder link; do
  home="$work/$case/home" disk="$work/$case/disk"
  mkdir -p "$home/.local/share" "$disk"
  echo "another program's" >"$home/.local/share/other" && echo kept >"$disk/beside"
  if [ "$case" = link ]; then
    fill "$disk/korvenhale-data"
    ln -s "$disk/korvenhale-data" "$home/.local/share/com.korvenhale.desktop"
  else
    fill "$home/.local/share/com.korvenhale.desktop"
  fi
  status=0
  env -u XDG_DATA_HOME HOME="$home" bash -c "set -e; $commands" >"$work/out" 2>&1 || status=$?
  left=$(cd "$work/$case" && find . | sort | tr '\n' ' ')
  expected=". ./disk ./disk/beside ./home ./home/.local ./home/.local/share ./home/.local/share/other "
  [ "$status" -eq 0 ] || { echo "FAILED: $case: status $status: $(cat "$work/out")"; failed=1; }
  [ "$left" = "$expected" ] || { echo "FAILED: $case: left $left"; echo "expected: $expected"; failed=1; }
done
[ "$failed" -eq 0 ] && echo passed
exit "$failed"
