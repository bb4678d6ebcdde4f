/*
 * Builds the block map's test data in steps that each rest on the one before: image, volume
 * holder, used-block bitmap, free set, extent map. An early return leaves its text in `error` and
 * `map` null, so ok() answers false. The lookups then walk the finished map from its start or
 * probe the free set block by block.
 */
#include "app/tests/BlockMapVolume.h"

#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_used_blocks.h"
#include "volume/testing/VolumeTestSupport.h"

namespace apptest {

BlockMapVolume::BlockMapVolume(const std::string &fixture) : image(fixture) {
    if (!image.ok()) {
        error = image.error();
        return;
    }
    holder = volume_test::openHolder(image.path(), "r", &error);
    if (!holder) return;
    hfs_used_bitmap_result used{};
    if (hfs_used_bitmap(holder->hfsVolume(), &used, 0) != 0) {
        error = "no used bitmap";
        return;
    }
    tree_bitmap *free = tb_create();
    if (tb_init_from_bitmap(free, used.bitmap, used.blocks, true) < 0) error = "no free set";
    blocks = used.blocks;
    // The block count is copied out first, and the tree has already been filled from the bits.
    hfs_used_bitmap_free(&used);
    bitmap = std::make_unique<JTBitmap>(free);
    map = holder->extentMap();
    if (!map->buildExtentMapWithBitmap(nullptr, false, nullptr)) error = "map not built";
}

BlockMapVolume::~BlockMapVolume() {
    // Members go in reverse order of declaration, so without this the bitmap would go before the
    // map's reference.
    map.reset();
}

bool BlockMapVolume::firstFileExtent(uint32_t *start, uint32_t *count, uint32_t *cnid) const {
    // HFS+ keeps node IDs below 16 for its own files, such as the catalog, so those extents are
    // passed over.
    auto it = map->inOrderIterator();
    while (it && it->moveToNext())
        if (it->fileID() >= 16) {
            *start = it->startBlock();
            *count = it->blockCount();
            *cnid = it->fileID();
            return true;
        }
    return false;
}

void BlockMapVolume::setDisplayClassOfFile(uint32_t cnid, uint16_t classID) {
    auto it = map->inOrderIterator();
    while (it && it->moveToNext())
        if (it->fileID() == cnid)
            QVHFSExtentMapObject(map.get(), it->entry()).setDisplayCategory(classID);
}

uint32_t BlockMapVolume::firstFreeBlock() const {
    for (uint32_t b = 0; b < blocks; ++b)
        if (tb_set_run_length(bitmap->bitmap(), b)) return b;
    // UINT32_MAX tells the caller that no block is free.
    return UINT32_MAX;
}

} // namespace apptest
