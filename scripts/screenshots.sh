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

# The interface kit's size field, unit pop-up and size column, tab bar,
# level indicator, roll view and outline.
cmake --build "$BUILD" -j4 --target interfacekit_gallery InterfaceKit_tests
"$BUILD/app-common/InterfaceKit/interfacekit_gallery" "$OUT/interfacekit"

# The status bar in its states, and its status icons.
KORVANE_SCREENSHOT_DIR="$OUT/statusbar" \
    "$BUILD/app-common/InterfaceKit/InterfaceKit_tests" --gtest_filter='StatusBarTest.Gallery'

# The main window as it starts with all panes (log pane with a line of each
# level and a rule) and with the log collapsed, during a run (status line
# with its estimate, statistics, the list of the most fragmented files),
# paused and paused for cooling; the thermal warning sheet, the preference
# window on each pane, the Jump to File sheet, the About panel; and every
# picture of the application's style kit at 1x and 2x.
cmake --build "$BUILD" -j4 --target app_gallery
"$BUILD/app-module/app_gallery" "$OUT/app"

# The block map at block sizes 1, 5 and 15 with a selected file, the strip
# during a run with its markers, a file's extents bar and the about panel:
# drawn by GL, so under Xvfb with Mesa's software renderer, from a build
# without the address sanitizer (KORVANE_GL_BUILD_DIR, default build/release).
GL_BUILD=${KORVANE_GL_BUILD_DIR:-build/release}
cmake --build "$GL_BUILD" -j4 --target app_gl_tests
KORVANE_SCREENSHOT_DIR="$OUT/blockmap" xvfb-run -a -s "-screen 0 1280x1024x24" \
    "$GL_BUILD/app-module/app_gl_tests" --gtest_filter='BlockViewGL.Gallery'

# The volume list with three disks (one dimmed), each overlay over the block
# map and the file information panel, at 1x and 2x.
cmake --build "$BUILD" -j4 --target app_tests
KORVANE_SCREENSHOT_DIR="$OUT/volumes" QT_QPA_PLATFORM=offscreen \
    "$BUILD/app-module/app_tests" --gtest_filter='VolumeListTest.PicturesOfTheListOverlaysAndFilePanel'

# The window after a run driven by its controls: the toolbar with Pause, the
# Disk menu, the Size column with its sizes, the file pane with its extents
# bar, colour swatch and path, and the floating panel of two files' paths;
# the volume list and the colour key with their cell views; the volume list
# with each row selected; the Files to Delete pane.
KORVANE_SCREENSHOT_DIR="$OUT/window" QT_QPA_PLATFORM=offscreen \
    "$BUILD/app-module/app_tests" \
    --gtest_filter='WindowJourney.*:WindowControls.VolumeListRows*:WindowControls.FilesToDelete*'

# The run's sheets (completion, no kernel extension, no temperature
# reading, startup volume) and the snapshot statistics panel.
KORVANE_SCREENSHOT_DIR="$OUT/run" QT_QPA_PLATFORM=offscreen \
    "$BUILD/app-module/app_tests" --gtest_filter='RunTest.PicturesOfTheRunSheets:RunStatistics.*'

# The preference window on each engine's option pane.
cmake --build "$BUILD" -j4 --target engine_prefpanes_gallery
"$BUILD/engine/engine_prefpanes_gallery" "$(realpath "$BUILD")/app" "$OUT/prefpanes"

# The updater's panels (downloading, ready, question, release notes,
# authentication, install) and the bug reporter's panel, at 1x and 2x.
cmake --build "$BUILD" -j4 --target JTUpdate_tests JTMailWidgets_tests
for scale in 1 2; do
  mkdir -p "$OUT/updater@${scale}x" "$OUT/bugreporter@${scale}x"
  QT_SCALE_FACTOR=$scale KORVANE_SCREENSHOT_DIR="$OUT/updater@${scale}x" \
      "$BUILD/app-common/JTUpdate/JTUpdate_tests" --gtest_filter='Panels.*'
  QT_SCALE_FACTOR=$scale KORVANE_SCREENSHOT_DIR="$OUT/bugreporter@${scale}x" \
      "$BUILD/app-common/JTMail/tests/JTMailWidgets_tests" --gtest_filter='Panel.DefaultReportAndBusyPanel'
done

# The restart into a snapshot: the startup-volume alert, the wait sheet and
# the helper's three failure alerts; the boot launcher's alert when the real
# volume cannot be mounted; the crash reporter's report window and its
# progress window (sending, finished, failed).
cmake --build "$BUILD" -j4 --target app_tests ostrand_tests faultwell_tests
KORVANE_SCREENSHOT_DIR="$OUT/restart" \
    "$BUILD/app-module/app_tests" --gtest_filter='RestartTest.PicturesOfTheSheets'
KORVANE_SCREENSHOT_DIR="$OUT/restart" \
    "$BUILD/tools/ostrand/ostrand_tests" --gtest_filter='OstrandTest.PictureOfTheMountFailureAlert'
KORVANE_SCREENSHOT_DIR="$OUT/faultwell" \
    "$BUILD/tools/faultwell/faultwell_tests" --gtest_filter='Faultwell.Pictures'

echo "screenshots in $OUT"
