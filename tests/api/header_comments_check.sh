#!/usr/bin/env bash
# Every function and datum the public header exports has a comment right
# above its declaration, and the comment of a function that returns a result
# code says which codes it returns.
#   header_comments_check.sh HEADER
set -euo pipefail
awk '
  # The comment block that ends right above the current line, if any.
  /^\/\*/ { comment = ""; in_comment = 1 }
  in_comment { comment = comment " " $0 }
  in_comment && /\*\/[[:space:]]*$/ { in_comment = 0; ended = NR; next }
  /^LIB_BIOS_API/ {
    name = $0
    sub(/[[(].*/, "", name)
    n = split(name, words, /[ *]+/)
    name = words[n]
    if (ended != NR - 1 || comment ~ /^ \/\* ----/) {
      print FILENAME ":" NR ": " name " has no comment"
      bad = 1
    } else if ($0 ~ /^LIB_BIOS_API (uint32_t|int32_t) / &&
               tolower(comment) !~ /code|return|result|always|[0-9]/) {
      print FILENAME ":" NR ": the comment of " name " does not say which codes it returns"
      bad = 1
    }
    declared++
  }
  { if (!in_comment && !/^LIB_BIOS_API/ && !/^[[:space:]]+[^[:space:]]/) ended = 0 }
  END {
    if (declared == 0) { print FILENAME ": no exported declarations found"; exit 1 }
    if (bad) exit 1
    print declared " exported declarations, each with its comment"
  }
' "$1"
