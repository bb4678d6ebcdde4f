// The HFS wrapper: its layout over a sweep of sizes, the search for a size
// that holds a given volume, and the MDB and files of a built wrapper.
#include "fixture_support.h"
#include "libfsutils/testing/memory_device.h"
#include "volume_checks.h"

#include "libfsutils/btree/btree.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_volume.h"
#include "libhfs/hfs_volume_format.h"
#include "libhfs/hfs_wrapper.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

using fsu_testing::memory_device;

namespace hfs_test {
namespace {

constexpr uint64_t kMiB = 1ull << 20, kGiB = 1ull << 30;

TEST(HFSWrapper, LayoutsPlaceTheEmbeddedVolumeOnPartitionBlocks) {
    // The size grows by half plus 28672 bytes, so it soon leaves the round values: 4 MiB, then
    // 6320128, and the sixth size is 32228608, which is 62946.5 sectors. The layout has to hold
    // for a size that is no whole number of sectors.
    for (uint64_t size = 4 * kMiB; size <= 256 * kGiB; size = size * 3 / 2 + 4096 * 7) {
        for (uint32_t partition = 512; partition <= 65536; partition *= 2) {
            for (uint32_t embedded = 512; embedded <= 65536; embedded *= 4) {
                SCOPED_TRACE(testing::Message() << size << " " << partition << " " << embedded);
                hfs_wrapper_layout l{};
                hfs_wrapper_compute_layout(size, embedded, partition, &l);
                ASSERT_GT(l.embedded_count, 0u);
                // The two terms count in different units: the first allocation block is given in
                // 512-byte sectors, the embedded start in wrapper blocks. The sum is a byte
                // offset.
                const uint64_t position = uint64_t(l.first_alloc_sector) * 512 +
                                          uint64_t(l.embedded_start) * l.wrapper_block_size;
                EXPECT_EQ(position % partition, 0u);
                EXPECT_EQ(l.wrapper_block_size % embedded, 0u);
                EXPECT_LE(hfs_wrapper_total_size(&l), size);
                EXPECT_GT(l.embedded_count, 0u);
                // The extent must stop 1024 bytes short of the end, because HFS keeps the
                // alternate MDB in the second-to-last sector.
                EXPECT_LE(position + uint64_t(l.embedded_count) * l.wrapper_block_size,
                          size - 1024);
            }
        }
    }
    // 512-byte wrapper blocks: the fixed files take 2 + 4 + 4 + 44 + 2 blocks.
    hfs_wrapper_layout l{};
    // 8 MiB is 16384 sectors, below the 65535 blocks that a 16-bit HFS block count can express, so
    // one-sector blocks still suffice.
    hfs_wrapper_compute_layout(8 * kMiB, 512, 512, &l);
    EXPECT_EQ(l.wrapper_block_size, 512u);
    EXPECT_EQ(l.embedded_start, 4 + 4 + 44 + 2);
}

TEST(HFSWrapper, SizeSearchHoldsTheRequestedBytes) {
    for (uint64_t bytes : {8 * kMiB, 100 * kMiB + 4096, 3 * kGiB, 200 * kGiB}) {
        for (uint32_t embedded : {512u, 4096u, 16384u}) {
            SCOPED_TRACE(testing::Message() << bytes << " " << embedded);
            hfs_wrapper_layout l{};
            ASSERT_EQ(hfs_wrapper_size(bytes, embedded, 4096, &l), 0) << last_message();
            // The size found may be larger than needed but must not fall short. The product is
            // widened to 64 bits because 200 GiB does not fit in 32.
            EXPECT_GE(uint64_t(l.embedded_count) * l.wrapper_block_size, bytes);
            EXPECT_EQ(l.embedded_block_size, embedded);
        }
    }
    hfs_wrapper_layout l{};
    // Cleared first, so that the code and the message checked below come from the failing call and
    // not from an earlier one.
    hfs_error_clear();
    EXPECT_EQ(hfs_wrapper_size(1024, 4096, 512, &l), -1);
    EXPECT_EQ(hfs_error_code(), 41u);
    EXPECT_EQ(last_message(), "Unable to compute a valid wrapper volume size (size 1024)");
}

TEST(HFSWrapper, BuiltWrapperHoldsTheEmbeddedExtent) {
    TempDir dir;
    const std::string image = dir.path() + "/wrapper.img";
    // 8193 wrapper blocks: the bitmap's last byte starts a sector of its own.
    const uint64_t size = (8193ull * 8 + 10) * 512;
    // The ten sectors beyond the blocks in the size are the eight before the first allocation
    // block and the two at the end of an HFS volume, where the alternate MDB lives.
    int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Old bytes everywhere: the wrapper must not leave any of them in its bitmap.
    const std::string junk(64 * 1024, '\xff');
    ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), 0), ssize_t(junk.size()));
    // Growing the file keeps the junk in its first 64 KiB, which cover the MDB and the bitmap in
    // sectors 3 to 5. The added part reads as zeros.
    ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
    close(fd);
    cache_ref cache = jt_fd_open(nullptr, image.c_str(), O_RDWR);
    ASSERT_NE(cache, nullptr);
    HFSVolume *w = hfs_build_wrapper(cache, 0, size, "Wrapped", 4096, 512);
    ASSERT_NE(w, nullptr) << last_message();
    hfs_wrapper_layout l{};
    // Computed from the same size and block sizes as the build above, so the MDB can be held
    // against it. Change the two calls together.
    hfs_wrapper_compute_layout(size, 4096, 512, &l);
    ASSERT_EQ(l.wrapper_block_count, 8193);
    ASSERT_EQ(l.first_alloc_sector, 8);
    HFSMasterDirectoryBlock m;
    hfs_decode_mdb(hfs_volume_header_bytes(w), &m);
    EXPECT_EQ(m.drSigWord, kHFSSigWord);
    EXPECT_EQ(m.drVBMSt, 3);
    EXPECT_EQ(m.drAlBlSt, l.first_alloc_sector);
    EXPECT_EQ(m.drNmAlBlks, l.wrapper_block_count);
    EXPECT_EQ(m.drAlBlkSiz, l.wrapper_block_size);
    EXPECT_EQ(m.drClpSiz, l.wrapper_block_size);
    EXPECT_EQ(m.drEmbedSigWord, kHFSPlusSigWord);
    EXPECT_EQ(m.drEmbedExtent.startBlock, l.embedded_start);
    EXPECT_EQ(m.drEmbedExtent.blockCount, l.embedded_count);
    EXPECT_EQ(m.drXTExtRec[0].startBlock, 0);
    EXPECT_EQ(m.drXTExtRec[0].blockCount, 1);
    EXPECT_EQ(m.drCTExtRec[0].startBlock, 1);
    EXPECT_EQ(m.drFndrInfo[0], 2u);
    EXPECT_EQ(m.drFndrInfo[4], 0x656E6300u);
    // drVN is a Pascal string: a length byte, then the characters.
    EXPECT_EQ(m.drVN[0], 7);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(m.drVN + 1), 7), "Wrapped");
    // Every wrapper block is in use: the fixed files fill the head exactly
    // and the embedded extent belongs to the bad-block file.
    EXPECT_EQ(hfs_free_blocks(w), 0u);
    bt_iterator *it = bti_create(hfs_volume_btree(w, HFS_BTREE_EXTENTS));
    ASSERT_NE(it, nullptr);
    // The bad-block file has no catalog record, so its extent can be found through the extents
    // tree alone.
    EXPECT_EQ(hfs_extent_find_record(w, kHFSBadBlockFileID, HFSDataFork, 0, it), 0);
    uint32_t length = 0;
    const auto *record = static_cast<const uint8_t *>(bti_data(it, &length));
    ASSERT_TRUE(record && length == kHFSExtentDensity * kHFSExtentDescriptorSize);
    HFSExtentDescriptor extents[kHFSExtentDensity];
    hfs_decode_hfs_extent_record(record, extents);
    EXPECT_EQ(extents[0].startBlock, l.embedded_start);
    EXPECT_EQ(extents[0].blockCount, l.embedded_count);
    bti_release(it);
    EXPECT_EQ(hfs_check_volume(w, 0, 0), 0) << last_message();
    EXPECT_EQ(hfs_fs_close(w), 0);
    // That sector: block 8192 (embedded) in use, the padding bits clear.
    std::string sector(512, '\1');
    fd = open(image.c_str(), O_RDONLY);
    // 8193 bits take 1025 bytes: two full sectors and one byte. The bitmap starts at sector 3, so
    // that byte opens sector 5, at offset 2560. The read goes through a descriptor of its own
    // after the volume is closed, so it shows what reached the file.
    EXPECT_EQ(pread(fd, sector.data(), 512, (3 + 2) * 512), 512);
    close(fd);
    // Block 8192 is the highest bit of its byte, hence 0x80.
    EXPECT_EQ(sector, std::string(1, '\x80') + std::string(511, '\0'));
    cache_release(cache);
}

