// Disk caches over memory and over image files, and the registry of live
// caches.
#include "JTApp/JTUserDefaults.h"
#include "JTApp/testing/JTTestSupport.h"
#include "JTApp/testing/TempFolder.h"
#include "libfsutils/testing/fault_device.h"
#include "libpart/PartitionMap.h"
#include "libpart/testing/part_testing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

namespace {

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    // The last term tells blocks apart. 31 * 512 is a multiple of 256, so without it each block
    // would hold the same bytes and a block copied to the wrong place would go unnoticed.
    for (size_t i = 0; i < size; i++) bytes[i] = uint8_t(i * 31 + seed + i / 512);
    return bytes;
}

// The same round trips on both kinds of storage.
void roundTrips(DiskCache &cache, const std::function<std::vector<uint8_t>()> &contents) {
    // 8192 bytes are the 16 blocks used in the block calls below. Offsets are in bytes throughout,
    // while those calls take their length in blocks.
    const auto data = pattern(8192, 7);
    ASSERT_TRUE(cache.writeToFromBufferLength(4096, data.data(), data.size()));
    std::vector<uint8_t> back(8192);
    ASSERT_TRUE(cache.readFromIntoBufferLength(4096, back.data(), back.size()));
    EXPECT_EQ(back, data);
    // Whole blocks through the bad-block path.
    ASSERT_TRUE(cache.writeToFromBufferBlockCount(65536, data.data(), 16));
    // Cleared first, so that a read which fills nothing cannot pass with the old contents.
    std::fill(back.begin(), back.end(), 0);
    ASSERT_TRUE(cache.readFromIntoBufferBlockCount(65536, back.data(), 16));
    EXPECT_EQ(back, data);
    // A move of 16 blocks over its own tail.
    ASSERT_TRUE(cache.moveFromToBlockCount(4096, 4096 + 2048, 16));
    // The source ends at 12288 and the target starts at 6144, so they share 6144 bytes. A plain
    // copy from the front would overwrite source blocks before reading them.
    ASSERT_TRUE(cache.readFromIntoBufferLength(4096 + 2048, back.data(), back.size()));
    EXPECT_EQ(back, data);
    ASSERT_TRUE(cache.zeroFromLength(65536, 8192));
    ASSERT_TRUE(cache.readFromIntoBufferLength(65536, back.data(), back.size()));
    EXPECT_EQ(back, std::vector<uint8_t>(8192, 0));
    // A window shows its range at offset 0.
    auto map = PartitionMap::classObject().partitionMapWithDevice(
        part_testing::makeDisk("sdz", cache.maxOffset() / 512));
    ASSERT_TRUE(map);
    auto p = PartitionObj::partitionWithBaseSizeTypeNamePartitionID(8, 32, QStringLiteral("PC_07"),
                                                                    {}, 1);
    // The partition gets a plain pointer, and the map stays in scope for as long as the partition
    // is used.
    p->setPartitionMap(map.get());
    DiskCachePtr window = cache.diskCacheForPartition(*p);
    ASSERT_TRUE(window && window->isOpen());
    // The partition starts at block 8, which is byte 4096, and has 32 blocks, so the window ends
    // at 16384 and not at the end of the disk.
    EXPECT_EQ(window->maxOffset(), 32u * 512);
    // Window offset 2048 is disk offset 4096 + 2048 = 6144, where the move put the data.
    ASSERT_TRUE(window->readFromIntoBufferLength(2048, back.data(), 8192));
    EXPECT_EQ(back, data);
    const auto mark = pattern(512, 99);
    ASSERT_TRUE(window->writeToFromBufferLength(0, mark.data(), mark.size()));
    window->close();
    EXPECT_FALSE(window->isOpen());
    // Contents are taken from the storage itself, so whatever the cache still holds has to be
    // written out first.
    ASSERT_TRUE(cache.flush());
    const auto stored = contents();
    // The mark was written at window offset 0 and has to appear at disk offset 4096.
    EXPECT_TRUE(std::equal(mark.begin(), mark.end(), stored.begin() + 4096));
}

