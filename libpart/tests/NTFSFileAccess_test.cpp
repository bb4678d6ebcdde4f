// Files inside an NTFS volume by path, through the file-system registry: the
// volume is made by ntfs-3g and every write is read back with ntfscat and
// judged by ntfsfix.
#include "JTApp/testing/TempFolder.h"
#include "libpart/DiskCache.h"
#include "libpart/JTFile.h"
#include "libpart/NTFSFileSystem.h"
#include "libpart/PartitionMapDetector.h"
#include "libpart/testing/part_testing.h"
#include "ntfs_test_support.h"

#include <gtest/gtest.h>

using namespace ntfs_testing;

namespace {

class NTFSFileAccess : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have_tool("zstd") || !have_tool("ntfscat") || !have_tool("ntfsfix"))
            GTEST_SKIP() << "zstd or ntfs-3g is not installed";
        image = dir.path + "/windows.img";
        ASSERT_EQ(run_tool("zstd -q -d -f " +
                           quote(KORVANE_SOURCE_DIR "/libpart/tests/data/windows-ntfs.img.zst") +
                           " -o " + quote(image))
                      .status,
                  0);
        registerFileSystemClasses();
    }
    void TearDown() override {
        if (disk) disk->close();
    }

    std::unique_ptr<JTFileSystem> open(uint32_t options) {
        disk = part_testing::imageDiskCache(image, !(options & kJTFileSystemReadOnly));
        if (!disk) return nullptr;
        return JTFileSystem::fileSystemWithDiskCacheOptions(*disk, options);
    }
    // Closes the volume and writes the disk cache back to the image.
    void finish(std::unique_ptr<JTFileSystem> fs) {
        fs->closeFileSystem();
        ASSERT_TRUE(disk->flush());
        disk->close();
        disk.reset();
    }
    QByteArray ntfsCat(const std::string &path) {
        std::vector<uint8_t> out;
        EXPECT_TRUE(ntfs_cat(image, path, &out)) << path;
        return QByteArray(reinterpret_cast<const char *>(out.data()), qsizetype(out.size()));
    }

    TempFolder dir{"libpart-ntfs-files"};
    std::string image;
    DiskCachePtr disk;
};

TEST_F(NTFSFileAccess, TheVolumeIsFoundWithItsTypeAndName) {
    auto fs = open(kJTFileSystemReadOnly);
    ASSERT_TRUE(fs);
    EXPECT_EQ(fs->partitionType(), QStringLiteral("Windows_NTFS"));
    EXPECT_EQ(fs->volumeName(), QStringLiteral("Windows XP"));
}

// Lookups fold case through the volume's own table, whatever case the path
// and the stored names use; the file's unnamed stream is the one opened.
TEST_F(NTFSFileAccess, PathsAreFoundWhateverTheirCase) {
    auto fs = open(kJTFileSystemReadOnly);
    ASSERT_TRUE(fs);
    struct Case {
        const char *path;
        const char *stored; // null: no file is opened
    } cases[] = {
        {"/BOOT/BCD", "/Boot/bcd"},
        {"boot/bcd", "/Boot/bcd"},
        {"//Boot///bcd", "/Boot/bcd"},
        {"/WINDOWS/SYSTEM32/CONFIG/SYSTEM", "/WINDOWS/system32/config/SYSTEM"},
        {"/boot.ini", "/boot.ini"},
        {"/BOOT/BCD2", nullptr},
        {"/NOPE/BCD", nullptr},
        {"/", nullptr},              // the root folder has no data
        {"/BOOT", nullptr},          // nor has a folder
        {"/BOOT/BCD/MORE", nullptr}, // a file is no folder
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        auto file = fs->fileForReadingAtPath(QString::fromLatin1(c.path));
        if (!c.stored) {
            EXPECT_FALSE(file);
            continue;
        }
        ASSERT_TRUE(file);
        const auto contents = file->contents();
        ASSERT_TRUE(contents);
        EXPECT_TRUE(*contents == ntfsCat(c.stored));
        EXPECT_EQ(file->size(), contents->size());
    }
}

// A file whose unnamed data is empty opens that, not its named stream.
TEST_F(NTFSFileAccess, TheUnnamedStreamIsTheOneOpened) {
    auto fs = open(kJTFileSystemReadOnly);
    ASSERT_TRUE(fs);
    auto file = fs->fileForReadingAtPath(QStringLiteral("/ONLY-STREAMS"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), 0);
    EXPECT_FALSE(file->contents());
}

