#!/usr/bin/env bash
# The manual pages of the tools: each has the sections a reader looks for,
# names the environment and the files the tool uses, renders without a
# warning, and shows option values as a user types them, not in the parser's
# notation ("ENUM:value in {first->0,...}"). The exit statuses name every
# code a failure can carry: the library's (LIB_BIOS_E_* of the public header)
# and the tool's own (BIOSFLASH_E_* of the tool's console.h), each with its
# value.
#   manpage_check.sh MAN_DIR SOURCE_DIR
set -euo pipefail
man_dir=$1
source_dir=$2
fail() { echo "$*"; exit 1; }

check_page() {
  local tool=$1
  shift
  local page=$man_dir/$tool.1.gz source
  source=$(zcat "$page")
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS '"EXIT STATUS"' COMMANDS ENVIRONMENT FILES \
    EXAMPLES '"SEE ALSO"'; do
    grep -qx "\.SH $section" <<<"$source" || fail "$tool.1: no section $section"
  done
  for word in "$@"; do
    grep -qF -- "$word" <<<"$source" || fail "$tool.1: does not name $word"
  done
  ! grep -nE 'ENUM:|->[0-9]|TEXT:' <<<"$source" || fail "$tool.1: the parser's notation"
  warnings=$(groff -man -ww -z -Tutf8 <<<"$source" 2>&1)
  [ -z "$warnings" ] || fail "$tool.1: $warnings"
}

# "0x40710003 LIB_BIOS_E_STAT" for every code, as the pages list them.
mapfile -t codes < <(
  sed -nE 's/^#define (LIB_BIOS_E_[A-Z_]+) +(0x[0-9a-f]+)u.*/\2 \1/p' "$source_dir/include/lib_bios.h"
  sed -nE 's/^ *[a-z_]+ = (0x[0-9a-f]+), *\/\/ (BIOSFLASH_E_[A-Z_]+):.*/\1 \2/p' \
    "$source_dir/tools/biosflash/console.h")
grep -q LIB_BIOS_E_ <<<"${codes[*]}" && grep -q BIOSFLASH_E_ <<<"${codes[*]}" ||
  fail "no codes found in the headers"

check_page biosflash "${codes[@]}" XDG_STATE_HOME SYSMGR_SERVICE_NAME biosflash.log biosflash.lock \
  'restore primary \-\-from golden'
check_page biosflash-sim "${codes[@]}" BIOS_SIM_DIR XDG_STATE_HOME biosflash.log card.conf faults biosflash.lock
echo "manual pages check passed"
