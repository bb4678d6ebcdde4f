// The block view's quads and outlines on small hand-made maps.
#include "app/blockmap/QVBlockQuads.h"
#include "libfsutils/tree_bitmap.h"

#include "BlockMapTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

using namespace blockmap_test;

namespace {

struct Quad {
    float x0, y0, x1, y1; // bottom left and top right
    QVBlockColor top, bottom;
};

struct Drawn {
    std::vector<Quad> quads;
    std::vector<int> batches;
    std::vector<QVBlockExtent> outlined;
};

QVBlockPalette palette() {
    QVBlockPalette p;
    p.setColor(1, {1.0f, 0.5f, 0.25f, 1.0f});
    p.setColor(2, {0.0f, 0.0f, 1.0f, 1.0f});
    return p;
}

Drawn draw(const QVBlockMapLayout &layout, std::vector<QVBlockExtent> extents, tree_bitmap *free,
           std::vector<uint32_t> selected = {}) {
    Drawn d;
    QVExtentListCursor cursor(std::move(extents));
    cursor.seek(layout.firstVisibleBlock());
    auto builder = std::make_unique<QVBlockQuadBuilder>();
    const size_t sent = builder->build(
        layout, &cursor, free, palette(), QVBlockQuadColors{}, selected, &d.outlined,
        [&](const float *v, const float *c, int quads) {
            d.batches.push_back(quads);
            for (int q = 0; q < quads; ++q, v += 8, c += 16)
                d.quads.push_back(
                    {v[0], v[1], v[4], v[5], {c[4], c[5], c[6], c[7]}, {c[0], c[1], c[2], c[3]}});
        });
    EXPECT_EQ(sent, d.quads.size());
    return d;
}

void expectColor(const QVBlockColor &got, const QVBlockColor &want) {
    EXPECT_FLOAT_EQ(got.red, want.red);
    EXPECT_FLOAT_EQ(got.green, want.green);
    EXPECT_FLOAT_EQ(got.blue, want.blue);
    EXPECT_FLOAT_EQ(got.alpha, want.alpha);
}

const QVBlockColor kGrey{0.6f, 0.6f, 0.6f, 1.0f};
const QVBlockColor kWhite{1, 1, 1, 1};

} // namespace

// 4 blocks a line, two lines (points: squares of 5 at x = 1, 7, 13, 19; the
// first line's bottom at y = 6, the second's at 0).
TEST(BlockMapQuads, FreeRunsCostNothingAndColoursAreShaded) {
    const QVBlockMapLayout l = layoutOf(5, 25, 12, 8);
    ASSERT_EQ(l.blocksPerLine, 4u);
    ASSERT_EQ(l.visibleLines, 2u);
    FreeSet free({{2, 3}});
    const Drawn d = draw(l, {{0, 2, 20, 1, false}, {5, 3, 21, 2, true}}, free.set.get(), {21});
    ASSERT_EQ(d.quads.size(), 5u);
    const float xs[] = {1, 7, 7, 13, 19}, ys[] = {6, 6, 0, 0, 0};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(d.quads[i].x0, xs[i]) << i;
        EXPECT_EQ(d.quads[i].y0, ys[i]) << i;
        EXPECT_EQ(d.quads[i].x1, xs[i] + 5) << i;
        EXPECT_EQ(d.quads[i].y1, ys[i] + 5) << i;
    }
    expectColor(d.quads[0].top, {1.0f, 0.5f, 0.25f, 1.0f});
    expectColor(d.quads[0].bottom, {0.85f, 0.425f, 0.2125f, 1.0f});
    // The odd extent at 0.66, its bottom at 0.85 of that.
    expectColor(d.quads[2].top, {0.0f, 0.0f, 0.66f, 1.0f});
    expectColor(d.quads[2].bottom, {0.0f, 0.0f, 0.66f * 0.85f, 1.0f});
    ASSERT_EQ(d.outlined.size(), 1u);
    EXPECT_EQ(d.outlined[0].start, 5u);

    // All free: nothing; no free set or no volume: nothing either.
    FreeSet all({{0, 8}});
    EXPECT_TRUE(draw(l, {}, all.set.get()).quads.empty());
    EXPECT_TRUE(draw(l, {{0, 2, 20, 1, false}}, nullptr).quads.empty());
    EXPECT_TRUE(draw(layoutOf(5, 25, 12, 0), {}, all.set.get()).quads.empty());
}

TEST(BlockMapQuads, NoExtentIsGreyPastTheEndIsWhite) {
    const QVBlockMapLayout l = layoutOf(5, 25, 12, 6);
    FreeSet none({});
    const Drawn d = draw(l, {{3, 1, 20, 9, false}}, none.set.get()); // class 9: none
    ASSERT_EQ(d.quads.size(), 8u);
    for (int i : {0, 1, 2, 4, 5}) expectColor(d.quads[size_t(i)].top, kGrey);
    expectColor(d.quads[3].top, QVBlockQuadColors{}.noClass);
    for (int i : {6, 7}) expectColor(d.quads[size_t(i)].top, kWhite);
}

