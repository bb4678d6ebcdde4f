// The whole-volume strip's row of pixels, its markers, and the scrolling
// view's commands.
#include "app/blockmap/QVScrollCommands.h"
#include "app/blockmap/QVStripPicture.h"
#include "libfsutils/tree_bitmap.h"

#include "BlockMapTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

using namespace blockmap_test;

namespace {

uint32_t rgb(uint32_t r, uint32_t g, uint32_t b) {
    return r | g << 8 | b << 16 | 0xFFu << 24;
}

const uint32_t kUsed = rgb(153, 153, 204);

std::vector<uint32_t> freePicture(int width, uint64_t disk, tree_bitmap *free) {
    std::vector<uint32_t> row(qvStripRowBytes(width) / 4, 0);
    qvStripFreeSpacePicture(row.data(), width, disk, free);
    return {row.begin(), row.begin() + width};
}

std::vector<uint32_t> render(int width, uint64_t disk, std::vector<QVBlockExtent> extents) {
    QVBlockPalette palette;
    palette.setColor(1, {1, 0, 0, 1});
    palette.setColor(2, {0, 0, 1, 1});
    palette.setColor(3, {0.75f, 0.75f, 0.75f, 1});
    std::vector<uint32_t> row(qvStripRowBytes(width) / 4, 0);
    QVExtentListCursor cursor(std::move(extents));
    EXPECT_TRUE(qvStripRenderExtents(row.data(), width, disk, cursor, palette, nullptr));
    return {row.begin(), row.begin() + width};
}

} // namespace

TEST(StripPicture, RowBytesAndPixels) {
    EXPECT_EQ(qvStripRowBytes(8), 48u);
    EXPECT_EQ(qvStripRowBytes(11), 48u);
    EXPECT_EQ(qvStripRowBytes(0), 16u);
    EXPECT_EQ(qvStripPixel(1, 1, 1), kQVStripWhite);
    EXPECT_EQ(qvStripPixel(0.6, 0.6, 0.8), kUsed);
    EXPECT_EQ(qvStripPixel(0.999, 1.5, -1), rgb(254, 255, 0)); // truncated, clamped
}

TEST(StripPicture, FreeSpacePicture) {
    // 4 blocks a pixel; a run reaching over a column's end counts in both.
    FreeSet free({{4, 4}, {10, 4}, {15, 1}});
    EXPECT_EQ(
        freePicture(4, 16, free.set.get()),
        (std::vector<uint32_t>{kUsed, kQVStripWhite, rgb(204, 204, 229), rgb(229, 229, 242)}));
    FreeSet all({{0, 16}});
    EXPECT_EQ(freePicture(4, 16, all.set.get()), std::vector<uint32_t>(4, kQVStripWhite));
    // Everything allocated, and no set at all: blue-grey throughout.
    FreeSet none({});
    EXPECT_EQ(freePicture(3, 16, none.set.get()), std::vector<uint32_t>(3, kUsed));
    EXPECT_EQ(freePicture(3, 16, nullptr), std::vector<uint32_t>(3, kUsed));
    EXPECT_EQ(freePicture(3, 0, none.set.get()), std::vector<uint32_t>(3, kQVStripWhite));
    // More pixels than blocks.
    FreeSet half({{1, 1}});
    EXPECT_EQ(freePicture(4, 2, half.set.get()),
              (std::vector<uint32_t>{kUsed, kUsed, kQVStripWhite, kQVStripWhite}));
}

TEST(StripPicture, ExtentsBlendByArea) {
    // 8 blocks a pixel: a quarter red, an eighth blue, the rest white.
    EXPECT_EQ(render(2, 16, {{0, 2, 20, 1, false}, {4, 1, 21, 2, false}}),
              (std::vector<uint32_t>{rgb(223, 159, 191), kQVStripWhite}));
    // A full column of an unclassed extent; an odd one at two thirds.
    EXPECT_EQ(render(2, 16, {{0, 8, 20, 0, false}, {8, 8, 21, 3, true}}),
              (std::vector<uint32_t>{kUsed, rgb(127, 127, 127)}));
    // An extent of two and a half pixels from the middle of the first: the
    // pixel it starts in takes its colour whole, the one it ends in half
    // white, the last pixel white.
    EXPECT_EQ(
        render(4, 8, {{1, 5, 20, 1, false}}),
        (std::vector<uint32_t>{rgb(255, 0, 0), rgb(255, 0, 0), rgb(255, 127, 127), kQVStripWhite}));
    // Nothing allocated; no volume.
    EXPECT_EQ(render(3, 16, {}), std::vector<uint32_t>(3, kQVStripWhite));
    EXPECT_EQ(render(3, 0, {{0, 8, 20, 1, false}}), std::vector<uint32_t>(3, kQVStripWhite));
}

TEST(StripPicture, StopEndsTheRender) {
    std::vector<uint32_t> row(qvStripRowBytes(4) / 4, 0);
    QVExtentListCursor cursor({{0, 2, 20, 1, false}, {4, 2, 21, 1, false}, {8, 2, 22, 1, false}});
    int asked = 0;
    EXPECT_FALSE(qvStripRenderExtents(row.data(), 4, 12, cursor, QVBlockPalette(),
                                      [&] { return ++asked == 2; }));
    EXPECT_EQ(asked, 2);
    QVBlockExtent next;
    EXPECT_TRUE(cursor.next(&next)); // the third extent was never read
    EXPECT_EQ(next.start, 8u);
}

