#!/usr/bin/env bash
# korvanectl against a running Korvane: through the private socket with no
# bus, then on a session bus of its own (dbus-run-session). Lists, a
# defragmentation of an image copy, a second one refused during the run,
# an unknown algorithm, and calls with wrong D-Bus argument types.
#
#   korvanectl_test.sh BIN_DIR SOURCE_DIR
set -uo pipefail
bin=$1
source_dir=$2
work=$(mktemp -d)
korvane_pid=
cleanup() {
  [[ -n "$korvane_pid" ]] && kill "$korvane_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

mkdir -p "$work/run" "$work/state" "$work/home"
chmod 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run" KORVANE_STATE_DIR="$work/state" HOME="$work/home"
export XDG_CONFIG_HOME="$work/home/.config" QT_QPA_PLATFORM=offscreen
# The Korvane under test is started here; korvanectl must find it.
export KORVANE_PROGRAM=/nonexistent
unset DISPLAY WAYLAND_DISPLAY
zstd -q -d --long=27 "$source_dir/testdata/hfsplus/small-frag.img.zst" -o "$work/image.img" || exit 1

ctl() { timeout 300 "$bin/korvanectl" "$@"; }

start_korvane() {
  rm -f "$XDG_RUNTIME_DIR/korvane/scripting"
  "$bin/Korvane" -JTDisableLogRedirect '<true/>' >"$work/korvane-$1.log" 2>&1 &
  korvane_pid=$!
  # Up when its socket (and on a bus its name) is there; korvanectl itself
  # must not start another Korvane meanwhile.
  for _ in $(seq 1 600); do
    if [[ -S "$XDG_RUNTIME_DIR/korvane/scripting" ]] && { [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]] ||
        dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
          org.freedesktop.DBus.NameHasOwner string:com.veltrane.Korvane 2>/dev/null | grep -q true; }; then
      return 0
    fi
    kill -0 "$korvane_pid" 2>/dev/null || { cat "$work/korvane-$1.log"; return 1; }
    sleep 0.1
  done
  return 1
}

stop_korvane() {
  ctl quit || fail "$1: quit"
  wait "$korvane_pid" || fail "$1: Korvane exited with status $?"
  korvane_pid=
}

