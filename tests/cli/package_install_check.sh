#!/usr/bin/env bash
# Installs the Debian packages of a build on this machine, as a Debian user
# would, runs the installed tools and removes the packages again, leaving the
# machine as it was. Needs root (or sudo); refuses to run where any of the
# packages is installed already, so it never replaces or removes the
# machine's own.
#   package_install_check.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
packages=(libbiosflash0 libbiosflash-dev biosflash libbiosflash-sim0 libbiosflash-sim-dev biosflash-sim)
fail() { echo "$*"; exit 1; }
installed() { dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null | grep " installed$" || true; }

exec 9>"${TMPDIR:-/tmp}/biosflash-package-install.lock"
flock 9
[ -z "$(installed)" ] || fail "installed already, not touched: $(installed | cut -d' ' -f1 | xargs)"

work=$(mktemp -d "$build/package-install.XXXXXX")
cleanup() {
  $SUDO dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$work/cpack.log")"

echo "== dpkg -i"
$SUDO dpkg -i "$work"/*.deb >/dev/null
[ "$(installed | wc -l)" = ${#packages[@]} ] || fail "installed: $(installed)"
version=$(dpkg-query -W -f='${Version}' biosflash)
for tool in biosflash biosflash-sim; do
  [ "$(command -v $tool)" = /usr/bin/$tool ] || fail "$tool is not /usr/bin/$tool"
  [ "$($tool --version | head -1)" = "$tool $version" ] || fail "$tool --version: $($tool --version)"
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
/sbin/ldconfig -p | grep -qE "libbiosflash-sim.so.0 .*=> (/usr)?/lib/$multiarch/libbiosflash-sim.so.0$" ||
  fail "ldconfig does not know the library"
flags=$(pkg-config --cflags --libs biosflash-sim | xargs)
[ "$flags" = "-I/usr/include/biosflash-sim -lbiosflash-sim" ] || fail "pkg-config biosflash-sim: '$flags'"
out=$(BIOS_SIM_DIR=$work/card-tool biosflash-sim --log "$work/trace.log" info)
echo "$out" | grep -q "^card id 386$" || fail "$out"
# shellcheck disable=SC2046
cc -o "$work/card_check" "$here/outside/card_check.c" $(pkg-config --cflags --libs biosflash-sim)
BIOS_SIM_DIR=$work/card-program "$work/card_check" >/dev/null || fail "a program built with pkg-config fails"

echo "== dpkg -r"
$SUDO dpkg -r "${packages[@]}" >/dev/null
# Nothing stays behind in the config-files state: removing is purging.
left=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null | grep -v "not-installed$" || true)
[ -z "$left" ] || fail "left after removal: $left"
files=$(find /usr/bin /usr/lib /usr/include /usr/share/man /usr/share/doc /usr/share/bash-completion \
  -name "*biosflash*" -o -name "lib_bios.h" -o -name "bios_sim.h" 2>/dev/null || true)
[ -z "$files" ] || fail "files left after removal: $files"
! /sbin/ldconfig -p | grep -q libbiosflash || fail "ldconfig still lists the library"
echo "package install check passed: installed, ran and removed ${packages[*]} $version"
