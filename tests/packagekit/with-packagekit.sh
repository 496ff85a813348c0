#!/bin/bash
# Runs a command beside a private PackageKit, for the browser test, the bench and the screenshot (the C++
# tests have the same in PackageKitDaemons): dbus-daemon with system-bus.conf, polkitd and
# packagekitd --backend=dummy (in a network namespace of its own that counts as online), with
# temporary folders mounted over PackageKit's library and cache folders in a private mount namespace,
# so that nothing on the machine changes. The command runs with DBUS_SYSTEM_BUS_ADDRESS naming that bus;
# every daemon is stopped when it ends. Needs root and the packages dbus-daemon, polkitd, packagekit.
# Usage: with-packagekit.sh COMMAND [ARGUMENT...]
set -euo pipefail
if [ "${PSERVER_PACKAGEKIT_INSIDE:-}" != 1 ]; then
  exec env PSERVER_PACKAGEKIT_INSIDE=1 unshare --mount --propagation private "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/pserver-packagekit-XXXXXX)
chmod 755 "$work"
mkdir -p "$work/lib" "$work/cache"
mount --bind "$work/lib" /var/lib/PackageKit
mount --bind "$work/cache" /var/cache/PackageKit
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/system_bus_socket"
pids=()
stop_daemons() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  umount -l /var/lib/PackageKit /var/cache/PackageKit 2>/dev/null || true
  rm -rf "$work"
}
trap stop_daemons EXIT
wait_for_name() {
  for _ in $(seq 100); do
    if dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
         "string:$1" 2>/dev/null | grep -q 'boolean true'; then return 0; fi
    sleep 0.05
  done
  echo "with-packagekit.sh: $1 did not come up" >&2
  return 1
}
dbus-daemon --config-file="$here/system-bus.conf" --address="$DBUS_SYSTEM_BUS_ADDRESS" --nofork --nopidfile \
  >"$work/dbus-daemon.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$work/system_bus_socket" ] && break; sleep 0.02; done
/usr/lib/polkit-1/polkitd --no-debug >"$work/polkitd.log" 2>&1 &
pids+=($!)
wait_for_name org.freedesktop.PolicyKit1
unshare --net sh -c 'ip link set lo up && ip link add pk0 type veth peer name pk1 && ip addr add 192.0.2.1/24 dev pk0 &&
  ip link set pk0 up && ip link set pk1 up && ip route add default via 192.0.2.2 &&
  exec /usr/libexec/packagekitd --backend=dummy --keep-environment --disable-timer' >"$work/packagekitd.log" 2>&1 &
pids+=($!)
wait_for_name org.freedesktop.PackageKit
"$@"
