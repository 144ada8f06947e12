#!/bin/sh
# Runs a test binary inside the network and mount namespaces that `unshare -rnm` made for it: a dummy
# LAN (d0, 192.168.77.5/24 with the default route) and, when an Avahi daemon is at hand, a private D-Bus
# system bus and avahi-daemon bound to d0. Nothing here reaches the host's network or its /run.
# Usage (inside the namespace): lan_namespace.sh BINARY GTEST_FILTER
# Exit 77: the namespace could not be set up (the caller skips).
set -eu
bin=$1
filter=$2
ip link set lo up || exit 77
ip link add d0 type veth peer name d1 || exit 77
ip addr add 192.168.77.5/24 dev d0
ip link set d1 up
ip link set d0 up
ip route add default via 192.168.77.1 dev d0
mount -t tmpfs tmpfs /run || exit 77
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
avahi_root=${VORNIX_AVAHI_ROOT:-$HOME/.cache/vornix-avahi/root}
if [ -x "$avahi_root/usr/sbin/avahi-daemon" ] && command -v dbus-daemon >/dev/null; then
  mkdir -p /run/dbus /run/avahi-daemon
  # The daemon insists on its user even when told to keep root; give it one in private copies (uid 0 of
# the namespace, replacing the host's own avahi user, whose uid is not mapped here).
  grep -v "^avahi:" /etc/passwd > "$work/passwd"; echo "avahi:x:0:0::/run/avahi-daemon:/bin/false" >> "$work/passwd"
  grep -v "^avahi:" /etc/group > "$work/group"; echo "avahi:x:0:" >> "$work/group"
  mount --bind "$work/passwd" /etc/passwd
  mount --bind "$work/group" /etc/group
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
  cat > "$work/avahi.conf" <<'CONF'
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=d0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
  dbus-daemon --config-file="$work/bus.conf" --fork --nopidfile
  LD_LIBRARY_PATH="$avahi_root/usr/lib/x86_64-linux-gnu" "$avahi_root/usr/sbin/avahi-daemon" \
    -f "$work/avahi.conf" --no-drop-root --no-chroot --no-rlimits -D || true
  # The daemon answers on the bus once it has chosen its host name.
  i=0
  while [ $i -lt 50 ]; do
    if timeout 2 dbus-send --system --print-reply --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q "int32 2"; then
      export VORNIX_TEST_AVAHI=1
      break
    fi
    sleep 0.1
    i=$((i + 1))
  done
fi
VORNIX_LAN_NETNS=1 "$bin" --gtest_filter="$filter"