# The same checks on either transport.
checks() {
  local label=$1
  ctl status >"$work/out" || fail "$label: status"
  grep -q "^status: idle" "$work/out" || fail "$label: status is not idle: $(cat "$work/out")"
  ctl algorithms >"$work/out" || fail "$label: algorithms"
  grep -q "Full Defrag" "$work/out" || fail "$label: no Full Defrag in $(cat "$work/out")"
  ctl volumes >/dev/null || fail "$label: volumes"

  # An unknown algorithm: a non-zero exit that names it; nothing attached.
  if ctl defragment --image "$work/image.img" --algorithm "No Such Thing" 2>"$work/err"; then
    fail "$label: an unknown algorithm was accepted"
  fi
  grep -q "No Such Thing" "$work/err" || fail "$label: the error does not name it: $(cat "$work/err")"

  # Wrong argument types: a D-Bus error, and Korvane still answers.
  local target=(--dest=com.veltrane.Korvane)
  [[ $label == peer ]] && target=(--peer="unix:path=$XDG_RUNTIME_DIR/korvane/scripting")
  [[ $label == bus ]] && target+=(--session)
  if timeout 30 dbus-send "${target[@]}" --print-reply / com.veltrane.Korvane.Get int32:5 \
      >"$work/out" 2>&1; then
    fail "$label: Get(int32) was answered"
  fi
  grep -q "InvalidArgs" "$work/out" || fail "$label: not InvalidArgs: $(cat "$work/out")"
  timeout 30 dbus-send "${target[@]}" --print-reply /algorithms/0 com.veltrane.Korvane.SetParameters \
    string:x >"$work/out" 2>&1 && fail "$label: SetParameters(string) was answered"
  ctl status >/dev/null || fail "$label: Korvane does not answer after wrong calls"

  # An index names an element as it stands: never wrapped, truncated or
  # rounded onto another one.
  local value
  for value in uint64:4294967297 uint64:4294967296 int64:-1 int64:-4294967295 double:1e300 \
      double:0.5 double:nan double:inf double:-inf; do
    timeout 30 dbus-send "${target[@]}" --print-reply / com.veltrane.Korvane.Lookup \
      string:algorithms "variant:$value" >"$work/out" 2>&1 && fail "$label: Lookup $value answered"
    grep -q -- "-1728: Can't get" "$work/out" || fail "$label: Lookup $value: $(cat "$work/out")"
    timeout 30 dbus-send "${target[@]}" --print-reply / com.veltrane.Korvane.Set \
      string:selectedVolume "variant:$value" >"$work/out" 2>&1 && fail "$label: Set $value answered"
    grep -q -- "-1728: Can't get" "$work/out" || fail "$label: Set $value: $(cat "$work/out")"
  done

  # A defragmentation, and a second one refused while it runs: on a fresh,
  # fragmented copy, so that the run lasts long enough to be met.
  zstd -q -d -f --long=27 "$source_dir/testdata/hfsplus/small-frag.img.zst" -o "$work/image.img" ||
    fail "$label: no image"
  ctl defragment --image "$work/image.img" --algorithm "Full Defrag" >"$work/run.out" 2>&1 &
  local run=$!
  local volume=
  for _ in $(seq 1 1200); do
    # grep reads all of it: with pipefail, an early exit would fail the
    # pipeline through korvanectl's SIGPIPE.
    if ctl status 2>/dev/null | grep -E "^status: (work|wait)" >/dev/null; then
      volume=$(sed -n 's/^defragmenting \([^ ]*\) with.*/\1/p' "$work/run.out")
      break
    fi
    kill -0 "$run" 2>/dev/null || break
    sleep 0.05
  done
  if [[ -n "$volume" ]]; then
    if ctl defragment --volume "$volume" --algorithm Quick 2>"$work/err"; then
      fail "$label: a second defragment was accepted during the run"
    fi
    grep -q "1: Must stop existing defragmentation operation first" "$work/err" \
      || fail "$label: the second defragment: $(cat "$work/err")"
  else
    fail "$label: the run was never seen working: $(cat "$work/run.out")"
  fi
  wait "$run" || fail "$label: defragment exited with status $?: $(cat "$work/run.out")"
  grep -q "^finished" "$work/run.out" || fail "$label: defragment: $(cat "$work/run.out")"
  grep -q "^fragmentation after" "$work/run.out" || fail "$label: no count after the run"
  # The image is detached now, and the selection may still name its volume:
  # the status answers all the same.
  ctl status >"$work/out" 2>&1 || fail "$label: status after the run: $(cat "$work/out")"
}

# No bus at all: the private socket.
(
  unset DBUS_SESSION_BUS_ADDRESS
  start_korvane peer || { echo "FAILED: peer: Korvane did not start"; exit 1; }
  checks peer
  # A crash state the writable open refuses (not cleanly unmounted, block 0
  # marked free): the error names the repair, and nothing is written.
  zstd -q -d -f --long=27 "$source_dir/testdata/hfsplus/small-frag.img.zst" -o "$work/crash.img" &&
    /usr/bin/python3 "$source_dir/tools/korvanectl/tests/damage_after_cut.py" "$work/crash.img" ||
    fail "peer: no crash state"
  cp "$work/crash.img" "$work/crash-before.img"
  if ctl defragment --image "$work/crash.img" --algorithm Quick >"$work/out" 2>&1; then
    fail "peer: a volume that needs repair was defragmented"
  fi
  grep -q '1002: .*needs repair. Run "fsck_hfs -y /dev/' "$work/out" ||
    fail "peer: the refusal does not name the repair: $(cat "$work/out")"
  cmp -s "$work/crash.img" "$work/crash-before.img" || fail "peer: the refused volume was written"
  # A client that asks and never reads: disconnected once its unread replies
  # pass the bound, and Korvane goes on answering others.
  out=$(timeout 300 /usr/bin/python3 "$source_dir/tools/korvanectl/tests/unread_replies_client.py" \
    "$XDG_RUNTIME_DIR/korvane/scripting" 100000)
  [[ $out == "disconnected after"* ]] || fail "peer: a client that never reads: $out"
  grep -q "replies unread: disconnected" "$work/korvane-peer.log" ||
    fail "peer: no log line for the client that never reads"
  ctl status >/dev/null || fail "peer: Korvane does not answer after the client that never reads"
  stop_korvane peer
  exit $((failures > 0))
) || failures=$((failures + 1))

# A session bus of its own.
export -f checks start_korvane stop_korvane ctl fail
export bin work source_dir
timeout 600 dbus-run-session -- bash -c '
  failures=0 korvane_pid=
  start_korvane bus || { echo "FAILED: bus: Korvane did not start"; exit 1; }
  checks bus
  stop_korvane bus
  exit $((failures > 0))' || failures=$((failures + 1))

