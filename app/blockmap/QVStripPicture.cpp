/*
 * Paints one row of pixels that sums up the whole volume, either by how much of each pixel's
 * blocks is free or by the class colours of its extents, and converts between block numbers and
 * positions along the strip. Both painters take one forward pass and mix colours by coverage, so a
 * pixel shared by several runs shows each in proportion. The caller provides a row of at least
 * width pixels.
 */
#include "app/blockmap/QVStripPicture.h"

#include "libfsutils/tree_bitmap.h"

#include <algorithm>
#include <cmath>

namespace {

uint32_t channel(double c) {
    return uint32_t(std::clamp(c, 0.0, 1.0) * 255.0);
}

} // namespace

size_t qvStripRowBytes(int width) {
    // Rounding down and adding 16 still covers the row: width 11 gives 32 + 16 = 48 bytes for 44.
    return 4 * size_t(std::max(width, 0) & ~3) + 16;
}

uint32_t qvStripPixel(double red, double green, double blue) {
    return channel(red) | channel(green) << 8 | channel(blue) << 16 | 0xFFu << 24;
}

void qvStripFreeSpacePicture(uint32_t *row, int width, uint64_t diskSize, tree_bitmap *free) {
    if (width <= 0) return;
    if (diskSize == 0) {
        std::fill(row, row + width, kQVStripWhite);
        return;
    }
    const double q = double(diskSize) / width; // blocks per pixel
    tb_iterator *it = free ? tb_iter(free, 0) : nullptr;
    tb_range run = it ? tb_iter_next(it) : 0;
    for (int i = 0; i < width; ++i) {
        const double lo = i * q, hi = (i + 1) * q;
        double freeBlocks = 0;
        // At 10 blocks per pixel, the free run 5 to 24 gives 5, 10 and 5 blocks to three columns;
        // a run that reaches on is kept for the next column.
        while (run) {
            const double start = tb_range_start(run);
            const double end = start + tb_range_length(run);
            if (start >= hi) break;
            freeBlocks += std::max(0.0, std::min(end, hi) - std::max(start, lo));
            if (end > hi) break; // reaches into the next column
            run = tb_iter_next(it);
        }
        const double f = freeBlocks / q;
        row[i] = qvStripPixel(0.6 + 0.4 * f, 0.6 + 0.4 * f, 0.8 + 0.2 * f);
    }
    if (it) tb_iter_free(it);
}

bool qvStripRenderExtents(uint32_t *row, int width, uint64_t diskSize, QVBlockExtentCursor &cursor,
                          const QVBlockPalette &palette, const std::function<bool()> &stop) {
    if (width <= 0) return true;
    if (diskSize == 0) {
        std::fill(row, row + width, kQVStripWhite);
        return true;
    }
    const double q = double(diskSize) / width;
    const double perBlock = 1 / q; // pixels per block: a product per extent, not a quotient
    const int64_t last = width - 1;
    int64_t p = 0;
    double R = 0, G = 0, B = 0, W = 0; // the open pixel's colour and coverage
    // W is the covered share of the open pixel; the rest, 1 - W, is filled with white.
    auto closeWithWhite = [&] { row[p] = qvStripPixel(R + 1 - W, G + 1 - W, B + 1 - W); };
    QVBlockExtent e;
    while (cursor.next(&e)) {
        double r = 0.6, g = 0.6, b = 0.8;
        if (const QVBlockColor *c = palette.colorOf(e.displayCategory)) {
            r = c->red;
            g = c->green;
            b = c->blue;
        }
        if (e.odd) {
            r = r * 2 / 3;
            g = g * 2 / 3;
            b = b * 2 / 3;
        }
        const double s = e.start * perBlock;
        const int64_t target = int64_t(s);
        if (p <= last && p < target) {
            closeWithWhite();
            for (++p; p < target && p <= last; ++p) row[p] = kQVStripWhite;
            // An extent at 7.3 opens pixel 7 with 0.3 of white, which adds equally to all three
            // channels.
            R = G = B = W = s - double(target);
        }
        if (p > target + 1) p = target;
        double n = e.count * perBlock;
        // With 0.3 covered and n = 2.5, 0.7 closes the open pixel, one pixel is pure and 0.8 is
        // carried over.
        if (W + n >= 1 && p <= last) {
            const double fill = 1 - W;
            row[p++] = qvStripPixel(R + r * fill, G + g * fill, B + b * fill);
            n -= fill;
            W = 0;
            const uint32_t pure = qvStripPixel(r, g, b);
            for (; n >= 1 && p <= last; ++p) {
                row[p] = pure;
                n -= 1;
            }
            R = G = B = 0;
        }
        R += r * n;
        G += g * n;
        B += b * n;
        W += n;
        // Asked after each extent; a stop leaves the row partly painted and the open pixel
        // unwritten.
        if (stop && stop()) return false;
    }
    if (p <= last) {
        closeWithWhite();
        std::fill(row + p + 1, row + width, kQVStripWhite);
    }
    return true;
}

QVStripRange qvStripRange(uint32_t firstBlock, uint32_t blockCount, double width,
                          uint64_t diskSize) {
    if (diskSize == 0) return {};
    QVStripRange range;
    range.x1 = firstBlock * width / double(diskSize);
    // At width 500 and 10000 blocks, 100 blocks span 5 + 2 = 7 and get brackets; 50 span 4.5 and
    // do not.
    range.span = blockCount * width / double(diskSize) + 2.0;
    range.brackets = range.span > 5.0;
    return range;
}

double qvStripPointerX(uint64_t block, double width, uint64_t diskSize) {
    if (diskSize == 0) return width;
    return double(block) * width / double(diskSize) - 4;
}

uint32_t qvStripBlockAtX(double x, double width, uint64_t diskSize) {
    if (width <= 0) return 0;
    const double clamped = std::clamp(x - 1.0, 0.0, width);
    // Capped before the cast, since diskSize may exceed 32 bits.
    return uint32_t(std::min(clamped * (double(diskSize) / width), double(UINT32_MAX)));
}
