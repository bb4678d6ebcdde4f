#!/usr/bin/env bash
# Renders the interface's views to PNG files on the offscreen platform, so
# that they can be looked at without a display. Usage:
#   scripts/screenshots.sh [OUTPUT-FOLDER]   (default build/screenshots)
# The build folder is KORVANE_BUILD_DIR (default build/dev), configured
# beforehand; only the rendering programs are built.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${KORVANE_BUILD_DIR:-build/dev}
OUT=$(realpath -m "${1:-build/screenshots}")
mkdir -p "$OUT"
export QT_QPA_PLATFORM=offscreen

# The interface kit's size field, unit pop-up and size column.
cmake --build "$BUILD" -j4 --target interfacekit_gallery InterfaceKit_tests
"$BUILD/app-common/InterfaceKit/interfacekit_gallery" "$OUT/interfacekit"

# The status bar in its states, and its status icons.
KORVANE_SCREENSHOT_DIR="$OUT/statusbar" \
    "$BUILD/app-common/InterfaceKit/InterfaceKit_tests" --gtest_filter='StatusBarTest.Gallery'

echo "screenshots in $OUT"