TEST_F(NTFSFileAccess, OnlyWholeReadsSucceed) {
    auto fs = open(kJTFileSystemReadOnly);
    ASSERT_TRUE(fs);
    auto file = fs->fileForReadingAtPath(QStringLiteral("/BOOT/BCD"));
    ASSERT_TRUE(file);
    const int64_t size = file->size();
    ASSERT_EQ(size, 20480);
    EXPECT_FALSE(file->readDataOfLengthAtOffset(16, size - 8)); // short, not 8 bytes
    EXPECT_FALSE(file->readDataOfLengthAtOffset(1, size));
    EXPECT_FALSE(file->readDataOfLengthAtOffset(1, -1));
    EXPECT_FALSE(file->readDataOfLengthAtOffset(~uint64_t(0), 0)); // nothing allocated
    const auto tail = file->readDataOfLengthAtOffset(8, size - 8);
    ASSERT_TRUE(tail);
    EXPECT_EQ(*tail, QByteArray(8, 'b'));
    file->closeFile();
    file->closeFile(); // once
    EXPECT_FALSE(file->readDataOfLengthAtOffset(1, 0));
}

// In-place writes of a non-resident and a resident file read back through
// ntfs-3g, and the volume stays sound.
TEST_F(NTFSFileAccess, WritesInPlaceReadBackWithNtfsCat) {
    auto fs = open(0);
    ASSERT_TRUE(fs);
    auto bcd = fs->fileForWritingAtPath(QStringLiteral("/boot/bcd"));
    auto ini = fs->fileForWritingAtPath(QStringLiteral("/BOOT.INI"));
    ASSERT_TRUE(bcd && ini);
    const QByteArray middle(5000, 'X');
    EXPECT_TRUE(bcd->writeDataAtOffset(middle, 10000));
    EXPECT_TRUE(ini->writeBytesOfLengthAtOffset("[BOOT", 5, 0));
    // Writes never grow a file: one that would is refused whole.
    EXPECT_FALSE(bcd->writeDataAtOffset(QByteArray(16, 'Y'), 20480 - 8));
    EXPECT_FALSE(bcd->writeDataAtOffset(QByteArray(1, 'Y'), 20481));
    bcd->closeFile();
    ini->closeFile();
    finish(std::move(fs));

    QByteArray expected(20480, 'b');
    expected.replace(10000, 5000, middle);
    EXPECT_TRUE(ntfsCat("/Boot/bcd") == expected);
    EXPECT_EQ(ntfsCat("/boot.ini"), QByteArray("[BOOT loader]\r\ntimeout=30\r\n"));
    std::vector<uint8_t> side;
    EXPECT_TRUE(ntfs_cat(image, "/Boot/bcd", &side, "side"));
    EXPECT_EQ(std::string(side.begin(), side.end()), "side");
    const auto check = run_tool("ntfsfix -n " + quote(image));
    EXPECT_EQ(check.status, 0) << check.out;
}

TEST_F(NTFSFileAccess, AReadOnlyVolumeWritesNothing) {
    const std::string before = sha256_hex(read_file(image));
    auto fs = open(kJTFileSystemReadOnly);
    ASSERT_TRUE(fs);
    auto file = fs->fileForWritingAtPath(QStringLiteral("/BOOT/BCD"));
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->writeDataAtOffset(QByteArray(4, 'Z'), 0));
    file.reset();
    finish(std::move(fs));
    EXPECT_EQ(sha256_hex(read_file(image)), before);
}

// Closing twice closes once; a file left open when its volume closes is
// forgotten, not freed again.
TEST_F(NTFSFileAccess, ClosingTwiceAndOutOfOrderIsSafe) {
    auto fs = open(kJTFileSystemReadOnly);
    ASSERT_TRUE(fs);
    auto file = fs->fileForReadingAtPath(QStringLiteral("/BOOT/BCD"));
    ASSERT_TRUE(file);
    fs->closeFileSystem();
    fs->closeFileSystem();
    EXPECT_FALSE(fs->fileForReadingAtPath(QStringLiteral("/BOOT/BCD")));
    EXPECT_TRUE(fs->volumeName().isNull());
    file.reset();
    fs.reset();
}

// A disk that holds the volume with no map reads as one partition named and
// typed by the volume.
TEST_F(NTFSFileAccess, ABareVolumeReadsAsADiskWithoutAMap) {
    disk = part_testing::imageDiskCache(image, false);
    ASSERT_TRUE(disk);
    PartitionMapPtr map = part_testing::detectWholeDisk(*disk, QStringLiteral("sdf"));
    ASSERT_TRUE(map);
    EXPECT_EQ(&map->mapClass(), &JTNoPartitionMap::classObject());
    ASSERT_EQ(map->partitions().size(), 1);
    EXPECT_EQ(map->partitions()[0]->type(), QStringLiteral("Windows_NTFS"));
    EXPECT_EQ(map->partitions()[0]->name(), QStringLiteral("Windows XP"));
}

TEST_F(NTFSFileAccess, ADiskWithoutAVolumeIsNotRecognised) {
    ASSERT_TRUE(write_file(image, std::vector<uint8_t>(1 << 20, 0)));
    EXPECT_FALSE(open(kJTFileSystemReadOnly));
}

} // namespace