TEST(StripPicture, MarkersAndClicks) {
    const QVStripRange narrow = qvStripRange(100, 30, 100, 1000); // span 5
    EXPECT_DOUBLE_EQ(narrow.x1, 10);
    EXPECT_DOUBLE_EQ(narrow.span, 5);
    EXPECT_FALSE(narrow.brackets);
    EXPECT_TRUE(qvStripRange(100, 40, 100, 1000).brackets);
    EXPECT_FALSE(qvStripRange(0, 0, 100, 0).brackets);
    // No position yet: beyond the right end.
    EXPECT_GT(qvStripPointerX(0xFFFFFFFF, 400, 1000000), 400);
    EXPECT_DOUBLE_EQ(qvStripPointerX(500, 100, 1000), 46);
    // x - 1, clamped to the width, times blocks per point.
    EXPECT_EQ(qvStripBlockAtX(51, 100, 1000), 500u);
    EXPECT_EQ(qvStripBlockAtX(0, 100, 1000), 0u);
    EXPECT_EQ(qvStripBlockAtX(37.5, 100, 999), 364u); // 36.5 x 9.99
    EXPECT_EQ(qvStripBlockAtX(50, 0, 1000), 0u);
}

TEST(ScrollCommands, CommandTable) {
    using C = QVScrollCommand;
    constexpr int kNone = -1;
    struct Case {
        uint32_t total, visible, first;
        C command;
        int64_t line;
    };
    const Case cases[] = {
        // Everything fits.
        {5, 10, 0, C::MoveToBeginningOfDocument, 0},
        {5, 10, 0, C::MoveToEndOfDocument, kNone},
        {5, 10, 0, C::ScrollLineDown, kNone},
        {5, 10, 0, C::ScrollLineUp, kNone},
        {5, 10, 0, C::ScrollPageDown, kNone},
        {5, 10, 0, C::ScrollPageUp, kNone},
        {10, 10, 0, C::ScrollPageDown, kNone},
        // Near the end.
        {100, 10, 85, C::MoveToEndOfDocument, 90},
        {100, 10, 85, C::ScrollLineDown, 86},
        {100, 10, 90, C::ScrollLineDown, kNone},
        {100, 10, 85, C::ScrollPageDown, 90},
        {100, 10, 79, C::ScrollPageDown, 89},
        {100, 10, 80, C::ScrollPageDown, 90},
        {100, 10, 85, C::ScrollPageUp, 75},
        {100, 10, 85, C::ScrollLineUp, 84},
        // Near the top.
        {100, 10, 5, C::ScrollPageUp, 0},
        {100, 10, 10, C::ScrollPageUp, 0},
        {100, 10, 11, C::ScrollPageUp, 1},
        {100, 10, 0, C::ScrollLineUp, kNone},
        {100, 10, 5, C::MoveToBeginningOfDocument, 0},
    };
    for (const Case &c : cases) {
        const std::optional<uint32_t> line =
            qvScrollCommandLine(c.command, c.total, c.visible, c.first);
        EXPECT_EQ(line ? int64_t(*line) : kNone, c.line)
            << "T " << c.total << " V " << c.visible << " F " << c.first << " command "
            << int(c.command);
    }
}

TEST(ScrollCommands, WheelKnobAndScroller) {
    EXPECT_EQ(qvScrollWheelLine(10, 100, 10, 3), 0u);
    EXPECT_EQ(qvScrollWheelLine(2, 100, 10, 3), 1u);
    EXPECT_EQ(qvScrollWheelLine(3, 100, 10, 3), 0u);
    EXPECT_EQ(qvScrollWheelLine(0.5, 100, 10, 3), 2u);
    EXPECT_EQ(qvScrollWheelLine(-5, 100, 10, 88), 90u);
    EXPECT_EQ(qvScrollWheelLine(-5, 100, 10, 10), 15u);
    EXPECT_EQ(qvScrollWheelLine(-0.5, 100, 10, 10), 10u);
    EXPECT_EQ(qvScrollWheelLine(-3, 5, 10, 0), std::nullopt);
    EXPECT_EQ(qvScrollKnobLine(0.5, 100, 10), 45u);
    EXPECT_EQ(qvScrollKnobLine(1.0, 100, 10), 90u);
    EXPECT_EQ(qvScrollKnobLine(0.5, 5, 10), std::nullopt);
    EXPECT_EQ(qvScrollerState(100, 10, 45), (QVScrollerState{0.5, 0.1}));
    EXPECT_EQ(qvScrollerState(5, 10, 0), (QVScrollerState{0, 1}));
    EXPECT_EQ(qvBlockSizeFromDefault(0), 5u);
    EXPECT_EQ(qvBlockSizeFromDefault(3), 3u);
    EXPECT_EQ(qvBlockSizeFromDefault(-2), 5u);
}
