// Fuzz target of the extent map's build: the input changes the first leaf
// node of the catalog, extents or attributes B-tree of a small builder
// image (overflow extents, resource forks, fork-based attributes, hard
// links), which is opened read-only; the map is built with and without
// ignoring minor errors. Nothing may crash, hang, read out of bounds or
// write.
//
// First byte: bits 0-1 the tree (0 catalog, 1 extents, 2 attributes), bit 2
// flips bits of the real node with the rest of the input instead of
// replacing the node with it.
#include "JTApp/JTException.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "libfsutils/simple_cache.h"
#include "libfsutils/testing/memory_device.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_used_blocks.h"
#include "libhfs/hfs_volume.h"
#include "volume/JTFolderTree.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"
#include "volume/testing/ScriptedDiskController.h"
#include "volume_checks.h"

#include <QtGlobal>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> g_image;
uint64_t g_leaf[3] = {};
uint32_t g_nodeSize[3] = {};

void quietHfs(const char *) {}
void quietQt(QtMsgType, const QMessageLogContext &, const QString &) {}
void quietAssertion(const QString &, const char *, const char *, int) {}

uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void init() {
    using hfs_test::ImageBuilder;
    hfs_test::TempDir dir;
    ImageBuilder b(hfs_test::BuilderOptions{});
    const uint32_t a = b.add_folder(ImageBuilder::kRoot, "a");
    const uint32_t heavy =
        b.add_file(a, "heavy", hfs_test::pattern(12 * 4096, 1), std::vector<uint32_t>(12, 1));
    const uint32_t forked = b.add_file(a, "forked", "data");
    b.set_resource_fork(forked, hfs_test::pattern(3 * 4096, 2), {1, 2});
    b.add_attribute(heavy, "user.big", hfs_test::pattern(2 * 4096 + 5, 3), true, {1, 2});
    b.add_attribute(forked, "user.small", "v");
    b.add_hard_linked_file("linked", {{ImageBuilder::kRoot, "l1"}, {a, "l2"}});
    b.add_hard_linked_folder({{ImageBuilder::kRoot, "f1"}, {a, "f2"}});
    std::string error, bytes;
    const std::string path = dir.path() + "/fuzz.img";
    if (!b.write(path, &error) || !hfs_test::read_file(path, &bytes)) std::abort();
    g_image.assign(bytes.begin(), bytes.end());
    const uint8_t *v = g_image.data();
    const uint32_t blockSize = be32(v + 1024 + 40);
    // The fork data of the extents, catalog and attributes files.
    const uint32_t forkOffsets[3] = {272, 192, 352};
    for (int t = 0; t < 3; t++) {
        const uint64_t start = uint64_t(be32(v + 1024 + forkOffsets[t] + 16)) * blockSize;
        const uint8_t *header = v + start + 14;
        g_nodeSize[t] = uint32_t(header[18]) << 8 | header[19];
        g_leaf[t] = start + uint64_t(be32(header + 10)) * g_nodeSize[t];
    }
    hfs_set_log_handler(quietHfs);
    qInstallMessageHandler(quietQt);
    JTSetAssertionHook(quietAssertion);
}

void buildOnce(const std::shared_ptr<QVHFSVolumeHolder> &holder, bool ignore) {
    ScriptedDiskController controller;
    hfs_used_bitmap_result used{};
    if (hfs_used_bitmap(holder->hfsVolume(), &used, 0) == 0) {
        controller.freeBlocks = tb_create();
        // A set short of memory only holds fewer free blocks.
        (void)tb_init_from_bitmap(controller.freeBlocks, used.bitmap, used.blocks, true);
    }
    auto map = holder->extentMap();
    map->setDelegate(&controller);
    map->setShouldStashCatalogInfo(true);
    auto tree = JTFolderTree::folderTreeWithVolume(holder);
    if (map->buildExtentMapWithBitmap(&controller, ignore, tree.get())) {
        for (auto it = map->inOrderIterator(); it && it->moveToNext();) it->fileID();
        mapCatalogInfo info;
        map->getCatalogInfoForCNID(&info, 16);
    }
    map.reset();
    hfs_used_bitmap_free(&used);
    if (controller.freeBlocks) tb_destroy(controller.freeBlocks);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (g_image.empty()) init();
    if (size == 0) return 0;
    const int t = (data[0] & 3) % 3;
    const uint64_t leaf = g_leaf[t];
    const uint32_t nodeSize = g_nodeSize[t];
    if (leaf + nodeSize > g_image.size()) return 0;
    std::vector<uint8_t> saved(g_image.begin() + long(leaf),
                               g_image.begin() + long(leaf + nodeSize));
    uint8_t *node = g_image.data() + leaf;
    if (data[0] & 4) {
        for (size_t i = 1; i < size && i - 1 < nodeSize; i++) node[i - 1] ^= data[i];
    } else {
        std::memset(node, 0, nodeSize);
        std::memcpy(node, data + 1, std::min<size_t>(size - 1, nodeSize));
    }
    std::vector<std::pair<uint64_t, uint64_t>> written;
    cache_ref device = fsu_testing::memory_device(&g_image, &written);
    // The volume's chunk cache made here, small and without the background
    // writer (a read-only open writes nothing): the open's own cache maps
    // and locks 4 MiB for every input.
    const simple_cache_options small{true, 32};
    cache_ref cache = simple_cache_create_with_options(device, &small);
    cache_release(device);
    HFSVolume *volume = cache ? hfs_open(cache, 0, 0, g_image.size(), "r") : nullptr;
    if (cache) cache_release(cache);
    if (volume) {
        auto holder = QVHFSVolumeHolder::volumeHolder();
        holder->setHFSVolume(volume);
        try {
            buildOnce(holder, false);
            buildOnce(holder, true);
        } catch (const JTAssertionFailure &) {
            std::abort(); // only our own invariants raise: none may fail here
        }
        holder->closeWithNotification(false);
    }
    hfs_error_clear();
    if (!written.empty()) std::abort();
    std::memcpy(g_image.data() + leaf, saved.data(), nodeSize);
    return 0;
}
