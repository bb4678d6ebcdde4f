// Opening mkntfs volumes of every sector and cluster size, whole or inside a
// larger image, and the crafted boot sectors and logs that must not open.
#include "libntfs/ntfs.h"
#include "ntfs_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

using namespace ntfs_testing;

namespace {

// Opens volumes made by mkntfs and compares what the library reports with what ntfsinfo and blkid
// read from the same image. The geometry cases vary sector size, cluster size and the volume's
// place in a larger image. The NtfsOpen fixture then damages a 512/4096 volume, shrinks the
// partition size it is opened with, or cuts the device short, and checks the result, the error
// code and often the message on stderr. Its tests build their own image, so damage does not carry
// over from one to the next.
struct geometry_case {
    uint32_t sector;
    uint32_t cluster;
    uint64_t offset; // where the volume lies in the image; 0 alone
};

class NtfsGeometry : public ::testing::TestWithParam<geometry_case> {};

TEST_P(NtfsGeometry, OpensAsNtfsinfoAndBlkidSeeIt) {
    if (!have_tool("mkntfs")) GTEST_SKIP() << "mkntfs missing";
    geometry_case c = GetParam();
    scratch_dir dir;
    std::string volume = dir.file("v.img");
    uint64_t volume_size = 8ull << 20;
    // With 64 KiB clusters 8 MiB would give just 128 clusters; 24 MiB gives 384.
    if (c.cluster >= 16384) volume_size = 24ull << 20;
    ASSERT_TRUE(make_volume(volume, volume_size, c.sector, c.cluster, "Geo"));
    // The tools read the bare volume even when the library later opens the embedded copy, so the
    // same values are expected at any offset.
    tool_result info = run_tool("ntfsinfo -m " + quote(volume));
    ASSERT_EQ(info.status, 0) << info.out;
    tool_result blkid = run_tool("blkid -p -o export " + quote(volume));
    std::string image = volume;
    uint64_t image_size = volume_size;
    if (c.offset) {
        image = dir.file("disk.img");
        // Leaves 1 MiB after the volume, so its end is not the end of the image and the size
        // passed to the open has to count.
        image_size = volume_size + c.offset + (1 << 20);
        ASSERT_TRUE(embed_volume(volume, image, c.offset, image_size));
        tool_result inside =
            run_tool("blkid -p -o export -O " + std::to_string(c.offset) + " " + quote(image));
        // Equal UUIDs show that the copy landed at the offset before the library is tested on it.
        EXPECT_EQ(tool_field(inside.out, "UUID"), tool_field(blkid.out, "UUID"));
    }

    cache_ref cache = open_image_cache(image, false);
    ASSERT_TRUE(cache);
    ntfs_volume *v = ntfs_volume_alloc();
    ASSERT_EQ(ntfs_open(v, cache, c.offset, volume_size, "r"), 0) << ntfs_last_error(v);
    EXPECT_EQ(ntfs_sector_size(v), c.sector);
    EXPECT_EQ(ntfs_cluster_size(v), c.cluster);
    EXPECT_EQ(std::to_string(ntfs_cluster_count(v)),
              tool_field(info.out, "Volume Size in Clusters"));
    EXPECT_EQ(std::to_string(ntfs_mft_record_size(v)), tool_field(info.out, "MFT Record Size"));
    EXPECT_EQ(std::to_string(ntfs_mft_lcn(v)),
              tool_field(info.out, "LCN of Data Attribute for FILE_MFT"));
    EXPECT_EQ(std::to_string(ntfs_mftmirr_lcn(v)),
              tool_field(info.out, "LCN of Data Attribute for File_MFTMirr"));
    char label[256];
    ASSERT_EQ(ntfs_get_volume_name(v, label, sizeof label), 0);
    EXPECT_STREQ(label, "Geo");
    EXPECT_EQ(tool_field(blkid.out, "LABEL"), "Geo");
    char version[12];
    ASSERT_TRUE(ntfs_get_version(v, version));
    EXPECT_STREQ(version, "3.1");
    EXPECT_EQ(tool_field(info.out, "Volume Version"), "3.1");
    char serial[32];
    // Padded to 16 digits, because blkid keeps the leading zeros of the serial.
    std::snprintf(serial, sizeof serial, "%016llX", (unsigned long long)ntfs_get_serial(v));
    EXPECT_EQ(tool_field(blkid.out, "UUID"), serial);
    // mkntfs leaves the last sector of the device for the backup boot sector.
    EXPECT_EQ(ntfs_backup_boot_offset(v), volume_size - c.sector);
    // NTFS reserves the first 16 MFT records for its own files.
    EXPECT_GE(ntfs_mft_record_count(v), 16u);
    ntfs_free(v);
    cache_release(cache);
}

INSTANTIATE_TEST_SUITE_P(
    SectorsByClusters, NtfsGeometry,
    ::testing::Values(geometry_case{512, 512, 0}, geometry_case{512, 4096, 0},
                      geometry_case{512, 65536, 0}, geometry_case{1024, 1024, 0},
                      geometry_case{2048, 16384, 0}, geometry_case{4096, 4096, 0},
                      geometry_case{4096, 65536, 0}, geometry_case{512, 4096, 1 << 20},
                      geometry_case{4096, 4096, 3 << 20}, geometry_case{512, 1024, 32256}),
    [](const ::testing::TestParamInfo<geometry_case> &info) {
        // The offset is part of the name because two cases can share a geometry: 512/4096 occurs
        // at 0 and at 1 MiB, and test names in a suite must differ.
        return "s" + std::to_string(info.param.sector) + "_c" + std::to_string(info.param.cluster) +
               (info.param.offset ? "_at" + std::to_string(info.param.offset) : "");
    });

// A volume image with stderr captured around the open.
class NtfsOpen : public ::testing::Test {
  protected:
    scratch_dir dir;
    std::string path;
    uint64_t size = 8ull << 20;
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running.
        if (!have_tool("mkntfs")) GTEST_SKIP() << "mkntfs missing";
        path = dir.file("v.img");
        ASSERT_TRUE(make_volume(path, size, 512, 4096, "Open"));
    }
    // Opens with the mode; answers the result, the last error and stderr.
    int open_with(const char *mode, uint32_t *error, std::string *messages,
                  uint64_t open_size = 0) {
        cache_ref cache = open_image_cache(path, true);
        ntfs_volume *v = ntfs_volume_alloc();
        testing::internal::CaptureStderr();
        int r = ntfs_open(v, cache, 0, open_size ? open_size : size, mode);
        *messages = testing::internal::GetCapturedStderr();
        *error = ntfs_last_error(v);
        // The error code is asked of the volume, so it has to be fetched before this.
        ntfs_free(v);
        cache_release(cache);
        return r;
    }
    void patch_boot(uint32_t at, std::vector<uint8_t> bytes) {
        ASSERT_TRUE(patch_bytes(path, at, bytes));
    }
};

