#!/usr/bin/env bash
# The main job: Korvane defragments a copy of a real fragmented HFS+ image,
# driven by korvanectl with no display and no session bus, and the copy is
# then judged by our checker (fsck_hfs -n) and by sleuthkit and 7-Zip, which
# must read every file and link as the image's manifest has them; the
# defragmented copy must have fewer fragmented files than before.
#
#   scripts/main-job.sh [--algorithm NAME] [--build DIR]
#
# DIR is a build tree (default build/release, which scripts/test.sh leaves);
# when it has no korvanectl yet, the Debian packages are installed and the
# programs built there first. Ends with one line: passed or failed, and the
# exit status.
set -uo pipefail
cd "$(dirname "$0")/.."

algorithm="Full Defrag"
build=build/release
while (($#)); do
  case "$1" in
    --algorithm) algorithm="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    *) echo "usage: scripts/main-job.sh [--algorithm NAME] [--build DIR]" >&2; exit 2 ;;
  esac
done

started=$(date +%s)
finish() {
  local status=$1 why=$2
  echo "main job ($algorithm): $([[ $status -eq 0 ]] && echo passed || echo "failed: $why")" \
    "in $(( $(date +%s) - started )) s, exit status $status"
  exit "$status"
}

bin="$build/app/bin"
if [[ ! -x "$bin/korvanectl" || ! -x "$bin/Korvane" || ! -x "$bin/fsck_hfs" ]]; then
  echo "building Korvane, korvanectl and fsck_hfs in $build"
  ./scripts/test.sh --install-only || finish 1 "the packages could not be installed"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF \
    -DKORVANE_BENCH=OFF >/dev/null || finish 1 "cmake could not configure $build"
  cmake --build "$build" -j "$(nproc)" --target Korvane korvanectl fsck_hfs \
    || finish 1 "the build failed"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
image="$work/small-frag.img"
zstd -q -d --long=27 testdata/hfsplus/small-frag.img.zst -o "$image" \
  || finish 1 "the image could not be decompressed"

# No display, no session bus: Korvane is started by korvanectl, offscreen,
# and found on its private socket. Its settings, state and socket stay in
# the work folder.
mkdir -p "$work/run" "$work/state" "$work/home"
chmod 700 "$work/run"
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
  XDG_RUNTIME_DIR="$work/run" KORVANE_STATE_DIR="$work/state" HOME="$work/home" \
  XDG_CONFIG_HOME="$work/home/.config" \
  "$bin/korvanectl" defragment --image "$image" --algorithm "$algorithm" --timeout 1800 \
  | tee "$work/korvanectl.out"
status=${PIPESTATUS[0]}
if ((status != 0)); then
  [[ -f "$work/run/korvane/Korvane.log" ]] && tail -n 20 "$work/run/korvane/Korvane.log"
  finish 1 "korvanectl exited with status $status"
fi

"$bin/fsck_hfs" -n "$image" || finish 1 "fsck_hfs -n found the volume inconsistent"
python3 scripts/check_hfs_image.py "$image" testdata/hfsplus/small-frag.manifest.tsv \
  || finish 1 "an independent reader does not read the image as the manifest has it"

before=$(sed -n 's/^fragmentation before: \([0-9]*\) of.*/\1/p' "$work/korvanectl.out")
after=$(sed -n 's/^fragmentation after: \([0-9]*\) of.*/\1/p' "$work/korvanectl.out")
[[ -n "$before" && -n "$after" ]] || finish 1 "korvanectl did not count the fragmented files"
((after < before)) || finish 1 "fragmented files: $before before, $after after"
finish 0 ""
