// The block view's picture as coloured quads, built without GL: one quad
// per allocated block of the visible lines (free runs skipped in one step;
// without gaps, neighbours of one colour on a line merged into one quad),
// handed to a sink in batches of at most 4,096; and the outlines of the
// selected files' extents as closed line loops. Coordinates are points with
// y upwards from the bottom of the view, as the GL projection has them.
#pragma once

#include "app/blockmap/QVBlockExtentCursor.h"
#include "app/blockmap/QVBlockMapLayout.h"
#include "app/blockmap/QVBlockPalette.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

struct tree_bitmap;

struct QVBlockQuadColors {
    QVBlockColor noExtent{0.6f, 0.6f, 0.6f, 1.0f}; // allocated, no known extent
    QVBlockColor noClass{0.6f, 0.6f, 0.8f, 1.0f};  // an extent without a class
    QVBlockColor outOfDisk{1.0f, 1.0f, 1.0f, 1.0f};
};

struct QVOutlinePoint {
    float x = 0, y = 0;
    bool operator==(const QVOutlinePoint &) const = default;
};
using QVOutlineLoop = std::vector<QVOutlinePoint>;

class QVBlockQuadBuilder {
  public:
    static constexpr int kMaxQuads = 4096;
    // (vertices: 2 floats per corner, colours: 4 floats per corner, quads);
    // corners in the order bottom left, top left, top right, bottom right.
    using Sink = std::function<void(const float *vertices, const float *colors, int quads)>;

    // The visible lines of the layout. The cursor stands on the extent
    // that holds the first visible block or the first after it (null: no
    // extents); `free` is the free-block set (null: nothing is drawn).
    // Extents of the selected files are added to `outlined` as they are
    // met. Returns the number of quads sent to the sink.
    size_t build(const QVBlockMapLayout &layout, QVBlockExtentCursor *cursor, tree_bitmap *free,
                 const QVBlockPalette &palette, const QVBlockQuadColors &colors,
                 const std::vector<uint32_t> &selectedCNIDs, std::vector<QVBlockExtent> *outlined,
                 const Sink &sink);

  private:
    void addQuad(float x, float y, float size, const QVBlockColor &c, bool widen, const Sink &sink);
    void flush(const Sink &sink);
    // The free run from block k on (0: k is not free), k rising through one
    // build: the free set's runs are read ahead in batches, one tree search
    // and one lock each, not one per run.
    uint32_t freeRunAt(tree_bitmap *free, uint64_t k);

    static constexpr size_t kFreeBatch = 512;
    std::array<uint64_t, kFreeBatch> freeRuns_{}; // tb_range values
    size_t freeCount_ = 0, freeIndex_ = 0;
    uint64_t freeFrom_ = 0, freeKnownTo_ = 0; // the batch answers for [from, knownTo)

    std::array<float, kMaxQuads * 4 * 2> vertices_{};
    std::array<float, kMaxQuads * 4 * 4> colors_{};
    int queued_ = 0;
    size_t sent_ = 0;
};

// The closed loops around `count` blocks from `start`: a rectangle on one
// line, two rectangles when the run wraps onto the next line without
// filling one, else one staircase loop. Lines above the view lie above its
// top edge.
std::vector<QVOutlineLoop> qvBlockOutline(const QVBlockMapLayout &layout, uint32_t start,
                                          uint32_t count);
