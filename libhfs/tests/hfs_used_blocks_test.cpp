// Used-block maps against the union of every fork's extents, and the
// consistency check passing, on every shared image.
#include "fixture_support.h"
#include "volume_checks.h"

#include "libfsutils/fsu_alloc.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/used_bitmap.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_used_blocks.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace hfs_test {
namespace {

struct Opened {
    cache_ref fd = nullptr;
    HFSVolume *volume = nullptr;
    Opened(const std::string &path, const char *mode) {
        fd = jt_fd_open(nullptr, path.c_str(), O_RDONLY);
        if (!fd) return;
        struct stat st {};
        stat(path.c_str(), &st);
        volume = hfs_open(fd, 0, 0, uint64_t(st.st_size), mode);
    }
    ~Opened() {
        if (volume) {
            EXPECT_EQ(hfs_fs_close(volume), 0);
        }
        cache_release(fd);
    }
};

void set_run(std::vector<bool> *bits, uint64_t start, uint64_t count) {
    for (uint64_t b = start; b < start + count && b < bits->size(); b++) (*bits)[b] = true;
}

void add_forks(HFSFile *f, std::vector<bool> *bits) {
    for (int fork : {HFSDataFork, HFSRsrcFork}) {
        uint32_t count = 0;
        ASSERT_EQ(hfs_extents(f, fork, nullptr, &count), 0);
        std::vector<HFSPlusExtentDescriptor> list(count + 1);
        uint32_t capacity = uint32_t(list.size());
        ASSERT_EQ(hfs_extents(f, fork, list.data(), &capacity), 0);
        for (uint32_t i = 0; i < count; i++) set_run(bits, list[i].startBlock, list[i].blockCount);
    }
}

// Every block a fork, an attribute fork, the boot blocks or the alternate
// header take, found by opening each file, not by the check's own walk.
std::vector<bool> union_of_extents(HFSVolume *v) {
    std::vector<bool> bits(hfs_total_blocks(v));
    const uint32_t bs = hfs_block_size(v);
    set_run(&bits, 0, (1536 + bs - 1) / bs);
    const uint32_t tail = (1024 + bs - 1) / bs;
    set_run(&bits, hfs_total_blocks(v) - tail, tail);
    for (unsigned i = 0; i < HFS_SYSTEM_FILE_COUNT; i++)
        if (hfs_system_file(v, i)) add_forks(hfs_system_file(v, i), &bits);
    bt_iterator *it = bti_create(hfs_volume_btree(v, HFS_BTREE_CATALOG));
    std::vector<uint32_t> files;
    for (int rc = bti_goto_first_record_unsafe(it); rc == 0; rc = bti_next_unsafe(it)) {
        uint32_t dl = 0;
        const auto *d = static_cast<const uint8_t *>(bti_data(it, &dl));
        HFSPlusCatalogFile file;
        if (hfs_read_record_type(d, dl) == kHFSPlusFileRecord &&
            hfs_decode_catalog_file(d, dl, &file))
            files.push_back(file.fileID);
    }
    bti_release(it);
    for (uint32_t cnid : files) {
        HFSFile *f = hfs_open_with_cnid(v, cnid, "r");
        EXPECT_NE(f, nullptr) << cnid;
        if (!f) continue;
        add_forks(f, &bits);
        hfs_close(f);
    }
    hfs_test::for_each_attribute_extent(
        v, [&](const HFSPlusExtentDescriptor &e) { set_run(&bits, e.startBlock, e.blockCount); });
    return bits;
}

std::vector<bool> to_bits(const hfs_used_bitmap_result &r) {
    std::vector<bool> bits(r.blocks);
    for (uint32_t b = 0; b < r.blocks; b++) bits[b] = r.bitmap[b / 8] & (0x80 >> (b % 8));
    return bits;
}

class UsedBlocksFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(UsedBlocksFixture, MapsEqualTheUnionOfExtentsAndTheCheckPasses) {
    FixtureImage image(GetParam());
    ASSERT_TRUE(image.ok()) << image.error();
    // The embedded volume of a wrapped image; the volume itself otherwise.
    Opened inner(image.path(), "r{");
    ASSERT_NE(inner.volume, nullptr);
    HFSVolume *v = inner.volume;
    EXPECT_EQ(hfs_check_volume(v, 0, 0), 0) << hfs_error_code();
    const std::vector<bool> expected = union_of_extents(v);

