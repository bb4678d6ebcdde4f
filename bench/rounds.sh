# Timing of whole programs in interleaved rounds, for the bench scripts:
# sourced after they set $times, the file the rounds append to.

now() { date +%s.%N; }

# run NAME COMMAND...: appends "NAME seconds" to the times; the command must
# succeed.
run() {
    name=$1
    shift
    t0=$(now)
    "$@" >/dev/null 2>&1 || { echo "$name failed" >&2; return 1; }
    t1=$(now)
    echo "$name $(echo "$t1 - $t0" | bc)" >>"$times"
}

# median NAME: the median of NAME's times.
median() { grep "^$1 " "$times" | cut -d' ' -f2 | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
