#!/usr/bin/env bash
# scripts/setup.sh run by a user who is not root and has no sudo, while packages are
# missing: one line on standard error naming them and the command to run as root, status 1,
# and nothing else done. Runs a copy with a deps.txt of its own (two packages that do not
# exist beside one that is installed) and a PATH without sudo; as root, as the user nobody.
# Usage: setup_test.sh <source folder>
set -euo pipefail
source "$(dirname "$0")/../missing.sh"
src=$1
command -v setpriv >/dev/null || [ "$(id -u)" -ne 0 ] || missing "setpriv not found (util-linux): the test runs setup.sh as nobody"

work=$(mktemp -d /tmp/korvenhale-setup-XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
mkdir "$work/scripts" "$work/bin"
cp "$src/scripts/setup.sh" "$work/scripts/"
printf 'bash\nkorvenhale-no-such-package\nanother-missing-one\n' >"$work/scripts/deps.txt"
chmod -R a+rX "$work"
# The few tools the script needs before it would install anything; sudo is not among them.
for tool in bash dirname grep sed id dpkg-query awk cmp cat; do
  ln -s "$(command -v "$tool")" "$work/bin/$tool"
done

as_user=()
[ "$(id -u)" -ne 0 ] || as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
status=0
"${as_user[@]}" env -i PATH="$work/bin" HOME=/nonexistent bash "$work/scripts/setup.sh" "$work/build" \
  >"$work/out" 2>"$work/err" || status=$?

expected="missing Debian packages: korvenhale-no-such-package another-missing-one; as root, run: apt-get install --no-install-recommends korvenhale-no-such-package another-missing-one"
failed=0
[ "$status" -eq 1 ] || { echo "FAILED: status $status, expected 1"; failed=1; }
[ "$(cat "$work/err")" = "$expected" ] || { echo "FAILED: standard error was:"; cat "$work/err"; echo "expected: $expected"; failed=1; }
[ ! -s "$work/out" ] || { echo "FAILED: standard output was:"; cat "$work/out"; failed=1; }
[ ! -e "$work/build" ] || { echo "FAILED: it went on to configure $work/build"; failed=1; }
[ "$failed" -eq 0 ] && echo passed
exit "$failed"
