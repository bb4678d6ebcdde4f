// Volume resize, wrap and unwrap. Every changed image is closed, reopened
// and judged by our check, the allocation map and the independent readers,
// and every fork and attribute is compared by SHA-256 with what it held
// before the operation.
#include "image_headers.h"
#include "libfsutils/btree/btree.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/simple_cache.h"
#include "libfsutils/testing/memory_device.h"
#include "libfsutils/testing/recording_device.h"
#include "memory_volume.h"
#include "resize_images.h"
#include "volume_checks.h"
#include "volume_internals.h"

#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_journal.h"
#include "libhfs/hfs_resize.h"
#include "libhfs/hfs_volume.h"
#include "libhfs/hfs_wrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <vector>

namespace hfs_test {
namespace {

// ---------------------------------------------------------------------------
// Size limits.

TEST(ResizeLimits, BareAndWrappedMinimumAndMaximum) {
    ResizeImage bare(small_volume(4096, false));
    HFSVolume *v = bare.open("r+");
    ASSERT_NE(v, nullptr) << last_message();
    uint64_t min = 0, max = 0;
    ASSERT_EQ(hfs_fs_compute_minimum_size(v, 512, &min), 0);
    ASSERT_EQ(hfs_fs_compute_maximum_size(v, 512, &max), 0);
    EXPECT_EQ(min, uint64_t(4096) * (hfs_total_blocks(v) - hfs_free_blocks(v)));
    EXPECT_EQ(max, uint64_t(4096) * 0xFFFFFC00ull);
    EXPECT_EQ(hfs_fs_close(v), 0);

    // Wrapped: the largest embedded volume (16 TiB) is over the wrapping
    // limit, capped unless the option says not.
    BuilderOptions o = small_volume(4096, false).options;
    o.wrapped = true;
    ResizeImage wrapped(VolumeRecipe{o, {}});
    v = wrapped.open("r+");
    ASSERT_NE(v, nullptr) << last_message();
    ASSERT_TRUE(hfs_is_wrapped(v));
    HFSVolume *inner = hfs_open_embedded(v, "r");
    ASSERT_NE(inner, nullptr);
    const uint64_t used = uint64_t(4096) * (hfs_total_blocks(inner) - hfs_free_blocks(inner));
    EXPECT_EQ(hfs_fs_close(inner), 0);
    // A wrapper costs more than half the few bytes used: the smallest size
    // whose layout holds them.
    hfs_wrapper_layout l;
    ASSERT_EQ(hfs_fs_compute_minimum_size(v, 4096, &min), 0) << last_message();
    hfs_wrapper_compute_layout(min, 4096, 4096, &l);
    EXPECT_GE(uint64_t(l.embedded_count) * l.wrapper_block_size, used);
    EXPECT_LT(min, used + (1 << 20));
    ASSERT_EQ(hfs_fs_compute_maximum_size(v, 4096, &max), 0);
    EXPECT_EQ(max, 274877644800ull);
    hfs_set_options(HFS_OPTION_UNCAPPED_WRAPPER);
    ASSERT_EQ(hfs_fs_compute_maximum_size(v, 4096, &max), 0);
    hfs_clear_options(HFS_OPTION_UNCAPPED_WRAPPER);
    ASSERT_EQ(hfs_wrapper_size(uint64_t(4096) * 0xFFFFFC00ull, 4096, 4096, &l), 0);
    EXPECT_EQ(max, hfs_wrapper_total_size(&l));
    EXPECT_GT(max, uint64_t(4096) * 0xFFFFFC00ull);
    EXPECT_EQ(hfs_fs_close(v), 0);

    // Where the search finds a layout at once, it is the minimum.
    {
        VolumeRecipe big = small_volume(4096, false);
        big.options.wrapped = true;
        big.fill = [](ImageBuilder &b, VolumeRecipe &) {
            b.add_file(ImageBuilder::kRoot, "big", pattern(3 << 20, 9));
        };
        ResizeImage image(big);
        HFSVolume *w = image.open("r+");
        ASSERT_NE(w, nullptr);
        HFSVolume *e = hfs_open_embedded(w, "r");
        ASSERT_NE(e, nullptr);
        const uint64_t in_use = uint64_t(4096) * (hfs_total_blocks(e) - hfs_free_blocks(e));
        EXPECT_EQ(hfs_fs_close(e), 0);
        ASSERT_EQ(hfs_wrapper_size(in_use, 4096, 4096, &l), 0);
        ASSERT_EQ(hfs_fs_compute_minimum_size(w, 4096, &min), 0);
        EXPECT_EQ(min, hfs_wrapper_total_size(&l));
        EXPECT_EQ(hfs_fs_close(w), 0);
    }

    // A legacy HFS volume (a wrapper that names no embedded volume).
    ResizeImage legacy(VolumeRecipe{o, {}});
    legacy.patch_be16(1024 + 124, 0); // drEmbedSigWord
    v = legacy.open("r");
    ASSERT_NE(v, nullptr) << last_message();
    EXPECT_EQ(hfs_fs_compute_minimum_size(v, 512, &min), -1);
    EXPECT_EQ(hfs_fs_compute_maximum_size(v, 512, &max), -1);
    EXPECT_EQ(hfs_error_code(), HFS_ERR_RESIZE_LEGACY);
    EXPECT_EQ(hfs_fs_close(v), 0);

    // A header counting more free blocks than blocks: refused, not a used
    // count wrapped around to more than the volume.
    ResizeImage damaged(small_volume(4096, false));
    damaged.patch_be16(1024 + 0x30, 0xFFFF); // freeBlocks, high half
    v = damaged.open("r");
    ASSERT_NE(v, nullptr) << last_message();
    EXPECT_EQ(hfs_fs_compute_minimum_size(v, 512, &min), -1);
    EXPECT_EQ(hfs_error_code(), HFS_ERR_INCONSISTENT);
    EXPECT_EQ(hfs_fs_close(v), 0);
}

// ---------------------------------------------------------------------------
// Grow.

struct GrowCase {
    const char *name;
    uint32_t block_size;
    uint64_t journal;
    uint64_t grow_to; // bytes
};

class ResizeGrow : public ::testing::TestWithParam<GrowCase> {};

std::string g_grow_log;

TEST_P(ResizeGrow, KeepsEveryFileAndNamesTheNewSize) {
    const GrowCase &c = GetParam();
    VolumeRecipe recipe = small_volume(c.block_size, true);
    recipe.options.journal_size = c.journal;
    ResizeImage image(recipe, c.grow_to);
    const Snapshot before = image.snapshot();
    HFSVolume *v = image.open("r+");
    ASSERT_NE(v, nullptr) << last_message();
    const uint32_t old_blocks = hfs_total_blocks(v), old_free = hfs_free_blocks(v);
    ProgressLog progress;
    g_grow_log.clear();
    hfs_log_handler previous = hfs_set_log_handler([](const char *line) { g_grow_log += line; });
    v = hfs_fs_resize(v, c.grow_to, record_progress, &progress, 0, 512);
    hfs_set_log_handler(previous);
    ASSERT_NE(v, nullptr) << last_message();
    // A grow that succeeds logs no error on its way.
    EXPECT_EQ(g_grow_log, "");
    const uint32_t blocks = uint32_t(c.grow_to / c.block_size);
    EXPECT_EQ(hfs_total_blocks(v), blocks);
    // The new blocks are free, less the bitmap's growth.
    const uint32_t bitmap_growth =
        uint32_t((bitmap_bytes(blocks, c.block_size) - bitmap_bytes(old_blocks, c.block_size)) /
                 c.block_size);
    if (!c.journal) {
        EXPECT_EQ(hfs_free_blocks(v), old_free + (blocks - old_blocks) - bitmap_growth);
    }
    EXPECT_EQ(hfs_fs_close(v), 0) << last_message();
    EXPECT_EQ(progress.calls, (std::vector<ProgressCall>{
                                  {HFS_RESIZE_STAGE_GROWING_BITMAP, HFS_RESIZE_NO_MEASURE}}));
    EXPECT_EQ(image.judge(before, c.grow_to), "");
    EXPECT_EQ(image.alternate_header_at(c.grow_to), "");
    EXPECT_EQ(image.fsstat_blocks(), blocks);
    if (c.journal) {
        EXPECT_EQ(image.journal_owns_its_blocks(c.grow_to), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ResizeGrow,
                         ::testing::Values(GrowCase{"bare4k", 4096, 0, 11 << 20},
                                           GrowCase{"bare512", 512, 0, (6 << 20) + 3 * 512},
                                           GrowCase{"journaled4k", 4096, 1 << 20, 16 << 20},
                                           GrowCase{"journaled512", 512, 512 << 10, 7 << 20}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ResizeGrowLarge, PastFiveHundredMegabytesTheCatalogClumpsByOneMebibyte) {
    const uint64_t grown = 600ull << 20;
    ResizeImage image(small_volume(4096, false), grown);
    const Snapshot before = image.snapshot();
    HFSVolume *v = image.open("r+");
    ASSERT_NE(v, nullptr);
    ASSERT_LT(hfs_file_fork(hfs_system_file(v, HFS_SYS_CATALOG), HFSDataFork)->clumpSize, 1048576u);
    // Just below the threshold the clump stays.
    v = hfs_fs_resize(v, 524288000, nullptr, nullptr, 0, 512);
    ASSERT_NE(v, nullptr) << last_message();
    EXPECT_LT(hfs_file_fork(hfs_system_file(v, HFS_SYS_CATALOG), HFSDataFork)->clumpSize, 1048576u);
    v = hfs_fs_resize(v, grown, nullptr, nullptr, 0, 512);
    ASSERT_NE(v, nullptr) << last_message();
    EXPECT_EQ(hfs_file_fork(hfs_system_file(v, HFS_SYS_CATALOG), HFSDataFork)->clumpSize, 1048576u);
    EXPECT_EQ(hfs_fs_close(v), 0);
    EXPECT_EQ(image.judge(before, grown), "");
    EXPECT_EQ(image.fsstat_blocks(), grown / 4096);
}

TEST(ResizeSameBlocks, OnlyTheLengthIsRecorded) {
    ResizeImage image(small_volume(4096, false), (8 << 20) + 4096);
    const Snapshot before = image.snapshot();
    HFSVolume *v = image.open("r+");
    ASSERT_NE(v, nullptr);
    const uint32_t blocks = hfs_total_blocks(v), free_blocks = hfs_free_blocks(v);
    const uint64_t length = (8 << 20) + 2048;
    ProgressLog progress;
    HFSVolume *same = hfs_fs_resize(v, length, record_progress, &progress, 0, 512);
    ASSERT_EQ(same, v) << last_message();
    EXPECT_EQ(hfs_volume_length(v), length);
    EXPECT_EQ(hfs_total_blocks(v), blocks);
    EXPECT_EQ(hfs_free_blocks(v), free_blocks);
    EXPECT_TRUE(progress.calls.empty());
    EXPECT_EQ(hfs_fs_close(v), 0);
    EXPECT_EQ(image.alternate_header_at(length), "");
    EXPECT_EQ(image.judge(before, length), "");
}

// ---------------------------------------------------------------------------
// Shrink.

struct ShrinkCase {
    const char *name;
    uint32_t block_size;
    uint64_t journal;
    bool attribute_forks;
};

class ResizeShrink : public ::testing::TestWithParam<ShrinkCase> {};

// Every fork, attribute fork and B-tree file is first pushed to the top of
// the volume, so that the shrink must bring all of it below the new end.
TEST_P(ResizeShrink, MovesEverythingOutOfTheCutOffPart) {
    const ShrinkCase &c = GetParam();
    VolumeRecipe recipe = small_volume(c.block_size, c.attribute_forks);
    recipe.options.journal_size = c.journal;
    ResizeImage image(recipe);
    HFSVolume *v = image.open("r+");
    ASSERT_NE(v, nullptr) << last_message();
    ASSERT_EQ(push_high(v, image.recipe().attributes), "");
    const uint32_t old_blocks = hfs_total_blocks(v);
    EXPECT_EQ(hfs_fs_close(v), 0);
    const uint64_t new_length = image.options().size / 2;
    const uint32_t new_blocks = uint32_t(new_length / c.block_size);
    ASSERT_GE(lowest_pushed_block(), new_blocks);
    const Snapshot before = image.snapshot();
    ASSERT_FALSE(before.empty());

    v = image.open("r+");
    ASSERT_NE(v, nullptr);
    ProgressLog progress;
    v = hfs_fs_resize(v, new_length, record_progress, &progress, 0, 512);
    ASSERT_NE(v, nullptr) << last_message();
    EXPECT_EQ(hfs_total_blocks(v), new_blocks);
    EXPECT_EQ(hfs_volume_length(v), new_length);
    EXPECT_EQ(hfs_fs_close(v), 0);
    // The partition ends with the volume.
    image.set_file_size(new_length);
    EXPECT_EQ(image.judge(before, new_length), "");
    EXPECT_EQ(image.alternate_header_at(new_length), "");
    EXPECT_EQ(image.fsstat_blocks(), new_blocks);
    if (c.journal) {
        EXPECT_EQ(image.journal_owns_its_blocks(new_length), "");
    }
    EXPECT_LT(new_blocks, old_blocks);
    EXPECT_EQ(progress_sound(progress), "");
    ASSERT_GE(progress.calls.size(), 4u);
    EXPECT_EQ(progress.calls.front(), (ProgressCall{HFS_RESIZE_STAGE_SHRINK_START, 0}));
    EXPECT_EQ(progress.calls[1],
              (ProgressCall{HFS_RESIZE_STAGE_MOVING_FILES, HFS_RESIZE_NO_MEASURE}));
    EXPECT_EQ(progress.calls[progress.calls.size() - 2],
              (ProgressCall{HFS_RESIZE_STAGE_MOVING_FILES, 10000}));
    EXPECT_EQ(progress.calls.back(), (ProgressCall{HFS_RESIZE_STAGE_SHRINK_DONE, 10000}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ResizeShrink,
                         ::testing::Values(ShrinkCase{"bare4k", 4096, 0, false},
                                           ShrinkCase{"journaled4k", 4096, 256 << 10, false},
                                           ShrinkCase{"bare512", 512, 0, false},
                                           ShrinkCase{"journaled512", 512, 512 << 10, false},
                                           ShrinkCase{"attributeForks4k", 4096, 0, true},
                                           ShrinkCase{"attributeForks512", 512, 0, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The image's bytes but the two volume headers, which every writable open
// and close rewrites.
std::string body_of(const std::string &path, uint64_t length) {
    std::string bytes;
    read_file(path, &bytes);
    bytes.resize(length);
    std::fill(bytes.begin() + 1024, bytes.begin() + 1536, '\0');
    std::fill(bytes.begin() + long(length - 1024), bytes.begin() + long(length - 512), '\0');
    return bytes;
}

TEST(ResizeShrinkEdges, BelowTheUsedBlocksFailsAtOnceAndMovesNothing) {
    ResizeImage image(small_volume(4096, false));
    HFSVolume *v = image.open("r+");
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(push_high(v, image.recipe().attributes), "");
    const uint32_t used = hfs_total_blocks(v) - hfs_free_blocks(v);
    EXPECT_EQ(hfs_fs_close(v), 0);
    const Snapshot before = image.snapshot();
    const std::string body = body_of(image.path(), 8 << 20);
    std::string sha_before, sha_after;
    ASSERT_TRUE(sha256_file(image.path(), &sha_before));
    v = image.open("r+");
    ProgressLog progress;
    EXPECT_EQ(hfs_fs_resize(v, uint64_t(used - 1) * 4096, record_progress, &progress, 0, 512),
              nullptr);
    // Not a byte changed, the headers that the open marked in use included.
    ASSERT_TRUE(sha256_file(image.path(), &sha_after));
    EXPECT_EQ(sha_after, sha_before);
    EXPECT_EQ(hfs_error_code(), HFS_ERR_SHRINK_NO_ROOM);
    EXPECT_EQ(last_message(), "The volume does not have enough room to shrink to that size.");
    EXPECT_EQ(progress.calls, (std::vector<ProgressCall>{{HFS_RESIZE_STAGE_SHRINK_START, 0}}));
    EXPECT_TRUE(body_of(image.path(), 8 << 20) == body) << "blocks moved";
    EXPECT_EQ(image.judge(before, 8 << 20), "");
}

TEST(ResizeShrinkEdges, WhenEverythingLiesBelowTheNewEndNothingMovesAndTheVolumeIsCut) {
    ResizeImage image(small_volume(4096, false));
    const Snapshot before = image.snapshot();
    HFSVolume *v = image.open("r+");
    ASSERT_NE(v, nullptr);
    uint32_t last = 0;
    ASSERT_EQ(hfs_find_last_used_block(v, &last, hfs_total_blocks(v) - 1, nullptr, nullptr), 0);
    const uint64_t new_length = uint64_t(last + 40) * 4096;
    const std::string body = body_of(image.path(), 8 << 20).substr(0, (last + 1) * 4096);
    ProgressLog progress;
    v = hfs_fs_resize(v, new_length, record_progress, &progress, 0, 512);
    ASSERT_NE(v, nullptr) << last_message();
    EXPECT_EQ(hfs_total_blocks(v), last + 40);
    EXPECT_EQ(hfs_fs_close(v), 0);
    EXPECT_EQ(progress.calls, (std::vector<ProgressCall>{{HFS_RESIZE_STAGE_SHRINK_START, 0},
                                                         {HFS_RESIZE_STAGE_SHRINK_DONE, 10000}}));
    // Below the old last used block only the bitmap and the header changed.
    std::string now = body_of(image.path(), 8 << 20).substr(0, (last + 1) * 4096);
    HFSVolume *r = image.open("r", new_length);
    ASSERT_NE(r, nullptr);
    const HFSPlusForkData bitmap =
        *hfs_file_fork(hfs_system_file(r, HFS_SYS_ALLOCATION), HFSDataFork);
    EXPECT_EQ(hfs_fs_close(r), 0);
    std::string old_body = body;
    for (const HFSPlusExtentDescriptor &e : bitmap.extents)
        for (uint64_t b = e.startBlock; b < uint64_t(e.startBlock) + e.blockCount; b++) {
            std::fill(now.begin() + long(b * 4096), now.begin() + long((b + 1) * 4096), '\0');
            std::fill(old_body.begin() + long(b * 4096), old_body.begin() + long((b + 1) * 4096),
                      '\0');
        }
    EXPECT_TRUE(now == old_body) << "blocks moved";
    image.set_file_size(new_length);
    EXPECT_EQ(image.judge(before, new_length), "");
    EXPECT_EQ(image.fsstat_blocks(), last + 40);
}

// Log lines, to see which problems were logged.
std::vector<std::string> g_log;
void capture_log(const char *line) {
    g_log.push_back(line);
}
bool logged(const std::string &text) {
    for (const std::string &l : g_log)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Patches the leaf record of the attribute named `name` (ASCII) in the
// attributes tree of a bare volume: `patch` gets the record's key and data.
template <typename Patch>
bool patch_attribute_record(ResizeImage &image, const std::string &name, Patch patch) {
    uint8_t header[kHFSPlusVolumeHeaderSize];
    if (cache_read(image.device(), kHFSVolumeHeaderOffset, header, sizeof header) != 0)
        return false;
    HFSPlusVolumeHeader vh;
    hfs_decode_plus_volume_header(header, &vh);
    const uint64_t tree = uint64_t(vh.attributesFile.extents[0].startBlock) * vh.blockSize;
    std::vector<uint8_t> node(512);
    if (cache_read(image.device(), tree, node.data(), node.size()) != 0) return false;
    BTHeaderRec th;
    bt_decode_header(node.data() + BT_NODE_DESCRIPTOR_SIZE, &th);
    const uint32_t node_size = th.nodeSize;
    node.resize(node_size);
    const uint64_t at = tree + uint64_t(th.rootNode) * node_size;
    if (cache_read(image.device(), at, node.data(), node_size) != 0) return false;
    const bt_node_descriptor d = bt_read_descriptor(node.data());
    if (d.kind != kBTLeafNode) return false; // a one-leaf tree only
    for (uint32_t r = 0; r < d.numRecords; r++) {
        uint8_t *record = node.data() + bt_read_record_offset(node.data(), node_size, r);
        // Big keys: a 16-bit key length, then the key.
        const uint32_t key_length = hfs_read_be16(record, 2, 0);
        HFSPlusAttrKey key;
        if (!hfs_decode_attr_key(record + 2, key_length, &key)) continue;
        std::string key_name;
        for (uint32_t i = 0; i < key.attrNameLen; i++) key_name += char(key.attrName[i]);
        if (key_name != name) continue;
        patch(record, record + 2 + key_length);
        EXPECT_EQ(cache_write(image.device(), at, node.data(), node_size), 0);
        EXPECT_EQ(cache_flush(image.device()), 0);
        return true;
    }
    return false;
}

// 400 one-block fragments, each followed by a free block, then a file
// with a 300-block attribute fork and two inline attributes.
VolumeRecipe holes_volume() {
    VolumeRecipe recipe;
    recipe.options.block_size = 4096;
    recipe.options.size = 8 << 20;
    recipe.attribute_forks = true;
    recipe.fill = [](ImageBuilder &b, VolumeRecipe &s) {
        b.add_file(ImageBuilder::kRoot, "holes", pattern(400 * 4096, 1),
                   std::vector<uint32_t>(400, 1));
        const uint32_t owner = b.add_file(ImageBuilder::kRoot, "owner", pattern(100, 2));
        b.add_attribute(owner, "big", pattern(300 * 4096, 3), true);
        b.add_attribute(owner, "odd", "unknown type");
        b.add_attribute(owner, "badkey", "a bad key");
        s.attributes = {{owner, "big"}};
    };
    return recipe;
}

// An attribute fork that must leave the cut-off part as one extent finds
// only single free blocks below the new end: error 153, the volume keeps
// its size and every byte. The walk logs and passes over a record of an
// unknown type and a record whose key is bad.
TEST(ResizeShrinkEdges, AnAttributeForkWithoutContiguousRoomFailsWith153) {
    const VolumeRecipe recipe = holes_volume();
    ResizeImage image(recipe);
    const Snapshot before = image.snapshot();
    ASSERT_TRUE(patch_attribute_record(image, "odd", [](uint8_t *, uint8_t *data) {
        data[3] = 0x40; // record type 0x40
    }));
    ASSERT_TRUE(patch_attribute_record(image, "badkey", [](uint8_t *key, uint8_t *) {
        key[12] = 0x7F; // a name longer than the key
    }));
    HFSVolume *v = image.open("r+");
    ASSERT_NE(v, nullptr) << last_message();
    g_log.clear();
    const hfs_log_handler previous = hfs_set_log_handler(capture_log);
    EXPECT_EQ(hfs_fs_resize(v, 1000 * 4096, nullptr, nullptr, 0, 512), nullptr);
    hfs_set_log_handler(previous);
    EXPECT_EQ(hfs_error_code(), HFS_ERR_NO_CONTIGUOUS_SPACE_MOVE);
    EXPECT_EQ(last_message(),
              "Not enough contiguous space to move file (defragmentation required)");
    EXPECT_TRUE(logged("Unknown attribute record type 64"));
    EXPECT_TRUE(logged("Bad attribute key"));
    HFSVolume *r = image.open("r");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(hfs_total_blocks(r), 2048u);
    EXPECT_EQ(snapshot_of(r, image.recipe().attributes), before);
    EXPECT_EQ(check_allocation(r), "");
    EXPECT_EQ(hfs_fs_close(r), 0);
}

// A volume marked cleanly unmounted is still checked before a resize moves
// anything by what its trees say: a free-block count one lower than the
// allocation file's is enough to refuse a shrink or a grow, bare or
// wrapped, with every byte of the image as it was.
TEST(ResizeShrinkEdges, AnInconsistentCleanVolumeIsRefusedUntouched) {
    for (const bool wrapped : {false, true})
        for (const bool grow : {false, true}) {
            SCOPED_TRACE(std::string(wrapped ? "wrapped " : "bare ") + (grow ? "grow" : "shrink"));
            VolumeRecipe recipe = small_volume(4096, false);
            recipe.options.wrapped = wrapped;
            ResizeImage image(recipe);
            uint64_t header = 1024, old_length = 0;
            uint32_t free_blocks = 0;
            {
                HFSVolume *w = image.open("r");
                ASSERT_NE(w, nullptr) << last_message();
                HFSVolume *e = wrapped ? hfs_open_embedded(w, "r") : w;
                ASSERT_NE(e, nullptr) << last_message();
                header += hfs_volume_offset(e);
                free_blocks = hfs_free_blocks(e);
                old_length = hfs_volume_length(w);
                if (wrapped) {
                    EXPECT_EQ(hfs_fs_close(e), 0);
                }
                EXPECT_EQ(hfs_fs_close(w), 0);
            }
            // The header's free-block count (its low half), one lower.
            image.patch_be16(header + 48 + 2, uint16_t(free_blocks - 1));
            image.set_file_size(old_length + (1 << 20));
            std::string before;
            ASSERT_TRUE(read_file(image.path(), &before));
            HFSVolume *v = image.open("r+");
            ASSERT_NE(v, nullptr) << last_message();
            const uint64_t length = grow ? old_length + (1 << 20) : old_length / 4096 * 3 * 1024;
            EXPECT_EQ(hfs_fs_resize(v, length, nullptr, nullptr, 0, 512), nullptr);
            EXPECT_EQ(hfs_error_code(), HFS_ERR_INCONSISTENT) << last_message();
            std::string after;
            ASSERT_TRUE(read_file(image.path(), &after));
            EXPECT_TRUE(after == before) << "the image changed";
        }
}

// A fork-data record too short for its fork stops the walk with error 29.
TEST(ResizeShrinkEdges, AShortAttributeRecordFailsWith29) {
    ResizeImage image(holes_volume());
    const Snapshot before = image.snapshot();
    ASSERT_TRUE(patch_attribute_record(image, "odd", [](uint8_t *, uint8_t *data) {
        data[3] = 0x20; // an inline record read as fork data
    }));
    HFSVolume *v = image.open("r+");
    ASSERT_NE(v, nullptr) << last_message();
    hfs_error_clear(); // an earlier test's error must not stand for this one's
    EXPECT_EQ(hfs_fs_resize(v, 1000 * 4096, nullptr, nullptr, 0, 512), nullptr);
    EXPECT_EQ(hfs_error_code(), HFS_ERR_INCONSISTENT);
    EXPECT_EQ(last_message(), "Volume is inconsistent and needs repair");
    HFSVolume *r = image.open("r");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(hfs_total_blocks(r), 2048u);
    EXPECT_EQ(snapshot_of(r, image.recipe().attributes), before);
    EXPECT_EQ(hfs_fs_close(r), 0);
}

// An attribute fork in the cut-off part whose owner has no catalog record:
// the check before the resize refuses the volume (error 29), and it keeps
// its size and every file's bytes.
TEST(ResizeShrinkEdges, AnAttributeForkWithoutAnOwnerIsRefusedUntouched) {
    VolumeRecipe recipe;
    recipe.options.block_size = 4096;
    recipe.options.size = 8 << 20;
    recipe.attribute_forks = true;
    recipe.fill = [](ImageBuilder &b, VolumeRecipe &) {
        // 700 one-block fragments, each followed by a free block: the
        // attribute fork lies beyond block 1400.
        b.add_file(ImageBuilder::kRoot, "filler", pattern(700 * 4096, 1),
                   std::vector<uint32_t>(700, 1));
        const uint32_t owner = b.add_file(ImageBuilder::kRoot, "owner", pattern(100, 2));
        b.add_attribute(owner, "orphan", pattern(20 * 4096, 3), true);
    };
    ResizeImage image(recipe);
    const Snapshot before = image.snapshot();
    // The owner is the last CNID and this its only attribute: one more
    // keeps the records in order.
    ASSERT_TRUE(patch_attribute_record(
        image, "orphan", [](uint8_t *key, uint8_t *) { key[7] = uint8_t(key[7] + 1); }));
    HFSVolume *v = image.open("r+");
    ASSERT_NE(v, nullptr) << last_message();
    EXPECT_EQ(hfs_fs_resize(v, 1400 * 4096, nullptr, nullptr, 0, 512), nullptr);
    EXPECT_EQ(hfs_error_code(), HFS_ERR_INCONSISTENT);
    EXPECT_EQ(last_message(), "Volume is inconsistent and needs repair");
    HFSVolume *r = image.open("r");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(hfs_total_blocks(r), 2048u);
    EXPECT_EQ(snapshot_of(r, {}), before);
    EXPECT_EQ(hfs_fs_close(r), 0);
}

// ---------------------------------------------------------------------------
// Wrapped volumes.

VolumeRecipe wrapped_volume() {
    VolumeRecipe recipe = small_volume(4096, false);
    recipe.options.wrapped = true;
    return recipe;
}

// The embedded volume's block count and byte position.
std::pair<uint32_t, uint64_t> embedded_of(ResizeImage &image, uint64_t offset, uint64_t length) {
    HFSVolume *w = hfs_open(image.device(), offset, offset, length, "r");
    if (!w) return {0, 0};
    HFSVolume *e = hfs_open_embedded(w, "r");
    std::pair<uint32_t, uint64_t> out{0, 0};
    if (e) out = {hfs_total_blocks(e), hfs_volume_offset(e)};
    EXPECT_EQ(hfs_fs_close(e), 0);
    EXPECT_EQ(hfs_fs_close(w), 0);
    return out;
}

struct WrappedCase {
    const char *name;
    uint64_t length; // the wrapper's new length
    bool push;       // push every extent high first (a shrink must bring it back)
};

class ResizeWrapped : public ::testing::TestWithParam<WrappedCase> {};

// Without option bit 0 the wrapper keeps its start and the embedded volume
// slides to where the new layout puts it.
TEST_P(ResizeWrapped, TheEmbeddedVolumeFollowsTheNewLayout) {
    const WrappedCase &c = GetParam();
    ResizeImage image(wrapped_volume(), c.length);
    const uint64_t old_length = image.file_size();
    if (c.push) {
        HFSVolume *e = image.open("r+{", old_length);
        ASSERT_NE(e, nullptr) << last_message();
        ASSERT_EQ(push_high(e, image.recipe().attributes), "");
        EXPECT_EQ(hfs_fs_close(e), 0);
    }
    const Snapshot before = image.snapshot(old_length);
    HFSVolume *w = image.open("r+", old_length);
    ASSERT_NE(w, nullptr);
    ProgressLog progress;
    w = hfs_fs_resize(w, c.length, record_progress, &progress, 0, 4096);
    ASSERT_NE(w, nullptr) << last_message();
    EXPECT_TRUE(hfs_is_wrapped(w));
    EXPECT_EQ(hfs_volume_length(w), c.length);
    EXPECT_EQ(hfs_fs_close(w), 0);
    image.set_file_size(c.length);
    hfs_wrapper_layout l;
    hfs_wrapper_compute_layout(c.length, 4096, 4096, &l);
    const auto [blocks, position] = embedded_of(image, 0, c.length);
    EXPECT_EQ(blocks, uint64_t(l.embedded_count) * l.wrapper_block_size / 4096);
    EXPECT_EQ(position, uint64_t(l.first_alloc_sector) * 512 +
                            uint64_t(l.embedded_start) * l.wrapper_block_size);
    EXPECT_EQ(position % 4096, 0u);
    EXPECT_EQ(image.judge(before, c.length), "");
    EXPECT_EQ(progress_sound(progress), "");
    ASSERT_FALSE(progress.calls.empty());
    EXPECT_EQ(progress.calls.front(),
              (ProgressCall{HFS_RESIZE_STAGE_OPENING, HFS_RESIZE_NO_MEASURE}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ResizeWrapped,
                         ::testing::Values(WrappedCase{"grow", 14 << 20, false},
                                           WrappedCase{"shrink", 5 << 20, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// With option bit 0 the embedded volume stays where it lies and the wrapper
// moves its start: no sector of file data is written.
TEST(ResizeWrappedKeep, TheEmbeddedVolumeKeepsItsPlace) {
    for (const uint64_t length : {uint64_t(12) << 20, uint64_t(6) << 20}) {
        SCOPED_TRACE(length);
        ResizeImage built(wrapped_volume());
        std::string bytes;
        ASSERT_TRUE(read_file(built.path(), &bytes));
        // The wrapper starts 1 MiB into a device with room on both sides.
        const uint64_t at = 1 << 20;
        std::string device(at, '\0');
        device += bytes;
        device.resize(at + std::max<uint64_t>(bytes.size(), length) + (1 << 20));
        std::vector<uint32_t> sector_writes(device.size() / 512, 0);
        cache_ref dev = fsu_testing::memory_device(&device, 512, -1, &sector_writes);
        HFSVolume *w = hfs_open(dev, at, at, bytes.size(), "r+");
        ASSERT_NE(w, nullptr) << last_message();
        HFSVolume *e = hfs_open_embedded(w, "r");
        ASSERT_NE(e, nullptr);
        const uint64_t position = hfs_volume_offset(e);
        // The sectors of every file's data.
        std::vector<uint64_t> data_sectors;
        for (const auto &[path, item] : read_tree(e))
            if (item.kind == 'F')
                for (uint32_t b : data_blocks(e, item.cnid))
                    for (uint64_t s = 0; s < 8; s++)
                        data_sectors.push_back((position + uint64_t(b) * 4096) / 512 + s);
        const Snapshot before = snapshot_of(e, {});
        EXPECT_EQ(hfs_fs_close(e), 0);
        ASSERT_FALSE(data_sectors.empty());
        hfs_wrapper_layout l;
        hfs_wrapper_compute_layout(length, 4096, 512, &l);
        const uint64_t new_offset = position - (uint64_t(l.first_alloc_sector) * 512 +
                                                uint64_t(l.embedded_start) * l.wrapper_block_size);
        w = hfs_fs_resize(w, length, nullptr, nullptr, HFS_RESIZE_KEEP_EMBEDDED, 512);
        ASSERT_NE(w, nullptr) << last_message();
        EXPECT_EQ(hfs_volume_offset(w), new_offset);
        e = hfs_open_embedded(w, "r");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(hfs_volume_offset(e), position);
        EXPECT_EQ(hfs_total_blocks(e), uint64_t(l.embedded_count) * l.wrapper_block_size / 4096);
        EXPECT_EQ(snapshot_of(e, {}), before);
        EXPECT_EQ(hfs_check_volume(e, 0, 0), 0) << last_message();
        EXPECT_EQ(check_allocation(e), "");
        EXPECT_EQ(hfs_fs_close(e), 0);
        EXPECT_EQ(hfs_check_volume(w, 0, 0), 0) << last_message();
        EXPECT_EQ(hfs_fs_close(w), 0);
        // The chunk cache writes whole 8 KiB units of the device: a data
        // block sharing one with the allocation bitmap is written back with
        // its own bytes. Nothing else of the file data is written.
        const uint64_t bitmap_unit = (position + 4096) / 8192;
        size_t rewritten = 0;
        for (uint64_t s : data_sectors)
            rewritten += sector_writes[s] != 0 && s * 512 / 8192 != bitmap_unit;
        EXPECT_EQ(rewritten, 0u);
        cache_release(dev);
        // The readers see the new wrapper at its new start.
        TempDir dir;
        const std::string moved = dir.path() + "/moved.img";
        if (FILE *f = std::fopen(moved.c_str(), "wb")) {
            std::fwrite(device.data() + new_offset, 1, length, f);
            std::fclose(f);
        }
        cache_ref d = jt_fd_open(nullptr, moved.c_str(), O_RDONLY);
        HFSVolume *r = hfs_open(d, 0, 0, length, "r{");
        ASSERT_NE(r, nullptr) << last_message();
        EXPECT_EQ(snapshot_of(r, {}), before);
        EXPECT_EQ(hfs_fs_close(r), 0);
        cache_release(d);
    }
}

// ---------------------------------------------------------------------------
// Wrap and unwrap.

TEST(ResizeWrap, UnwrapThenWrapKeepsTheOuterLengthAndEveryFile) {
    ResizeImage image(wrapped_volume());
    const uint64_t length = image.file_size();
    const Snapshot before = image.snapshot(length);
    HFSVolume *w = image.open("r+", length);
    ASSERT_NE(w, nullptr);
    ProgressLog progress;
    HFSVolume *v = hfs_fs_unwrap(w, record_progress, &progress);
    ASSERT_NE(v, nullptr) << last_message();
    EXPECT_FALSE(hfs_is_wrapped(v));
    EXPECT_EQ(hfs_volume_offset(v), 0u);
    EXPECT_EQ(hfs_volume_length(v), length);
    EXPECT_EQ(hfs_total_blocks(v), length / 4096);
    EXPECT_EQ(hfs_fs_close(v), 0);
    EXPECT_EQ(progress_sound(progress), "");
    EXPECT_EQ(progress.calls.front(), (ProgressCall{HFS_RESIZE_STAGE_MOVING_VOLUME, 0}));
    EXPECT_EQ(image.judge(before, length), "");
    EXPECT_EQ(image.alternate_header_at(length), "");
    // The wrapper's alternate master directory block is gone.
    uint8_t sector[512];
    ASSERT_EQ(cache_read(image.device(), length - 1024, sector, 512), 0);
    EXPECT_NE(hfs_read_volume_signature(sector, sizeof sector), kHFSSigWord);

    v = image.open("r+", length);
    ASSERT_NE(v, nullptr);
    progress.calls.clear();
    w = hfs_fs_wrap(v, record_progress, &progress, 4096);
    ASSERT_NE(w, nullptr) << last_message();
    EXPECT_TRUE(hfs_is_wrapped(w));
    EXPECT_EQ(hfs_volume_length(w), length);
    EXPECT_EQ(hfs_fs_close(w), 0);
    EXPECT_EQ(progress_sound(progress), "");
    EXPECT_EQ(progress.calls.back(), (ProgressCall{HFS_RESIZE_STAGE_BUILDING_WRAPPER, 10000}));
    EXPECT_EQ(image.judge(before, length), "");
}

// The manifest's files and resource forks against what the volume holds.
std::string against_manifest(const std::string &name, const Snapshot &now) {
    std::vector<ManifestEntry> entries;
    std::string error;
    if (!load_manifest(name, &entries, &error)) return error;
    std::string problems;
    size_t compared = 0;
    for (const ManifestEntry &e : entries) {
        // Our listing reads a hard link's own (empty) record.
        if ((e.kind != 'F' && e.kind != 'R') || e.sha256.empty() ||
            (e.kind == 'F' && !e.extra.empty() && e.extra != "1"))
            continue;
        const std::string key = e.kind == 'R' ? e.path + "#rsrc" : e.path;
        auto it = now.find(key);
        if (it == now.end() || it->second != e.sha256) problems += "differs: " + key + "\n";
        compared++;
    }
    if (compared < 100) problems += "too few files compared\n";
    return problems;
}

TEST(ResizeWrap, WrapOfSmallFragAndUnwrapOfSmallFragWrapped) {
    for (const char *name : {"small-frag", "small-frag-wrapped"}) {
        SCOPED_TRACE(name);
        FixtureImage fixture(name);
        ASSERT_TRUE(fixture.ok()) << fixture.error();
        cache_ref d = jt_fd_open(nullptr, fixture.path().c_str(), O_RDWR);
        ASSERT_NE(d, nullptr);
        uint64_t length = 0;
        uint32_t unit = 0;
        ASSERT_EQ(cache_get_geometry(d, &length, &unit), 0);
        HFSVolume *v = hfs_open(d, 0, 0, length, "r+");
        ASSERT_NE(v, nullptr) << last_message();
        const bool wrapped = hfs_is_wrapped(v);
        v = wrapped ? hfs_fs_unwrap(v, nullptr, nullptr) : hfs_fs_wrap(v, nullptr, nullptr, 4096);
        ASSERT_NE(v, nullptr) << last_message();
        EXPECT_EQ(hfs_is_wrapped(v), !wrapped);
        EXPECT_EQ(hfs_volume_length(v), length);
        EXPECT_EQ(hfs_fs_close(v), 0);
        HFSVolume *r = hfs_open(d, 0, 0, length, "r{");
        ASSERT_NE(r, nullptr) << last_message();
        EXPECT_EQ(hfs_check_volume(r, 0, 0), 0) << last_message();
        EXPECT_EQ(check_allocation(r), "");
        EXPECT_EQ(against_manifest(name, snapshot_of(r, {})), "");
        // sleuthkit stops listing these images at a hard-link thread; its
        // reads of every tenth file are compared.
        int n = 0;
        for (const auto &[path, item] : read_tree(r)) {
            if (item.kind != 'F' || n++ % 10) continue;
            const std::string ours = read_data(r, item.cnid);
            if (ours.empty()) continue;
            ToolResult c = run_tool({"icat", fixture.path(), std::to_string(item.cnid)});
            EXPECT_TRUE(c.status == 0 && c.out == ours) << "icat differs for " << path;
        }
        EXPECT_EQ(hfs_fs_close(r), 0);
        cache_release(d);
    }
}

// ---------------------------------------------------------------------------
// Bad input: a clear error, the handle consumed, nothing changed.

// A shrink and a grow of a journaled volume whose journal is marked to be
// initialised, as other systems' formatters leave it: the resize
// initialises the journal and commits its changes through it (the recorded
// writes show transactions in the journal, where it was or where it went),
// and its clean close leaves the journal initialised and empty, the volume
// whole to our check and to the independent readers. Where the new length
// asks for another journal size, the journal takes it and stays in use: the
// transactions after the change are logged in the new journal.
TEST(ResizeJournal, AShrinkAndAGrowInitialiseTheJournalAndCommitThroughIt) {
    struct Case {
        const char *name;
        uint32_t journal_size; // as built
        uint64_t new_length;
        uint32_t journal_after; // the default for the new length
    } cases[] = {
        {"shrink, the default kept", 512 << 10, 4 << 20, 512 << 10},
        {"grow, the default kept", 512 << 10, 16 << 20, 512 << 10},
        {"shrink to a smaller journal", 1 << 20, 4 << 20, 512 << 10},
        {"grow to a larger journal", 256 << 10, 16 << 20, 512 << 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VolumeRecipe recipe = small_volume(4096, false);
        recipe.options.journal_size = c.journal_size;
        const uint64_t old_length = recipe.options.size;
        const uint64_t new_length = c.new_length;
        const bool shrink = new_length < old_length;
        ResizeImage image(recipe, std::max(old_length, new_length));
        if (shrink) {
            HFSVolume *v = image.open("r+");
            ASSERT_NE(v, nullptr) << last_message();
            ASSERT_EQ(push_high(v, image.recipe().attributes), "");
            ASSERT_EQ(hfs_fs_close(v), 0);
        }
        const Snapshot before = image.snapshot(old_length);
        std::string file;
        ASSERT_TRUE(read_file(image.path(), &file));
        std::vector<uint8_t> bytes(file.begin(), file.end());
        JournalInfoBlock jib = image_journal_info(bytes.data());
        jib.flags |= kJIJournalNeedInitMask;
        put_image_journal_info(bytes.data(), jib);

        cache_ref provider = recording_provider_create(bytes.size());
        recording_provider_state &rec = recording_provider(provider);
        rec.image = bytes;
        rec.keep_write_data = true;
        simple_cache_options options{true, 0};
        cache_ref cache = simple_cache_create_with_options(provider, &options);
        HFSVolume *v = hfs_open(cache, 0, 0, old_length, "r+");
        ASSERT_NE(v, nullptr) << last_message();
        v = hfs_fs_resize(v, new_length, nullptr, nullptr, 0, 512);
        ASSERT_NE(v, nullptr) << last_message();
        EXPECT_EQ(hfs_fs_close(v), 0) << last_message();
        cache_release(cache);
        const std::vector<uint8_t> after = rec.snapshot_image();
        const std::vector<recorded_io> log = rec.snapshot_log();
        cache_release(provider);
        {
            std::ofstream out(image.path(), std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char *>(after.data()), std::streamsize(after.size()));
        }
        image.set_file_size(new_length);
        const JournalInfoBlock now = image_journal_info(after.data());
        const bool changed = c.journal_after != c.journal_size;
        uint64_t logged = 0;
        for (const recorded_io &w : log)
            for (const JournalInfoBlock &j : {jib, now})
                if (w.write && (!changed || j.offset == now.offset) && w.offset >= j.offset + 512 &&
                    w.offset < j.offset + j.size)
                    logged += w.length;
        EXPECT_GT(logged, 0u) << "no transaction went through the journal";
        EXPECT_EQ(now.flags, uint32_t(kJIJournalInFSMask));
        EXPECT_EQ(now.size, c.journal_after);
        if (changed) {
            EXPECT_NE(now.offset, jib.offset);
        }
        {
            const std::vector<uint8_t> volume(after.begin(), after.begin() + long(new_length));
            MemoryVolume m(volume, "r");
            ASSERT_NE(m.v, nullptr) << last_message();
            const hfs_journal_header h = hfs_testing::journal_header_of(m.v);
            EXPECT_EQ(h.magic, uint32_t(kJournalHeaderMagic));
            EXPECT_EQ(h.size, c.journal_after);
            EXPECT_EQ(h.start, h.end);
        }
        EXPECT_EQ(image.judge(before, new_length), "");
        EXPECT_EQ(image.journal_owns_its_blocks(new_length), "");
    }
}

TEST(ResizeErrors, BadLengthsAndLegacyVolumes) {
    // Beyond the device.
    {
        ResizeImage image(small_volume(4096, false));
        const Snapshot before = image.snapshot();
        HFSVolume *v = image.open("r+");
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(hfs_fs_resize(v, (8 << 20) + 4096, nullptr, nullptr, 0, 512), nullptr);
        EXPECT_EQ(hfs_error_code(), HFS_ERR_RESIZE_TOO_LARGE);
        EXPECT_NE(last_message().find("New sector count is too large (count 8392704, max "
                                      "8388608)"),
                  std::string::npos)
            << last_message();
        EXPECT_EQ(image.judge(before, 8 << 20), "");
    }
    // More blocks than a volume may have (a sparse device of 2 TiB).
    {
        const uint64_t huge = 512 * 0xFFFFFC01ull;
        ResizeImage image(small_volume(512, false), huge);
        const Snapshot before = image.snapshot();
        HFSVolume *v = image.open("r+");
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(hfs_fs_resize(v, huge, nullptr, nullptr, 0, 512), nullptr);
        EXPECT_EQ(hfs_error_code(), HFS_ERR_RESIZE_TOO_MANY_BLOCKS);
        EXPECT_NE(last_message().find("Resize would result in more than 4bn blocks"),
                  std::string::npos);
        EXPECT_EQ(image.judge(before, image.options().size), "");
    }
    // Legacy HFS: resize and wrap refuse it.
    {
        BuilderOptions o = small_volume(4096, false).options;
        o.wrapped = true;
        ResizeImage image(VolumeRecipe{o, {}});
        image.patch_be16(1024 + 124, 0);
        for (int op = 0; op < 2; op++) {
            HFSVolume *v = image.open("r+");
            ASSERT_NE(v, nullptr) << last_message();
            HFSVolume *out = op ? hfs_fs_wrap(v, nullptr, nullptr, 512)
                                : hfs_fs_resize(v, 4 << 20, nullptr, nullptr, 0, 512);
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(hfs_error_code(), op ? HFS_ERR_WRAP_LEGACY : HFS_ERR_RESIZE_LEGACY);
            EXPECT_EQ(last_message(),
                      op ? "Cannot wrap a legacy HFS volume" : "Cannot resize legacy HFS volumes");
        }
    }
    // Unwrap of a bare volume; any operation on a read-only handle.
    {
        ResizeImage image(small_volume(4096, false));
        const Snapshot before = image.snapshot();
        HFSVolume *v = image.open("r+");
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(hfs_fs_unwrap(v, nullptr, nullptr), nullptr);
        EXPECT_EQ(hfs_error_code(), HFS_ERR_NOT_WRAPPER);
        EXPECT_EQ(last_message(), "Not a wrapper volume");
        v = image.open("r");
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(hfs_fs_resize(v, 4 << 20, nullptr, nullptr, 0, 512), nullptr);
        EXPECT_EQ(hfs_error_code(), HFS_ERR_WRITE_ON_READ_ONLY_VOLUME);
        EXPECT_EQ(image.judge(before, 8 << 20), "");
    }
}

// A volume that does not start on a sector of the device: a clear error
// before anything moves.
TEST(ResizeErrors, MisalignedVolumesAreRefused) {
    ResizeImage built(small_volume(4096, false));
    std::string bytes;
    ASSERT_TRUE(read_file(built.path(), &bytes));
    std::string device(512, '\0');
    device += bytes;
    device.resize(device.size() + 3584);
    cache_ref dev = fsu_testing::memory_device(&device, 4096);
    HFSVolume *v = hfs_open(dev, 512, 512, bytes.size(), "r+");
    ASSERT_NE(v, nullptr) << last_message();
    EXPECT_EQ(hfs_fs_wrap(v, nullptr, nullptr, 4096), nullptr);
    EXPECT_EQ(hfs_error_code(), HFS_ERR_INVALID_ARGUMENTS);
    EXPECT_NE(last_message().find("not aligned to the device's 4096-byte sectors"),
              std::string::npos)
        << last_message();
    // Only the header's mount marks changed.
    v = hfs_open(dev, 512, 512, bytes.size(), "r");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(snapshot_of(v, built.recipe().attributes), built.snapshot());
    EXPECT_EQ(hfs_fs_close(v), 0);
    cache_release(dev);
}

} // namespace
} // namespace hfs_test