TEST_F(NtfsOpen, NullCacheIsInvalidArgument) {
    ntfs_volume *v = ntfs_volume_alloc();
    EXPECT_EQ(ntfs_open(v, nullptr, 0, size, "r"), -1);
    // The volume exists although the open failed, so it can still be asked for the code and must
    // be freed.
    EXPECT_EQ(ntfs_last_error(v), 17u);
    ntfs_free(v);
}

TEST_F(NtfsOpen, UnknownFlagIsReportedAndIgnored) {
    uint32_t error;
    std::string messages;
    EXPECT_EQ(open_with("rq", &error, &messages), 0);
    EXPECT_NE(messages.find("ntfs: unrecognised mode flag 'q'\n"), std::string::npos);
}

TEST_F(NtfsOpen, BadBootSectorsFailWithLayoutError) {
    struct patch {
        const char *what;
        uint32_t at;
        std::vector<uint8_t> bytes;
        const char *line; // expected on stderr, or null
    };
    // The bytes are little-endian. 00 03 is 768, between two powers of two; 00 20 is 8192. The
    // $MFT case points at cluster 0x01000000 on a volume of about 2047 clusters. A count with the
    // top bit set, 2^63 sectors, no longer fits 64 bits once multiplied by 512.
    std::vector<patch> cases = {
        {"bad OEM", 3, {'N', 'T', 'F', 'X'}, nullptr},
        {"sector size 0", 0x0B, {0, 0}, "ntfs: volume has sector size of zero!\n"},
        {"sector size 768", 0x0B, {0x00, 0x03}, nullptr},
        {"sector size 8192", 0x0B, {0x00, 0x20}, nullptr},
        {"sectors per cluster 3", 0x0D, {3}, nullptr},
        {"record size byte 0", 0x40, {0}, nullptr},
        {"record size byte -128", 0x40, {0x80}, nullptr},
        {"$MFT beyond the volume", 0x30, {0, 0, 0, 1, 0, 0, 0, 0}, nullptr},
        {"$MFTMirr beyond the volume", 0x38, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, nullptr},
        {"sector count overflows", 0x28, {0, 0, 0, 0, 0, 0, 0, 0x80}, nullptr},
    };
    std::vector<uint8_t> original = read_file(path);
    for (const patch &p : cases) {
        SCOPED_TRACE(p.what);
        // Restores the whole image, so each case has a single damaged field.
        ASSERT_TRUE(write_file(path, original));
        patch_boot(p.at, p.bytes);
        uint32_t error;
        std::string messages;
        // The star lets a volume with too many sectors open clamped, as a later test shows; none
        // of these faults may pass with it.
        EXPECT_EQ(open_with("r*", &error, &messages), -1);
        EXPECT_EQ(error, 12u);
        if (p.line) {
            EXPECT_NE(messages.find(p.line), std::string::npos) << messages;
        }
    }
}

