#!/usr/bin/env bash
# Renders the interface kit's views to PNG files for review, on the offscreen
# platform. Usage: scripts/screenshots.sh [OUTPUT_DIR] (default
# build/screenshots); BUILD_DIR chooses the build tree (default build/dev).
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build/screenshots}")
build=${BUILD_DIR:-build/dev}
mkdir -p "$out"

# --- Status bar and its status icons ---
cmake --build "$build" -j4 --target InterfaceKit_tests
QT_QPA_PLATFORM=offscreen KORVANE_SCREENSHOT_DIR="$out/statusbar" \
    "$build/app-common/InterfaceKit/InterfaceKit_tests" --gtest_filter='StatusBarTest.Gallery'
echo "status bar: $out/statusbar"
