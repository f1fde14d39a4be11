#!/usr/bin/env bash
# A full programming run of a fresh 8 MiB image, side by side: the CPU time
# (user + system) of `biosflash-sim write` on a fresh simulated card and of
# the peer, flashrom writing the same image into its dummy programmer's
# emulated chip (skipped when flashrom is not installed), best of three
# runs each; the tool's peak memory, and that of each kind of write of an
# image that differs from the flash in every block; then the card time of
# the run beside its floor (card_time_floor). The last two lines are the two
# ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
tool=$build/tools/biosflash/biosflash-sim
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rounds=3

# CPU seconds and peak resident KiB of one command, as "<cpu> <kib>".
measure() {
  /usr/bin/time -f "%U %S %M" -o "$work/time" "$@" >/dev/null 2>&1
  awk '{ printf "%.3f %d\n", $1 + $2, $3 }' "$work/time"
}

sim_run() {
  rm -rf "$work/card"
  BIOS_SIM_DIR=$work/card "$tool" info >/dev/null # the fresh card, made before the run
  BIOS_SIM_DIR=$work/card measure "$tool" --log "$work/tool.log" write primary "$work/bios.img" --force
}

peer_run() {
  head -c 8388608 /dev/zero | tr '\0' '\377' >"$work/chip.bin"
  measure flashrom -p "dummy:emulate=MX25L6436,image=$work/chip.bin" \
    -c "MX25L6436E/MX25L6445E/MX25L6465E/MX25L6473E/MX25L6473F" -w "$work/bios.img"
}

# Peak resident KiB of a write with options "$@" of an image that differs
# from the flash in every block, on a fresh card.
write_peak() {
  rm -rf "$work/card"
  BIOS_SIM_DIR=$work/card "$tool" info >/dev/null
  BIOS_SIM_DIR=$work/card measure "$tool" --log "$work/tool.log" write primary "$work/new.img" "$@" |
    cut -d' ' -f2
}

"$tool" image make "$work/bios.img" >/dev/null
"$tool" image make "$work/new.img" --seed 2 --bios-version 05.03 >/dev/null
peer=$(command -v flashrom || true)
sim_best= peer_best= peak=0
for _ in $(seq "$rounds"); do
  read -r cpu kib < <(sim_run)
  sim_best=$(awk -v a="${sim_best:-$cpu}" -v b="$cpu" 'BEGIN { print (b < a ? b : a) }')
  peak=$((kib > peak ? kib : peak))
  if [ -n "$peer" ]; then
    read -r cpu _ < <(peer_run)
    peer_best=$(awk -v a="${peer_best:-$cpu}" -v b="$cpu" 'BEGIN { print (b < a ? b : a) }')
  fi
done

echo "CPU of a full programming run, best of $rounds:"
echo "  simulated card (biosflash-sim write)  ${sim_best} s, peak memory $((peak / 1024)) MiB"
[ -n "$peer" ] && echo "  peer (flashrom dummy programmer)      ${peer_best} s"
echo "Peak memory of a write of an image that differs in every block:"
for kind in "" --all-blocks --force; do
  kib=$(write_peak $kind)
  awk -v k="$kib" -v w="${kind:-(default)}" 'BEGIN { printf "  write %-13s %d KiB (%.1f MiB)\n", w, k, k / 1024 }'
done
floor=$("$build/bench/card_time_floor")
echo "$floor" | head -n -1
if [ -n "$peer" ]; then
  awk -v s="$sim_best" -v p="$peer_best" 'BEGIN { printf "CPU simulated card / peer %.3f\n", s / p }'
else
  echo "CPU simulated card / peer: skipped, flashrom is not installed"
fi
echo "$floor" | tail -n 1
