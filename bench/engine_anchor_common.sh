# Shared by the whole-process anchors (engine_vs_dd.sh, engine_vs_e4defrag.sh):
# sourced after they set $build and $work.

bin="$build/app/bin"
for p in korvanectl Korvane; do
    [ -x "$bin/$p" ] || { echo "no $bin/$p: build Korvane and korvanectl in $build" >&2; exit 2; }
done

# drop: writes back and drops the page cache, so that every run starts cold.
# Needs root; without it the anchors are skipped.
drop() {
    sync
    echo 3 >/proc/sys/vm/drop_caches
}
if ! (drop) 2>/dev/null; then
    echo "the page cache cannot be dropped here (needs root): anchors skipped"
    exit 0
fi

# korvane IMAGE ALGORITHM: one whole run as a user starts it, through
# korvanectl, which starts Korvane without a display and quits it after.
korvane() {
    mkdir -p "$work/run" "$work/state" "$work/home"
    chmod 700 "$work/run"
    env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
        XDG_RUNTIME_DIR="$work/run" KORVANE_STATE_DIR="$work/state" HOME="$work/home" \
        XDG_CONFIG_HOME="$work/home/.config" \
        "$bin/korvanectl" defragment --image "$1" --algorithm "$2" --timeout 3600
}

# changed BEFORE AFTER: the bytes the run wrote (4 KiB blocks that differ).
changed() { python3 "$(dirname "$0")/changed_bytes.py" "$1" "$2"; }
