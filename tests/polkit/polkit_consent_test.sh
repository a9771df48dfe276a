#!/usr/bin/env bash
# Checks the polkit consent backend against a real polkit daemon: a private system bus and
# polkitd run inside a mount namespace of this test, with the program's action file and
# test rules mounted over polkit's own folders, so the machine's polkit set-up is never
# touched. The probe runs as different users, since polkit authorizes root for everything;
# they run a copy of it in a folder of the test's own, as the build may lie in a folder
# only its owner can reach.
# Usage: polkit_consent_test.sh PROBE POLICY-FILE
# Where the pieces or the rights for this are missing it is skipped (status 77), saying
# which; under CI=true it fails instead.
set -euo pipefail
probe="$1"
policy="$2"
polkitd=/usr/lib/polkit-1/polkitd
users=(nobody daemon bin)
source "$(dirname "${BASH_SOURCE[0]}")/../missing.sh"

if [ "${IN_POLKIT_NAMESPACE:-}" != 1 ]; then
  for tool in unshare setpriv dbus-daemon dbus-send pkttyagent script; do
    command -v "$tool" >/dev/null || missing "$tool not found in PATH"
  done
  [ -x "$polkitd" ] || missing "polkitd not found ($polkitd)"
  for user in "${users[@]}"; do id "$user" >/dev/null 2>&1 || missing "no user $user to run the probe as"; done
  [ "$(id -u)" -eq 0 ] || missing "needs root for a mount namespace and to run the probe as other users"
  unshare --mount --propagation private true 2>/dev/null || missing "no mount namespace (unshare --mount failed)"
  exec env IN_POLKIT_NAMESPACE=1 unshare --mount --propagation private bash "$0" "$@"
fi

# In /tmp rather than TMPDIR: the other users must reach it, and TMPDIR may be private.
work="$(mktemp -d /tmp/korvenhale-polkit-XXXXXX)"
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# What the other users run, and what it reads: the probe, and the suppression files that
# sanitizer options may name inside the checkout.
install -m 0755 "$probe" "$work/polkit_probe"
probe="$work/polkit_probe"
for var in ASAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS UBSAN_OPTIONS; do
  [ -n "${!var:-}" ] || continue
  IFS=: read -ra options <<<"${!var}"
  for i in "${!options[@]}"; do
    if [[ "${options[$i]}" == suppressions=* ]]; then
      install -m 0644 "${options[$i]#suppressions=}" "$work/$var.supp"
      options[$i]="suppressions=$work/$var.supp"
    fi
  done
  export "$var=$(IFS=:; echo "${options[*]}")"
done
for user in "${users[@]}"; do
  setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups test -x "$probe" ||
    { echo "FAIL: $user cannot run $probe"; exit 1; }
done

mkdir -p "$work/actions" "$work/rules" "$work/bus"
chmod 755 "$work/actions" "$work/rules" "$work/bus"
install -m 0644 "$policy" "$work/actions/"
cat > "$work/rules/50-korvenhale-test.rules" <<'EOF'
polkit.addRule(function(action, subject) {
  if (action.id != "com.korvenhale.desktop.verify-user") return polkit.Result.NOT_HANDLED;
  if (subject.user == "nobody") return polkit.Result.YES;
  if (subject.user == "daemon") return polkit.Result.NO;
  return polkit.Result.NOT_HANDLED;
});
EOF
chmod 644 "$work/rules/"*
mount --bind "$work/actions" /usr/share/polkit-1/actions
[ -d /usr/share/polkit-1/rules.d ] && mount --bind "$work/rules" /usr/share/polkit-1/rules.d
[ -d /etc/polkit-1/rules.d ] && mount --bind "$work/rules" /etc/polkit-1/rules.d

bus="unix:path=$work/bus/socket"
cat > "$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>$bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile 2>"$work/bus.log" &
pids+=($!)
for _ in $(seq 200); do [ -S "$work/bus/socket" ] && break; sleep 0.05; done
[ -S "$work/bus/socket" ] || { echo "FAIL: the private system bus did not start"; cat "$work/bus.log"; exit 1; }
chmod 777 "$work/bus/socket"

