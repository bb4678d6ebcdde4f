// The format: the layout's numbers, volumes of 8 MiB to a sparse 1 TiB by
// sector sizes 512 to 4096 at offset 0 and inside larger images, each
// accepted by our check, ntfs-3g's tools, sleuthkit and blkid, with a file
// that ntfs-3g puts in reading back through both; refusals touch nothing.
#include "libntfs/ntfs.h"
#include "ntfs_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace ntfs_testing;

namespace {

// Formats volumes with the library, on a device in memory or in an image file, and has the result
// judged by the library's own check and by outside programs. A test formats, asks the open volume
// for its numbers, closes it and releases the cache, and only then runs the tools, since they read
// the image file. The memory device counts writes and guards a byte range, which shows that a
// format stays in its part of an image and that a refused one writes nothing. The last test stands
// apart and covers the text form of security identifiers.
std::vector<uint8_t> read_all(ntfs_volume *v, const char *name) {
    uint64_t ref = ntfs_lookup_name(v, NTFS_FILE_ROOT, name);
    if (ref == ~0ull) return {};
    ntfs_stream *s = ntfs_open_stream(v, ref & NTFS_RECORD_NUMBER_MASK, NTFS_AT_DATA, nullptr);
    if (!s) return {};
    std::vector<uint8_t> bytes(ntfs_stream_size(s));
    // A short read gives the same empty answer as a missing name. The tests compare with data that
    // is not empty, so either one fails them.
    if (ntfs_read_stream(s, 0, bytes.data(), bytes.size()) != int64_t(bytes.size())) bytes.clear();
    ntfs_close_stream(s);
    return bytes;
}

// Answers 0 if the stream cannot be opened, which no expected size here equals.
uint64_t stream_size(ntfs_volume *v, uint64_t record) {
    ntfs_stream *s = ntfs_open_stream(v, record, NTFS_AT_DATA, nullptr);
    if (!s) return 0;
    uint64_t size = ntfs_stream_size(s);
    ntfs_close_stream(s);
    return size;
}

// 1 GiB with 512-byte sectors: the layout's own numbers.
TEST(NtfsFormat, OneGibibyteHasTheLayoutsNumbers) {
    if (!have_tool("ntfsfix")) GTEST_SKIP() << "ntfs-3g missing";
    scratch_dir dir;
    std::string path = dir.file("g.img");
    uint64_t size = 1ull << 30;
    // truncate does not create files, so -1 shows that the path does not exist yet.
    ASSERT_EQ(truncate(path.c_str(), 0), -1);
    int fd = open(path.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, so the unwritten parts read as zeros.
    ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
    close(fd);
    cache_ref cache = open_image_cache(path, true);
    ntfs_volume *v = ntfs_volume_alloc();
    ASSERT_EQ(ntfs_format(v, cache, 0, size, "Korvane"), 0) << ntfs_last_error(v);
    // 2^30 / 4 096 is 262 144; one cluster fewer is counted, because the end of the volume is kept
    // for the backup boot sector.
    EXPECT_EQ(ntfs_cluster_count(v), 262143u);
    EXPECT_EQ(ntfs_cluster_size(v), 4096u);
    EXPECT_EQ(ntfs_mft_record_size(v), 1024u);
    // A third of the cluster count: 262 143 / 3 = 87 381. The mirror on the next line is at half,
    // 131 071 after rounding down.
    EXPECT_EQ(ntfs_mft_lcn(v), 87381u);
    EXPECT_EQ(ntfs_mftmirr_lcn(v), 131071u);
    EXPECT_EQ(stream_size(v, NTFS_FILE_LOGFILE), 7471104u);
    EXPECT_TRUE(ntfs_log_already_empty(v));
    EXPECT_EQ(ntfs_check(v, false), 0);
    EXPECT_EQ(ntfs_check_index(v, NTFS_FILE_ROOT, false), 0);
    EXPECT_EQ(ntfs_check_index(v, 11, false), 0); // $Extend
    EXPECT_EQ(ntfs_close(v), 0);
    cache_release(cache);
    std::vector<uint8_t> boot(512);
    fd = open(path.c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, boot.data(), 512, 0), 512);
    close(fd);
    // A negative value here is a power of two in bytes: 0xF6 is -10, and 2^10 is the record size
    // of 1 024. The 8 at 0x0D is sectors per cluster, 8 x 512 = 4 096.
    EXPECT_EQ(boot[0x40], 0xF6);
    EXPECT_EQ(boot[0x0D], 8);
    tool_result fix = run_tool("ntfsfix -n " + quote(path) + " 2>&1");
    EXPECT_EQ(fix.status, 0) << fix.out;
}

// The volume takes size bytes from offset on, in a device of image_size bytes. The rest of the
// device must stay untouched.
struct format_case {
    uint64_t size;
    uint32_t sector_size;
    uint64_t offset, image_size;
};

class NtfsFormatSizes : public ::testing::TestWithParam<format_case> {};

TEST_P(NtfsFormatSizes, ReadersAcceptItAndAFileReadsBack) {
    if (!have_tool("ntfscp") || !have_tool("fls") || !have_tool("blkid"))
        GTEST_SKIP() << "ntfs-3g, sleuthkit or blkid missing";
    format_case c = GetParam();
    scratch_dir dir;
    memory_device device;
    // A fill that is not zero makes stray writes visible and shows that the format does not count
    // on a blank device.
    device.bytes.assign(c.image_size, 0xA5);
    device.block_size = c.sector_size;
    device.guard_start = c.offset;
    device.guard_end = c.offset + c.size;
    cache_ref cache = memory_cache_create(&device);
    ntfs_volume *v = ntfs_volume_alloc();
    ASSERT_EQ(ntfs_format(v, cache, c.offset, c.size, "Fresh"), 0) << ntfs_last_error(v);
    EXPECT_EQ(ntfs_sector_size(v), c.sector_size);
    // A record is never smaller than a sector: with 4 096-byte sectors it is 4 096 bytes,
    // otherwise 1 024.
    EXPECT_EQ(ntfs_mft_record_size(v), std::max<uint32_t>(1024, c.sector_size));
    EXPECT_EQ(ntfs_check(v, false), 0);
    char label[64];
    EXPECT_EQ(ntfs_get_volume_name(v, label, sizeof label), 0);
    EXPECT_STREQ(label, "Fresh");
    char version[16];
    EXPECT_STREQ(ntfs_get_version(v, version), "3.1");
    // Kept from before the close, to be compared with the UUID that blkid reads from the image.
    uint64_t serial = ntfs_get_serial(v);
    EXPECT_EQ(ntfs_close(v), 0);
    cache_release(cache);
    EXPECT_EQ(device.guard_violations, 0u);
    // Nothing outside the range changed.
    for (uint64_t i = 0; i < c.offset; i += 4096) ASSERT_EQ(device.bytes[i], 0xA5) << i;
    // Looks at one byte in every 4 096 on this side as well; the guard count above covers the
    // writes in between.
    for (uint64_t i = c.offset + c.size; i < c.image_size; i += 4096)
        ASSERT_EQ(device.bytes[i], 0xA5) << i;

    std::string path = dir.file("part.img");
    // The tools expect a volume at byte 0, so the range is cut out into a file of its own.
    ASSERT_TRUE(write_file(path, std::vector<uint8_t>(device.bytes.begin() + c.offset,
                                                      device.bytes.begin() + c.offset + c.size)));
    tool_result fix = run_tool("ntfsfix -n " + quote(path) + " 2>&1");
    EXPECT_EQ(fix.status, 0) << fix.out;
    tool_result info = run_tool("ntfsinfo -m " + quote(path) + " 2>&1");
    EXPECT_EQ(info.status, 0) << info.out;
    EXPECT_EQ(tool_field(info.out, "Volume Name"), "Fresh") << info.out;
    tool_result ls = run_tool("ntfsls -a -s " + quote(path) + " 2>&1");
    EXPECT_NE(ls.out.find("$Extend"), std::string::npos) << ls.out;
    tool_result fls = run_tool("fls -f ntfs " + quote(path) + " 2>&1");
    EXPECT_NE(fls.out.find("$UpCase"), std::string::npos) << fls.out;
    tool_result blkid = run_tool("blkid -p -o export " + quote(path) + " 2>&1");
    EXPECT_NE(blkid.out.find("TYPE=ntfs"), std::string::npos) << blkid.out;
    EXPECT_NE(blkid.out.find("LABEL=Fresh"), std::string::npos) << blkid.out;
    char uuid[32];
    // blkid shows the serial number as 16 upper-case hex digits, with leading zeros.
    std::snprintf(uuid, sizeof uuid, "UUID=%016llX", static_cast<unsigned long long>(serial));
    EXPECT_NE(blkid.out.find(uuid), std::string::npos) << blkid.out << uuid;

    std::vector<uint8_t> data = pattern_bytes(100000, 7);
    // Written by ntfs-3g and read back twice, by its own tool and by the library, so an allocation
    // made by other code in the new volume is tested too.
    ASSERT_TRUE(ntfs_put(dir, path, "/hello.bin", data));
    std::vector<uint8_t> back;
    ASSERT_TRUE(ntfs_cat(path, "/hello.bin", &back));
    EXPECT_EQ(back, data);
    cache = open_image_cache(path, true);
    v = ntfs_volume_alloc();
    ASSERT_EQ(ntfs_open(v, cache, 0, c.size, "r"), 0) << ntfs_last_error(v);
    EXPECT_EQ(read_all(v, "hello.bin"), data);
    EXPECT_EQ(ntfs_check(v, false), 0);
    ntfs_free(v);
    cache_release(cache);
}

INSTANTIATE_TEST_SUITE_P(Ranges, NtfsFormatSizes,
                         ::testing::Values(format_case{8ull << 20, 512, 0, 8ull << 20},
                                           format_case{16ull << 20, 1024, 0, 16ull << 20},
                                           format_case{32ull << 20, 4096, 0, 32ull << 20},
                                           format_case{24ull << 20, 512, 1ull << 20, 32ull << 20},
                                           format_case{(24ull << 20) + 4096, 4096, 3ull << 20,
                                                       32ull << 20}),
                         [](const auto &info) {
                             // Gives names such as 24MiB_s512_at1. gtest needs them to be unique;
                             // the shift drops the extra 4 096 bytes of the last case, but its
                             // sector size and offset still set it apart.
                             return std::to_string(info.param.size >> 20) + "MiB_s" +
                                    std::to_string(info.param.sector_size) + "_at" +
                                    std::to_string(info.param.offset >> 20);
                         });

// Refusals before any write.
TEST(NtfsFormat, RefusalsWriteNothing) {
    struct refusal {
        const char *what;
        uint32_t sector_size;
        uint64_t offset, size;
        std::string label;
        uint32_t error;
    };
    // The last case ends at 4 096 + 8 MiB, which is 4 096 bytes past the end of the 8 MiB device.
    const refusal cases[] = {
        {"8192-byte sectors", 8192, 0, 8ull << 20, "x", NTFS_ERR_UNSUPPORTED},
        {"257-unit label", 512, 0, 8ull << 20, std::string(257, 'a'), NTFS_ERR_MALFORMED},
        {"too small", 512, 0, 200 * 1024, "x", NTFS_ERR_FRAGMENTED},
        {"log would start below the volume", 512, 0, 6ull << 20, "x", NTFS_ERR_FRAGMENTED},
        {"past the device", 512, 4096, 8ull << 20, "x", NTFS_ERR_BAD_LAYOUT},
    };
    for (const refusal &c : cases) {
        memory_device device;
        device.bytes.assign(8ull << 20, 0);
        // ntfs_format is given no sector size; it goes by the device's block size.
        device.block_size = c.sector_size;
        cache_ref cache = memory_cache_create(&device);
        ntfs_volume *v = ntfs_volume_alloc();
        EXPECT_EQ(ntfs_format(v, cache, c.offset, c.size, c.label.c_str()), -1) << c.what;
        EXPECT_EQ(ntfs_last_error(v), c.error) << c.what;
        EXPECT_EQ(device.writes, 0u) << c.what;
        ntfs_free(v);
        cache_release(cache);
    }
    // Without a cache there is no device to look at, so this case is outside the loop and has an
    // error of its own.
    ntfs_volume *v = ntfs_volume_alloc();
    EXPECT_EQ(ntfs_format(v, nullptr, 0, 8ull << 20, "x"), -1);
    EXPECT_EQ(ntfs_last_error(v), uint32_t(NTFS_ERR_INVALID));
    ntfs_free(v);
}

// A sparse 1 TiB image: 64 MiB of log and 32 MiB of bitmap are all that is written.
TEST(NtfsFormat, ASparseTebibyte) {
    if (!have_tool("ntfsfix")) GTEST_SKIP() << "ntfs-3g missing";
    scratch_dir dir;
    std::string path = dir.file("t.img");
    // 2^40 / 4 096 is 2^28 clusters, and one bit for each makes the 32 MiB of bitmap.
    uint64_t size = 1ull << 40;
    int fd = open(path.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    // Some file systems cannot hold a file of this length, which says nothing about the format, so
    // the test is skipped.
    if (ftruncate(fd, off_t(size)) != 0) {
        close(fd);
        GTEST_SKIP() << "no sparse 1 TiB file here";
    }
    close(fd);
    cache_ref cache = open_image_cache(path, true);
    ntfs_volume *v = ntfs_volume_alloc();
    ASSERT_EQ(ntfs_format(v, cache, 0, size, "Big"), 0) << ntfs_last_error(v);
    EXPECT_EQ(stream_size(v, NTFS_FILE_LOGFILE), 64ull << 20);
    EXPECT_EQ(ntfs_check(v, false), 0);
    EXPECT_EQ(ntfs_close(v), 0);
    cache_release(cache);
    tool_result fix = run_tool("ntfsfix -n " + quote(path) + " 2>&1");
    EXPECT_EQ(fix.status, 0) << fix.out;
}

// As root: ntfs-3g mounts a new volume through FUSE, and the kernel's ntfs3
// through a loop device where it has the driver; a file written there reads
// back, and after unmounting our check and ntfsfix are clean.
TEST(NtfsFormat, MountedByNtfs3gAndTheKernel) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    if (!have_tool("ntfs-3g")) GTEST_SKIP() << "ntfs-3g missing";
    scratch_dir dir;
    std::string path = dir.file("m.img"), mount_point = dir.file("mnt");
    uint64_t size = 64ull << 20;
    ASSERT_EQ(run_tool("truncate -s " + std::to_string(size) + " " + quote(path) + " && mkdir " +
                       quote(mount_point))
                  .status,
              0);
    // Run before each mount, so a hello.txt from the previous driver cannot be taken for the new
    // one.
    auto format = [&] {
        cache_ref cache = open_image_cache(path, true);
        ntfs_volume *v = ntfs_volume_alloc();
        ASSERT_EQ(ntfs_format(v, cache, 0, size, "Mounted"), 0) << ntfs_last_error(v);
        EXPECT_EQ(ntfs_close(v), 0);
        cache_release(cache);
    };
    auto after_unmount = [&](const char *how) {
        cache_ref cache = open_image_cache(path, true);
        ntfs_volume *v = ntfs_volume_alloc();
        ASSERT_EQ(ntfs_open(v, cache, 0, size, "r!"), 0) << how;
        EXPECT_EQ(read_all(v, "hello.txt"), std::vector<uint8_t>({'h', 'i', '\n'})) << how;
        EXPECT_EQ(ntfs_check(v, false), 0) << how;
        ntfs_free(v);
        cache_release(cache);
        tool_result fix = run_tool("ntfsfix -n " + quote(path) + " 2>&1");
        EXPECT_EQ(fix.status, 0) << how << "\n" << fix.out;
    };
    struct mounter {
        const char *how;
        std::string mount, unmount;
        bool available;
        const char *why;
    };
    // grep answers 0 only if the word is listed, so a driver that is not registered with the
    // kernel counts as absent.
    tool_result filesystems = run_tool("grep -qw ntfs3 /proc/filesystems");
    bool fuse = access("/dev/fuse", R_OK | W_OK) == 0;
    const mounter mounters[] = {
        {"ntfs-3g", "ntfs-3g " + quote(path) + " " + quote(mount_point),
         "umount " + quote(mount_point), fuse, "no /dev/fuse"},
        {"ntfs3", "mount -t ntfs3 -o loop " + quote(path) + " " + quote(mount_point),
         "umount " + quote(mount_point), filesystems.status == 0, "no ntfs3 in /proc/filesystems"},
    };
    for (const mounter &m : mounters) {
        if (!m.available) {
            // Printed by hand because GTEST_SKIP would end the whole test, including the other
            // driver.
            std::printf("[ SKIPPED  ] %s: %s\n", m.how, m.why);
            continue;
        }
        format();
        tool_result mounted = run_tool(m.mount + " 2>&1");
        // A mount can be refused by the surroundings, in a container for example, so it is
        // reported but is not a failure.
        if (mounted.status != 0) {
            std::printf("[ SKIPPED  ] %s: the mount failed here: %s\n", m.how, mounted.out.c_str());
            continue;
        }
        // The shell gets a backslash and an n, and its printf turns them into the newline, so the
        // file has three bytes.
        tool_result io = run_tool("printf 'hi\\n' > " + quote(mount_point + "/hello.txt") +
                                  " && cat " + quote(mount_point + "/hello.txt"));
        EXPECT_EQ(io.out, "hi\n") << m.how;
        // Must succeed before the image is opened, because the driver may still hold changes it
        // has not written.
        ASSERT_EQ(run_tool(m.unmount + " 2>&1").status, 0) << m.how;
        after_unmount(m.how);
    }
}

// Files made by ntfs_create_file in the root of a new volume are listed in
// order by ntfsls and found by our lookup; ntfsfix stays clean.
TEST(NtfsFormat, CreatedFilesAreListedInOrder) {
    if (!have_tool("ntfsls")) GTEST_SKIP() << "ntfs-3g missing";
    scratch_dir dir;
    std::string path = dir.file("c.img");
    uint64_t size = 16ull << 20;
    ASSERT_EQ(run_tool("truncate -s " + std::to_string(size) + " " + quote(path)).status, 0);
    cache_ref cache = open_image_cache(path, true);
    ntfs_volume *v = ntfs_volume_alloc();
    ASSERT_EQ(ntfs_format(v, cache, 0, size, "Create"), 0);
    // Created out of order, so the sorted listing below shows that each name was put in its place
    // in the index.
    for (const char *name : {"zeta", "Alpha", "mid"})
        EXPECT_NE(ntfs_create_file(v, NTFS_FILE_ROOT, name), ~0ull) << name;
    // Names are compared without regard to case, so this is the same as Alpha and is refused.
    EXPECT_EQ(ntfs_create_file(v, NTFS_FILE_ROOT, "ALPHA"), ~0ull);
    EXPECT_NE(ntfs_lookup_name(v, NTFS_FILE_ROOT, "MID"), ~0ull);
    EXPECT_EQ(ntfs_check(v, false), 0);
    EXPECT_EQ(ntfs_close(v), 0);
    cache_release(cache);
    tool_result ls = run_tool("ntfsls " + quote(path));
    // Without -a ntfsls leaves out the system files, so the whole output can be compared.
    EXPECT_EQ(ls.out, "Alpha\nmid\nzeta\n");
    tool_result fix = run_tool("ntfsfix -n " + quote(path) + " 2>&1");
    EXPECT_EQ(fix.status, 0) << fix.out;
}

TEST(NtfsFormat, SidsInTextForm) {
    struct sid_case {
        const char *text;
        std::vector<uint8_t> bytes;
    };
    // The bytes are revision, number of sub-authorities, a 6-byte big-endian authority and then
    // 32-bit little-endian sub-authorities: 544 is 0x220, stored as 0x20, 2, 0, 0. 281474976710655
    // is 2^48 - 1, the largest authority that fits; one more is refused, as is a sub-authority of
    // 2^32.
    const sid_case cases[] = {
        {"S-1-5-18", {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}},
        {"S-1-5-32-544", {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0}},
        {"S-1-1-0", {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
        {"S-1-0", {1, 0, 0, 0, 0, 0, 0, 0}},
        {"S-1-281474976710655", {1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"S-1-281474976710656", {}},
        {"S-1-5-4294967296", {}},
        {"S-1", {}},
        {"X-1-5", {}},
        {"S-1-5-", {}},
        {"S-1-5-18x", {}},
    };
    for (const sid_case &c : cases) {
        // Room for the longest identifier: 8 bytes and 15 sub-authorities of 4 bytes make 68.
        uint8_t out[68];
        size_t n = ntfs_parse_sid(out, c.text);
        // A refused text has length 0, which gives an empty vector to match the empty lists in the
        // table.
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.text;
    }
}

} // namespace
