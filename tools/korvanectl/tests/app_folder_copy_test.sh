#!/usr/bin/env bash
# The application folder stands alone: a copy of it (what the updater puts
# in place) runs with the build folder gone. Every program's RUNPATH is
# relative to itself, every library it needs that is not the system's lies
# in the copy's lib/, and korvanectl --help and Korvane (offscreen, quit by
# korvanectl) run from the copy while the build folder is hidden by an
# empty folder mounted over it in a mount namespace of the test's own.
#
#   app_folder_copy_test.sh APP_DIR BUILD_DIR
set -uo pipefail
app=$1
build=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

cp -a "$app" "$work/app" || exit 1
copy=$work/app

# RUNPATHs: relative to the program, never naming the build folder.
for file in "$copy"/bin/* "$copy"/lib/*.so*; do
  [[ -f $file ]] || continue
  file -b "$file" | grep -q ELF || continue
  runpath=$(readelf -d "$file" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
  IFS=: read -ra entries <<<"$runpath"
  for entry in "${entries[@]}"; do
    [[ $entry == '$ORIGIN'* ]] || fail "$(basename "$file"): RUNPATH entry $entry"
  done
done

if ((EUID != 0)); then
  echo "SKIPPED: hiding the build folder needs root (a mount namespace)"
  exit $((failures > 0))
fi

# With the build folder hidden: every library found, and in the copy or the system.
export copy work build
unshare --mount --propagation private bash -c '
  failures=0
  fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
  mount -t tmpfs none "$build" || { echo "FAILED: cannot hide $build"; exit 1; }
  for file in "$copy"/bin/*; do
    file -b "$file" | grep -q ELF || continue
    out=$(ldd "$file" 2>&1)
    grep -q "not found" <<<"$out" && fail "$(basename "$file"): $(grep "not found" <<<"$out")"
    grep -q "$build" <<<"$out" && fail "$(basename "$file") loads from the build folder"
  done
  "$copy/bin/korvanectl" --help >"$work/help" 2>&1
  grep -q "usage" "$work/help" || fail "korvanectl --help: $(cat "$work/help")"

  mkdir -p "$work/run" "$work/state" "$work/home" && chmod 700 "$work/run"
  export XDG_RUNTIME_DIR=$work/run KORVANE_STATE_DIR=$work/state HOME=$work/home
  export XDG_CONFIG_HOME=$work/home/.config QT_QPA_PLATFORM=offscreen
  unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
  # korvanectl starts the Korvane beside it, asks, and quits it again.
  timeout 300 "$copy/bin/korvanectl" status >"$work/status" 2>&1 ||
    fail "Korvane from the copy: $(cat "$work/status" "$work/run/korvane/Korvane.log" 2>/dev/null)"
  grep -q "^status: idle" "$work/status" || fail "status from the copy: $(cat "$work/status")"
  exit $((failures > 0))
' || failures=$((failures + 1))

if ((failures)); then
  echo "app folder copy tests: $failures failed"
  exit 1
fi
echo "app folder copy tests: passed"
