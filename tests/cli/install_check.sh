#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what is there: a
# program outside the tree built with pkg-config and with find_package runs
# on a simulated card, and so does the installed tool.
#   install_check.sh BUILD_DIR [C_FLAGS]
set -euo pipefail
build=$(cd "$1" && pwd)
cflags=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "$build/install-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in include/lib_bios.h include/biosflash-sim/bios_sim.h bin/biosflash bin/biosflash-sim; do
  [ -e "$prefix/$f" ] || { echo "missing: $f"; exit 1; }
done
pcdir=$(dirname "$(find "$prefix" -name biosflash-sim.pc)")
libdir=$(dirname "$pcdir")
for lib in biosflash biosflash-sim; do
  soname=$(readelf -d "$libdir/lib$lib.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
  [ "$soname" = "lib$lib.so.0" ] || { echo "lib$lib.so: soname '$soname'"; exit 1; }
  [ -e "$libdir/$soname" ] || { echo "missing: $soname"; exit 1; }
done

echo "== pkg-config"
export PKG_CONFIG_PATH=$pcdir
[ "$(pkg-config --modversion biosflash)" = "$(pkg-config --modversion biosflash-sim)" ]
pkg-config --libs biosflash | grep -q -- "-lbiosflash"
# shellcheck disable=SC2046,SC2086
cc $cflags -o "$work/by-pkgconfig" "$here/outside/card_check.c" \
  $(pkg-config --cflags --libs biosflash-sim) -Wl,-rpath,"$(pkg-config --variable=libdir biosflash-sim)"
BIOS_SIM_DIR=$work/card-pkgconfig "$work/by-pkgconfig" >/dev/null

echo "== find_package"
cmake -S "$here/outside" -B "$work/outside-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$cflags" >/dev/null
cmake --build "$work/outside-build" >/dev/null
BIOS_SIM_DIR=$work/card-cmake "$work/outside-build/card_check" >/dev/null

echo "== installed tool"
out=$(BIOS_SIM_DIR=$work/card-tool "$prefix/bin/biosflash-sim" --log "$work/trace.log" info)
echo "$out" | grep -q "^card id 386$" || { echo "$out"; exit 1; }
echo "$out" | grep -q "id           a5 20 17 (8 MiB)" || { echo "$out"; exit 1; }
echo "install check passed"
