#!/usr/bin/env bash
# Runs a command beside Debian's real polkitd: a private system bus (a dbus-daemon of its
# own, DBUS_SYSTEM_BUS_ADDRESS pointing at it) in a private mount namespace whose polkit
# folders are empty and writable, so the command installs or removes our action itself
# and starts and stops polkitd as it needs. Needs root (mounts; polkitd trusts uid 0 as
# the agent's helper); the command drops privileges for the program it tests.
# Usage: with-polkitd.sh CMD ARGS...   Exit status 77: cannot run here.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "with-polkitd: needs root (CI runs as root)" >&2
  exit 77
fi
if [ ! -x /usr/lib/polkit-1/polkitd ]; then
  echo "with-polkitd: polkitd is not installed" >&2
  exit 77
fi
if [ -z "${KR_POLKIT_NAMESPACE:-}" ]; then
  exec env KR_POLKIT_NAMESPACE=1 unshare --mount --propagation private -- "$0" "$@"
fi

for d in /usr/share/polkit-1/actions /usr/share/polkit-1/rules.d /etc/polkit-1/rules.d; do
  mkdir -p "$d"
  mount -t tmpfs -o mode=0755 tmpfs "$d"
done
# No logind runs here, so polkitd finds no active session for the program and would fall
# back to the action's allow_any ("no"). This rule gives our action what the user's active
# desktop session gets from allow_active: authentication as that user.
cat > /etc/polkit-1/rules.d/50-kestrune-test.rules <<'RULES'
polkit.addRule(function(action, subject) {
    if (action.id == "com.kestrune.unlock")
        return polkit.Result.AUTH_SELF;
});
RULES

tmp=$(mktemp -d)
chmod 755 "$tmp"
cat > "$tmp/system.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$tmp/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$tmp/system.conf" --nofork 2>/dev/null &
bus_pid=$!
cleanup() { kill "$bus_pid" 2>/dev/null || true; wait "$bus_pid" 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT
for _ in $(seq 100); do
  [ -S "$tmp/system_bus_socket" ] && break
  sleep 0.05
done
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$tmp/system_bus_socket"
export KR_POLKIT_ACTIONS=/usr/share/polkit-1/actions
"$@"
