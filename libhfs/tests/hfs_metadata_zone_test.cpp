// The metadata zone of journaled volumes of several sizes, and the volume
// without a hot-files tree.
#include "fixture_support.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_hotfiles.h"
#include "libhfs/hfs_metadata_zone.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace hfs_test {
namespace {

constexpr uint64_t GiB = uint64_t(1) << 30;
constexpr uint64_t MiB = uint64_t(1) << 20;

// A journaled volume of `bytes` with 4096-byte blocks as a formatter lays
// it out: one bitmap bit per block, an 8 MiB journal per 100 GiB plus
// 8 MiB, a 1 MiB extents file, 8 KiB catalog nodes.
hfs_zone_input journaled_volume(uint64_t bytes, bool attributes = false, bool quotas = false) {
    hfs_zone_input in{};
    in.block_size = 4096;
    in.blocks = bytes / 4096;
    in.hfs_plus = true;
    in.journal_open = true;
    in.journal_bytes = std::min<uint64_t>(bytes / (100 * GiB) * 8 * MiB + 8 * MiB, 512 * MiB);
    in.allocation_blocks = (in.blocks / 8 + 4095) / 4096;
    in.extents_blocks = 256;
    in.attributes_blocks = attributes ? 256 : 0;
    in.attributes_clump = attributes ? uint32_t(MiB) : 0;
    in.catalog_clump = uint32_t(MiB);
    in.catalog_node_size = 8192;
    in.quotas = quotas;
    return in;
}

TEST(MetadataZone, TenGibibyteVolumeWorkedThrough) {
    uint32_t zone[6];
    hfs_metadata_zone_for(journaled_volume(10 * GiB), zone);
    // Metadata: bitmap 80 blocks + 1 + boot area -> 82 blocks, 8 MiB journal,
    // 1 MiB extents, 11 MiB catalog reserve: 21,307,392 bytes. Hot files
    // 50 MiB. Rounded up to one 128 MiB bitmap block: 60,481,536 bytes of
    // slack, 9,844 blocks of it to the catalog (2,816 + 9,844 = 12,660, a
    // whole number of 2-block nodes) and the rest to the hot files.
    EXPECT_EQ(zone[HFS_ZONE_START], 1u);
    EXPECT_EQ(zone[HFS_ZONE_END], 32767u);
    EXPECT_EQ(zone[HFS_ZONE_CATALOG_RESERVE], 12660u);
    EXPECT_EQ(zone[HFS_ZONE_ATTRIBUTES_RESERVE], 0u);
    EXPECT_EQ(zone[HFS_ZONE_HOTFILE_SIZE], 17722u);
    EXPECT_EQ(zone[HFS_ZONE_HOTFILE_START], 32768u - 17722u);
}

TEST(MetadataZone, SizesFromNineGibibytesToOneTebibyte) {
    struct Case {
        uint64_t bytes;
        bool zone;
        uint64_t hot_before_rounding; // bytes
    } cases[] = {
        {9 * GiB, false, 0},          {10 * GiB - 4096, false, 0},   {10 * GiB, true, 50 * MiB},
        {100 * GiB, true, 500 * MiB}, {1024 * GiB, true, 512 * MiB},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes / GiB);
        for (bool attributes : {false, true}) {
            hfs_zone_input in = journaled_volume(c.bytes, attributes);
            uint32_t zone[6];
            hfs_metadata_zone_for(in, zone);
            if (!c.zone) {
                for (uint32_t z : zone) EXPECT_EQ(z, 0u);
                continue;
            }
            EXPECT_EQ(zone[HFS_ZONE_START], 1u);
            // Whole blocks of the allocation bitmap.
            EXPECT_EQ((uint64_t(zone[HFS_ZONE_END]) + 1) % (4096 * 8), 0u);
            // The hot-file area ends with the zone and holds at least H.
            EXPECT_EQ(zone[HFS_ZONE_HOTFILE_START] + zone[HFS_ZONE_HOTFILE_SIZE],
                      zone[HFS_ZONE_END] + 1);
            EXPECT_GE(uint64_t(zone[HFS_ZONE_HOTFILE_SIZE]) * 4096, c.hot_before_rounding);
            EXPECT_LT(uint64_t(zone[HFS_ZONE_HOTFILE_SIZE]) * 4096,
                      c.hot_before_rounding + 128 * MiB);
            EXPECT_GE(zone[HFS_ZONE_CATALOG_RESERVE], 11u * 256);
            EXPECT_EQ(zone[HFS_ZONE_CATALOG_RESERVE] % 2, 0u); // whole 8 KiB nodes
            EXPECT_EQ(zone[HFS_ZONE_ATTRIBUTES_RESERVE], attributes ? 11u * 256 : 0u);
            // The metadata, its reserves and the hot files fit in the zone.
            const uint64_t metadata = in.allocation_blocks + 2 + in.journal_bytes / 4096 +
                                      in.extents_blocks + zone[HFS_ZONE_ATTRIBUTES_RESERVE] +
                                      zone[HFS_ZONE_CATALOG_RESERVE];
            EXPECT_LE(metadata, zone[HFS_ZONE_HOTFILE_START]);
        }
    }
}

