// The whole-volume strip's picture: one row of RGBA pixels, each column an
// equal share of the volume's blocks, first painted from the free-block set
// alone and then from the extents, blended by area; and where the strip's
// markers go. A channel c in [0, 1] is stored as the integer part of
// c x 255; a pixel is one little-endian word, red in the low byte, alpha
// in the high one.
#pragma once

#include "app/blockmap/QVBlockExtentCursor.h"
#include "app/blockmap/QVBlockPalette.h"

#include <cstddef>
#include <cstdint>
#include <functional>

struct tree_bitmap;

inline constexpr uint32_t kQVStripWhite = 0xFFFFFFFFu;

// Bytes of a row buffer of `width` pixels: 4 per pixel of the width rounded
// down to a multiple of 4, and 16 more.
size_t qvStripRowBytes(int width);
// Opaque pixel of the colour (channels clamped to [0, 1]).
uint32_t qvStripPixel(double red, double green, double blue);

// Used blocks in blue-grey (0.6, 0.6, 0.8), free ones white, each column by
// the share of its blocks that are free. An empty size or width paints
// white; no set paints every column used.
void qvStripFreeSpacePicture(uint32_t *row, int width, uint64_t diskSize, tree_bitmap *free);

// Paints the extents of the cursor (before its first extent) over the row:
// each in its class colour ((0.6, 0.6, 0.8) without a class), two thirds
// of it for odd extents, free space white. `stop` is asked after every
// extent; true ends the render at once and the answer is false.
bool qvStripRenderExtents(uint32_t *row, int width, uint64_t diskSize, QVBlockExtentCursor &cursor,
                          const QVBlockPalette &palette, const std::function<bool()> &stop);

// Markers of the visible range: the arrows at x1 (and at x1 + span), the
// bracket lines only when the span is wider than 5 points.
struct QVStripRange {
    double x1 = 0, span = 0;
    bool brackets = false;
};
QVStripRange qvStripRange(uint32_t firstBlock, uint32_t blockCount, double width,
                          uint64_t diskSize);
// The left edge of a read or write marker (8 points wide, centred on its
// block).
double qvStripPointerX(uint64_t block, double width, uint64_t diskSize);
// The block under a click at x (view points from the left).
uint32_t qvStripBlockAtX(double x, double width, uint64_t diskSize);