DBUS_SYSTEM_BUS_ADDRESS="$bus" "$polkitd" >"$work/polkitd.log" 2>&1 &
pids+=($!)
polkit_up() {
  DBUS_SYSTEM_BUS_ADDRESS="$bus" dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetNameOwner string:org.freedesktop.PolicyKit1 >/dev/null 2>&1
}
for _ in $(seq 200); do polkit_up && break; sleep 0.05; done
polkit_up || { echo "FAIL: polkitd did not take its name on the bus"; cat "$work/polkitd.log"; exit 1; }

action=com.korvenhale.desktop.verify-user
failures=0
passes=0
# The probe prints every outcome, errors included, and ends with 0; any other status is a
# crash, a time-out or a sanitizer's report (on standard error above).
check() {  # user action mode expected [bus]
  local user="$1" act="$2" mode="$3" expected="$4" address="${5:-$bus}" got status=0
  if [ "$user" = root ]; then
    got="$(timeout 30 "$probe" "$address" "$act" "$mode")" || status=$?
  else
    got="$(timeout 30 setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups "$probe" "$address" "$act" "$mode")" || status=$?
  fi
  if [ "$got" = "$expected" ] && [ "$status" -eq 0 ]; then
    passes=$((passes + 1))
  else
    failures=$((failures + 1))
    echo "FAIL: $user $act $mode: expected '$expected' and status 0, got '$got' and status $status"
  fi
}

# Allowed by the rules, refused by them, and left to the action's auth_self with no
# authentication agent running: polkit can ask (available) but nobody answers (false).
check nobody "$action" available true
check nobody "$action" verify true
check daemon "$action" available false
check daemon "$action" verify false
check bin "$action" available true
check bin "$action" verify false
# polkit's own rule for uid 0.
check root "$action" verify true
# Failures come back as texts with the code made from the error.
check bin com.korvenhale.desktop.not-installed available \
  "error: Action com.korvenhale.desktop.not-installed is not registered (0x80030000)"
check bin com.korvenhale.desktop.not-installed verify \
  "error: Action com.korvenhale.desktop.not-installed is not registered (0x80030000)"
# No system bus at all.
check bin "$action" available "error: Could not connect: No such file or directory (0x80010001)" \
  "unix:path=$work/bus/missing"
check bin "$action" verify "error: Could not connect: No such file or directory (0x80010001)" \
  "unix:path=$work/bus/missing"

# A real authentication agent (pkttyagent on a terminal of its own) asks, and the person
# breaks off (end of input at the password prompt, which ends the agent): not verified.
mkdir "$work/agent"
chown bin "$work/agent"
chmod 644 "$work/polkitd.log"
status=0
got="$(DBUS_SYSTEM_BUS_ADDRESS="$bus" timeout 30 setpriv --reuid=bin --regid="$(id -g bin)" --clear-groups bash -c '
  work="$1"
  {
    for _ in $(seq 400); do grep -q "Password:" "$work/agent/out" 2>/dev/null && break; sleep 0.05; done
    printf "\004"
  } | script -qfc "pkttyagent --process $$" /dev/null >"$work/agent/out" 2>&1 &
  for _ in $(seq 400); do
    grep -q "Registered Authentication Agent for unix-process:$$:" "$work/polkitd.log" && break
    sleep 0.05
  done
  exec "$2" "$3" "$4" verify' _ "$work" "$probe" "$bus" "$action")" || status=$?
if [ "$got" = false ] && [ "$status" -eq 0 ] && grep -q "AUTHENTICATING FOR $action" "$work/agent/out"; then
  passes=$((passes + 1))
else
  failures=$((failures + 1))
  echo "FAIL: dismissed dialog: expected 'false' and status 0 after the agent asked, got '$got' and status $status"
  cat "$work/agent/out" || true
fi

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
