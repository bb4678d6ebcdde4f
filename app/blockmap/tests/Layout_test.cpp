// The block view's arithmetic without GL: layout, pointer, selection and the
// throttle of extent redraws.
#include "app/blockmap/QVBlockMapLayout.h"
#include "app/blockmap/QVBlockPointer.h"

#include "BlockMapTestSupport.h"

#include <gtest/gtest.h>

using namespace blockmap_test;

// Total lines are the volume's blocks divided by the blocks per line, rounded up: 10000 blocks
// make 625 lines at 16 a line and 102 lines at 99. A view of no size still has one block a line
// and one visible line, so neither count drops to zero. Block size 0 gives the same 99 a line as
// size 1.
TEST(BlockMapLayout, LinesForEachBlockSize) {
    struct Case {
        uint32_t blockSize;
        double w, h;
        uint32_t disk;
        float gap;
        uint32_t perLine, total, visible;
    };
    const Case cases[] = {
        {1, 101, 50, 10000, 0, 99, 102, 49}, {2, 101, 50, 10000, 0, 49, 205, 25},
        {3, 101, 50, 10000, 1, 25, 400, 13}, {5, 101, 50, 10000, 1, 16, 625, 9},
        {15, 101, 50, 10000, 1, 6, 1667, 4}, {5, 0, 0, 10000, 1, 1, 10000, 1},
        {5, 101, 50, 0, 1, 16, 0, 9},        {0, 101, 50, 100, 0, 99, 2, 49},
        {4, 0.5, 3, 7, 1, 1, 7, 1},
    };
    for (const Case &c : cases) {
        const QVBlockMapLayout l = layoutOf(c.blockSize, c.w, c.h, c.disk);
        // Attaches the row's input to each failure in this pass, since the checks below print only
        // the values they compare.
        SCOPED_TRACE(testing::Message() << "size " << c.blockSize << " bounds " << c.w << "x" << c.h
                                        << " disk " << c.disk);
        EXPECT_EQ(l.gapSize, c.gap);
        EXPECT_EQ(l.blocksPerLine, c.perLine);
        EXPECT_EQ(l.totalLines, c.total);
        EXPECT_EQ(l.visibleLines, c.visible);
        EXPECT_EQ(l.firstLine, 0u);
    }
}

// The calls build on each other: each expected line depends on where the previous move or resize
// left the view.
TEST(BlockMapLayout, MiddleBlockKeptAcrossAResizeAndTheLastScreen) {
    QVBlockMapLayout l = layoutOf(5, 101, 50, 10000);
    EXPECT_TRUE(l.goToLine(100));
    EXPECT_EQ(l.middleBlock, (200u + 9u) * 16u / 2u);
    l.reshape(201, 50); // 33 to a line
    EXPECT_EQ(l.blocksPerLine, 33u);
    EXPECT_EQ(l.firstLine, 46u);
    EXPECT_TRUE(l.blockIsVisible(l.middleBlock));

    // The last screen: clamped so that it is full, fewer blocks on it.
    l = layoutOf(5, 101, 50, 9990);
    EXPECT_TRUE(l.goToLine(100000));
    EXPECT_EQ(l.firstLine, 625u - 9u);
    EXPECT_EQ(l.firstVisibleBlock(), 616u * 16u);
    // The 625th line holds only 6 blocks, so this screen has 134 blocks where a full one has 144.
    EXPECT_EQ(l.numVisibleBlocks(), 9990u - 616u * 16u);
    EXPECT_FALSE(l.goToLine(100000));
    EXPECT_TRUE(l.goToBlock(160)); // line 10 in the middle
    EXPECT_EQ(l.firstLine, 10u - 4u);
    EXPECT_TRUE(l.goToBlock(3));
    EXPECT_EQ(l.firstLine, 0u);

    // A volume smaller than one screen stays on line 0.
    l = layoutOf(5, 101, 50, 50);
    // 50 blocks need 4 lines and 9 fit, so no line but 0 can be the first.
    EXPECT_FALSE(l.goToLine(3));
    EXPECT_FALSE(l.goToBlock(49));
    EXPECT_EQ(l.firstLine, 0u);
    EXPECT_EQ(l.numVisibleBlocks(), 50u);
}

TEST(BlockMapLayout, PointToBlock) {
    const QVBlockMapLayout small = layoutOf(5, 101, 50, 100);  // 16 a line, fits
    const QVBlockMapLayout large = layoutOf(5, 101, 50, 1000); // last line partial
    struct Case {
        const QVBlockMapLayout *layout;
        double x, y;
        int64_t block; // -1: none
    };
    const Case cases[] = {
        {&small, 1, 1, 0},      {&small, 6.9, 1, 0},  {&small, 7, 1, 1},     {&small, 19, 37, 99},
        {&small, 25, 37, -1},   {&small, 0, 10, -1},  {&small, 10, 0.5, -1}, {&small, 100, 1, -1},
        {&small, 101.5, 1, -1}, {&small, -1, -1, -1}, {&large, 1, 50, 128},  {&large, 1, 50.5, -1},
    };
    for (const Case &c : cases) {
        const std::optional<uint32_t> b = c.layout->blockAtPoint(c.x, c.y);
        EXPECT_EQ(b ? int64_t(*b) : -1, c.block) << c.x << "," << c.y;
    }
}

