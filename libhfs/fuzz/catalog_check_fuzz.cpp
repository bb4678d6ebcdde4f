// Fuzz target of the consistency check: the input replaces the catalog's
// first leaf node of a small image (and, where it runs past one node, the
// catalog's root index node, so that the index is torn over the fuzzed
// leaf), which is opened read-only and checked with and without going past
// the first problem. The check must answer,
// never crash, hang or read out of bounds, and must not write. A copy is
// then repaired, a torn tree rebuilt from its leaf nodes: the repair
// writes only inside the volume, and a repair that answers success leaves a
// volume our check passes.
//
// KORVANE_FUZZ_IMAGE may name a decompressed image; the default is the
// macos-made fixture.
#include "fuzz_device.h"
#include "image_headers.h"

#include "libfsutils/btree/btree.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_volume.h"

namespace {

std::vector<uint8_t> g_image;
// The repair's own image: the same damage is put on it for each run and what
// the run changed is put back from g_image afterwards (a fresh copy of the
// whole image for every input took most of the time).
std::vector<uint8_t> g_copy;
uint64_t g_leaf = 0;
uint64_t g_root = 0; // 0 when the root is the first leaf
uint32_t g_node_size = 0;

void quiet(const char *) {}

void init() {
    g_image = fuzz::load_guarded_image("macos-made");
    const uint8_t *v = g_image.data() + fuzz::kGuard;
    const HFSPlusVolumeHeader vh = hfs_test::image_volume_header(v);
    const uint64_t catalog = uint64_t(vh.catalogFile.extents[0].startBlock) * vh.blockSize;
    BTHeaderRec header;
    bt_decode_header(v + catalog + BT_NODE_DESCRIPTOR_SIZE, &header);
    g_node_size = header.nodeSize;
    g_leaf = fuzz::kGuard + catalog + uint64_t(header.firstLeafNode) * g_node_size;
    if (header.treeDepth > 1)
        g_root = fuzz::kGuard + catalog + uint64_t(header.rootNode) * g_node_size;
    g_copy = g_image;
    hfs_set_log_handler(quiet);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (g_image.empty()) init();
    std::vector<uint8_t> saved(g_image.begin() + long(g_leaf),
                               g_image.begin() + long(g_leaf + g_node_size));
    std::memset(g_image.data() + g_leaf, 0, g_node_size);
    // An empty input may come with no buffer at all.
    if (size) std::memcpy(g_image.data() + g_leaf, data, std::min<size_t>(size, g_node_size));
    std::vector<uint8_t> saved_root;
    if (g_root && size > g_node_size) {
        saved_root.assign(g_image.begin() + long(g_root),
                          g_image.begin() + long(g_root + g_node_size));
        std::memcpy(g_image.data() + g_root, data + g_node_size,
                    std::min<size_t>(size - g_node_size, g_node_size));
    }
    std::vector<std::pair<uint64_t, uint64_t>> written;
    cache_ref dev = fsu_testing::memory_device(&g_image, &written);
    HFSVolume *v = hfs_open(dev, fuzz::kGuard, 0, g_image.size() - 2 * fuzz::kGuard, "r");
    if (v) {
        // A damaged volume fails its check; only crashes, hangs and writes matter.
        (void)hfs_check_volume(v, 0, 0);
        (void)hfs_check_volume(v, 0, 1);
        (void)hfs_fs_close(v); // read-only: closing writes nothing
    }
    cache_release(dev);
    hfs_error_clear();
    if (!written.empty()) std::abort();
    std::memcpy(g_copy.data() + g_leaf, g_image.data() + g_leaf, g_node_size);
    std::memcpy(g_image.data() + g_leaf, saved.data(), g_node_size);
    if (!saved_root.empty()) {
        std::memcpy(g_copy.data() + g_root, g_image.data() + g_root, g_node_size);
        std::memcpy(g_image.data() + g_root, saved_root.data(), g_node_size);
    }
    written.clear();
    dev = fsu_testing::memory_device(&g_copy, &written);
    const uint64_t length = g_copy.size() - 2 * fuzz::kGuard;
    v = hfs_open(dev, fuzz::kGuard, 0, length, "r+");
    if (v) {
        const bool repaired = hfs_check_volume(v, 1, 0) == 0;
        if (hfs_fs_close(v) == 0 && repaired) {
            HFSVolume *again = hfs_open(dev, fuzz::kGuard, 0, length, "r");
            if (again && hfs_check_volume(again, 0, 0) != 0) std::abort();
            if (again) (void)hfs_fs_close(again); // read-only: closing writes nothing
        }
    }
    cache_release(dev);
    hfs_error_clear();
    for (const auto &[offset, bytes] : written)
        if (offset < fuzz::kGuard || offset + bytes > fuzz::kGuard + length) std::abort();
    // The repair's image back as it was.
    for (const auto &[offset, bytes] : written)
        std::memcpy(g_copy.data() + offset, g_image.data() + offset, bytes);
    std::memcpy(g_copy.data() + g_leaf, g_image.data() + g_leaf, g_node_size);
    if (g_root) std::memcpy(g_copy.data() + g_root, g_image.data() + g_root, g_node_size);
    return 0;
}