    Opened outer(image.path(), "r");
    ASSERT_NE(outer.volume, nullptr);
    // A wrapper is checked as the legacy volume it is.
    EXPECT_EQ(hfs_check_volume(outer.volume, 0, 0), 0) << hfs_error_code();
    hfs_used_bitmap_result r;
    ASSERT_EQ(hfs_used_bitmap(outer.volume, &r, 0), 0);
    EXPECT_EQ(r.blocks, hfs_total_blocks(v));
    EXPECT_EQ(r.free_blocks, hfs_free_blocks(v));
    EXPECT_EQ(r.length, (hfs_total_blocks(v) + 7) / 8);
    EXPECT_TRUE(to_bits(r) == expected);
    const uint32_t first_sector = r.first_sector;
    EXPECT_EQ(first_sector != 0, hfs_is_wrapped(outer.volume));

    // The partition layer's record: the same bits in whole words, the
    // allocation area's place in 512-byte sectors.
    used_bitmap shared;
    ASSERT_EQ(hfs_used_bitmap(outer.volume, &shared, 0), 0);
    EXPECT_EQ(shared.offset * shared.sectorSize, uint64_t(first_sector) * r.sector_size);
    EXPECT_EQ(shared.blockSize, r.block_size);
    EXPECT_EQ(shared.length, r.blocks);
    EXPECT_EQ(shared.free, r.free_blocks);
    EXPECT_EQ(shared.bitmap_bytes % 8, 0u);
    ASSERT_GE(shared.bitmap_bytes, r.length);
    EXPECT_EQ(std::memcmp(shared.bitmap, r.bitmap, r.length), 0);
    fsu_free(shared.bitmap, shared.bitmap_bytes);
    hfs_used_bitmap_free(&r);

    // The metadata-built bitmap holds the system files' blocks only.
    ASSERT_EQ(hfs_used_bitmap(outer.volume, &r, HFS_USED_FROM_METADATA), 0);
    std::vector<bool> meta = to_bits(r);
    hfs_used_bitmap_free(&r);
    // It also keeps as many blocks at the end as the boot area takes at the
    // start, which with 512-byte blocks is one more than the alternate
    // header needs.
    const uint32_t edge = (1536 + hfs_block_size(v) - 1) / hfs_block_size(v);
    for (uint32_t b = 0; b + edge < meta.size(); b++)
        ASSERT_TRUE(!meta[b] || expected[b]) << "block " << b;

    // The forward walk of the sector-run map covers the same sectors, and
    // the backward walk yields the same runs in reverse.
    hfs_used_run_map *map = hfs_used_run_map_create(outer.volume);
    ASSERT_NE(map, nullptr);
    const uint64_t spb = hfs_block_size(v) / hfs_sector_size(outer.volume);
    std::vector<bool> walked(hfs_total_blocks(v));
    std::vector<std::pair<uint64_t, uint64_t>> forward, backward;
    uint64_t start = 0, count = 0, previous_end = 0;
    hfs_used_run_map_rewind(map);
    for (hfs_used_run_map_next(map, &start, &count); count;
         hfs_used_run_map_next(map, &start, &count)) {
        EXPECT_GE(start, previous_end);
        previous_end = start + count;
        forward.push_back({start, count});
        for (uint64_t s = start; s < start + count; s++) {
            if (s < first_sector) continue;
            const uint64_t block = (s - first_sector) / spb;
            if (block < walked.size()) walked[block] = true;
        }
    }
    hfs_used_run_map_rewind_end(map);
    for (hfs_used_run_map_prev(map, &start, &count); count;
         hfs_used_run_map_prev(map, &start, &count))
        backward.insert(backward.begin(), {start, count});
    EXPECT_EQ(forward, backward);
    if (!hfs_is_wrapped(outer.volume)) {
        EXPECT_TRUE(walked == expected);
        EXPECT_EQ(hfs_used_run_map_free_sectors(map), uint64_t(hfs_free_blocks(v)) * spb);
    } else {
        // Inside the embedded extent the walk follows the embedded bitmap.
        for (uint32_t b = 0; b < expected.size(); b++)
            ASSERT_EQ(walked[b], expected[b]) << "block " << b;
    }
    hfs_used_run_map_free(map);
}

INSTANTIATE_TEST_SUITE_P(Images, UsedBlocksFixture, ::testing::ValuesIn(fixture_names()),
                         [](const auto &info) {
                             std::string n = info.param;
                             for (char &c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

} // namespace
} // namespace hfs_test