TEST(BlockMapPointer, HoverAndClickReports) {
    using R = QVBlockPointerReport;
    const QVBlockMapLayout l = layoutOf(5, 101, 50, 100);
    struct Step {
        double x, y;
        bool hover, extend;
        R report;
    };
    // Block b sits at (1 + 6 (b mod 16), 1 + 6 (b / 16)); (25, 37) is block
    // 100, past the end.
    const Step steps[] = {
        {31, 1, true, false, {R::Hovering, 5}},
        {32, 2, true, false, {}},
        {37, 1, true, false, {R::Hovering, 6}},
        {-1, -1, true, false, {R::NotHovering}},
        {-1, -1, true, false, {}},
        {43, 1, false, false, {R::SelectedBlock, 7}},
        {44, 1, false, false, {}},
        {49, 1, false, true, {R::SelectedBlock, 8, true}},
        {25, 37, false, false, {R::DeselectAllFiles}},
        {25, 37, false, false, {}},
        {43, 1, false, false, {R::SelectedBlock, 7}},
        {25, 37, false, true, {}},
        {25, 37, false, false, {}},
    };
    // One state serves all steps, so the order of the rows matters: a report comes only when the
    // block differs from the remembered one. The extending click past the end reports nothing yet
    // still replaces block 7 in the state, which is why the plain click after it has nothing to
    // deselect.
    QVBlockPointerState state;
    int i = 0;
    for (const Step &s : steps)
        EXPECT_EQ(qvBlockPointerMoved(state, l, s.x, s.y, s.hover, s.extend, true), s.report)
            << "step " << i++;

    // Without a map: the block is remembered, nothing is reported.
    QVBlockPointerState none;
    EXPECT_EQ(qvBlockPointerMoved(none, l, 31, 1, true, false, false), R{});
    EXPECT_EQ(none.hoverBlock, 5u);
    EXPECT_FALSE(none.gotHoverBlock);
}

// select and deselectAll answer whether the selection changed; deselecting 42, which was not
// selected, leaves the list as it is.
TEST(BlockMapPointer, SelectedCNIDsKeepOrderAndAreKeptOnce) {
    QVSelectedCNIDs s;
    EXPECT_TRUE(s.select(5));
    EXPECT_TRUE(s.select(7));
    EXPECT_FALSE(s.select(5));
    EXPECT_TRUE(s.select(9));
    EXPECT_EQ(s.list(), (std::vector<uint32_t>{5, 7, 9}));
    s.deselect(7);
    s.deselect(42);
    EXPECT_EQ(s.list(), (std::vector<uint32_t>{5, 9}));
    EXPECT_TRUE(s.deselectAll());
    EXPECT_FALSE(s.deselectAll());
}

TEST(BlockMapPointer, ExtentRedrawsOnlyWhenVisibleAndOncePerSecond) {
    using X = QVExtentRedraw;
    const QVBlockMapLayout l = layoutOf(5, 101, 50, 10000); // blocks 0 to 143 shown
    struct Case {
        uint64_t start, count;
        double now, last;
        bool pending;
        X::Kind kind;
        double delay;
    };
    // A changed run counts if any of its blocks is on screen: 140+10 overlaps, 144 is one past the
    // end, and an empty run is ignored. Half a second after the last redraw the remaining 0.5 is
    // scheduled. After 1.1 seconds the redraw comes at once even with one pending, while exactly 1
    // second still schedules, with a delay of 0.
    const Case cases[] = {
        {200, 5, 10, 0, false, X::Ignore, 0},
        {144, 1, 10, 0, false, X::Ignore, 0},
        {0, 0, 10, 0, false, X::Ignore, 0},
        {143, 1, 10, 0, false, X::RedrawNow, 0},
        {140, 10, 10, 9.5, false, X::Schedule, 0.5},
        {140, 10, 10, 9.5, true, X::AlreadyScheduled, 0},
        {0, 1, 10.6, 9.5, true, X::RedrawNow, 0},
        {0, 1, 10, 9, false, X::Schedule, 0},
    };
    for (const Case &c : cases) {
        const X x = qvExtentRedraw(l, c.start, c.count, c.now, c.last, c.pending);
        EXPECT_EQ(x.kind, c.kind) << c.start << "+" << c.count << " at " << c.now;
        EXPECT_DOUBLE_EQ(x.delay, c.delay) << c.start << "+" << c.count << " at " << c.now;
    }
}
