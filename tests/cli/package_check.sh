#!/usr/bin/env bash
# Builds the Debian packages with CPack and checks them: each holds what it
# should, the libraries in the multiarch directory; lintian --pedantic
# reports no error, warning or pedantic tag; the binaries are stripped and no
# file holds a path of the build machine; the library packages carry a shlibs
# file, a symbols file that lists exactly the library's symbols and an
# ldconfig trigger, and no maintainer script; the library and development
# packages are Multi-Arch: same; the pkg-config files give plain paths and
# nothing for the system directories; the tools' Depends come from their
# binaries. The
# tools unpacked from the packages run: biosflash-sim on a simulated card,
# biosflash off the card says that the card's platform services are missing,
# and without its library's package that the library cannot be loaded.
# The binaries of an optimised build carry the distribution's hardening:
# full RELRO, binding at load time, the stack protector and fortified C
# library calls, and the tools are position-independent executables.
#   package_check.sh BUILD_DIR SOURCE_DIR VERSION [SANITIZED [HARDENED]]
# SANITIZED 1: the build is instrumented by the sanitizers, whose records of
# globals keep the absolute source paths, and whose dlopen interceptor does
# not search the card tool's run path; the tools then find their libraries
# through LD_LIBRARY_PATH, and the paths are not checked.
# HARDENED 1 (the default): the build is optimised, without the sanitizers,
# and so hardened; 0 leaves the hardening unchecked.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
version=$3
sanitized=${4:-0}
hardened=${5:-1}
work=$(mktemp -d "$build/package-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$work/cpack.log")"
deb() { echo "$work/${1}_${version}_$(dpkg --print-architecture).deb"; }
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
packages=(libbiosflash0 libbiosflash-dev biosflash libbiosflash-sim0 libbiosflash-sim-dev biosflash-sim)
[ "$(cd "$work" && ls -- *.deb | wc -l)" = ${#packages[@]} ] || fail "packages: $(ls "$work")"

echo "== contents"
while read -r package path; do
  path=${path/MULTIARCH/$multiarch}
  dpkg-deb -c "$(deb "$package")" | awk '{print $6}' | grep -qx "\./usr/$path" ||
    fail "not in $package: /usr/$path"
done <<'CONTENTS'
libbiosflash0 lib/MULTIARCH/libbiosflash.so.0
libbiosflash0 share/doc/libbiosflash0/copyright
libbiosflash0 share/doc/libbiosflash0/changelog.gz
libbiosflash-dev include/lib_bios.h
libbiosflash-dev lib/MULTIARCH/libbiosflash.so
libbiosflash-dev lib/MULTIARCH/pkgconfig/biosflash.pc
libbiosflash-dev lib/MULTIARCH/cmake/biosflash/biosflashConfig.cmake
libbiosflash-dev lib/MULTIARCH/cmake/biosflash/biosflashTargets.cmake
biosflash bin/biosflash
biosflash share/man/man1/biosflash.1.gz
biosflash share/bash-completion/completions/biosflash
libbiosflash-sim0 lib/MULTIARCH/libbiosflash-sim.so.0
libbiosflash-sim-dev include/biosflash-sim/bios_sim.h
libbiosflash-sim-dev lib/MULTIARCH/libbiosflash-sim.so
libbiosflash-sim-dev lib/MULTIARCH/pkgconfig/biosflash-sim.pc
libbiosflash-sim-dev lib/MULTIARCH/cmake/biosflash/biosflash-simTargets.cmake
biosflash-sim bin/biosflash-sim
biosflash-sim share/man/man1/biosflash-sim.1.gz
biosflash-sim share/bash-completion/completions/biosflash-sim
CONTENTS

echo "== control"
for lib in biosflash biosflash-sim; do
  package=lib${lib}0
  [ "$(dpkg-deb -I "$(deb "$package")" triggers)" = "activate-noawait ldconfig" ] ||
    fail "$package: no ldconfig trigger"
  [ "$(dpkg-deb -I "$(deb "$package")" shlibs)" = "lib$lib 0 $package (>= $version)" ] ||
    fail "$package: shlibs '$(dpkg-deb -I "$(deb "$package")" shlibs)'"
  scripts=$(dpkg-deb --ctrl-tarfile "$(deb "$package")" | tar -t | grep -E '/(pre|post)(inst|rm)$' || true)
  [ -z "$scripts" ] || fail "$package: maintainer scripts $scripts"
  # The symbols file lists every symbol the library exports, no more and no
  # fewer: a new exported function goes into cmake/debian/$package.symbols.
  dpkg-deb -x "$(deb "$package")" "$work/$package"
  mkdir -p "$work/$package.gensymbols/debian"
  printf 'Source: biosflash\n\nPackage: %s\nArchitecture: any\n' "$package" \
    >"$work/$package.gensymbols/debian/control"
  dpkg-deb -I "$(deb "$package")" symbols >"$work/$package.symbols"
  (cd "$work/$package.gensymbols" && dpkg-gensymbols -q -c4 -p"$package" -v"$version" \
    -P"$work/$package" -I"$work/$package.symbols" -O"$work/$package.symbols.now") ||
    fail "$package: cmake/debian/$package.symbols differs from the library's symbols" \
      "(a line '>' is missing there, with the version it first came in; '<' is gone):" \
      "$(diff "$work/$package.symbols" "$work/$package.symbols.now")"
done
for package in libbiosflash0 libbiosflash-dev libbiosflash-sim0 libbiosflash-sim-dev; do
  [ "$(dpkg-deb -f "$(deb "$package")" Multi-Arch)" = same ] || fail "$package: not Multi-Arch: same"
done
while read -r package depends; do
  dpkg-deb -f "$(deb "$package")" Depends | grep -qF "$depends" ||
    fail "$package: Depends '$(dpkg-deb -f "$(deb "$package")" Depends)' lacks '$depends'"
done <<DEPENDS
libbiosflash0 libc6 (>= 
libbiosflash0 libssl3 (>= 
biosflash libbiosflash0 (= $version)
biosflash libc6 (>= 
libbiosflash-dev libbiosflash0 (= $version)
biosflash-sim libbiosflash-sim0 (= $version)
biosflash-sim libc6 (>= 
libbiosflash-sim-dev libbiosflash-sim0 (= $version)
libbiosflash-sim-dev libbiosflash-dev (= $version)
DEPENDS

echo "== lintian"
tags=$(lintian --pedantic "$work"/*.deb 2>&1 | grep -E "^[EWP]: " || true)
[ -z "$tags" ] || fail "$tags"

echo "== binaries"
root=$work/root
for package in "${packages[@]}"; do dpkg-deb -x "$(deb "$package")" "$root"; done
while read -r binary; do
  file -b "$binary" | grep -q ", stripped" || fail "not stripped: ${binary#"$root"}"
done < <(find "$root" -type f -exec sh -c 'file -b "$1" | grep -q "^ELF"' _ {} \; -print)
# hardening BINARY: what of the hardening the binary lacks, as hardening-check names it.
hardening() {
  local dynamic symbols
  dynamic=$(readelf -dW "$1")
  symbols=$(readelf --dyn-syms -W "$1")
  readelf -lW "$1" | grep -q GNU_RELRO || echo "RELRO"
  grep -q BIND_NOW <<<"$dynamic" || echo "immediate binding"
  grep -qw __stack_chk_fail <<<"$symbols" || echo "stack protector"
  grep -qE ' __[a-z_]+_chk(@|$)' <<<"$symbols" || echo "fortified functions"
  case $1 in */usr/bin/*) grep -q 'Flags:.* PIE' <<<"$dynamic" || echo "position independent executable" ;; esac
}
if [ "$hardened" = 1 ]; then
  echo "== hardening"
  while read -r binary; do
    lacking=$(hardening "$binary" | paste -sd, -)
    [ -z "$lacking" ] || fail "${binary#"$root"} lacks: $lacking"
    shown="RELRO, immediate binding, stack protector, fortified functions"
    case $binary in */usr/bin/*) shown="$shown, PIE" ;; esac
    echo "${binary#"$root"}: $shown"
  done < <(find "$root" -type f -exec sh -c 'file -b "$1" | grep -q "^ELF"' _ {} \; -print | sort)
fi
if [ "$sanitized" != 1 ]; then
  leaks=$(grep -rlF -e "$src" -e "$build" "$root" || true)
  [ -z "$leaks" ] || fail "build paths in: $leaks"
  unpacked_env=()
else
  unpacked_env=(LD_LIBRARY_PATH="$root/usr/lib/$multiarch")
fi

echo "== pkg-config"
pc=$root/usr/lib/$multiarch/pkgconfig
flags=$(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs biosflash | xargs)
[ "$flags" = "-lbiosflash" ] || fail "biosflash.pc: '$flags'"
flags=$(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs biosflash-sim | xargs)
[ "$flags" = "-I/usr/include/biosflash-sim -lbiosflash-sim" ] || fail "biosflash-sim.pc: '$flags'"

echo "== the unpacked tools"
unpacked() { env "${unpacked_env[@]}" "$@"; }
[ "$(unpacked "$root/usr/bin/biosflash" --version | head -1)" = "biosflash $version" ] || fail "biosflash --version"
[ "$(unpacked "$root/usr/bin/biosflash-sim" --version)" = "biosflash-sim $version
library $version" ] || fail "biosflash-sim --version"
out=$(unpacked BIOS_SIM_DIR="$work/card" "$root/usr/bin/biosflash-sim" --log "$work/trace.log" info)
grep -q "^card id 386$" <<<"$out" || fail "$out"
status=0; err=$(unpacked "$root/usr/bin/biosflash" --log "$work/trace.log" info 2>&1) || status=$?
[ "$status" = 1 ] && echo "$err" | grep -q "lacks the card's platform services" ||
  fail "biosflash info off the card: exit $status, $err"
alone=$work/alone
dpkg-deb -x "$(deb biosflash)" "$alone"
status=0; err=$("$alone/usr/bin/biosflash" --log "$work/trace.log" info 2>&1) || status=$?
[ "$status" = 1 ] && [ "$(echo "$err" | wc -l)" = 1 ] &&
  echo "$err" | grep -q "^biosflash: the card library libbiosflash.so.0 cannot be loaded: " ||
  fail "biosflash info without its library: exit $status, $err"
for tool in biosflash biosflash-sim; do
  zcat "$root/usr/share/man/man1/$tool.1.gz" | grep -q '^\.SH NAME' || fail "$tool.1: no NAME"
done
echo "package check passed: ${packages[*]}"
