#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds Korvane with warnings as errors and
# sanitizers, and runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  cmake ninja-build g++ clang clang-format git pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  zlib1g-dev libssl-dev zstd
  sleuthkit 7zip libfshfs-utils hfsplus hfsutils ntfs-3g
  qt6-base-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# One style for every hand: an unformatted tracked C++ file fails the run.
mapfile -t sources < <(git ls-files '*.cpp' '*.h' '*.hpp')
if ((${#sources[@]})); then
  clang-format --dry-run --Werror "${sources[@]}"
fi

JOBS=$(nproc)

# The chunk cache's threaded tests again under ThreadSanitizer (death tests
# fork, which ThreadSanitizer does not follow).
TSAN_BUILD=${KORVANE_TSAN_BUILD_DIR:-build/tsan}
cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVANE_WERROR=ON -DKORVANE_SANITIZE=thread -DKORVANE_BENCH=OFF
cmake --build "$TSAN_BUILD" -j "$JOBS" --target libfsutils_tests
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
  "$TSAN_BUILD/libfsutils/libfsutils_tests" --gtest_filter='SimpleCache*:-*DeathTest*'

# Everything under the address and undefined-behaviour sanitizers; ctest has the last word.
BUILD=${KORVANE_BUILD_DIR:-build/ci}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVANE_WERROR=ON -DKORVANE_SANITIZE=address,undefined
cmake --build "$BUILD" -j "$JOBS"
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS"
