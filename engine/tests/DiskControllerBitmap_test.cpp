// The controller's free-block set: read from the allocation file inside a
// job, then kept equal to the bitmap through the allocation callbacks.
#include "engine/controller/QVDiskController.h"
#include "engine/testing/DiskControllerMessageLog.h"
#include "engine/testing/EngineTestSupport.h"
#include "volume/QVHFSExtentMap.h"

#include "fixture_support.h"
#include "image_builder.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"
#include "volume_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/stat.h>

namespace {

// Reads run inside a job the test gives; the holder is the test's to fill.
class BitmapController : public QVDiskController {
  public:
    std::function<bool()> onRead;
    ~BitmapController() override { stopWorker(); }
    using QVDiskController::volumeHolder;

    // Runs `body` as a read job and waits for it.
    bool runJob(std::function<bool()> body) {
        std::promise<bool> done;
        onRead = [&] {
            bool ok = body();
            done.set_value(ok);
            return ok;
        };
        readDiskInBackground(QStringLiteral("sdx1"));
        return done.get_future().get();
    }

    // Reads of the allocation file: at most `readLimit` bytes each (0: as
    // asked), and nothing from `fileEnd` on, as if the file ended there.
    uint64_t readLimit = 0;
    uint64_t fileEnd = UINT64_MAX;
    // When not empty, the allocation file's bytes instead of the volume's.
    std::string servedBits;

  protected:
    bool readDiskWithName(const QString *) override { return onRead ? onRead() : false; }
    int64_t readAllocationFile(HFSVolume *volume, uint64_t offset, void *buffer,
                               uint64_t count) override {
        if (offset >= fileEnd) return 0;
        count = std::min(count, fileEnd - offset);
        if (readLimit) count = std::min(count, readLimit);
        if (!servedBits.empty()) {
            if (offset >= servedBits.size()) return 0;
            count = std::min<uint64_t>(count, servedBits.size() - offset);
            std::memcpy(buffer, servedBits.data() + offset, count);
            return int64_t(count);
        }
        return QVDiskController::readAllocationFile(volume, offset, buffer, count);
    }
};

bool openInto(QVVolumeHolder &holder, const std::string &path, const char *mode) {
    cache_ref fd = jt_fd_open(nullptr, path.c_str(), O_RDWR);
    if (!fd) return false;
    struct stat st;
    stat(path.c_str(), &st);
    HFSVolume *v = hfs_open(fd, 0, 0, uint64_t(st.st_size), mode);
    cache_release(fd);
    if (!v) return false;
    static_cast<QVHFSVolumeHolder &>(holder).setHFSVolume(v);
    return true;
}

// The allocation file's bits as the volume sees them now.
std::string allocationBits(HFSVolume *v) {
    const uint64_t bytes = (uint64_t(hfs_total_blocks(v)) + 7) / 8;
    std::string out(bytes, '\0');
    if (hfs_read(hfs_system_file(v, HFS_SYS_ALLOCATION), HFSDataFork, 0, out.data(), bytes) !=
        int64_t(bytes))
        return "<unreadable>";
    return out;
}

bool setEqualsDisk(QVDiskController &c, HFSVolume *v) {
    const std::string bits = allocationBits(v);
    return c.bitmap() &&
           tb_equals_bitmap(c.bitmap(), reinterpret_cast<const uint8_t *>(bits.data()),
                            hfs_total_blocks(v), true);
}

std::string buildImage(const std::string &path, uint64_t size, uint32_t blockSize = 4096) {
    hfs_test::BuilderOptions o;
    o.size = size;
    o.block_size = blockSize;
    hfs_test::ImageBuilder b(o);
    const uint32_t n = (30000 + blockSize - 1) / blockSize;
    b.add_file(hfs_test::ImageBuilder::kRoot, "a", std::string(30000, 'a'),
               {n / 3, n / 3, n - 2 * (n / 3)});
    b.add_file(hfs_test::ImageBuilder::kRoot, "b", std::string(5000, 'b'));
    std::string error;
    return b.write(path, &error) ? "" : error;
}

class DiskControllerBitmap : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_test::diskBackend();
        controller = std::make_unique<BitmapController>();
        controller->setDelegate(&log);
        log.keepExtentLines = false;
        controller->setDiskByName(QStringLiteral("sdx1"));
    }
    void TearDown() override {
        controller->volumeHolder()->close();
        controller.reset();
    }
    HFSVolume *volume() { return controller->volumeHolder()->hfsVolume(); }

    hfs_test::TempDir dir;
    DiskControllerMessageLog log;
    std::unique_ptr<BitmapController> controller;
};

