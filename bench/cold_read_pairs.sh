#!/usr/bin/env bash
# Cold 1 MiB sequential reads as whole processes: raw pread against the chunk
# cache over a descriptor, in interleaved pairs (which side goes first
# alternates), the file dropped from the page cache before every run. Prints
# each run, then the medians of wall and processor time (user + system, as
# the shell's `time` sees the whole process) and the cache's ratio to raw.
#
#   bench/cold_read_pairs.sh BUILD/bench/cold_read_bench [PAIRS] [MIB]
#
# PAIRS defaults to 11, MIB (the file's size) to 512. The file lives in
# $KORVANE_BENCH_DIR (default /tmp) and is deleted at the end. Only this
# file's pages are dropped (posix_fadvise), so other work on the machine
# keeps its page cache; as root, KORVANE_DROP_ALL=1 drops every clean page
# (echo 1 > /proc/sys/vm/drop_caches) instead.
set -euo pipefail

bench=${1:?usage: $0 path/to/cold_read_bench [pairs] [MiB]}
pairs=${2:-11}
mib=${3:-512}
file=${KORVANE_BENCH_DIR:-/tmp}/korvane_cold_read.$$
trap 'rm -f "$file"' EXIT

"$bench" make "$file" "$mib"

drop() {
    if [[ ${KORVANE_DROP_ALL:-0} == 1 ]]; then
        sync
        echo 1 >/proc/sys/vm/drop_caches
    else
        "$bench" drop "$file"
    fi
}

# One run: "<mode> <wall s> <cpu s>" on stdout.
run() {
    local mode=$1 t
    drop
    TIMEFORMAT='%3R %3U %3S'
    t=$({ time "$bench" "$mode" "$file" >/dev/null; } 2>&1)
    read -r wall user sys <<<"$t"
    echo "$mode $wall $(echo "$user + $sys" | bc)"
}

results=$(
    for ((i = 0; i < pairs; i++)); do
        if ((i % 2 == 0)); then
            run raw
            run cache
        else
            run cache
            run raw
        fi
    done
)
echo "$results"

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
raw_wall=$(awk '$1 == "raw" {print $2}' <<<"$results" | median)
cache_wall=$(awk '$1 == "cache" {print $2}' <<<"$results" | median)
raw_cpu=$(awk '$1 == "raw" {print $3}' <<<"$results" | median)
cache_cpu=$(awk '$1 == "cache" {print $3}' <<<"$results" | median)
echo "median wall s: raw $raw_wall cache $cache_wall ratio $(echo "scale=3; $cache_wall / $raw_wall" | bc)"
echo "median cpu s:  raw $raw_cpu cache $cache_cpu ratio $(echo "scale=3; $cache_cpu / $raw_cpu" | bc)"
