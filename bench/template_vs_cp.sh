#!/bin/bash
# The boot-disc builder against cp: mk_template builds the template image
# from an HFS+ medium of many small files through the real helper program
# (its request line on standard input, as a client sends it), and `cp -a`
# copies the same tree between two folders of one file system. The page
# cache is dropped before every run. Prints the median wall time of each and
# their ratio (the goal: at most 1.5).
#   bench/template_vs_cp.sh BUILD_DIR [ROUNDS] [MIB]
# BUILD_DIR holds "app/bin/Korvane Helper" and bench/template_medium; MIB is
# the bytes of the medium's files (default 1024). The files live in
# $KORVANE_BENCH_DIR (default /var/tmp). Needs root (loop devices, dropping
# the page cache).
set -eu
build=${1:?usage: template_vs_cp.sh BUILD_DIR [ROUNDS] [MIB]}
rounds=${2:-3}
mib=${3:-1024}
helper="$build/app/bin/Korvane Helper"
for p in "$helper" "$build/bench/template_medium"; do
    [ -x "$p" ] || { echo "no $p: build korvane_helper and template_medium in $build" >&2; exit 2; }
done
work=$(mktemp -d "${KORVANE_BENCH_DIR:-/var/tmp}/korvane_template_vs_cp.XXXXXX")
times="$work/times"
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
. "$(dirname "$0")/rounds.sh"

drop() {
    sync
    echo 3 >/proc/sys/vm/drop_caches
}
if ! (drop) 2>/dev/null; then
    echo "the page cache cannot be dropped here (needs root): skipped"
    exit 0
fi

# The helper program in an application folder of its own, beside its extras
# (a launcher; the build tree has none) and with the build's libraries.
app="$work/app"
mkdir -p "$app/bin" "$app/Resources" "$work/extras/Library/Application Support/Veltrane"
cp "$helper" "$app/bin/"
ln -s "$(cd "$build/app" && pwd)/lib" "$app/lib"
echo launcher >"$work/extras/Library/Application Support/Veltrane/Launcher"
tar -cjf "$app/Resources/template-extras.tar.bz2" -C "$work/extras" Library

export KORVANE_STATE_DIR="$work/state"
"$build/bench/template_medium" "$work/tree" "$work/medium.img" "$KORVANE_STATE_DIR" "$mib" \
    | tee "$work/counts"

# template: one mk_template request over a socket, as a client sends it
# (the helper judges its peer by the socket); the request stays open until
# the reply, since a client gone ends its requests.
template() {
    rm -f "$work/template.dmg"
    python3 - "$app/bin/Korvane Helper" "$work/medium.img" "$work/template.dmg" \
        2>"$work/helper.err" <<'PY'
import socket, subprocess, sys
ours, theirs = socket.socketpair()
helper = subprocess.Popen([sys.argv[1], "--test-mode"], stdin=theirs, stdout=theirs)
theirs.close()
ours.sendall(("1 mk_template %s %s\n" % (sys.argv[2], sys.argv[3])).encode())
reply = None
for line in ours.makefile("r"):
    if line.startswith("1 REPLY "):
        reply = line.split()[2]
        break
ours.shutdown(socket.SHUT_WR)
helper.wait()
sys.exit(0 if reply == "0" else 1)
PY
}

i=0
while [ "$i" -lt "$rounds" ]; do
    drop
    run template template || { cat "$work/helper.err" >&2; exit 1; }
    rm -rf "$work/copy"
    drop
    run cp cp -a "$work/tree" "$work/copy"
    rm -rf "$work/copy"
    i=$((i + 1))
done

t=$(median template)
c=$(median cp)
echo "medium: $(cat "$work/counts"), $mib MiB asked; rounds $rounds; load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %10s %10s %8s\n' run template_s cp_s vs_cp
printf '%-10s %10.2f %10.2f %8.2f\n' mk_template "$t" "$c" "$(echo "$t / $c" | bc -l)"
