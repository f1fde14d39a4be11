#!/usr/bin/env bash
# The site's side of signed images as the operator's guide gives it: every
# command of its "Signed images" block, run as written with the stock
# openssl command on a fresh simulated card, makes a key, a certificate and a
# signature that the tool accepts; a forged image with that signature and an
# unsigned image are then refused with their codes.
#   operator_signing_check.sh GUIDE TOOL_DIR
set -euo pipefail
guide=$1
tool_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "$*"; exit 1; }

export BIOS_SIM_DIR=$work/card XDG_STATE_HOME=$work/state ETC=$work/card
biosflash() { "$tool_dir/biosflash-sim" "$@"; }
biosflash image make new.img --bios-version 05.03 --seed 7 >/dev/null

# The block under the section's heading, up to its closing fence.
awk '/^## Signed images/ {s=1} s && /^```sh/ {b=1; next} b && /^```/ {exit} b' "$guide" >steps.sh
[ "$(grep -c '^openssl' steps.sh)" -ge 5 ] || fail "no openssl steps found in $guide"
# shellcheck disable=SC1091
. ./steps.sh >steps.out 2>&1 || { cat steps.out; fail "a step of the guide failed"; }
grep -q 'signing: signatures required, downgrades refused, 1 trust anchor' steps.out ||
  fail "info does not show the policy: $(cat steps.out)"
grep -q 'the signature new.img.p7s passes' steps.out || fail "verify-signature: $(cat steps.out)"
grep -q 'the primary flash is programmed, read back and valid' steps.out ||
  fail "the signed write failed: $(cat steps.out)"

biosflash image make forged.img --bios-version 05.03 --seed 8 >/dev/null
out=$(biosflash write primary forged.img --signature new.img.p7s 2>&1) && fail "forged: $out"
grep -q 'failed: 0x40710038' <<<"$out" || fail "forged image: $out"
biosflash image make unsigned.img --bios-version 05.04 --seed 9 >/dev/null
out=$(biosflash write primary unsigned.img 2>&1) && fail "unsigned: $out"
grep -q 'failed: 0x40710037' <<<"$out" || fail "unsigned image: $out"
echo "operator's signing steps check passed"
