#!/bin/sh
# The block mover against dd as whole processes: 256 MiB moved forward within
# one 640 MiB file, `dd bs=1M conv=fsync` against block_mover_move (the mover
# as the libraries call it, and its slice loop with 1, 4 and 16 MiB slices),
# in the page cache and with O_DIRECT, in interleaved rounds. Prints the
# median wall time of each and its ratio to dd's (above 1: slower than dd).
#   bench/mover_vs_dd.sh BUILD_DIR [ROUNDS]
# The file lives in $KORVANE_BENCH_DIR (default /var/tmp). Not run in CI.
set -eu
build=${1:?usage: mover_vs_dd.sh BUILD_DIR [ROUNDS]}
rounds=${2:-7}
mover="$build/bench/block_mover_move"
dir=${KORVANE_BENCH_DIR:-/var/tmp}
file="$dir/korvane_mover_vs_dd.img"
times=$(mktemp)
trap 'rm -f "$file" "$times"' EXIT
dd if=/dev/urandom of="$file" bs=1M count=640 status=none
sync

. "$(dirname "$0")/rounds.sh"

direct_ok=1
if ! dd if="$file" of=/dev/null bs=1M count=1 iflag=direct status=none 2>/dev/null; then
    echo "O_DIRECT not supported in $dir: direct cases skipped"
    direct_ok=0
fi

i=0
while [ "$i" -lt "$rounds" ]; do
    run dd dd if="$file" of="$file" bs=1M skip=0 seek=320 count=256 conv=notrunc,fsync status=none
    run mover "$mover" "$file" 0 320 256
    for p in 1 4 16; do run "slices_${p}MiB" "$mover" "$file" 0 320 256 "$p"; done
    if [ "$direct_ok" = 1 ]; then
        run dd_direct dd if="$file" of="$file" bs=1M skip=0 seek=320 count=256 \
            iflag=direct oflag=direct conv=notrunc,fsync status=none
        run mover_direct "$mover" "$file" 0 320 256 direct
        for p in 1 4 16; do run "slices_${p}MiB_direct" "$mover" "$file" 0 320 256 "$p" direct; done
    fi
    i=$((i + 1))
done

dd_s=$(median dd)
ddd_s=$(median dd_direct || true)
printf '%-22s %10s %10s\n' case median_s vs_dd
for name in dd mover slices_1MiB slices_4MiB slices_16MiB dd_direct mover_direct \
    slices_1MiB_direct slices_4MiB_direct slices_16MiB_direct; do
    m=$(median "$name")
    [ -n "$m" ] || continue
    case $name in *direct) base=$ddd_s ;; *) base=$dd_s ;; esac
    printf '%-22s %10.3f %10.2f\n' "$name" "$m" "$(echo "$m / $base" | bc -l)"
done