TEST(MetadataZone, QuotasWidenTheHotFileArea) {
    uint32_t plain[6], quotas[6];
    hfs_metadata_zone_for(journaled_volume(100 * GiB), plain);
    hfs_metadata_zone_for(journaled_volume(100 * GiB, false, true), quotas);
    // 100 GiB: 25,600 user entries -> 32,768; 3,200 group entries -> 4,096.
    const uint64_t extra = ((32768 + 1) + (4096 + 1)) * 64;
    const uint64_t total_plain = uint64_t(plain[HFS_ZONE_END]) + 1;
    const uint64_t total_quotas = uint64_t(quotas[HFS_ZONE_END]) + 1;
    // Within the same bitmap block the slack absorbs it.
    EXPECT_EQ(total_plain, total_quotas);
    EXPECT_LE(quotas[HFS_ZONE_CATALOG_RESERVE], plain[HFS_ZONE_CATALOG_RESERVE]);
    EXPECT_GE(uint64_t(quotas[HFS_ZONE_HOTFILE_SIZE]) * 4096, 500 * MiB + extra);
}

TEST(MetadataZone, NoZoneWithoutAnOpenJournalOrOnLegacyVolumes) {
    uint32_t zone[6];
    hfs_zone_input in = journaled_volume(100 * GiB);
    in.journal_open = false;
    hfs_metadata_zone_for(in, zone);
    EXPECT_EQ(zone[HFS_ZONE_END], 0u);
    in = journaled_volume(100 * GiB);
    in.hfs_plus = false;
    hfs_metadata_zone_for(in, zone);
    EXPECT_EQ(zone[HFS_ZONE_END], 0u);
}

TEST(HotFiles, VolumeWithoutTheTreeOpensAndAnswersAsTheLibraryDoes) {
    FixtureImage image("small-frag-journaled");
    ASSERT_TRUE(image.ok()) << image.error();
    cache_ref fd = jt_fd_open(nullptr, image.path().c_str(), O_RDONLY);
    ASSERT_NE(fd, nullptr);
    struct stat st {};
    stat(image.path().c_str(), &st);
    HFSVolume *v = hfs_open(fd, 0, 0, uint64_t(st.st_size), "r");
    ASSERT_NE(v, nullptr);
    // 32 MiB: no zone.
    uint32_t zone[6];
    hfs_get_metadata_zone(v, zone);
    EXPECT_EQ(zone[HFS_ZONE_START], 0u);
    EXPECT_EQ(zone[HFS_ZONE_END], 0u);
    EXPECT_EQ(hfs_volume_btree(v, HFS_BTREE_HOT_FILES), nullptr);
    EXPECT_EQ(hfs_hotfiles_header_user_data(v), nullptr);
    hfs_error_clear();
    EXPECT_EQ(hfs_hotfile_delete(v, 16, false), 0);
    EXPECT_EQ(hfs_error_code(), HFS_ERR_NO_HOT_FILES);
    uint32_t t = 0;
    EXPECT_EQ(hfs_hotfile_get_temperature(v, 16, false, &t), -1);
    EXPECT_EQ(hfs_error_code(), HFS_ERR_NO_HOT_FILES);
    EXPECT_EQ(hfs_fs_close(v), 0);
    cache_release(fd);
}

TEST(HotFiles, KeysOrderByTemperatureThenFileThenFork) {
    auto key = [](uint8_t fork, uint32_t temperature, uint32_t cnid) {
        HotFileKey hk{};
        hk.forkType = fork;
        hk.temperature = temperature;
        hk.fileID = cnid;
        std::string k(HFS_HOTFILE_KEY_LENGTH, '\0');
        hfs_encode_hotfile_key(&hk, reinterpret_cast<uint8_t *>(k.data()));
        return k;
    };
    auto cmp = [](const std::string &a, const std::string &b) {
        return hfs_hotfile_key_compare(a.data(), 10, b.data(), 10, nullptr);
    };
    EXPECT_LT(cmp(key(0xFF, 1, 99), key(0, 2, 1)), 0);
    EXPECT_LT(cmp(key(0xFF, 5, 1), key(0, 5, 2)), 0);
    EXPECT_LT(cmp(key(0, 5, 2), key(0xFF, 5, 2)), 0);
    EXPECT_EQ(cmp(key(0, 5, 2), key(0, 5, 2)), 0);
    EXPECT_GT(cmp(key(0, 0xFFFFFFFF, 1), key(0xFF, 7, 1)), 0);
}

} // namespace
} // namespace hfs_test