TEST_F(DiskControllerBitmap, ReadGivesTheBitmapAndCallbacksKeepItExact) {
    const std::string image = dir.path() + "/v.img";
    // 1027 blocks: the last byte of the bitmap has five spare bits.
    ASSERT_EQ(buildImage(image, 1027 * 4096), "");
    ASSERT_TRUE(openInto(*controller->volumeHolder(), image, "w"));
    ASSERT_EQ(hfs_total_blocks(volume()), 1027u);
    ASSERT_TRUE(controller->runJob([&] { return controller->QVDCreadBitmap(); }));
    EXPECT_EQ(log.names(),
              (QStringList{"diskControllerWillReadBitmap:", "diskControllerUpdatedStatistics:",
                           "diskControllerUpdatedStatistics:", "diskControllerDidReadBitmap:"}));
    EXPECT_TRUE(setEqualsDisk(*controller, volume()));
    EXPECT_EQ(tb_count_set_bits(controller->bitmap(), tb_range_make(1027, 64)), 0u);
    EXPECT_EQ(controller->totalBlocks(), 1027u);
    EXPECT_EQ(controller->freeBlocks(), hfs_free_blocks(volume()));
    EXPECT_EQ(controller->fileCount(), 2u);
    EXPECT_EQ(controller->freeSpaceFragments(), tb_count_ranges(controller->bitmap()));
    EXPECT_GT(controller->largestFreeSpace(), 0u);

    // Allocations and releases (the latter once durable) reach the set.
    HFSPlusExtentDescriptor run{1000, 20};
    ASSERT_EQ(hfs_mark_allocated(volume(), &run), 0);
    EXPECT_TRUE(setEqualsDisk(*controller, volume()));
    ASSERT_EQ(hfs_release(volume(), &run), 0);
    ASSERT_EQ(hfs_fs_sync(volume()), 0);
    EXPECT_TRUE(setEqualsDisk(*controller, volume()));
    EXPECT_EQ(tb_count_set_bits(controller->bitmap(), tb_range_make(1000, 20)), 20u);

    // Another handle's runs are ignored.
    controller->QVDChfsVolumeDidAllocFromLength(reinterpret_cast<HFSVolume *>(&run), 1000, 20);
    EXPECT_TRUE(setEqualsDisk(*controller, volume()));

    // A reopened volume is registered again.
    HFSVolume *old = volume();
    controller->volumeHolder()->reloadVolume();
    ASSERT_NE(volume(), nullptr);
    (void)old;
    ASSERT_EQ(hfs_mark_allocated(volume(), &run), 0);
    EXPECT_TRUE(setEqualsDisk(*controller, volume()));
    EXPECT_EQ(tb_count_set_bits(controller->bitmap(), tb_range_make(1000, 20)), 0u);
}

