#!/bin/bash
# Installs what building, testing and running Korvel needs on Debian 12, skipping what is there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ccache
  qtbase5-dev qtbase5-dev-tools libqt5svg5-dev
  # the Wayland test (Weston, Qt's Wayland plugin, a pointer) and the package check
  weston qtwayland5 xdotool lintian appstream desktop-file-utils
  libavahi-compat-libdnssd-dev libavahi-client-dev avahi-daemon avahi-utils libnss-mdns dbus
  iproute2 util-linux procps
  xvfb xauth x11-utils imagemagick fonts-dejavu-core fonts-wqy-microhei
  # the sanitizer pass and the fuzz targets
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # avahi-daemon must not start system-wide on install: Korvel's tools run their own.
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
