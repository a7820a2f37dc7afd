#!/bin/bash
# Installs the build into a scratch prefix and checks the desktop integration:
#   install-check.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "install-check: $*" >&2; exit 1; }
[[ -x $prefix/bin/korvel ]] || fail "bin/korvel missing"
[[ -s $prefix/share/korvel/ex ]] || fail "share/korvel/ex missing"
for size in 48 128 256; do
  icon=$prefix/share/icons/hicolor/${size}x${size}/apps/korvel.png
  [[ -s $icon ]] || fail "icon $size missing"
  # PNG header: width and height, big-endian, at bytes 16..23.
  dims=$(head -c 24 "$icon" | tail -c 8 | od -An -tx1 | tr -d ' \n')
  [[ $dims == "$(printf '%08x%08x' "$size" "$size")" ]] || fail "icon $size is not ${size}x${size}"
done
desktop=$prefix/share/applications/korvel.desktop
[[ -s $desktop ]] || fail "korvel.desktop missing"
grep -qx '\[Desktop Entry\]' "$desktop" || fail "no [Desktop Entry] group"
for line in "Type=Application" "Name=Korvel" "Exec=korvel" "Icon=korvel" "Terminal=false" \
            "Path=$prefix/share/korvel"; do
  grep -qxF "$line" "$desktop" || fail "korvel.desktop lacks '$line'"
done
echo "install-check: ok"
