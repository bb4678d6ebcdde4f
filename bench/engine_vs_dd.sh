#!/bin/sh
# Whole-process Compact and Full Defrag against dd: each engine runs on a
# fresh copy of the aged bench volume through korvanectl (Korvane started and
# quit as a user's run does), and `dd bs=1M conv=fsync` then copies as many
# bytes as the run wrote (4 KiB blocks that differ afterwards) between two
# files of the same file system. The page cache is dropped before every run.
# Prints the median wall time of each, the bytes, and the engine's time over
# dd's (the goal: at most 2).
#   bench/engine_vs_dd.sh BUILD_DIR [ROUNDS] [SCALE]
# BUILD_DIR holds Korvane, korvanectl and bench/anchor_image; SCALE is the
# aged volume's (48 MiB of volume per step). The files live in
# $KORVANE_BENCH_DIR (default /var/tmp). Needs root to drop the page cache.
set -eu
build=${1:?usage: engine_vs_dd.sh BUILD_DIR [ROUNDS] [SCALE]}
rounds=${2:-3}
scale=${3:-16}
work=$(mktemp -d "${KORVANE_BENCH_DIR:-/var/tmp}/korvane_engine_vs_dd.XXXXXX")
times="$work/times"
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/engine_anchor_common.sh"
. "$(dirname "$0")/rounds.sh"

"$build/bench/anchor_image" aged "$work/pristine.img" "$scale"

# grow_source MIB: dd's source and target hold at least MIB MiB.
grow_source() {
    have=$(($(stat -c %s "$work/source" 2>/dev/null || echo 0) / 1048576))
    [ "$1" -le "$have" ] && return
    dd if=/dev/urandom of="$work/source" bs=1M count="$1" status=none
    cp "$work/source" "$work/target"
}

# The first round's runs also give the bytes each engine writes: on a
# realistic volume a run takes minutes, and an untimed run for the bytes
# alone would double the first round.
i=0
while [ "$i" -lt "$rounds" ]; do
    for e in Compact "Full Defrag"; do
        name=$(echo "$e" | tr -d ' ')
        cp --sparse=always "$work/pristine.img" "$work/run.img"
        drop
        t0=$(now)
        korvane "$work/run.img" "$e" >"$work/out" 2>&1 || { cat "$work/out"; exit 1; }
        t1=$(now)
        echo "$name $(echo "$t1 - $t0" | bc)" >>"$times"
        [ "$i" -gt 0 ] || changed "$work/pristine.img" "$work/run.img" >"$work/bytes.$name"
        mib=$((($(cat "$work/bytes.$name") + 1048575) / 1048576))
        grow_source "$mib"
        drop
        run "dd_$name" dd if="$work/source" of="$work/target" bs=1M count="$mib" \
            conv=notrunc,fsync status=none
    done
    i=$((i + 1))
done
compact_mib=$((($(cat "$work/bytes.Compact") + 1048575) / 1048576))
full_mib=$((($(cat "$work/bytes.FullDefrag") + 1048575) / 1048576))

printf '%-12s %10s %10s %10s %8s\n' engine MiB engine_s dd_s vs_dd
for name in Compact FullDefrag; do
    mib=$compact_mib
    [ "$name" = Compact ] || mib=$full_mib
    m=$(median "$name")
    d=$(median "dd_$name")
    printf '%-12s %10s %10.2f %10.2f %8.2f\n' "$name" "$mib" "$m" "$d" "$(echo "$m / $d" | bc -l)"
done
