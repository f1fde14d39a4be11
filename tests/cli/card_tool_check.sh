#!/usr/bin/env bash
# The card build of biosflash on a machine without the card's platform
# services: --help and --version work (--version saying why no library is
# loaded); each command that needs the card says
# so in one line on standard error, prints nothing else and exits 1; the tool
# exports none of the library's functions, so the library it loads keeps its
# own.
#   card_tool_check.sh TOOL VERSION
set -euo pipefail
tool=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work XDG_STATE_HOME=$work/state

[ "$("$tool" --version | head -1)" = "biosflash $version" ] || { echo "--version: not $version"; exit 1; }
"$tool" --version | sed -n 2p | grep -q "^library not loaded: this machine lacks the card's platform services" ||
  { echo "--version: $("$tool" --version)"; exit 1; }
"$tool" --help | grep -q "^Usage: biosflash " || { echo "--help: no usage line"; exit 1; }
exports=$(nm -D --defined-only "$tool" | grep -w "lib_bios_[a-z_]*" || true)
[ -z "$exports" ] || { echo "the tool exports: $exports"; exit 1; }

failed=0
while read -r args; do
  # shellcheck disable=SC2086
  status=0; (cd "$work" && "$tool" $args >"$work/out" 2>"$work/err") || status=$?
  err=$(cat "$work/err")
  if [ "$status" != 1 ] || [ -s "$work/out" ] || [ "$(wc -l <"$work/err")" != 1 ] ||
     ! grep -q "^biosflash: this machine lacks the card's platform services (.*evlog_dbg_modname is not defined): the command runs only on the card$" "$work/err"; then
    echo "biosflash $args: exit $status, stdout '$(cat "$work/out")', stderr '$err'"
    failed=1
  fi
done <<'CASES'
info
version primary
verify golden
read primary --length 16
erase golden --sector 2
poke golden 0x10004 0x12345678
protect primary
unprotect golden
CASES
# Under --json the same failure is the one JSON document on standard output.
status=0; (cd "$work" && "$tool" --json info >"$work/out" 2>"$work/err") || status=$?
if [ "$status" != 1 ] || [ -s "$work/err" ] || ! grep -q '^  "ok": false,$' "$work/out" ||
   ! grep -q "^    \"what\": \"this machine lacks the card's platform services (.*): the command runs only on the card\",$" "$work/out" ||
   ! grep -q '^    "name": "BIOSFLASH_E_NO_CARD",$' "$work/out"; then
  echo "biosflash --json info: exit $status, stdout '$(cat "$work/out")', stderr '$(cat "$work/err")'"
  failed=1
fi
[ "$failed" = 0 ] && echo "card tool check passed"
