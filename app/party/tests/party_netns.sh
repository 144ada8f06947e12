#!/bin/sh
# Two machines on one cable, inside the namespaces `unshare -rnm -pf` made for the test: this side (d0,
# 192.168.77.5) and a peer (d1, 192.168.77.6) in a network and mount namespace of its own, each with a
# private D-Bus system bus and its own avahi-daemon. Nothing reaches the host's network or its /run.
# Usage (inside the namespace): party_netns.sh BINARY GTEST_FILTER
# Exit 77: the namespaces or the daemons could not be set up (the caller skips).
set -eu
bin=$1
filter=$2
daemon=""
for d in "${VORNIX_AVAHI_ROOT:-$HOME/.cache/vornix-avahi/root}/usr/sbin/avahi-daemon" /usr/sbin/avahi-daemon; do
  if [ -x "$d" ]; then daemon=$d; break; fi
done
[ -n "$daemon" ] || exit 77
command -v dbus-daemon >/dev/null || exit 77
command -v avahi-publish >/dev/null || exit 77
libs=$(dirname "$(dirname "$daemon")")/lib/x86_64-linux-gnu

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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

# Starts the bus and the daemon of one side (in the network and mount namespaces it runs in).
cat > "$work/side.sh" <<'SIDE'
set -eu
work=$1 daemon=$2 libs=$3 side=$4
mount -t tmpfs tmpfs /run
mkdir -p /run/dbus /run/avahi-daemon
dbus-daemon --config-file="$work/bus.conf" --fork --nopidfile
LD_LIBRARY_PATH="$libs" "$daemon" -f "$work/avahi-$side.conf" --no-drop-root --no-chroot --no-rlimits -D || true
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
# The peer: a process holding its own network and mount namespaces.
unshare -nm sleep 100000 &
peer=$!
sleep 0.2
ip link set d1 netns "$peer" || exit 77
ip addr add 192.168.77.5/24 dev d0
ip link set d0 up
ip route add default via 192.168.77.1 dev d0
nsenter -t "$peer" -n sh -c 'ip link set lo up && ip addr add 192.168.77.6/24 dev d1 && ip link set d1 up && ip route add default via 192.168.77.1 dev d1' || exit 77
nsenter -t "$peer" -n -m sh "$work/side.sh" "$work" "$daemon" "$libs" d1 || exit 77
sh "$work/side.sh" "$work" "$daemon" "$libs" d0 || exit 77
VORNIX_PARTY_NETNS=1 VORNIX_PARTY_PEER_PID=$peer "$bin" --gtest_filter="$filter"
