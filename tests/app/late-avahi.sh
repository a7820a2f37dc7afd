#!/bin/bash
# Starts a private bus and an avahi-daemon on lo inside the test's network namespace, late:
# for the test that begins without them. Runs until it gets SIGTERM.
#   late-avahi.sh DIR     (DIR: the namespace's scratch folder)
set -eu
# Only inside scripts/netns-run: it mounts over the host's /etc/avahi/services in its own
# mount namespace.
[[ ${KORVEL_NETNS:-} == 1 ]] || { echo "late-avahi.sh: only inside scripts/netns-run" >&2; exit 1; }
dir=$1
cat >"$dir/late-bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=$dir/late_bus_socket</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_type="method_call"/>
<allow send_type="signal"/><allow send_requested_reply="true" send_type="method_return"/>
<allow send_requested_reply="true" send_type="error"/><allow receive_type="method_call"/>
<allow receive_type="method_return"/><allow receive_type="error"/><allow receive_type="signal"/>
</policy></busconfig>
EOF
cat >"$dir/late-avahi.conf" <<EOF
[server]
host-name=korvel-late
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-addresses=no
publish-hinfo=no
publish-workstation=no
publish-domain=no
EOF
# Publish none of the host's services.
mkdir -p "$dir/late-services"
if [[ -d /etc/avahi/services ]]; then
  mount --bind "$dir/late-services" /etc/avahi/services
fi
dbus-daemon --config-file="$dir/late-bus.conf" --nofork --nopidfile &
bus=$!
for _ in $(seq 250); do [[ -S $dir/late_bus_socket ]] && break; sleep 0.02; done
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$dir/late_bus_socket
avahi-daemon -f "$dir/late-avahi.conf" --no-drop-root --no-chroot --no-rlimits &
avahi=$!
trap 'kill $avahi $bus 2>/dev/null; wait' TERM INT
wait
