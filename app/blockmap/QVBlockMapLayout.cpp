/*
 * Computes where blocks fall on screen and which lines are shown. setBlockSize() fixes the pitch
 * that reshape() divides the view by, so reshape() has to follow it; the block and line queries
 * then use the counts it stored. goToLine() records the block at the middle of the screen, from
 * which a later reshape() finds the first line again.
 */
#include "app/blockmap/QVBlockMapLayout.h"

#include <algorithm>
#include <cmath>

void QVBlockMapLayout::setBlockSize(uint32_t size) {
    blockSize = float(std::max<uint32_t>(size, 1));
    gapSize = size > 2 ? 1.0f : 0.0f;
}

void QVBlockMapLayout::reshape(double w, double h) {
    width = std::max(w, 0.0);
    height = std::max(h, 0.0);
    const double p = pitch();
    blocksPerLine = uint32_t(std::max(std::floor((width - 1 - touching()) / p), 1.0));
    totalLines = uint32_t((uint64_t(diskSize) + blocksPerLine - 1) / blocksPerLine);
    // A line counts once one point of it shows: at pitch 6 the second starts at 7, so height 8
    // gives 12 / 6 = 2.
    visibleLines = uint32_t(std::max(std::floor((height + p - 2) / p), 1.0));
    // 64-bit: twice a block number of a large volume does not fit 32 bits.
    const uint64_t screen = uint64_t(visibleLines) * blocksPerLine;
    if (2 * uint64_t(middleBlock) >= screen && totalLines > visibleLines)
        firstLine = uint32_t(std::min<uint64_t>(
            totalLines - visibleLines, ((2 * uint64_t(middleBlock) - screen) / blocksPerLine) / 2));
    else
        firstLine = 0;
}

uint32_t QVBlockMapLayout::firstVisibleBlock() const {
    return uint32_t(std::min<uint64_t>(uint64_t(blocksPerLine) * firstLine, UINT32_MAX));
}

uint32_t QVBlockMapLayout::numVisibleBlocks() const {
    const uint64_t screen = uint64_t(visibleLines) * blocksPerLine;
    const uint32_t first = firstVisibleBlock();
    const uint64_t rest = diskSize > first ? diskSize - first : 0;
    return uint32_t(std::min(screen, rest));
}

bool QVBlockMapLayout::blockIsVisible(uint32_t block) const {
    const uint32_t line = block / blocksPerLine;
    return line >= firstLine && uint64_t(line) <= uint64_t(firstLine) + visibleLines - 1;
}

bool QVBlockMapLayout::goToBlock(uint32_t block) {
    const int64_t line = int64_t(block / blocksPerLine) - int64_t(visibleLines / 2);
    return goToLine(uint32_t(std::max<int64_t>(line, 0)));
}

bool QVBlockMapLayout::goToLine(uint32_t line) {
    const uint32_t last = totalLines > visibleLines ? totalLines - visibleLines : 0;
    line = std::min(line, last);
    if (line == firstLine) return false;
    firstLine = line;
    middleBlock = uint32_t(((2 * uint64_t(line) + visibleLines) * blocksPerLine) / 2);
    return true;
}

std::optional<uint32_t> QVBlockMapLayout::blockAtPoint(double x, double yFromTop) const {
    if (!(x >= 0 && x <= width && yFromTop >= 0 && yFromTop <= height)) return std::nullopt;
    // Less the margin point, x = 7.5 gives 6, which is column 1 at pitch 6; a gap belongs to the
    // square before it.
    const double col = std::floor(x) - 1, row = std::floor(yFromTop) - 1;
    if (col < 0 || row < 0) return std::nullopt;
    const uint64_t column = uint64_t(col / pitch()), line = uint64_t(row / pitch());
    if (column >= blocksPerLine || line > visibleLines) return std::nullopt;
    const uint64_t block = (line + firstLine) * blocksPerLine + column;
    if (block >= diskSize) return std::nullopt;
    return uint32_t(block);
}
