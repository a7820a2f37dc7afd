#!/bin/bash
# Builds the Debian package from a build tree into a scratch folder and checks it the way
# Debian does: lintian (no errors, no warnings), desktop-file-validate on the menu entry,
# appstreamcli on the metadata, and the files a user and a software centre look for.
#   check-package.sh BUILD_DIR PACKAGING_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
packaging=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-package: $*" >&2; exit 1; }
for tool in cpack lintian desktop-file-validate appstreamcli dpkg-deb; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$work"/korvel_*.deb 2>/dev/null | head -n1)
[[ -n $deb ]] || fail "no package was made"
echo "check-package: $(basename "$deb")"

dpkg-deb -x "$deb" "$work/root"
for f in usr/bin/korvel usr/share/doc/korvel/copyright usr/share/doc/korvel/changelog.gz \
         usr/share/man/man1/korvel.1.gz usr/share/applications/korvel.desktop \
         usr/share/metainfo/io.github.korvel.korvel.metainfo.xml usr/share/korvel/ex; do
  [[ -s $work/root/$f ]] || fail "$f missing"
done
# The copyright file carries the licence word for word.
grep -q '^License: Expat$' "$work/root/usr/share/doc/korvel/copyright" || fail "copyright names no licence"
sed -n '/^License: Expat/,$p' "$work/root/usr/share/doc/korvel/copyright" | tail -n +2 |
  sed 's/^ \.$//; s/^ //' >"$work/licence-from-copyright"
sed -n '5,$p' "$packaging/../LICENSE" >"$work/licence"
diff -u "$work/licence" "$work/licence-from-copyright" >&2 || fail "copyright differs from LICENSE"
# korvelctl's manual page, where korvelctl is packaged.
if [[ -e $work/root/usr/bin/korvelctl ]]; then
  [[ -s $work/root/usr/share/man/man1/korvelctl.1.gz ]] || fail "korvelctl has no manual page"
fi

desktop-file-validate "$work/root/usr/share/applications/korvel.desktop" || fail "menu entry invalid"
appstreamcli validate --no-net "$work/root/usr/share/metainfo/io.github.korvel.korvel.metainfo.xml" ||
  fail "AppStream metadata invalid"
# Lintian as root would complain about itself; its own exit status judges the package.
lintian --allow-root --fail-on error,warning --display-level ">=warning" "$deb" || fail "lintian found faults"
echo "check-package: ok"
