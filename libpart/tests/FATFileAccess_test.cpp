// Files inside a FAT volume by path, through the file-system registry: the
// volume is made by mkfs.fat and filled by mtools, and every write is read
// back with mtype and judged by fsck.fat.
#include "fat_tools.h"
#include "libpart/DiskCache.h"
#include "libpart/FATFileSystem.h"
#include "libpart/FATSupportClass.h"
#include "libpart/JTFile.h"
#include "libpart/PartitionMapDetector.h"
#include "libpart/testing/part_testing.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace fat_test;

namespace {

// Builds a small FAT16 volume with outside tools for each test, then opens it through the library
// on a disk cache held by the fixture. Tests that write pass the file system to finish() before
// calling mtype or fsck, because those tools read the image file and not the cache.
class FATFileAccess : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!tools_available()) GTEST_SKIP() << "dosfstools or mtools is not installed";
        image = dir.file("fat.img");
        // One sector per cluster gives the 8 MiB image (8192 blocks of 1024 bytes) roughly 16,000
        // clusters, which lies inside the range FAT16 allows.
        ASSERT_EQ(
            run("mkfs.fat -C -F 16 -s 1 -n 'WIN DISK' " + fat_test::quoted(image) + " 8192").status,
            0);
        const std::string ini = dir.file("boot.ini");
        std::ofstream(ini) << "[boot loader]\r\ntimeout=30\r\n";
        ASSERT_EQ(mtools("mmd", image, 0, "::/SUB").status, 0);
        ASSERT_EQ(mtools("mcopy", image, 0, fat_test::quoted(ini) + " ::/BOOT.INI").status, 0);
        ASSERT_EQ(mtools("mcopy", image, 0, fat_test::quoted(ini) + " ::/SUB/INNER.TXT").status, 0);
        registerFileSystemClasses();
    }
    // Runs even when SetUp skipped or failed, and after finish() has reset the cache, so disk may
    // be null here.
    void TearDown() override {
        if (disk) disk->close();
    }

    std::unique_ptr<JTFileSystem> open(uint32_t options) {
        // The file system is built on a reference to this cache, so the cache is kept in the
        // fixture and outlives the pointer returned to the test. It is opened writable unless the
        // read-only option is set.
        disk = part_testing::imageDiskCache(image, !(options & kJTFileSystemReadOnly));
        if (!disk) return nullptr;
        return JTFileSystem::fileSystemWithDiskCacheOptions(*disk, options);
    }
    // The order matters: the file system closes while its cache still exists, then the cache is
    // flushed and closed. The fs parameter itself is destroyed only after disk.reset(), hence the
    // explicit close first.
    void finish(std::unique_ptr<JTFileSystem> fs) {
        fs->closeFileSystem();
        ASSERT_TRUE(disk->flush());
        disk->close();
        disk.reset();
    }
    std::string mtype(const std::string &path) { return mtools("mtype", image, 0, path).output; }

    TempDir dir;
    std::string image;
    DiskCachePtr disk;
};

TEST_F(FATFileAccess, TheVolumeIsFoundWithItsTypeNameAndSupportClass) {
    auto fs = open(kJTFileSystemReadOnly);
    ASSERT_TRUE(fs);
    // The volume was formatted as FAT16, yet the expected type is the FAT32 name: the type does
    // not tell the FAT width.
    EXPECT_EQ(fs->partitionType(), QStringLiteral("Windows_FAT_32"));
    EXPECT_EQ(fs->volumeName(), QStringLiteral("WIN DISK"));
    EXPECT_EQ(fs->supportClass(), &FATPartitionSupportClass::classObject());
}

TEST_F(FATFileAccess, PathsAreUpperCasedAndOnlyWholeReadsSucceed) {
    auto fs = open(kJTFileSystemReadOnly);
    ASSERT_TRUE(fs);
    for (const char *path : {"boot.ini", "/BOOT.INI", "/sub/inner.txt"}) {
        SCOPED_TRACE(path);
        auto file = fs->fileForReadingAtPath(QString::fromLatin1(path));
        ASSERT_TRUE(file);
        const auto contents = file->contents();
        ASSERT_TRUE(contents);
        EXPECT_EQ(contents->toStdString(), "[boot loader]\r\ntimeout=30\r\n");
    }
    EXPECT_FALSE(fs->fileForReadingAtPath(QStringLiteral("/NOPE.INI")));
    auto file = fs->fileForReadingAtPath(QStringLiteral("boot.ini"));
    ASSERT_TRUE(file);
    // The file is 27 bytes long, so the next read asks for 100 bytes at offset 17, where only 10
    // remain. It must fail and not return a short result.
    const int64_t size = file->size();
    EXPECT_FALSE(file->readDataOfLengthAtOffset(100, size - 10));
    EXPECT_FALSE(file->readDataOfLengthAtOffset(1, -1));
    EXPECT_FALSE(file->readDataOfLengthAtOffset(~uint64_t(0), 0)); // nothing allocated
    // A volume opened for reading gives no file for writing.
    EXPECT_FALSE(fs->fileForWritingAtPath(QStringLiteral("boot.ini")));
}

TEST_F(FATFileAccess, WritesReadBackWithMtypeAndTheVolumeStaysSound) {
    auto fs = open(0);
    ASSERT_TRUE(fs);
    auto file = fs->fileForWritingAtPath(QStringLiteral("boot.ini"));
    ASSERT_TRUE(file);
    // Replaces bytes 1 to 11, the text between the brackets, so the file keeps its length of 27
    // bytes.
    EXPECT_TRUE(file->writeBytesOfLengthAtOffset("BOOT LOADER", 11, 1));
    file->closeFile();
    file->closeFile(); // once
    finish(std::move(fs));
    EXPECT_EQ(mtype("::/BOOT.INI"), "[BOOT LOADER]\r\ntimeout=30\r\n");
    const auto check = fsck(image, 0, 0);
    EXPECT_EQ(check.status, 0) << check.output;
}

// Closing twice closes once; a file left open when its volume closes is
// forgotten, not freed again.
TEST_F(FATFileAccess, ClosingTwiceAndOutOfOrderIsSafe) {
    auto fs = open(kJTFileSystemReadOnly);
    ASSERT_TRUE(fs);
    auto file = fs->fileForReadingAtPath(QStringLiteral("boot.ini"));
    ASSERT_TRUE(file);
    fs->closeFileSystem();
    fs->closeFileSystem();
    EXPECT_FALSE(fs->fileForReadingAtPath(QStringLiteral("boot.ini")));
    EXPECT_TRUE(fs->volumeName().isNull());
    // The file object goes last, after its volume was closed, which is the out-of-order case.
    file.reset();
}

TEST_F(FATFileAccess, ABareVolumeReadsAsADiskWithoutAMap) {
    disk = part_testing::imageDiskCache(image, false);
    ASSERT_TRUE(disk);
    PartitionMapPtr map = part_testing::detectWholeDisk(*disk, QStringLiteral("sdg"));
    ASSERT_TRUE(map);
    EXPECT_EQ(&map->mapClass(), &JTNoPartitionMap::classObject());
    ASSERT_EQ(map->partitions().size(), 1);
    EXPECT_EQ(map->partitions()[0]->type(), QStringLiteral("Windows_FAT_32"));
    EXPECT_EQ(map->partitions()[0]->name(), QStringLiteral("WIN DISK"));
}

} // namespace