TEST(DiskCacheTest, RoundTripsInMemory) {
    // Declared before the cache, which works on it through a pointer.
    std::vector<uint8_t> bytes(1 << 20);
    DiskCachePtr cache = part_testing::memoryDiskCache(&bytes);
    ASSERT_TRUE(cache && cache->isOpen());
    EXPECT_EQ(cache->maxOffset(), bytes.size());
    EXPECT_EQ(cache->sectorSize(), 512u);
    EXPECT_FALSE(cache->writable()); // no descriptor under it
    roundTrips(*cache, [&] { return bytes; });
}

TEST(DiskCacheTest, RoundTripsOnAnImageFile) {
    TempFolder dir("libpart-cache");
    const std::string image = dir.path + "/disk.img";
    ASSERT_TRUE(part_testing::makeImageFile(image, 1 << 20));
    DiskCachePtr cache = part_testing::imageDiskCache(image);
    ASSERT_TRUE(cache);
    EXPECT_TRUE(cache->writable());
    roundTrips(*cache, [&] {
        // Opens the file afresh at each call, so it sees what was flushed and not what the cache
        // holds.
        QFile f(QString::fromStdString(image));
        f.open(QIODevice::ReadOnly);
        const QByteArray b = f.readAll();
        return std::vector<uint8_t>(b.begin(), b.end());
    });
    // Closing flushes what the chunk cache held.
    const auto tail = pattern(512, 3);
    // There is no flush between this write and close(), so the bytes can be in the file just
    // because closing wrote them.
    ASSERT_TRUE(cache->writeToFromBufferLength(1024, tail.data(), 512));
    cache->close();
    QFile f(QString::fromStdString(image));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    f.seek(1024);
    const QByteArray b = f.read(512);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()), tail);
    EXPECT_TRUE(cache->flush()); // nothing open
}

// Gives back preset answers and counts the calls. An empty answer stands for a delegate that does
// not reply, which the cache treats differently from a number.
class Delegate : public DiskCacheDelegate {
  public:
    std::optional<int> progressAnswer, badBlockAnswer;
    int progressCalls = 0, badBlockCalls = 0, closes = 0;
    std::optional<int> progressed(uint64_t) override {
        progressCalls++;
        return progressAnswer;
    }
    std::optional<int> didEncounterBadBlock() override {
        badBlockCalls++;
        return badBlockAnswer;
    }
    bool answersDidCloseDiskCache() const override { return true; }
    void didCloseDiskCache(DiskCache *) override { closes++; }
};

TEST(DiskCacheTest, AProgressAnswerOfOneCancelsAMove) {
    std::vector<uint8_t> bytes = pattern(1 << 20, 1);
    const std::vector<uint8_t> before = bytes;
    DiskCachePtr cache = part_testing::memoryDiskCache(&bytes);
    Delegate d;
    d.progressAnswer = 1;
    cache->setDelegate(&d);
    // 512 blocks are 256 KiB, moved from 0 to 512 KiB, so source and target do not overlap.
    EXPECT_FALSE(cache->moveFromToBlockCount(0, 512 * 1024, 512));
    EXPECT_GT(d.progressCalls, 0);
    // The source is intact.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 512 * 512, bytes.begin()));
    // The same move with an answer of 0 runs to its end, which shows that the answer stopped it
    // before.
    d.progressAnswer = 0;
    EXPECT_TRUE(cache->moveFromToBlockCount(0, 512 * 1024, 512));
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 512 * 512, bytes.begin() + 512 * 1024));
    cache->close();
    // The cache object is still alive here, so the one call came from close() and not from the
    // destructor.
    EXPECT_EQ(d.closes, 1);
}

