#!/usr/bin/env bash
# The bash completion of the tools: commands, subcommands, options of the
# command typed so far, flash names, the allowed values after --from,
# --sector, --defect, --magic-at and --checksum-at, file names after the
# options that take a file and nothing after those that take a number; only
# primary and golden where a flash is awaited, file names too where a file
# may stand instead; completed from the tool's own --help.
#   completion_check.sh COMPLETION_FILE TOOL_DIR
set -euo pipefail
# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion
# shellcheck disable=SC1090
source "$1"
PATH=$(cd "$2" && pwd):$PATH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/old.img" "$work/primary-backup.bin" "$work/1"

complete_line() {
  COMP_LINE=$1
  COMP_POINT=${#COMP_LINE}
  read -ra COMP_WORDS <<<"$COMP_LINE"
  [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _biosflash
  echo "${COMPREPLY[*]}"
}

failed=0
while IFS='|' read -r line want; do
  got=$(cd "$work" && complete_line "$line")
  [ "$got" = "$want" ] || { echo "'$line': got '$got', want '$want'"; failed=1; }
done <<'CASES'
biosflash-sim wr|write
biosflash-sim image |make show
biosflash-sim image make --se|--seed
biosflash-sim read --o|--offset
biosflash-sim --ver|--version --verbose
biosflash-sim --js|--json
biosflash-sim --json verify g|golden
biosflash-sim write primary ol|old.img
biosflash-sim write primary old.img --al|--all-blocks
biosflash-sim --log ol|old.img
biosflash-sim read --offset 0x460000 p|primary
biosflash-sim restore primary --from |primary golden
biosflash-sim restore primary --from g|golden
biosflash-sim erase golden --sector 12|12 120 121 122 123 124 125 126 127 128
biosflash-sim image make new.img --defect |none no-magic prefix-only bad-checksum
biosflash-sim image make new.img --defect n|none no-magic
biosflash-sim image make new.img --checksum-at f|first fallback
biosflash-sim image make new.img --payload ol|old.img
biosflash-sim write |primary golden
biosflash-sim erase |primary golden
biosflash-sim protect p|primary
biosflash-sim verify p|primary primary-backup.bin
biosflash-sim version o|old.img
biosflash-sim read golden p|primary-backup.bin
biosflash-sim --wait |
biosflash-sim --wait 1|
biosflash-sim read golden --offset |
biosflash-sim poke primary |
biosflash-sim write primary old.img --backup p|primary-backup.bin
biosflash wr|write
CASES
[ "$failed" = 0 ] && echo "completion check passed"
