// Copying only the used ranges of real NTFS and FAT volumes gives volumes
// that their own checkers accept.
#include "JTApp/testing/TempFolder.h"
#include "fat_tools.h"
#include "libfat/fat_table.h"
#include "libfat/fat_volume.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libntfs/ntfs_check.h"
#include "libntfs/ntfs_volume.h"
#include "libpart/JTUsedBitmap.h"
#include "ntfs_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>

namespace {

// Copies each range the iterator answers from the source image into a zeroed
// image of the same size.
bool copyRanges(JTUsedBitmapIterator it, const std::string &from, const std::string &to,
                uint64_t size, uint64_t *copied) {
    std::vector<uint8_t> source = ntfs_testing::read_file(from);
    std::vector<uint8_t> target(size, 0);
    *copied = 0;
    while (auto r = it.nextObject()) {
        if (r->end() > source.size()) return false;
        std::copy(source.begin() + r->offset(), source.begin() + r->end(),
                  target.begin() + r->offset());
        *copied += r->length();
    }
    return ntfs_testing::write_file(to, target);
}

TEST(UsedRangeCopyTest, NTFSVolumeCopiedByItsUsedRanges) {
    if (!ntfs_testing::have_tool("mkntfs") || !ntfs_testing::have_tool("ntfsfix"))
        GTEST_SKIP() << "ntfs-3g is not installed";
    TempFolder dir("libpart-ntfs");
    const std::string image = dir.path + "/ntfs.img", copy = dir.path + "/copy.img";
    const uint64_t size = 16 << 20;
    ASSERT_TRUE(ntfs_testing::make_volume(image, size, 512, 4096, "Used"));
    cache_ref fd = jt_fd_open(nullptr, image.c_str(), O_RDONLY);
    ASSERT_TRUE(fd);
    ntfs_volume *volume = ntfs_volume_alloc();
    ASSERT_EQ(ntfs_open(volume, fd, 0, size, "r"), 0);
    auto bitmap = JTUsedBitmap::create();
    ASSERT_EQ(ntfs_used_bitmap(volume, bitmap->usedBitmap()), 0);
    ntfs_free(volume); // opened for reading: nothing to write back
    cache_release(fd);
    uint64_t copied = 0;
    ASSERT_TRUE(copyRanges(bitmap->iteratorCoalescingGapsOfSizeMaximumChunkSize(65536, 1 << 20),
                           image, copy, size, &copied));
    EXPECT_LT(copied, size / 2);
    // The backup boot sector lies in the partition's last sector, beyond the
    // last cluster, so no bitmap range holds it: a copy writes it apart.
    std::vector<uint8_t> source = ntfs_testing::read_file(image),
                         target = ntfs_testing::read_file(copy);
    std::copy(source.end() - 512, source.end(), target.end() - 512);
    ASSERT_TRUE(ntfs_testing::write_file(copy, target));
    auto check = ntfs_testing::run_tool("ntfsfix -n " + ntfs_testing::quote(copy));
    EXPECT_EQ(check.status, 0) << check.out;
}

TEST(UsedRangeCopyTest, FATVolumeCopiedByItsUsedRanges) {
    if (!fat_test::tools_available()) GTEST_SKIP() << "dosfstools is not installed";
    fat_test::TempDir dir;
    const std::string image = dir.file("fat.img"), copy = dir.file("copy.img");
    const uint64_t size = 32 << 20;
    auto made = fat_test::run(
        "truncate -s " + std::to_string(size) + " " + fat_test::quoted(image) +
        " && mkfs.fat -n USED " + fat_test::quoted(image) + " >/dev/null && printf hello > " +
        fat_test::quoted(dir.file("a.txt")) + " && mcopy -i " + fat_test::quoted(image) + " " +
        fat_test::quoted(dir.file("a.txt")) + " ::A.TXT");
    ASSERT_EQ(made.status, 0) << made.output;
    cache_ref fd = jt_fd_open(nullptr, image.c_str(), O_RDONLY);
    ASSERT_TRUE(fd);
    fat_volume *volume = fat_fs_open(fd, 0, size, "r");
    ASSERT_TRUE(volume);
    auto bitmap = JTUsedBitmap::create();
    ASSERT_GE(fat_fs_used_bitmap(volume, bitmap->usedBitmap(), 0), 0);
    fat_fs_free(volume); // opened for reading: nothing to write back
    cache_release(fd);
    uint64_t copied = 0;
    ASSERT_TRUE(copyRanges(bitmap->iterator(), image, copy, size, &copied));
    EXPECT_LT(copied, size / 2);
    auto check = fat_test::fsck(copy, 0, size);
    EXPECT_EQ(check.status, 0) << check.output;
    auto content = fat_test::mtools("mtype", copy, 0, "::A.TXT");
    EXPECT_EQ(content.output, "hello");
}

} // namespace