TEST(DiskCacheTest, TheBadBlockAnswersOnAFaultDevice) {
    struct Case {
        std::optional<int> answer;
        bool succeeds;
        const char *why;
    } cases[] = {{1, true, "skip: the bad block reads as zeros"},
                 {2, false, "fail with EIO"},
                 {std::nullopt, false, "no delegate answer means 2"},
                 {3, true, "retry: the second try succeeds"}};
    for (const Case &c : cases) {
        // Made before the cache that reads through it, so it is destroyed after it.
        fault_device device(64 * 1024);
        std::iota(device.medium.begin(), device.medium.end(), 0);
        // The retry row passes a count of 3 and the others -1: a retry can succeed only if block 5
        // stops failing.
        device.fail_reads(5, c.answer == 3 ? 3 : -1);
        cache_ref raw = fault_cache_create(&device);
        DiskCachePtr cache = DiskCache::diskCacheWithCache(raw);
        cache_release(raw);
        Delegate d;
        d.badBlockAnswer = c.answer;
        cache->setDelegate(&d);
        // The filler shows whether block 5 was written at all, since a skipped block must come
        // back as zeros.
        std::vector<uint8_t> buffer(16 * 512, 0xEE);
        // Cleared so that an EIO found afterwards cannot be left over from an earlier row.
        errno = 0;
        const bool ok = cache->readFromIntoBufferBlockCount(0, buffer.data(), 16);
        EXPECT_EQ(ok, c.succeeds) << c.why;
        // At least one call, because a retry may meet the bad block and ask again.
        EXPECT_GE(d.badBlockCalls, 1) << c.why;
        if (!ok) {
            EXPECT_EQ(errno, EIO) << c.why;
        } else {
            const uint8_t expected = c.answer == 1 ? 0 : device.medium[5 * 512];
            EXPECT_EQ(buffer[5 * 512], expected) << c.why;
        }
    }
}

TEST(DiskCacheTest, TheRegistryReachesEveryLiveCache) {
    std::vector<uint8_t> a(65536), b(65536);
    DiskCachePtr ca = part_testing::memoryDiskCache(&a);
    DiskCachePtr cb = part_testing::memoryDiskCache(&b);
    // A copy is a cache in its own right: it is listed, and closed, separately from its source.
    DiskCachePtr copy = ca->copy();
    const auto all = DiskCache::allCaches();
    EXPECT_TRUE(all.contains(ca));
    EXPECT_TRUE(all.contains(cb));
    EXPECT_TRUE(all.contains(copy));
    DiskCache::flushAndInvalidateAllCaches();
    DiskCache::closeAllCaches();
    EXPECT_FALSE(ca->isOpen());
    EXPECT_FALSE(cb->isOpen());
    EXPECT_FALSE(copy->isOpen());
    // The three caches are still referenced here, so closing alone takes a cache off the registry.
    EXPECT_TRUE(DiskCache::allCaches().isEmpty());
    // A cache that goes leaves the registry.
    DiskCachePtr cc = part_testing::memoryDiskCache(&a);
    EXPECT_EQ(DiskCache::allCaches().size(), 1);
    // The list from the line above was a temporary and is gone, so this drops the last reference.
    cc.reset();
    EXPECT_TRUE(DiskCache::allCaches().isEmpty());
}

TEST(DiskCacheTest, MoverFlagsFollowVerifyWrites) {
    std::vector<uint8_t> bytes(4096);
    auto &defaults = JTUserDefaults::standardUserDefaults();
    // The default is set before each cache is made, and the two caches are compared on the flags
    // they then report.
    defaults.setBoolForKey(false, QStringLiteral("verifyWrites"));
    auto plain = std::static_pointer_cast<StandardDiskCache>(part_testing::memoryDiskCache(&bytes));
    EXPECT_EQ(plain->moveOptions().flags, 8u);
    EXPECT_EQ(plain->moveOptions().block_size, 512u);
    defaults.setBoolForKey(true, QStringLiteral("verifyWrites"));
    auto verified =
        std::static_pointer_cast<StandardDiskCache>(part_testing::memoryDiskCache(&bytes));
    // 9 is the plain 8 with the lowest bit added for verifying.
    EXPECT_EQ(verified->moveOptions().flags, 9u);
    // Defaults are shared by the whole process, so the key is removed for the tests that follow.
    defaults.removeObjectForKey(QStringLiteral("verifyWrites"));
}

TEST(DiskCacheTest, AWindowThatCannotBeMadeIsNotOpen) {
    std::vector<uint8_t> bytes(4096);
    DiskCachePtr cache = part_testing::memoryDiskCache(&bytes);
    cache->close();
    // The parent is already closed. The caller gets an object and not null, so isOpen() is what
    // tells it that the window failed.
    DiskCachePtr window = DiskCache::windowCacheWithCacheStartLength(*cache, 0, 512);
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->isOpen());
    char c;
    EXPECT_FALSE(window->readFromIntoBufferLength(0, &c, 1));
}

} // namespace
