#!/bin/sh
# Whole-process runs against the replay of their own device I/O. Each engine
# runs through korvanectl (Korvane started and quit as a user's run does) on
# a fresh copy of the aged bench volume. A first, untimed run under strace
# records the reads and writes of the loop device the image is attached to
# (offset, length, order) and counts the run's syncs; io_replay then issues
# exactly those reads and writes to a loop device on another fresh copy,
# buffered as the run does, with one fdatasync at the end and no
# verification. The page cache is dropped before every run and replay.
# Rounds alternate run and replay. Prints per engine the median run and
# replay times and their ratio, the bytes written per byte that had to move
# (file and system-file blocks that changed place), the average I/O size,
# and the device syncs per move (runs of file blocks that changed place)
# with the run's sync() calls, which should be none.
#   bench/engine_vs_replay.sh BUILD_DIR [ROUNDS] [SCALE]
# BUILD_DIR holds Korvane, korvanectl, bench/anchor_image and
# bench/io_replay; SCALE is the aged volume's (48 MiB of volume per step).
# The files live in $KORVANE_BENCH_DIR (default /var/tmp). Needs root (page
# cache, loop devices) and strace.
set -eu
build=${1:?usage: engine_vs_replay.sh BUILD_DIR [ROUNDS] [SCALE]}
rounds=${2:-3}
scale=${3:-16}
work=$(mktemp -d "${KORVANE_BENCH_DIR:-/var/tmp}/korvane_engine_vs_replay.XXXXXX")
times="$work/times"
loop=
cleanup() {
    [ -z "$loop" ] || losetup -d "$loop" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/engine_anchor_common.sh"
. "$(dirname "$0")/rounds.sh"
for p in anchor_image io_replay; do
    [ -x "$build/bench/$p" ] || { echo "no $build/bench/$p: build it in $build" >&2; exit 2; }
done
command -v strace >/dev/null || { echo "strace is needed: anchor skipped"; exit 0; }

"$build/bench/anchor_image" aged "$work/pristine.img" "$scale"

# record NAME ALGORITHM: the untimed run under strace; leaves the device I/O
# in $work/io.NAME ("r|w OFFSET LENGTH" lines) and "reads writes read_bytes
# written_bytes device_syncs system_syncs" in $work/counts.NAME, and what
# the run had to move ("moves bytes") in $work/moved.NAME.
record() {
    cp --sparse=always "$work/pristine.img" "$work/run.img"
    drop
    strace -f -qq -y -s 0 -e signal=none -o "$work/trace" \
        -e trace=pread64,pwrite64,preadv,pwritev,preadv2,pwritev2,fsync,fdatasync,sync,syncfs \
        sh -c '. "$1"; korvane "$2" "$3"' sh "$work/korvane.sh" "$work/run.img" "$2" \
        >"$work/out" 2>&1 || { cat "$work/out"; exit 1; }
    python3 - "$work/trace" "$work/io.$1" >"$work/counts.$1" <<'EOF'
import re, sys
# Calls a thread began and finished in two lines are joined first.
unfinished = {}
io = open(sys.argv[2], "w")
call = re.compile(r"^(\w+)\((\d+)<([^>]*)>(.*)\) += (-?\d+)")
reads = writes = rbytes = wbytes = dsyncs = ssyncs = 0
for line in open(sys.argv[1]):
    pid, _, rest = line.rstrip("\n").partition(" ")
    rest = rest.lstrip()
    if rest.endswith("<unfinished ...>"):
        unfinished[pid] = rest[: -len("<unfinished ...>")].rstrip()
        continue
    m = re.match(r"^<\.\.\. \w+ resumed>(.*)$", rest)
    if m:
        rest = unfinished.pop(pid, "") + m.group(1)
    if rest.startswith("sync()") or rest.startswith("syncfs("):
        ssyncs += 1
        continue
    m = call.match(rest)
    if not m or not m.group(3).startswith("/dev/loop"):
        continue
    name, args, result = m.group(1), m.group(4), int(m.group(5))
    if name in ("fsync", "fdatasync"):
        dsyncs += 1
        continue
    if result <= 0:
        continue
    numbers = re.findall(r", (\d+)", args)
    # The offset is the last argument, before the flags of the v2 calls.
    offset = int(numbers[-2] if name.endswith("v2") else numbers[-1])
    if name.startswith("pread"):
        reads += 1; rbytes += result; io.write("r %d %d\n" % (offset, result))
    else:
        writes += 1; wbytes += result; io.write("w %d %d\n" % (offset, result))
print(reads, writes, rbytes, wbytes, dsyncs, ssyncs)
EOF
    "$build/bench/anchor_image" moves "$work/pristine.img" "$work/run.img" >"$work/moved.$1"
}

# replay NAME: the recorded I/O through a loop device on a fresh copy, timed.
replay() {
    cp --sparse=always "$work/pristine.img" "$work/replay.img"
    loop=$(losetup -f --show "$work/replay.img")
    drop
    "$build/bench/io_replay" "$loop" "$work/io.$1" >"$work/replayed" ||
        { losetup -d "$loop"; loop=; exit 1; }
    echo "replay_$1 $(cut -d' ' -f1 "$work/replayed")" >>"$times"
    losetup -d "$loop"
    loop=
}

# The korvane function for the recording's shell.
{
    echo "bin='$bin'; work='$work'"
    sed -n '/^korvane() {/,/^}/p' "$(dirname "$0")/engine_anchor_common.sh"
} >"$work/korvane.sh"

engines="Compact Metadata Optimize FullDefrag Quick"
algorithm() { [ "$1" = FullDefrag ] && echo "Full Defrag" || echo "$1"; }

for name in $engines; do record "$name" "$(algorithm "$name")"; done
i=0
while [ "$i" -lt "$rounds" ]; do
    for name in $engines; do
        cp --sparse=always "$work/pristine.img" "$work/run.img"
        drop
        t0=$(now)
        korvane "$work/run.img" "$(algorithm "$name")" >"$work/out" 2>&1 ||
            { cat "$work/out"; exit 1; }
        t1=$(now)
        echo "$name $(echo "$t1 - $t0" | bc)" >>"$times"
        replay "$name"
    done
    i=$((i + 1))
done

printf '%-11s %8s %8s %6s %9s %8s %7s %9s %6s\n' engine run_s replay_s ratio moved_MiB \
    wr/moved avg_KiB syncs/mv 'sync()'
for name in $engines; do
    set -- $(cat "$work/counts.$name") $(cat "$work/moved.$name")
    reads=$1 writes=$2 rbytes=$3 wbytes=$4 dsyncs=$5 ssyncs=$6 moves=$7 moved=$8
    m=$(median "$name")
    r=$(median "replay_$name")
    printf '%-11s %8.2f %8.2f %6.2f %9.1f %8.3f %7.1f %9.4f %6s\n' "$name" "$m" "$r" \
        "$(echo "$m / $r" | bc -l)" "$(echo "$moved / 1048576" | bc -l)" \
        "$(echo "$wbytes / ($moved + ($moved == 0))" | bc -l)" \
        "$(echo "($rbytes + $wbytes) / 1024 / ($reads + $writes + ($reads + $writes == 0))" | bc -l)" \
        "$(echo "$dsyncs / ($moves + ($moves == 0))" | bc -l)" "$ssyncs"
done
