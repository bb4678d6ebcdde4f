#!/bin/sh
# Whole-process Quick and Optimize against e4defrag, the tool Linux users
# have: the same COUNT files of KiB each, in EXTENTS extents each and their
# fragments interleaved in the same order, on an HFS+ image (anchor_image)
# and on an ext4 image built here from the HFS+ image's extents (each
# fragment written and synced in the HFS+ volume's order). Quick and Optimize
# run on fresh copies through korvanectl, e4defrag on a fresh copy mounted
# through a loop device; the page cache is dropped before every run. Prints
# the median wall times, the bytes each wrote (4 KiB blocks of the image that
# differ afterwards), and the engine's time per GiB written over e4defrag's
# (the goal: at most 1.0), and their plain time ratio.
#   bench/engine_vs_e4defrag.sh BUILD_DIR [ROUNDS] [COUNT KIB EXTENTS]
# Defaults: 3 rounds, 64 files of 4096 KiB in 8 extents. The files live in
# $KORVANE_BENCH_DIR (default /var/tmp). Needs root (the page cache, the loop
# mount); skipped with a message without it.
set -eu
build=${1:?usage: engine_vs_e4defrag.sh BUILD_DIR [ROUNDS] [COUNT KIB EXTENTS]}
rounds=${2:-3}
count=${3:-64}
kib=${4:-4096}
extents=${5:-8}
work=$(mktemp -d "${KORVANE_BENCH_DIR:-/var/tmp}/korvane_engine_vs_e4defrag.XXXXXX")
times="$work/times"
mnt="$work/mnt"
mkdir -p "$mnt"
trap 'umount "$mnt" 2>/dev/null || true; rm -rf "$work"' EXIT
. "$(dirname "$0")/engine_anchor_common.sh"
. "$(dirname "$0")/rounds.sh"
command -v e4defrag >/dev/null || { echo "no e4defrag (e2fsprogs): anchor skipped"; exit 0; }

"$build/bench/anchor_image" files "$work/hfs.img" "$count" "$kib" "$extents" >"$work/layout"

# The ext4 image: as large as the HFS+ one, the fragments written in the
# HFS+ volume's order, each synced, so that the allocator lays every file
# out in as many extents, interleaved as on the HFS+ volume.
truncate -s "$(stat -c %s "$work/hfs.img")" "$work/ext4.img"
mke2fs -q -t ext4 -b 4096 -E lazy_itable_init=0,lazy_journal_init=0 "$work/ext4.img"
if ! mount -o loop "$work/ext4.img" "$mnt" 2>"$work/mount.err"; then
    echo "the ext4 image cannot be loop-mounted here ($(cat "$work/mount.err")): anchor skipped"
    exit 0
fi
while read -r name at start blocks; do
    dd if="$work/hfs.img" of="$mnt/$name" bs=4096 skip="$start" seek="$at" count="$blocks" \
        conv=notrunc,fsync status=none
done <"$work/layout"
ext4_extents=$(filefrag "$mnt"/*.bin | awk '{n += $2} END {print n}')
umount "$mnt"
echo "$count files of $kib KiB: $((count * extents)) extents on HFS+, $ext4_extents on ext4"

# e4defrag IMAGE: the whole tool run on the mounted copy, and its data
# synced, as korvanectl's run ends with the image detached.
e4run() {
    mount -o loop "$1" "$mnt"
    drop
    t0=$(now)
    e4defrag "$mnt" >/dev/null 2>&1 || true # it answers 1 when a file was already whole
    sync -f "$mnt"
    t1=$(now)
    umount "$mnt"
    echo "e4defrag $(echo "$t1 - $t0" | bc)" >>"$times"
}

# The bytes each writes, from one run of each.
for e in Quick Optimize; do
    cp --sparse=always "$work/hfs.img" "$work/run.img"
    korvane "$work/run.img" "$e" >"$work/out" 2>&1 || { cat "$work/out"; exit 1; }
    changed "$work/hfs.img" "$work/run.img" >"$work/bytes.$e"
done
cp --sparse=always "$work/ext4.img" "$work/run.img"
mount -o loop "$work/run.img" "$mnt"
e4defrag "$mnt" >"$work/e4defrag.out" 2>&1 || true
after=$(filefrag "$mnt"/*.bin | awk '{n += $2} END {print n}')
umount "$mnt"
changed "$work/ext4.img" "$work/run.img" >"$work/bytes.e4defrag"
echo "after e4defrag: $after extents on ext4"
: >"$times"

i=0
while [ "$i" -lt "$rounds" ]; do
    for e in Quick Optimize; do
        cp --sparse=always "$work/hfs.img" "$work/run.img"
        drop
        run "$e" korvane "$work/run.img" "$e"
    done
    cp --sparse=always "$work/ext4.img" "$work/run.img"
    e4run "$work/run.img"
    i=$((i + 1))
done

e_s=$(median e4defrag)
e_b=$(cat "$work/bytes.e4defrag")
printf '%-10s %10s %10s %12s %14s\n' run MiB median_s time_ratio per_GiB_ratio
printf '%-10s %10.1f %10.2f %12s %14s\n' e4defrag "$(echo "$e_b / 1048576" | bc -l)" "$e_s" 1 1
for e in Quick Optimize; do
    m=$(median "$e")
    b=$(cat "$work/bytes.$e")
    printf '%-10s %10.1f %10.2f %12.2f %14.2f\n' "$e" "$(echo "$b / 1048576" | bc -l)" "$m" \
        "$(echo "$m / $e_s" | bc -l)" "$(echo "($m / $b) / ($e_s / $e_b)" | bc -l)"
done