TEST_F(DiskControllerBitmap, HalfKilobyteBlocksAndAFullVolume) {
    const std::string image = dir.path() + "/full.img";
    ASSERT_EQ(buildImage(image, 2 << 20, 512), "");
    {
        // Fill every free block, durably.
        auto holder = QVHFSVolumeHolder::volumeHolder();
        ASSERT_TRUE(openInto(*holder, image, "w"));
        HFSVolume *v = holder->hfsVolume();
        while (hfs_free_blocks(v) > 0) {
            HFSPlusExtentDescriptor e{0, hfs_free_blocks(v)};
            ASSERT_EQ(hfs_allocate_contiguous(v, &e, true), 0);
            ASSERT_EQ(hfs_mark_allocated(v, &e), 0);
        }
        holder->close();
    }
    ASSERT_TRUE(openInto(*controller->volumeHolder(), image, "r"));
    ASSERT_TRUE(controller->runJob([&] { return controller->QVDCreadBitmap(); }));
    EXPECT_TRUE(setEqualsDisk(*controller, volume()));
    EXPECT_EQ(controller->freeBlocks(), 0u);
    EXPECT_EQ(controller->freeSpaceFragments(), 0u);
    EXPECT_EQ(controller->largestFreeSpace(), 0u);
}

TEST_F(DiskControllerBitmap, AbortDuringTheReadSendsNothingMoreAndDropsTheSet) {
    const std::string image = dir.path() + "/v.img";
    ASSERT_EQ(buildImage(image, 4 << 20), "");
    ASSERT_TRUE(openInto(*controller->volumeHolder(), image, "r"));
    // The delegate aborts at the first statistics message.
    log.setPrinter([&](const DiskControllerMessageLog::Line &line) {
        if (line.text.startsWith("diskControllerUpdatedStatistics:")) controller->abort();
    });
    EXPECT_FALSE(controller->runJob([&] { return controller->QVDCreadBitmap(); }));
    log.setPrinter(nullptr);
    EXPECT_EQ(log.count("diskControllerDidReadBitmap:"), 0);
    EXPECT_EQ(log.count("diskControllerFailedToReadBitmap:"), 0);
    EXPECT_EQ(controller->bitmap(), nullptr);
}

// An allocation file too short for the bitmap of the volume's blocks is an
// inconsistent volume, code 2. The library refuses such a volume or makes
// the length good when it opens it, so the open volume's record of the
// file is cut short here.
TEST_F(DiskControllerBitmap, AllocationFileShorterThanItsBitmapIsCodeTwo) {
    const std::string image = dir.path() + "/v.img";
    ASSERT_EQ(buildImage(image, 4 << 20), "");
    ASSERT_TRUE(openInto(*controller->volumeHolder(), image, "r"));
    auto *fork = const_cast<HFSPlusForkData *>(
        hfs_file_fork(hfs_system_file(volume(), HFS_SYS_ALLOCATION), HFSDataFork));
    fork->logicalSize = (uint64_t(hfs_total_blocks(volume())) + 7) / 8 - 1;
    EXPECT_FALSE(controller->runJob([&] { return controller->QVDCreadBitmap(); }));
    EXPECT_EQ(log.names(),
              (QStringList{"diskControllerWillReadBitmap:", "diskControllerUpdatedStatistics:",
                           "diskControllerFailedToReadBitmap:"}));
    ASSERT_TRUE(controller->failureError());
    EXPECT_EQ(controller->failureError()->code(), 2);
    EXPECT_EQ(controller->bitmap(), nullptr);
}

