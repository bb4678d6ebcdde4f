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
  dosfstools mtools zip unzip bzip2 pax
  qt6-base-dev qt6-qpa-plugins libqt6opengl6-dev fonts-dejavu-core
  xvfb xauth libgl1-mesa-dri
  python3 openssl libplist-dev libonig-dev unrtf mold
  libblkid-dev libudev-dev fdisk e2fsprogs util-linux gdisk dbus libhivex-bin libwin-hivex-perl
  python3-dbusmock dbus-daemon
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
# scripts/main-job.sh asks for the packages alone.
[[ "${1:-}" == --install-only ]] && exit 0

# One style for every hand: an unformatted tracked C++ file fails the run.
mapfile -t sources < <(git ls-files '*.cpp' '*.h' '*.hpp')
if ((${#sources[@]})); then
  clang-format --dry-run --Werror "${sources[@]}"
fi

# The layering rules of the architecture: no Qt below the object layer, no
# private header of a library included from outside it.
./scripts/check_layout.sh

JOBS=$(nproc)
# mold links the test programs several times faster than the default linker.
# The Qt-heavy libraries compile as unity builds: their headers are parsed
# once per batch of files, not once per file.
BUILD_OPTIONS="-DKORVANE_LINKER=mold -DKORVANE_UNITY=ON"
# The sanitizer builds' debug information: line tables only (-g1), which is
# all a sanitizer's report needs; full -g costs a third of the compile time
# of a test file. The optimisation, and so its warnings, is -O2 as ever.
SANITIZER_FLAGS="-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"

# An optimised build without sanitizers, with warnings as errors: the
# optimiser's own warnings (stringop-overflow and the like) only show here.
# The libraries, programs and benchmarks are built, the benchmarks not run;
# the unit tests are compiled at -O2 with warnings as errors by the sanitizer
# build below, so only the GL tests are built here. -O2, not GCC 12's -O3,
# whose -Wrestrict on std::string concatenation is a known false alarm.
RELEASE_BUILD=${KORVANE_RELEASE_BUILD_DIR:-build/release}
cmake -S . -B "$RELEASE_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DKORVANE_WERROR=ON -DKORVANE_BENCH=ON \
  -DKORVANE_TESTS=OFF -DKORVANE_GL_TESTS=ON $BUILD_OPTIONS
cmake --build "$RELEASE_BUILD" -j "$JOBS"
# The block view under a real GL context (Xvfb and Mesa), which the address
# sanitizer's build cannot load.
ctest --test-dir "$RELEASE_BUILD" --output-on-failure -L gl

# The chunk cache's threaded tests, and the cache suite over every kind (the
# chunk caches' writer thread runs under each operation), again under
# ThreadSanitizer (death tests fork, which ThreadSanitizer does not follow);
# the B-tree's node buffers, readers beside invalidations among them.
# GCC warns (-Wtsan) that it does not instrument atomic_thread_fence; that
# warning alone is not an error in this tree.
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp ${TSAN_OPTIONS:-}"
TSAN_BUILD=${KORVANE_TSAN_BUILD_DIR:-build/tsan}
cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$SANITIZER_FLAGS" \
  -DKORVANE_WERROR=ON -DKORVANE_SANITIZE=thread -DKORVANE_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS=-Wno-error=tsan" $BUILD_OPTIONS
cmake --build "$TSAN_BUILD" -j "$JOBS" --target libfsutils_tests diskarb_tests \
  DiskServices_tests DiskServices_linux_tests volume_model_tests engine_tests classification_tests \
  libpart_tests app_ring_tests app_strip_tests
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
  "$TSAN_BUILD/libfsutils/libfsutils_tests" --gtest_filter='SimpleCache*:*CacheConformance*:BTreeBuffers.*:-*DeathTest*'
# The disk arbitration sessions: events, operations and sessions coming and
# going, back ends freed on their own threads, loop devices (as root).
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
  "$TSAN_BUILD/platform/diskarb/diskarb_tests" --gtest_filter='Session*:LastReference*:RootLoopTest*'
# The disk objects: lookups, flushes and fan-outs at once, synchronous
# operations, helper mounts. Not the logind test: Qt's own D-Bus thread,
# which the sanitizer cannot see into, is all it would race.
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
  "$TSAN_BUILD/app-common/DiskServices/DiskServices_tests" --gtest_filter='-*DeathTest*:LogindPowerBackend.*'
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
  "$TSAN_BUILD/app-common/DiskServices/DiskServices_linux_tests"
# The disk controller: its job slot, worker, pause and abort, failure record
# and approvals (the pause-consistency test forks its check: left out here).
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
  "$TSAN_BUILD/engine/engine_tests" --gtest_filter='DiskController*:-*PausedVolume*'
# The move-blocks job on the worker while the test waits for it.
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
  "$TSAN_BUILD/engine/engine_tests" --gtest_filter='MoveBlocks*'

# The volume model's holder and extent-map locks: borrows, waits for
# iterators, the process-wide map lock, readers walking while the map
# follows moves, a file's extents checked against the map while moves
# report theirs (the two locks' order); the compression summary's scan thread.
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
  "$TSAN_BUILD/volume/volume_model_tests" \
  --gtest_filter='VolumeHolder*:ExtentMapLocks*:ExtentMapTracking*:CompressionInfo*'
# Class sets compiled again while four threads classify the same files.
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
  "$TSAN_BUILD/classification/classification_tests" \
  --gtest_filter='EngineCompilation.ReadersWhileCompiling'
# Partition references interned by eight threads at once, and freed; the map
# controller's concurrent readers and its background thread. Its tests build
# their images with sgdisk once threads run; each child execs at once.
TSAN_OPTIONS="halt_on_error=1 die_after_fork=0 ${TSAN_OPTIONS:-}" \
  "$TSAN_BUILD/libpart/libpart_tests" \
  --gtest_filter='PartitionRefTest.*:ControllerTest.OneRead*:ControllerTest.Job*:ControllerTest.AJob*:ControllerTest.AMap*'
# The window's extent-change ring: a producer thread and the consumer.
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" "$TSAN_BUILD/app-module/app_ring_tests"
# The whole-volume strip's render thread: renders dropped and asked for again,
# markers moved by a worker, the strip destroyed while its thread paints.
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" "$TSAN_BUILD/app-module/app_strip_tests"

# Everything under the address and undefined-behaviour sanitizers; ctest has the last word.
BUILD=${KORVANE_BUILD_DIR:-build/ci}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$SANITIZER_FLAGS" \
  -DKORVANE_WERROR=ON -DKORVANE_SANITIZE=address,undefined -DKORVANE_BENCH=OFF $BUILD_OPTIONS
cmake --build "$BUILD" -j "$JOBS"
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS"

# The main job through the application (README): the release build's programs.
./scripts/main-job.sh --build "$RELEASE_BUILD"