TEST(BlockMapQuads, WithoutGapsOneQuadPerExtentAndLine) {
    // Size 2, no gap: 8 blocks a line at x = 1, 3, ... 15; two lines, the
    // first's bottom one point lower (y = 1).
    const QVBlockMapLayout l = layoutOf(2, 18, 4, 16);
    ASSERT_EQ(l.blocksPerLine, 8u);
    ASSERT_EQ(l.visibleLines, 2u);
    FreeSet none({});
    Drawn d = draw(l, {{0, 16, 20, 1, false}}, none.set.get());
    ASSERT_EQ(d.quads.size(), 2u);
    EXPECT_EQ(d.quads[0].x0, 1);
    EXPECT_EQ(d.quads[0].x1, 17);
    EXPECT_EQ(d.quads[0].y0, 1);
    EXPECT_EQ(d.quads[1].x0, 1);
    EXPECT_EQ(d.quads[1].x1, 17);
    EXPECT_EQ(d.quads[1].y0, -1);
    // Two extents that touch stay two quads; grey neighbours merge too.
    d = draw(l, {{0, 3, 20, 1, false}, {3, 2, 21, 1, true}}, none.set.get());
    ASSERT_EQ(d.quads.size(), 4u);
    EXPECT_EQ(d.quads[0].x1, 7);
    EXPECT_EQ(d.quads[1].x0, 7);
    EXPECT_EQ(d.quads[1].x1, 11);
    expectColor(d.quads[2].top, kGrey);
    EXPECT_EQ(d.quads[2].x1, 17);
    EXPECT_EQ(d.quads[3].x1, 17);
}

TEST(BlockMapQuads, BatchesOf4096) {
    // 64 blocks a line, 65 lines: 4,097 blocks of one extent, the rest free.
    const QVBlockMapLayout l = layoutOf(5, 385, 390, 4160);
    ASSERT_EQ(uint64_t(l.blocksPerLine) * l.visibleLines, 4160u);
    FreeSet rest({{4097, 63}});
    const Drawn d = draw(l, {{0, 4097, 20, 1, false}}, rest.set.get());
    EXPECT_EQ(d.batches, (std::vector<int>{4096, 1}));
}

TEST(BlockMapQuads, ManyFreeRunsFromAScrolledView) {
    // 64 blocks a line, every even block free: thousands of free runs, more
    // than the builder reads ahead at once. Scrolled down a line, each odd
    // block of the visible lines is one grey quad, none is lost or doubled.
    QVBlockMapLayout l = layoutOf(5, 385, 390, 64 * 80);
    l.firstLine = 1;
    FreeSet free({});
    for (uint32_t b = 0; b < 64 * 80; b += 2)
        ASSERT_EQ(tb_set_range(free.set.get(), tb_range_make(b, 1)), 0);
    const Drawn d = draw(l, {}, free.set.get());
    ASSERT_EQ(d.quads.size(), size_t(l.visibleLines) * 32);
    for (size_t q = 0; q < d.quads.size(); ++q) {
        EXPECT_EQ(d.quads[q].x0, 1 + 6 * float(2 * (q % 32) + 1)) << q;
        expectColor(d.quads[q].top, kGrey);
    }
}

TEST(BlockMapQuads, AnExtentBeforeItsPredecessorEndsTheWalk) {
    const QVBlockMapLayout l = layoutOf(5, 25, 12, 8);
    FreeSet none({});
    const Drawn d =
        draw(l, {{4, 2, 20, 1, false}, {2, 1, 21, 2, false}, {6, 2, 22, 2, false}}, none.set.get());
    ASSERT_EQ(d.quads.size(), 8u);
    for (int i : {0, 1, 2, 3, 6, 7}) expectColor(d.quads[size_t(i)].top, kGrey);
    for (int i : {4, 5}) expectColor(d.quads[size_t(i)].top, {1.0f, 0.5f, 0.25f, 1.0f});
}

TEST(BlockMapOutline, TheFourShapes) {
    using L = std::vector<QVOutlineLoop>;
    QVBlockMapLayout l = layoutOf(5, 25, 12, 100); // 4 a line, 2 lines, pitch 6
    // One line.
    EXPECT_EQ(qvBlockOutline(l, 1, 2),
              (L{{{6.5f, 11.5f}, {18.5f, 11.5f}, {18.5f, 5.5f}, {6.5f, 5.5f}}}));
    // Two parts: the rest of one line, then the start of the next.
    EXPECT_EQ(qvBlockOutline(l, 3, 2),
              (L{{{18.5f, 11.5f}, {24.5f, 11.5f}, {24.5f, 5.5f}, {18.5f, 5.5f}},
                 {{0.5f, 5.5f}, {6.5f, 5.5f}, {6.5f, -0.5f}, {0.5f, -0.5f}}}));
    // A staircase over three lines.
    EXPECT_EQ(qvBlockOutline(l, 2, 7), (L{{{12.5f, 11.5f},
                                           {24.5f, 11.5f},
                                           {24.5f, -0.5f},
                                           {6.5f, -0.5f},
                                           {6.5f, -6.5f},
                                           {0.5f, -6.5f},
                                           {0.5f, 5.5f},
                                           {12.5f, 5.5f}}}));
    // From the line above the view (first line 2).
    ASSERT_TRUE(l.goToLine(2));
    EXPECT_EQ(qvBlockOutline(l, 5, 5), (L{{{6.5f, 17.5f},
                                           {24.5f, 17.5f},
                                           {24.5f, 11.5f},
                                           {12.5f, 11.5f},
                                           {12.5f, 5.5f},
                                           {0.5f, 5.5f},
                                           {0.5f, 11.5f},
                                           {6.5f, 11.5f}}}));
    // Without gaps the outline sits half a point outside the squares.
    const QVBlockMapLayout touching = layoutOf(2, 18, 4, 16);
    EXPECT_EQ(qvBlockOutline(touching, 0, 3),
              (L{{{0.5f, 3.5f}, {7.5f, 3.5f}, {7.5f, 0.5f}, {0.5f, 0.5f}}}));
    EXPECT_TRUE(qvBlockOutline(l, 3, 0).empty());
}
