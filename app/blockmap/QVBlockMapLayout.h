// Where the block view puts each allocation block: squares of `blockSize`
// points with a one-point gap from size 3 on, `blocksPerLine` to a line,
// lines from the top left, and which lines the view shows. Plain arithmetic
// over the view's size in points, shared by the drawing, the outlines and
// the pointer.
#pragma once

#include <cstdint>
#include <optional>

struct QVBlockMapLayout {
    uint32_t diskSize = 0; // allocation blocks of the volume
    float blockSize = 5.0f;
    float gapSize = 1.0f;
    double width = 0, height = 0; // the view's bounds in points
    uint32_t blocksPerLine = 1;
    uint32_t totalLines = 0;
    uint32_t visibleLines = 1;
    uint32_t firstLine = 0;
    uint32_t middleBlock = 0; // kept in the middle across resizes

    // Distance from one square to the next.
    float pitch() const { return blockSize + gapSize; }
    // 1 when squares touch: they then start one point lower and reach one
    // point further right.
    int touching() const { return gapSize == 0.0f ? 1 : 0; }

    // Sizes 1 and 2 have no gap. A size of 0 counts as 1: a square has
    // room for at least one point.
    void setBlockSize(uint32_t size);
    // Lays the blocks out for bounds of w x h points; keeps middleBlock in
    // view.
    void reshape(double w, double h);

    uint32_t firstVisibleBlock() const;
    // The blocks of the visible lines, fewer on the last screen.
    uint32_t numVisibleBlocks() const;
    bool blockIsVisible(uint32_t block) const;
    // Puts the block's line in the middle of the view; true when the first
    // line changed.
    bool goToBlock(uint32_t block);
    // The line clamped so that the last screen is full; true when it
    // changed.
    bool goToLine(uint32_t line);

    // The block under a point of the view (x from the left, y from the
    // top, points); none outside the bounds, in the one-point margin, right
    // of the last column or past the end of the volume.
    std::optional<uint32_t> blockAtPoint(double x, double yFromTop) const;
};