TEST(HFSWrapper, RefusesWrappingBeyondTheLimit) {
    std::string dummy;
    TempDir dir;
    const std::string image = dir.path() + "/big.img";
    int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    // ftruncate sets the length without writing data, so the 300 GiB file takes little room where
    // the file system supports holes.
    ASSERT_EQ(ftruncate(fd, off_t(300 * kGiB)), 0);
    close(fd);
    cache_ref cache = jt_fd_open(nullptr, image.c_str(), O_RDWR);
    hfs_error_clear();
    EXPECT_EQ(hfs_build_wrapper(cache, 0, 300 * kGiB, "x", 4096, 512), nullptr);
    EXPECT_EQ(hfs_error_code(), 42u);
    EXPECT_EQ(
        last_message(),
        "File systems larger than 256GB cannot be wrapped (sector count 629145600, size 512)");
    cache_release(cache);
}

// Every wrapper block size holds the fixed files in exactly the blocks
// before the embedded extent, 1024- and 1536-byte blocks included.
TEST(HFSWrapper, FixedFilesFillTheHeadAtEveryBlockSize) {
    // The block size is the smallest multiple of the embedded one that keeps the count within 16
    // bits. 40 MiB is 81920 blocks of 512, too many, but 40960 of 1024; 70 MiB is still 71680
    // blocks of 1024, so it moves on to 1536.
    struct Case {
        uint64_t size;
        uint32_t embedded;
        uint32_t wrapper_block; // expected
    } cases[] = {{8 * kMiB, 512, 512},   {40 * kMiB, 512, 1024}, {70 * kMiB, 512, 1536},
                 {8 * kMiB, 2048, 2048}, {8 * kMiB, 4096, 4096}, {8 * kMiB, 65536, 65536}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " " << c.embedded);
        // The string is the storage behind the device, so it is declared first and outlives both
        // the device and the volume.
        std::string medium(c.size, '\0');
        cache_ref device = memory_device(&medium);
        HFSVolume *w = hfs_build_wrapper(device, 0, c.size, "W", c.embedded, 512);
        // A non-fatal check with a null test after it, so that the device is released even when
        // the build fails.
        EXPECT_NE(w, nullptr) << last_message();
        if (w) {
            EXPECT_EQ(hfs_block_size(w), c.wrapper_block);
            EXPECT_EQ(hfs_free_blocks(w), 0u);
            EXPECT_EQ(hfs_check_volume(w, 0, 0), 0) << last_message();
            EXPECT_EQ(hfs_fs_close(w), 0);
        }
        cache_release(device);
    }
}
} // namespace
} // namespace hfs_test
