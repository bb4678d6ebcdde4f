/*
 * Turns the visible blocks into coloured quads and runs of blocks into outline loops. build()
 * walks the block numbers once, in step with the extent cursor and the read-ahead free runs: an
 * extent gives its class colour, a free run is jumped over, and what is left counts as allocated
 * without a known owner. addQuad() fills fixed arrays that flush() hands to the sink when they are
 * full and once at the end. The arrays are reused, so the sink must take what it needs before it
 * returns.
 */
#include "app/blockmap/QVBlockQuads.h"

#include "libfsutils/tree_bitmap.h"

#include <algorithm>

void QVBlockQuadBuilder::flush(const Sink &sink) {
    if (queued_ && sink) sink(vertices_.data(), colors_.data(), queued_);
    sent_ += size_t(queued_);
    queued_ = 0;
}

uint32_t QVBlockQuadBuilder::freeRunAt(tree_bitmap *free, uint64_t k) {
    // The batch answers while k lies in its range. If the last run of a full batch ends before
    // block 900, asking for 900 searches again.
    if (k < freeFrom_ || k >= freeKnownTo_) {
        freeCount_ = tb_set_runs_from(free, uint32_t(k), freeRuns_.data(), kFreeBatch);
        freeIndex_ = 0;
        freeFrom_ = k;
        // A full batch knows nothing past its last run.
        freeKnownTo_ = freeCount_ < kFreeBatch ? UINT64_MAX
                                               : uint64_t(tb_range_start(freeRuns_.back())) +
                                                     tb_range_length(freeRuns_.back());
    }
    // The index does not go back, which is why k must rise. For the run 100 to 109, k = 104 gives
    // 6 and k = 95 gives 0.
    while (freeIndex_ < freeCount_) {
        const tb_range r = freeRuns_[freeIndex_];
        const uint64_t start = tb_range_start(r), end = start + tb_range_length(r);
        if (end <= k) {
            ++freeIndex_;
            continue;
        }
        return start <= k ? uint32_t(end - k) : 0;
    }
    return 0;
}

void QVBlockQuadBuilder::addQuad(float x, float y, float size, const QVBlockColor &c, bool widen,
                                 const Sink &sink) {
    if (widen && queued_) {
        float *v = &vertices_[size_t(queued_ - 1) * 8];
        v[4] = v[6] = x + size; // the two right corners
        return;
    }
    // Flushing waits until a new quad needs the room, so the last quad stays in the arrays and can
    // still be widened.
    if (queued_ == kMaxQuads) flush(sink);
    float *v = &vertices_[size_t(queued_) * 8];
    const float corners[8] = {x, y, x, y + size, x + size, y + size, x + size, y};
    std::copy(corners, corners + 8, v);
    // A slight relief: the bottom corners at 0.85 of the colour.
    const QVBlockColor bottom{c.red * 0.85f, c.green * 0.85f, c.blue * 0.85f, c.alpha};
    const QVBlockColor *order[4] = {&bottom, &c, &c, &bottom};
    float *k = &colors_[size_t(queued_) * 16];
    for (const QVBlockColor *o : order) {
        *k++ = o->red;
        *k++ = o->green;
        *k++ = o->blue;
        *k++ = o->alpha;
    }
    ++queued_;
}