# Korvanes that korvanectl starts, several at once and each in a folder of
# its own: korvanectl connects the moment the socket appears, and the first
# call must find the objects there (a client that came in while the server
# was still being set up was once accepted and never served).
(
  unset DBUS_SESSION_BUS_ADDRESS
  for i in $(seq 1 8); do
    (
      mkdir -p "$work/early-$i/run" && chmod 700 "$work/early-$i/run"
      XDG_RUNTIME_DIR="$work/early-$i/run" KORVANE_STATE_DIR="$work/early-$i" \
        KORVANE_PROGRAM="$bin/Korvane" ctl status >"$work/early-$i/out" 2>&1 \
        || { echo "FAILED: early client $i: $(cat "$work/early-$i/out")"; exit 1; }
    ) &
  done
  status=0
  for job in $(jobs -p); do wait "$job" || status=1; done
  exit $status
) || failures=$((failures + 1))

# Another user's hand in the runtime folder (it lies in /tmp under sudo):
# a folder they made with the log a link to root's file, and a socket
# served by them in root's own folder. Nothing is written through the link,
# nothing is sent to their server, and Korvane serves in their stead.
if ((EUID != 0)); then
  echo "SKIPPED: the runtime folder attacks need root to act as a second user"
else
  (
    unset DBUS_SESSION_BUS_ADDRESS
    as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
    chmod 711 "$work"
    hostile=$work/hostile
    mkdir -p "$hostile" && chmod 1777 "$hostile"
    echo "root:secret" >"$work/shadow" && chmod 600 "$work/shadow"
    as_nobody mkdir -m 0777 "$hostile/korvane"
    as_nobody ln -s "$work/shadow" "$hostile/korvane/Korvane.log"
    XDG_RUNTIME_DIR=$hostile KORVANE_PROGRAM="$bin/Korvane" ctl status >"$work/out" 2>&1 &&
      fail "planted folder: korvanectl went on: $(cat "$work/out")"
    grep -q "$hostile/korvane.*nobody" "$work/out" ||
      fail "planted folder: the refusal names neither folder nor owner: $(cat "$work/out")"
    [[ $(cat "$work/shadow") == "root:secret" ]] || fail "planted folder: root's file was written"

    # Their server, its socket moved into root's private folder.
    mkdir -p "$work/own/korvane" && chmod 700 "$work/own/korvane"
    as_nobody /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(8)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    n = 0
    while True:
        d = c.recv(4096)
        if not d:
            break
        n += len(d)
    print("got", n, flush=True)
' "$hostile/sock" >"$work/listener.out" 2>&1 &
    listener=$!
    for _ in $(seq 1 100); do [[ -S $hostile/sock ]] && break; sleep 0.05; done
    mv "$hostile/sock" "$work/own/korvane/scripting"
    XDG_RUNTIME_DIR=$work/own KORVANE_PROGRAM=/nonexistent ctl status >"$work/out" 2>&1 &&
      fail "foreign server: korvanectl talked to it: $(cat "$work/out")"
    grep -q "served by uid $(id -u nobody)" "$work/out" ||
      fail "foreign server: $(cat "$work/out")"
    # Korvane does not take it for another Korvane: it serves in its stead.
    export XDG_RUNTIME_DIR=$work/own
    "$bin/Korvane" -JTDisableLogRedirect '<true/>' >"$work/korvane-own.log" 2>&1 &
    korvane_pid=$!
    served=
    for _ in $(seq 1 600); do
      if ctl status >"$work/out" 2>&1; then served=1; break; fi
      kill -0 "$korvane_pid" 2>/dev/null || break
      sleep 0.1
    done
    [[ -n $served ]] && grep -q "^status: idle" "$work/out" ||
      fail "foreign server: Korvane did not serve: $(cat "$work/out" "$work/korvane-own.log")"
    [[ -n $served ]] && stop_korvane own
    kill "$listener"
    wait "$listener" 2>/dev/null
    grep -q "^got [1-9]" "$work/listener.out" &&
      fail "foreign server: it was sent bytes: $(cat "$work/listener.out")"
    exit $((failures > 0))
  ) || failures=$((failures + 1))
fi

if ((failures)); then
  echo "korvanectl tests: $failures failed"
  exit 1
fi
echo "korvanectl tests: passed"
