#!/bin/sh
# Our check of the catalog benchmarks' volume (files of 100 bytes in folders
# of 1000) as a whole tool, `fsck_hfs -fn`, against the same tool of an older
# build (the check before a change) and against `e2fsck -fn` on an ext4 image
# holding the same files, in interleaved rounds. Prints the median wall time
# of each and the ratios.
#   bench/check_vs_e2fsck.sh BUILD_DIR OLD_BUILD_DIR [ROUNDS] [FILES]
# The images live in $KORVANE_BENCH_DIR (default /var/tmp), the file tree
# too until the end: removing a million files takes longer than the rounds.
# Not run in CI.
set -eu
build=${1:?usage: check_vs_e2fsck.sh BUILD_DIR OLD_BUILD_DIR [ROUNDS] [FILES]}
old=${2:?usage: check_vs_e2fsck.sh BUILD_DIR OLD_BUILD_DIR [ROUNDS] [FILES]}
rounds=${3:-5}
files=${4:-1000000}
dir=${KORVANE_BENCH_DIR:-/var/tmp}/korvane-check-vs-e2fsck.$$
mkdir -p "$dir"
times="$dir/times"
trap 'rm -rf "$dir"' EXIT

"$build/bench/catalog_image_write" "$dir/hfs.img" "$files"

# The same tree as files, then an ext4 image made from it.
python3 - "$dir/tree" "$files" <<'PY'
import os, sys
root, files = sys.argv[1], int(sys.argv[2])
for f in range(files):
    if f % 1000 == 0:
        folder = os.path.join(root, "d%d" % f)
        os.makedirs(folder)
    with open(os.path.join(folder, "f%d" % f), "wb") as out:
        out.write(bytes([ord("a") + f % 26]) * 100)
PY
inodes=$((files + files / 1000 + 1000))
mkfs.ext4 -q -F -N "$inodes" -d "$dir/tree" "$dir/ext4.img" $((files * 5 / 1000 + 512))M >/dev/null
sync

. "$(dirname "$0")/rounds.sh"

i=0
while [ "$i" -lt "$rounds" ]; do
    run new "$build/app/bin/fsck_hfs" -fn "$dir/hfs.img"
    run old "$old/app/bin/fsck_hfs" -fn "$dir/hfs.img"
    run e2fsck e2fsck -fn "$dir/ext4.img"
    i=$((i + 1))
done

n=$(median new)
o=$(median old)
e=$(median e2fsck)
echo "files $files, rounds $rounds, median seconds: new $n, old $o, e2fsck $e"
echo "new / old: $(echo "scale=3; $n / $o" | bc)   new / e2fsck: $(echo "scale=3; $n / $e" | bc)"
