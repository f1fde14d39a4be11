#!/usr/bin/env bash
# The manual pages of the tools: each has the sections a reader looks for,
# names the environment and the files the tool uses, renders without a
# warning, and shows option values as a user types them, not in the parser's
# notation ("ENUM:value in {first->0,...}").
#   manpage_check.sh MAN_DIR
set -euo pipefail
man_dir=$1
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

check_page biosflash XDG_STATE_HOME SYSMGR_SERVICE_NAME biosflash.log biosflash.lock \
  'restore primary \-\-from golden'
check_page biosflash-sim BIOS_SIM_DIR XDG_STATE_HOME biosflash.log card.conf faults biosflash.lock
echo "manual pages check passed"
