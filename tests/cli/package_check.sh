#!/usr/bin/env bash
# Builds the Debian package with CPack and checks what it holds; the tool
# unpacked from it runs on a simulated card.
#   package_check.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d "$build/package-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >/dev/null
deb=$(ls "$work"/biosflash_*.deb)
[ "$(dpkg-deb -f "$deb" Package)" = biosflash ]
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/biosflash ./usr/bin/biosflash-sim ./usr/include/lib_bios.h \
         ./usr/include/bios_sim.h ./usr/lib/libbiosflash.so.0 ./usr/lib/libbiosflash-sim.so.0 \
         ./usr/lib/pkgconfig/biosflash.pc ./usr/lib/pkgconfig/biosflash-sim.pc \
         ./usr/lib/cmake/biosflash/biosflashConfig.cmake; do
  echo "$contents" | grep -q " $f" || { echo "not in the package: $f"; exit 1; }
done
dpkg-deb -x "$deb" "$work/root"
out=$(BIOS_SIM_DIR=$work/card "$work/root/usr/bin/biosflash-sim" --log "$work/trace.log" info)
echo "$out" | grep -q "^card id 386$" || { echo "$out"; exit 1; }
echo "package check passed: $(basename "$deb")"
