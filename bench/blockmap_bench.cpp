// The block map's drawing work against plain passes of the extent map, in
// one run:
//   - the quads of a 1920 x 1080 view at block size 1 over a 4 M-block
//     volume with 500 k extents (free runs between them), against one pass
//     of the same iterator over the visible blocks, block by block, that
//     only counts them (at most 2x);
//   - the strip's render of 1 M extents at 2 000 pixels, against a plain
//     iteration of the map (at most 1.5x).
#include "app/blockmap/QVBlockExtentCursor.h"
#include "app/blockmap/QVBlockQuads.h"
#include "app/blockmap/QVStripPicture.h"
#include "libfsutils/tree_bitmap.h"
#include "volume/QVHFSExtentMap.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>

namespace {

constexpr uint32_t kVolumeBlocks = 4u << 20;

// A map of `extents` over the volume in slots of equal size, each extent
// 1 to the whole slot long, classes 1 to 6; the rest of each slot is free.
struct BenchVolume {
    explicit BenchVolume(uint32_t extents) : free(tb_create(), tb_destroy) {
        map = std::make_shared<QVHFSExtentMap>(nullptr);
        map->setIgnoreMinorErrors(true);
        map->createTree();
        std::mt19937 random(7);
        const uint32_t slot = kVolumeBlocks / extents;
        for (uint32_t i = 0; i < extents; ++i) {
            const uint32_t start = i * slot;
            const uint32_t length = 1 + random() % slot;
            const uint32_t category = 1 + i % 6;
            map->insertEntry({start, length, 16 + i / 3, 0,
                              category << extentMapEntry::kCategoryShift, nullptr});
            if (length < slot &&
                tb_set_range(free.get(), tb_range_make(start + length, slot - length)) < 0)
                std::abort(); // the figures need every free run
        }
        for (uint16_t id = 1; id <= 6; ++id)
            palette.setColor(id, {0.1f * id, 0.5f, 1.0f - 0.1f * id, 1.0f});
    }
    std::shared_ptr<QVHFSExtentMap> map;
    std::unique_ptr<tree_bitmap, void (*)(tree_bitmap *)> free;
    QVBlockPalette palette;
};

BenchVolume &quadVolume() {
    static BenchVolume volume(500000);
    return volume;
}

BenchVolume &stripVolume() {
    static BenchVolume volume(1000000);
    return volume;
}

QVBlockMapLayout screen() {
    QVBlockMapLayout layout;
    layout.diskSize = kVolumeBlocks;
    layout.setBlockSize(1);
    layout.reshape(1920, 1080);
    return layout;
}

void BM_Quads(benchmark::State &state) {
    BenchVolume &v = quadVolume();
    const QVBlockMapLayout layout = screen();
    auto builder = std::make_unique<QVBlockQuadBuilder>();
    size_t quads = 0;
    for (auto _ : state) {
        auto cursor = QVExtentMapCursor::fromBlock(*v.map, layout.firstVisibleBlock());
        std::vector<QVBlockExtent> outlined;
        quads = builder->build(layout, cursor.get(), v.free.get(), v.palette, QVBlockQuadColors{},
                               {}, &outlined, [](const float *, const float *colors, int n) {
                                   benchmark::DoNotOptimize(colors[n * 16 - 1]);
                               });
    }
    state.counters["quads"] = double(quads);
    state.counters["visible_blocks"] = double(layout.numVisibleBlocks());
}

void BM_CountVisibleBlocks(benchmark::State &state) {
    BenchVolume &v = quadVolume();
    const QVBlockMapLayout layout = screen();
    const uint64_t first = layout.firstVisibleBlock();
    const uint64_t end = first + uint64_t(layout.visibleLines) * layout.blocksPerLine;
    uint64_t blocks = 0;
    for (auto _ : state) {
        // Block by block, stepping the iterator as the blocks pass it.
        blocks = 0;
        auto cursor = QVExtentMapCursor::fromBlock(*v.map, layout.firstVisibleBlock());
        QVBlockExtent e;
        bool have = cursor->current(&e);
        for (uint64_t k = first; k < end; ++k) {
            while (have && e.end() <= k) have = cursor->next(&e);
            blocks += have && k >= e.start;
        }
        benchmark::DoNotOptimize(blocks);
    }
    state.counters["allocated_visible"] = double(blocks);
}

void BM_StripRender(benchmark::State &state) {
    BenchVolume &v = stripVolume();
    std::vector<uint32_t> row(qvStripRowBytes(2000) / 4);
    for (auto _ : state) {
        auto cursor = QVExtentMapCursor::fromStart(*v.map);
        qvStripRenderExtents(row.data(), 2000, kVolumeBlocks, *cursor, v.palette,
                             [] { return false; });
        benchmark::DoNotOptimize(row.data());
    }
}

void BM_IterateMap(benchmark::State &state) {
    BenchVolume &v = stripVolume();
    for (auto _ : state) {
        uint64_t blocks = 0;
        auto it = v.map->inOrderIterator();
        while (it->moveToNext()) blocks += it->blockCount();
        benchmark::DoNotOptimize(blocks);
    }
}

} // namespace

BENCHMARK(BM_CountVisibleBlocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IterateMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StripRender)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
