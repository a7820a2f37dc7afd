#!/bin/bash
# Installs the build into a scratch prefix and checks what korvelctl brings along:
#   install-check.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "install-check: $*" >&2; exit 1; }
[[ -x $prefix/bin/korvelctl ]] || fail "bin/korvelctl missing"
# Qt Core only: it must start where there is no display.
if ldd "$prefix/bin/korvelctl" | grep -qE 'libQt5(Gui|Widgets)'; then
  fail "korvelctl links Qt Gui or Widgets"
fi
env -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/korvelctl" --help | grep -q '^Usage: korvelctl' ||
  fail "korvelctl --help"
man=$prefix/share/man/man1/korvelctl.1.gz
[[ -s $man ]] || fail "manual page missing"
gzip -t "$man" || fail "manual page is not gzip"
warnings=$(zcat "$man" | LC_ALL=C.UTF-8 MANWIDTH=80 groff -man -Tutf8 -ww -z 2>&1) || fail "groff failed"
[[ -z $warnings ]] || fail "manual page: $warnings"
for word in "EXIT STATUS" "preset apply" "--all-boxes" "--timeout"; do
  zcat "$man" | grep -qF -- "${word//-/\\-}" || zcat "$man" | grep -qF -- "$word" ||
    fail "manual page lacks '$word'"
done
completion=$prefix/share/bash-completion/completions/korvelctl
[[ -s $completion ]] || fail "bash completion missing"
bash -c "source '$completion' && complete -p korvelctl" >/dev/null || fail "completion not registered"
echo "install-check: ok"