// Reads that give fewer bytes than asked: the next read goes on where the
// last one stopped, and only the bits read go into the set. A file that
// ends before its bitmap is code 2 and leaves the set of the last read as
// it was (it is the set being refilled, and a block whose bit was not read
// would otherwise turn up busy); the volume is not written.
TEST_F(DiskControllerBitmap, ShortReadsOfTheAllocationFile) {
    const std::string image = dir.path() + "/v.img";
    // 1027 blocks: the last byte of the bitmap has five spare bits, and the
    // blocks of the last bytes are free.
    ASSERT_EQ(buildImage(image, 1027 * 4096), "");
    ASSERT_TRUE(openInto(*controller->volumeHolder(), image, "w"));
    const uint64_t length = (1027 + 7) / 8;
    const std::string before = allocationBits(volume());
    struct Case {
        const char *name;
        uint64_t readLimit, fileEnd;
        bool read;
    } const cases[] = {
        {"reads of 100 bytes", 100, UINT64_MAX, true},
        {"reads of 3 bytes", 3, UINT64_MAX, true},
        {"the file ends a byte short", 0, length - 1, false},
        {"short reads, then the end", 50, length / 2, false},
        {"an empty file", 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        controller->readLimit = 0;
        controller->fileEnd = UINT64_MAX;
        ASSERT_TRUE(controller->runJob([&] { return controller->QVDCreadBitmap(); }));
        tree_bitmap *set = controller->bitmap();
        ASSERT_TRUE(setEqualsDisk(*controller, volume()));
        const uint32_t runs = controller->freeSpaceFragments();
        const uint32_t largest = controller->largestFreeSpace();
        log.clear();
        controller->setFailureError(std::nullopt);
        controller->readLimit = c.readLimit;
        controller->fileEnd = c.fileEnd;
        EXPECT_EQ(controller->runJob([&] { return controller->QVDCreadBitmap(); }), c.read);
        EXPECT_EQ(log.count("diskControllerDidReadBitmap:"), c.read ? 1 : 0);
        EXPECT_EQ(log.count("diskControllerFailedToReadBitmap:"), c.read ? 0 : 1);
        if (!c.read) {
            ASSERT_TRUE(controller->failureError());
            EXPECT_EQ(controller->failureError()->code(), 2);
        }
        EXPECT_EQ(controller->bitmap(), set);
        EXPECT_TRUE(setEqualsDisk(*controller, volume()));
        EXPECT_EQ(tb_count_set_bits(controller->bitmap(), tb_range_make(1027, 64)), 0u);
        EXPECT_EQ(controller->freeSpaceFragments(), runs);
        EXPECT_EQ(controller->largestFreeSpace(), largest);
        EXPECT_EQ(allocationBits(volume()), before);
    }
}

TEST_F(DiskControllerBitmap, FreeRunCountOfBitmapLayouts) {
    const std::string image = dir.path() + "/v.img";
    // 1027 blocks: 16 whole 64-bit words, then three blocks and five spare
    // bits in the last byte.
    ASSERT_EQ(buildImage(image, 1027 * 4096), "");
    ASSERT_TRUE(openInto(*controller->volumeHolder(), image, "w"));
    constexpr uint32_t kBlocks = 1027;
    struct Case {
        const char *name;
        std::function<bool(uint32_t)> isFree;
        uint8_t spareBits; // what the last byte holds past the last block
    } const cases[] = {
        {"nothing free, spare bits clear", [](uint32_t) { return false; }, 0x00},
        {"all free, spare bits set", [](uint32_t) { return true; }, 0x1F},
        {"every other block", [](uint32_t b) { return b % 2 == 1; }, 0x00},
        {"runs across bytes and words",
         [](uint32_t b) {
             return b <= 2 || (b >= 60 && b <= 70) || (b >= 127 && b <= 128) ||
                    (b >= 191 && b <= 640);
         },
         0x00},
        {"a run up to the last block", [](uint32_t b) { return b >= 1020; }, 0x00},
        {"only the last block", [](uint32_t b) { return b == kBlocks - 1; }, 0x00},
        {"only the first block of each word", [](uint32_t b) { return b % 64 == 0; }, 0x1F},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bits((kBlocks + 7) / 8, '\0');
        uint32_t expected = 0;
        for (uint32_t b = 0; b < kBlocks; ++b) {
            if (!c.isFree(b))
                bits[b / 8] = char(bits[b / 8] | (0x80 >> (b % 8)));
            else if (b == 0 || !c.isFree(b - 1))
                ++expected;
        }
        bits.back() = char(bits.back() | c.spareBits);
        controller->servedBits = bits;
        ASSERT_TRUE(controller->runJob([&] { return controller->QVDCreadBitmap(); }));
        ASSERT_TRUE(controller->bitmap());
        EXPECT_TRUE(tb_equals_bitmap(
            controller->bitmap(), reinterpret_cast<const uint8_t *>(bits.data()), kBlocks, true));
        EXPECT_EQ(controller->freeSpaceFragments(), expected);
        EXPECT_EQ(controller->freeSpaceFragments(), tb_count_ranges(controller->bitmap()));
    }
    controller->servedBits.clear();
}

// The extent map's build after the read tests its extents against the bits
// read: on a volume whose bitmap shows blocks of files free, those leave
// the set when minor errors are ignored and fail the build when checked, as
// they do without the bits. Any other change of the set puts the bits out of
// step, and the build goes back to the set.
TEST_F(DiskControllerBitmap, ExtentBuildTakesFileBlocksOutThroughTheBitsRead) {
    const std::string image = dir.path() + "/v.img";
    ASSERT_EQ(buildImage(image, 1027 * 4096), "");
    ASSERT_TRUE(openInto(*controller->volumeHolder(), image, "w"));
    // Every other block shown free.
    std::string served = allocationBits(volume());
    for (char &c : served) c = char(uint8_t(c) & 0xAA);
    controller->servedBits = served;
    const auto *servedBytes = reinterpret_cast<const uint8_t *>(served.data());
    auto map = controller->volumeHolder()->extentMap();
    for (const bool ignoring : {true, false}) {
        bool built = false, hadBits = false;
        ASSERT_TRUE(controller->runJob([&] {
            if (!controller->QVDCreadBitmap()) return false;
            uint32_t blocks = 0;
            hadBits = controller->allocationBits(&blocks) != nullptr && blocks == 1027;
            built = map->buildExtentMapWithBitmap(controller.get(), ignoring, nullptr);
            return true;
        }));
        EXPECT_TRUE(hadBits);
        EXPECT_EQ(built, ignoring);
        if (ignoring) {
            EXPECT_TRUE(setEqualsDisk(*controller, volume()));
        } else {
            EXPECT_TRUE(map->failureReason().startsWith(
                "File system inconsistencies detected when trying to read extents for file"));
            EXPECT_TRUE(tb_equals_bitmap(controller->bitmap(), servedBytes, 1027, true));
        }
    }
    controller->servedBits.clear();

    ASSERT_TRUE(controller->runJob([&] { return controller->QVDCreadBitmap(); }));
    uint32_t blocks = 0;
    EXPECT_NE(controller->allocationBits(&blocks), nullptr);
    HFSPlusExtentDescriptor run{1000, 20};
    ASSERT_EQ(hfs_mark_allocated(volume(), &run), 0);
    EXPECT_EQ(controller->allocationBits(&blocks), nullptr);
    // The set shows a block in use free (as a release would): the build
    // finds it there, not in the bits.
    const std::string disk = allocationBits(volume());
    uint32_t used = 999;
    while (used > 0 && !(uint8_t(disk[used / 8]) & (0x80u >> (used % 8)))) --used;
    ASSERT_GT(used, 0u);
    controller->QVDChfsVolumeDidReleaseFromLength(volume(), used, 1);
    EXPECT_FALSE(setEqualsDisk(*controller, volume()));
    ASSERT_TRUE(controller->runJob(
        [&] { return map->buildExtentMapWithBitmap(controller.get(), true, nullptr); }));
    EXPECT_TRUE(setEqualsDisk(*controller, volume()));
}

TEST_F(DiskControllerBitmap, NoVolumeAnswersNoWithoutMessages) {
    EXPECT_FALSE(controller->runJob([&] { return controller->QVDCreadBitmap(); }));
    EXPECT_TRUE(log.names().isEmpty());
}

} // namespace