TEST_F(NtfsOpen, UpcaseOfAnotherLengthFails) {
    // Record 10 is $UpCase, and 0x30 in its non-resident data attribute is the data size. A full
    // table has 65536 two-byte units, 131072 bytes, so this one is a single unit short.
    ASSERT_TRUE(patch_record(path, 0, 10, [](std::vector<uint8_t> &r) {
        uint32_t data = find_attribute(r, 0x80);
        ASSERT_NE(data, 0u);
        uint8_t *size = r.data() + data + 0x30;
        size[0] = 0xFE; // 131070 bytes
        size[1] = 0xFF;
        size[2] = 0x01;
    }));
    uint32_t error;
    std::string messages;
    EXPECT_EQ(open_with("r", &error, &messages), -1);
    EXPECT_EQ(error, 12u);
    EXPECT_NE(messages.find("ntfs: uppercase file has unexpected length\n"), std::string::npos);
}

TEST_F(NtfsOpen, TooManySectorsOpenOnlyClamped) {
    uint32_t error;
    std::string messages;
    // Claims 7 MiB, 14336 sectors, for a volume whose boot sector says 16383.
    uint64_t partition = size - (1 << 20);
    EXPECT_EQ(open_with("r", &error, &messages, partition), -1);
    EXPECT_EQ(error, 12u);
    char line[160];
    std::snprintf(line, sizeof line,
                  "ntfs: volume looks like NTFS but has bad number of sectors (is %llu, should "
                  "be %llu)\n",
                  (unsigned long long)(size / 512 - 1), (unsigned long long)(partition / 512));
    EXPECT_NE(messages.find(line), std::string::npos) << messages;

    cache_ref cache = open_image_cache(path, false);
    ntfs_volume *v = ntfs_volume_alloc();
    ASSERT_EQ(ntfs_open(v, cache, 0, partition, "r*"), 0);
    EXPECT_EQ(ntfs_sector_count(v), partition / 512);
    // The sector count is clamped to the partition, but the cluster count still follows the boot
    // sector: 16383 / 8 = 2047.
    EXPECT_EQ(ntfs_cluster_count(v), (size / 512 - 1) / 8);
    ntfs_free(v);
    cache_release(cache);
}

TEST_F(NtfsOpen, BackupBootSectorLiesMidVolumeWhenTheVolumeFillsThePartition) {
    cache_ref cache = open_image_cache(path, false);
    ntfs_volume *v = ntfs_volume_alloc();
    // The volume's 16383 sectors now fill the partition and leave no spare sector at the end. The
    // backup is then expected at cluster 2047 / 2 = 1023, byte 4190208.
    uint64_t exact = size - 512; // mkntfs's total sectors × 512
    ASSERT_EQ(ntfs_open(v, cache, 0, exact, "r"), 0);
    EXPECT_EQ(ntfs_backup_boot_offset(v), 4096ull * (ntfs_cluster_count(v) / 2));
    ntfs_free(v);
    // The same cache serves a second volume object. One spare sector is enough to move the
    // expected place to the last sector, byte 8388096.
    ASSERT_EQ(ntfs_open(v = ntfs_volume_alloc(), cache, 0, size, "r"), 0);
    EXPECT_EQ(ntfs_backup_boot_offset(v), size - 512);
    ntfs_free(v);
    cache_release(cache);
}

TEST_F(NtfsOpen, TruncatedImagesFailWithIoErrors) {
    std::vector<uint8_t> original = read_file(path);
    // 100 bytes cut the boot sector itself. The two longer images keep it whole, so the open has
    // to fail on a later read; 20000 also ends inside a sector.
    for (uint64_t keep : {uint64_t(100), uint64_t(8192), uint64_t(20000)}) {
        SCOPED_TRACE(keep);
        memory_device device;
        device.bytes.assign(original.begin(), original.begin() + keep);
        cache_ref cache = memory_cache_create(&device);
        ntfs_volume *v = ntfs_volume_alloc();
        // The partition claims the full size; the device holds less.
        EXPECT_EQ(ntfs_open(v, cache, 0, size, "r"), -1);
        uint32_t error = ntfs_last_error(v);
        EXPECT_TRUE(error == 5 || error == 6) << error;
        ntfs_free(v);
        cache_release(cache);
    }
}

} // namespace
