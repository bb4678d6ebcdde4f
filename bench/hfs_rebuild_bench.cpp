// Rebuilding the catalog of a big built volume next to a walk of its whole
// catalog by folder, in the same run; then every other file (or every other
// folder's files) deleted and the catalog compacted. Each reports the
// catalog's used nodes before and after; the builder gives the catalog a
// clump of its whole size, so a compaction keeps the file's length.
// KORVANE_REBUILD_BENCH_FILES sets the file count (500,000 files and their
// threads: about 1,000,000 leaf records).
#include "catalog_image.h"

#include "libfsutils/btree/btree.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_catalog_edit.h"
#include "libhfs/hfs_rebuild.h"
#include "libhfs/hfs_volume.h"

#include <benchmark/benchmark.h>
#include <cstdlib>

#include <fcntl.h>

namespace {

using catalog_image::Image;
using catalog_image::kPerFolder;
using catalog_image::numbered;

uint32_t file_count() {
    return catalog_image::file_count("KORVANE_REBUILD_BENCH_FILES", 500000);
}

// The enumeration and the rebuild share one image.
const Image &image() {
    static const Image img("korvane_rebuild_bench.img", file_count());
    return img;
}

struct Opened {
    cache_ref fd = nullptr;
    HFSVolume *v = nullptr;
    Opened(const Image &img, const char *mode) {
        fd = jt_fd_open(nullptr, img.path.c_str(), mode[1] ? O_RDWR : O_RDONLY);
        v = hfs_open(fd, 0, 0, img.size, mode);
    }
    ~Opened() {
        // The figures are taken; what the close writes changes none of them.
        if (v) (void)hfs_fs_close(v);
        cache_release(fd);
    }
};

uint32_t used_nodes(HFSVolume *v) {
    const BTHeaderRec *h = bt_header(hfs_volume_btree(v, HFS_BTREE_CATALOG));
    return h ? h->totalNodes - h->freeNodes : 0;
}

int count(const char *, const hfs_catalog_record *, void *context) {
    ++*static_cast<uint64_t *>(context);
    return 0;
}

void BM_CatalogEnumeration(benchmark::State &state) {
    Opened o(image(), "r");
    if (!o.v) return state.SkipWithError("open failed");
    for (auto _ : state) {
        uint64_t items = 0;
        for (uint32_t f : image().folders)
            if (hfs_catalog_enumerate_folder_content(o.v, f, count, &items) < 0)
                std::abort(); // the bench cannot go on
        benchmark::DoNotOptimize(items);
    }
}
BENCHMARK(BM_CatalogEnumeration)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_CatalogRebuild(benchmark::State &state) {
    Opened o(image(), "r+");
    if (!o.v) return state.SkipWithError("open failed");
    state.counters["used_nodes_before"] = used_nodes(o.v);
    for (auto _ : state) {
        if (hfs_rebuild_btree(hfs_system_file(o.v, HFS_SYS_CATALOG),
                              hfs_volume_btree_slot(o.v, HFS_BTREE_CATALOG), nullptr, nullptr,
                              nullptr, nullptr, nullptr, 1) < 0)
            state.SkipWithError("rebuild failed");
    }
    state.counters["used_nodes_after"] = used_nodes(o.v);
}
BENCHMARK(BM_CatalogRebuild)->Unit(benchmark::kMillisecond)->Iterations(2);

// Nodes in use at or beyond the used count: those a compaction moves.
uint32_t nodes_to_move(bt_tree *tree) {
    const BTHeaderRec *h = bt_header(tree);
    uint32_t n = 0;
    for (uint32_t node = h->totalNodes - h->freeNodes; node < h->totalNodes; node++)
        n += bt_node_is_allocated(tree, node) == 1;
    return n;
}

// Files deleted first (not timed; no durable flush between them, so that
// their released runs stay busy to the end), then the catalog compacted.
// Each on an image of its own, removed afterwards.
void compact_after_deletions(benchmark::State &state, bool whole_folders) {
    const Image img("korvane_rebuild_bench_deletions.img", file_count());
    Opened o(img, "r+");
    if (!o.v) return state.SkipWithError("open failed");
    for (uint32_t f = 0; f < img.files; f++) {
        const bool gone = whole_folders ? f / kPerFolder % 2 == 1 : f % 2 == 1;
        if (!gone) continue;
        const std::string name = numbered('f', f);
        if (hfs_delete_file(o.v, img.folders[1 + f / kPerFolder], name.c_str()) < 0)
            return state.SkipWithError("deletion failed");
    }
    bt_tree *catalog = hfs_volume_btree(o.v, HFS_BTREE_CATALOG);
    state.counters["used_nodes_before"] = used_nodes(o.v);
    state.counters["total_nodes_before"] = bt_header(catalog)->totalNodes;
    state.counters["nodes_to_move"] = nodes_to_move(catalog);
    for (auto _ : state) {
        hfs_fs_lock(o.v);
        if (bt_compact(catalog, nullptr, nullptr) < 0) state.SkipWithError("compaction failed");
        hfs_fs_unlock(o.v);
    }
    state.counters["used_nodes_after"] = used_nodes(o.v);
    state.counters["total_nodes_after"] = bt_header(catalog)->totalNodes;
}

// Every other file: leaves half-full nodes, few of them freed.
void BM_CatalogCompactAfterDeletions(benchmark::State &state) {
    compact_after_deletions(state, false);
}
BENCHMARK(BM_CatalogCompactAfterDeletions)->Unit(benchmark::kMillisecond)->Iterations(1);

// The files of every other folder: whole runs of leaves freed, so that
// about half the used nodes lie beyond the used count and move.
void BM_CatalogCompactAfterFolderDeletions(benchmark::State &state) {
    compact_after_deletions(state, true);
}
BENCHMARK(BM_CatalogCompactAfterFolderDeletions)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
