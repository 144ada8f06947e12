#!/bin/sh
# Runs a test binary inside the network and mount namespaces that `unshare -rnm -pf` made for it: a
# dummy LAN (d0, 192.168.77.5/24 with the default route) and, when an Avahi daemon is at hand, a private
# D-Bus system bus and avahi-daemon bound to d0. With "peer", the cable's other end (d1, 192.168.77.6)
# is a second machine: a network and mount namespace of its own with its own bus and daemon, both
# required. Nothing here reaches the host's network or its /run.
# Usage (inside the namespace): lan_namespace.sh BINARY GTEST_FILTER [peer]
# Exit 77: the namespaces or the daemons the run needs could not be set up (the caller fails, naming them).
set -eu
bin=$1
filter=$2
mode=${3:-}
daemon=""
for d in "${VORNIX_AVAHI_ROOT:-$HOME/.cache/vornix-avahi/root}/usr/sbin/avahi-daemon" /usr/sbin/avahi-daemon; do
  if [ -x "$d" ]; then daemon=$d; break; fi
done
avahi=yes
{ [ -n "$daemon" ] && command -v dbus-daemon >/dev/null; } || avahi=no
if [ "$mode" = peer ]; then
  [ $avahi = yes ] || exit 77
  command -v avahi-publish >/dev/null || exit 77
fi
libs=$(dirname "$(dirname "$daemon")")/lib/x86_64-linux-gnu

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ $avahi = yes ]; then
  # The daemon insists on its user even when told to keep root; give it one in private copies (uid 0 of
  # the namespace, replacing the host's own avahi user, whose uid is not mapped here).
  grep -v "^avahi:" /etc/passwd > "$work/passwd"; echo "avahi:x:0:0::/run/avahi-daemon:/bin/false" >> "$work/passwd"
  grep -v "^avahi:" /etc/group > "$work/group"; echo "avahi:x:0:" >> "$work/group"
  mount --bind "$work/passwd" /etc/passwd || exit 77
  mount --bind "$work/group" /etc/group || exit 77
  cat > "$work/bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
  for side in d0 d1; do
    cat > "$work/avahi-$side.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=$side
enable-dbus=yes
host-name=vornix-test-$side
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
  done
fi

# One side's /run, bus and daemon (in the network and mount namespaces it runs in). Exit 77: no private
# /run; 1: the daemon did not come up.
cat > "$work/side.sh" <<'SIDE'
set -eu
work=$1 daemon=$2 libs=$3 side=$4 avahi=$5
mount -t tmpfs tmpfs /run || exit 77
[ "$avahi" = yes ] || exit 0
mkdir -p /run/dbus /run/avahi-daemon
dbus-daemon --config-file="$work/bus.conf" --fork --nopidfile
LD_LIBRARY_PATH="$libs" "$daemon" -f "$work/avahi-$side.conf" --no-drop-root --no-chroot --no-rlimits -D || true
# The daemon answers on the bus once it has chosen its host name.
i=0
while [ $i -lt 100 ]; do
  if timeout 2 dbus-send --system --print-reply --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q "int32 2"; then
    exit 0
  fi
  sleep 0.1
  i=$((i + 1))
done
exit 1
SIDE

ip link set lo up || exit 77
ip link add d0 type veth peer name d1 || exit 77
if [ "$mode" = peer ]; then
  # The peer: a process holding its own network and mount namespaces.
  unshare -nm sleep 100000 &
  peer=$!
  sleep 0.2
  ip link set d1 netns "$peer" || exit 77
  nsenter -t "$peer" -n sh -c 'ip link set lo up && ip addr add 192.168.77.6/24 dev d1 && ip link set d1 up && ip route add default via 192.168.77.1 dev d1' || exit 77
  nsenter -t "$peer" -n -m sh "$work/side.sh" "$work" "$daemon" "$libs" d1 yes || exit 77
  export VORNIX_PARTY_NETNS=1 VORNIX_PARTY_PEER_PID=$peer
else
  ip link set d1 up
fi
ip addr add 192.168.77.5/24 dev d0
ip link set d0 up
ip route add default via 192.168.77.1 dev d0
rc=0
sh "$work/side.sh" "$work" "$daemon" "$libs" d0 $avahi || rc=$?
if [ $rc -eq 0 ]; then
  [ $avahi = no ] || export VORNIX_TEST_AVAHI=1
elif [ $rc -eq 77 ] || [ "$mode" = peer ]; then
  exit 77
fi
VORNIX_LAN_NETNS=1 "$bin" --gtest_filter="$filter"
