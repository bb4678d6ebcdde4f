#!/usr/bin/env bash
# Renders the interface's views to PNG files on the offscreen platform, so
# that they can be looked at without a display. Usage:
#   scripts/screenshots.sh [OUTPUT-FOLDER]   (default build/screenshots)
# The build folder is KORVANE_BUILD_DIR (default build/dev), configured
# beforehand; only the rendering programs are built.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${KORVANE_BUILD_DIR:-build/dev}
OUT=${1:-build/screenshots}
mkdir -p "$OUT"
export QT_QPA_PLATFORM=offscreen

# The interface kit's size field, unit pop-up and size column.
cmake --build "$BUILD" --target interfacekit_gallery
"$BUILD/app-common/InterfaceKit/interfacekit_gallery" "$OUT/interfacekit"

echo "screenshots in $OUT"