size_t QVBlockQuadBuilder::build(const QVBlockMapLayout &layout, QVBlockExtentCursor *cursor,
                                 tree_bitmap *free, const QVBlockPalette &palette,
                                 const QVBlockQuadColors &colors,
                                 const std::vector<uint32_t> &selectedCNIDs,
                                 std::vector<QVBlockExtent> *outlined, const Sink &sink) {
    queued_ = 0;
    sent_ = 0;
    freeCount_ = freeIndex_ = 0;
    // An empty range makes the first freeRunAt() call read a fresh batch.
    freeFrom_ = freeKnownTo_ = 0;
    if (!free || layout.visibleLines == 0 || layout.diskSize == 0) return 0;
    const uint32_t bpl = layout.blocksPerLine;
    const float p = layout.pitch(), size = layout.blockSize;
    const bool touching = layout.touching();
    const uint64_t b0 = uint64_t(layout.firstLine) * bpl;
    const uint64_t b1 = b0 + uint64_t(layout.visibleLines) * bpl;
    // The bottom edge of the top line: height 100 gives 94 at size 5 and 97 at size 2, each
    // leaving one point above the squares.
    const float firstY = float(layout.height) - p - float(layout.touching());

    QVBlockExtent extent;
    bool haveExtent = cursor && cursor->current(&extent);
    const QVBlockColor *colour = &colors.noExtent;
    QVBlockColor extentColour;
    bool fromExtent = false, chain = false;
    float x = 1.0f, y = firstY;
    uint64_t column = 0;
    for (uint64_t k = b0; k < b1;) {
        // Past the current extent (or jumped past it): on to the first
        // extent that ends after k. An extent that starts before the one
        // before it ends the walk: the map is changing under us.
        if (haveExtent && k >= extent.end()) {
            while (haveExtent && extent.end() <= k) {
                const uint32_t previous = extent.start;
                haveExtent = cursor->next(&extent) && extent.start >= previous;
            }
            fromExtent = chain = false;
            colour = &colors.noExtent;
        }
        // Taken once per extent, at the first of its blocks reached, so a selected extent is
        // outlined once and with its full length even when it starts above the view.
        if (haveExtent && !fromExtent && k >= extent.start) {
            const QVBlockColor *c = palette.colorOf(extent.displayCategory);
            extentColour = c ? *c : colors.noClass;
            if (extent.odd) {
                extentColour.red *= 0.66f;
                extentColour.green *= 0.66f;
                extentColour.blue *= 0.66f;
            }
            colour = &extentColour;
            if (outlined && std::find(selectedCNIDs.begin(), selectedCNIDs.end(), extent.fileID) !=
                                selectedCNIDs.end())
                outlined->push_back(extent);
            fromExtent = true;
            chain = false;
        } else {
            if (k == layout.diskSize) {
                colour = &colors.outOfDisk;
                chain = false;
            }
            if (!fromExtent && k < layout.diskSize) {
                const uint32_t run = freeRunAt(free, k);
                if (run) {
                    // Cut at the volume's end so that k lands on diskSize exactly, which the
                    // equality test for outOfDisk relies on.
                    k = std::min<uint64_t>(k + run, layout.diskSize);
                    column = k % bpl;
                    x = 1.0f + float(column) * p;
                    y = firstY - float(k / bpl - layout.firstLine) * p;
                    chain = false;
                    continue;
                }
            }
        }
        // chain means the block before was drawn in the same colour; column 0 opens a new quad,
        // since a quad cannot span two lines.
        addQuad(x, y, size, *colour, touching && column != 0 && chain, sink);
        chain = true;
        // Squares that touch: the rest of the extent on this line widens
        // the same quad, so it is taken in one step.
        if (touching && fromExtent) {
            // With 100 per line, k = 230 and an extent ending at 520, the line ends first: runEnd
            // is 300, 69 blocks are added and k stands on 299 for the common step below.
            const uint64_t runEnd = std::min({extent.end(), b1, k - column + bpl});
            if (runEnd > k + 1) {
                const uint64_t more = runEnd - k - 1;
                k += more;
                column += more;
                x += float(more) * p;
                addQuad(x, y, size, *colour, true, sink);
            }
        }
        ++k;
        x += p;
        if (++column == bpl) {
            column = 0;
            x = 1.0f;
            y -= p;
        }
    }
    flush(sink);
    return sent_;
}

std::vector<QVOutlineLoop> qvBlockOutline(const QVBlockMapLayout &layout, uint32_t start,
                                          uint32_t count) {
    if (count == 0) return {};
    const double bpl = layout.blocksPerLine, p = layout.pitch(), size = layout.blockSize;
    const double h = layout.height, z = layout.touching();
    const uint64_t line = start / layout.blocksPerLine, c = start % layout.blocksPerLine;
    const double yb = line >= layout.firstLine ? h - p * double(line - layout.firstLine + 1)
                                               : h + p * double(layout.firstLine - line - 1);
    const double y0 = yb + 0.5 - z;
    // Half points put the outline beside the squares: at pitch 6 column 2 starts at 13 and its
    // left edge is drawn at 12.5.
    auto left = [&](double col) { return float(p * col + 0.5); };
    auto right = [&](double col) { return float(p * col + 0.5 + z); };
    auto rect = [](float l, float b, float r, float t) {
        return QVOutlineLoop{{l, t}, {r, t}, {r, b}, {l, b}};
    };
    const uint64_t e = c + count;
    const float top = float(y0 + size), bottom = float(y0 - 1);
    if (e <= layout.blocksPerLine) return {rect(left(double(c)), bottom, right(double(e)), top)};
    const uint64_t lines = (e - 1) / layout.blocksPerLine;
    // Columns used on the last line: from column 90 at 100 per line, 30 blocks give e = 120, lines
    // = 1 and ec = 20.
    const double ec = double((e - 1) % layout.blocksPerLine + 1);
    // Fewer blocks than a line end left of the column they began in, so the two parts share no
    // column and get a loop each.
    if (count < layout.blocksPerLine)
        return {rect(left(double(c)), float(y0 + size - p * double(lines)), right(bpl), top),
                rect(left(0), float(y0 - 1 - p), right(ec), bottom)};
    const float lastTop = float(y0 - p * double(lines) + size);
    const float lastBottom = float(y0 - p * double(lines) - 1);
    return {{{left(double(c)), top},
             {right(bpl), top},
             {right(bpl), lastTop},
             {right(ec), lastTop},
             {right(ec), lastBottom},
             {left(0), lastBottom},
             {left(0), bottom},
             {left(double(c)), bottom}}};
}
