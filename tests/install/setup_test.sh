#!/usr/bin/env bash
# scripts/setup.sh run by a user who is not root and has no sudo, while packages are
# missing: one line on standard error naming them and the command to run as root, status 1,
# and nothing else done. Runs a copy with package lists of its own (in each, a package that
# does not exist beside one that is installed) and a PATH without sudo; as root, as the user
# nobody. With --run it asks only for what the program needs; without, for the tests' too.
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
printf 'bash\nkorvenhale-no-such-package\n' >"$work/scripts/deps-run.txt"
printf '# the tests\nkorvenhale-test-tool\nbash\n' >"$work/scripts/deps.txt"
chmod -R a+rX "$work"
# The few tools the script needs before it would install anything; sudo is not among them.
for tool in bash dirname grep sed id dpkg-query awk cmp cat; do
  ln -s "$(command -v "$tool")" "$work/bin/$tool"
done

as_user=()
[ "$(id -u)" -ne 0 ] || as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
failed=0
# (setup.sh's first argument or none, the packages it must name)
for case in "|korvenhale-no-such-package korvenhale-test-tool" "--run|korvenhale-no-such-package"; do
  option=${case%%|*} named=${case#*|}
  status=0
  "${as_user[@]}" env -i PATH="$work/bin" HOME=/nonexistent bash "$work/scripts/setup.sh" $option "$work/build" \
    >"$work/out" 2>"$work/err" || status=$?
  expected="missing Debian packages: $named; as root, run: apt-get install --no-install-recommends $named"
  what="setup.sh ${option:-without --run}"
  [ "$status" -eq 1 ] || { echo "FAILED: $what: status $status, expected 1"; failed=1; }
  [ "$(cat "$work/err")" = "$expected" ] || { echo "FAILED: $what: standard error was:"; cat "$work/err"; echo "expected: $expected"; failed=1; }
  [ ! -s "$work/out" ] || { echo "FAILED: $what: standard output was:"; cat "$work/out"; failed=1; }
  [ ! -e "$work/build" ] || { echo "FAILED: $what: it went on to configure $work/build"; failed=1; }
done
[ "$failed" -eq 0 ] && echo passed
exit "$failed"
