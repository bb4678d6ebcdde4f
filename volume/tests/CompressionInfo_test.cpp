// The compression summary over the attributes B-tree: its sums against the
// library's per-file reader, records it skips, a corrupt record, a volume
// without the tree, starting and stopping a scan, and a scan while the
// attributes file moves.
#include "volume/testing/VolumeTestSupport.h"

#include "JTApp/JTException.h"
#include "JTApp/testing/JTTestSupport.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_paths.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVCompressionInfoComputer.h"
#include "volume/testing/ScriptedDiskController.h"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace volume_test;
using hfs_test::ImageBuilder;
using hfs_test::TempDir;

namespace {

// Waits until the computer is no longer running and its thread let go of
// it, so that the test's reference is the last and the computer never
// outlives the test on the scan's thread. The bound is for a scan that
// never ends; a loaded machine may take many times a scan's idle time.
bool waitUntilDone(const std::shared_ptr<QVCompressionInfoComputer> &c) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((c->running() || c.use_count() > 1) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !c->running() && c.use_count() == 1;
}

std::string payload(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char(seed + (i / 512) % 5);
    return s;
}

struct Volume {
    TempDir dir;
    std::shared_ptr<QVHFSVolumeHolder> holder;
    std::vector<uint32_t> compressed;
};

// Compressed files in the attribute (small: the builder stores them
// uncompressed) and in the resource fork, names that
// only begin like the decmpfs attribute, and optionally a corrupt decmpfs
// record on a file made after all the others (so that it is read last).
std::string makeVolume(Volume *out, const std::string &corrupt, const char *mode = "r") {
    hfs_test::BuilderOptions o;
    o.size = 16 << 20;
    ImageBuilder b(o);
    for (int i = 0; i < 6; i++) {
        const uint32_t cnid = b.add_compressed_file(
            ImageBuilder::kRoot, "c" + std::to_string(i),
            payload(i % 2 ? 70000 * i : 300 * i + 1, char('a' + i)), i % 2 == 1);
        out->compressed.push_back(cnid);
    }
    const uint32_t plain = b.add_file(ImageBuilder::kRoot, "plain", "text");
    b.add_attribute(plain, "com.apple.decmpfsX", "not a compression record");
    b.add_attribute(plain, "com.apple.decmpf", "not one either");
    if (!corrupt.empty()) {
        const uint32_t last = b.add_file(ImageBuilder::kRoot, "zz", "x");
        b.add_attribute(last, "com.apple.decmpfs", corrupt);
    }
    std::string error;
    const std::string path = out->dir.path() + "/c.img";
    if (!b.write(path, &error)) return error;
    out->holder = openHolder(path, mode, &error);
    return out->holder ? "" : error;
}

TEST(CompressionInfo, SumsEqualTheLibrarysPerFileReader) {
    Volume v;
    ASSERT_EQ(makeVolume(&v, ""), "");
    uint64_t uncompressed = 0, overhead = 0;
    for (uint32_t cnid : v.compressed) {
        uint64_t u = 0, o = 0;
        ASSERT_EQ(hfs_compressed_size(v.holder->hfsVolume(), cnid, &u, &o), 0);
        uncompressed += u;
        overhead += o;
    }
    ScriptedDiskController delegate;
    auto c = std::make_shared<QVCompressionInfoComputer>(v.holder, &delegate);
    c->start();
    ASSERT_TRUE(waitUntilDone(c));
    EXPECT_EQ(delegate.compressionReports(), 1);
    EXPECT_FALSE(c->encounteredError());
    EXPECT_EQ(c->uncompressedSize(), uncompressed);
    EXPECT_EQ(c->overhead(), overhead);
}

// A record that is not a compression record, or too short for its header,
// ends the scan with an error and the sums of the files read before it.
TEST(CompressionInfo, ACorruptRecordEndsTheScan) {
    const std::string headerless("\x00\x01", 2);
    const std::string wrongMagic = std::string("pmcf") + std::string(28, '\0');
    for (const std::string &corrupt : {headerless, wrongMagic}) {
        Volume v;
        ASSERT_EQ(makeVolume(&v, corrupt), "");
        uint64_t uncompressed = 0;
        for (uint32_t cnid : v.compressed) {
            uint64_t u = 0, o = 0;
            ASSERT_EQ(hfs_compressed_size(v.holder->hfsVolume(), cnid, &u, &o), 0);
            uncompressed += u;
        }
        ScriptedDiskController delegate;
        auto c = std::make_shared<QVCompressionInfoComputer>(v.holder, &delegate);
        c->start();
        ASSERT_TRUE(waitUntilDone(c));
        EXPECT_EQ(delegate.compressionReports(), 1);
        EXPECT_TRUE(c->encounteredError());
        EXPECT_EQ(c->uncompressedSize(), uncompressed);
    }
}

TEST(CompressionInfo, AVolumeWithoutAnAttributesTreeFinishesAtOnce) {
    TempDir dir;
    std::string error;
    const std::string img = makeLegacyVolume(dir.path(), "Read Me", &error);
    if (img.empty()) GTEST_SKIP() << error;
    auto holder = openHolder(img, "r", &error);
    ASSERT_TRUE(holder) << error;
    ASSERT_EQ(hfs_volume_btree(holder->hfsVolume(), HFS_BTREE_ATTRIBUTES), nullptr);
    ScriptedDiskController delegate;
    auto c = std::make_shared<QVCompressionInfoComputer>(holder, &delegate);
    c->start();
    ASSERT_TRUE(waitUntilDone(c));
    EXPECT_EQ(delegate.compressionReports(), 1);
    EXPECT_FALSE(c->encounteredError());
    EXPECT_EQ(c->uncompressedSize(), 0u);
    EXPECT_EQ(c->overhead(), 0u);
}

// A delegate that holds the scan's thread in its finish message.
class HoldingDelegate : public QVCompressionInfoComputerDelegate {
  public:
    void didFinishComputingCompressionInfo(QVCompressionInfoComputer *) override {
        std::unique_lock<std::mutex> l(mutex_);
        told_ = true;
        changed_.notify_all();
        changed_.wait(l, [this] { return released_; });
    }
    void waitUntilTold() {
        std::unique_lock<std::mutex> l(mutex_);
        changed_.wait(l, [this] { return told_; });
    }
    void release() {
        std::lock_guard<std::mutex> l(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool told_ = false, released_ = false;
};

TEST(CompressionInfo, StartingTwiceAndClosingTheVolume) {
    Volume v;
    ASSERT_EQ(makeVolume(&v, ""), "");
    {
        HoldingDelegate holding;
        auto c = std::make_shared<QVCompressionInfoComputer>(v.holder, &holding);
        c->start();
        holding.waitUntilTold(); // still running: the thread is in the message
        AssertionRecorder assertions;
        EXPECT_THROW(c->start(), JTAssertionFailure);
        EXPECT_EQ(assertions.recorded(),
                  QStringList{QStringLiteral("Compression info computer already running")});
        holding.release();
        ASSERT_TRUE(waitUntilDone(c));
    }
    // The holder closes while the scan may still run. On a small volume the
    // scan may also finish first, so what is checked is the promise: once
    // the close returns the scan has ended, and no message follows it.
    ScriptedDiskController delegate;
    auto c = std::make_shared<QVCompressionInfoComputer>(v.holder, &delegate);
    c->start();
    v.holder->closeWithNotification(true);
    const int toldBeforeClose = delegate.compressionReports();
    EXPECT_LE(toldBeforeClose, 1);
    ASSERT_TRUE(waitUntilDone(c));
    EXPECT_EQ(delegate.compressionReports(), toldBeforeClose);
    // Started on a closed holder, the scan finds no volume: no message.
    ScriptedDiskController closedDelegate;
    auto closed = std::make_shared<QVCompressionInfoComputer>(v.holder, &closedDelegate);
    closed->start();
    ASSERT_TRUE(waitUntilDone(closed));
    EXPECT_EQ(closedDelegate.compressionReports(), 0);
}

// An engine moves the attributes file while a summary scans it. Each read
// of the scan finds where the file lies under the volume lock and reads
// again when the file moved meanwhile: the sums are the file's, whole.
TEST(CompressionInfo, ScansWhileTheAttributesFileMoves) {
    Volume v;
    ASSERT_EQ(makeVolume(&v, "", "r+"), "");
    HFSVolume *volume = v.holder->hfsVolume();
    uint64_t uncompressed = 0;
    for (uint32_t cnid : v.compressed) {
        uint64_t u = 0, o = 0;
        ASSERT_EQ(hfs_compressed_size(volume, cnid, &u, &o), 0);
        uncompressed += u;
    }
    HFSFile *attributes = hfs_system_file(volume, HFS_SYS_ATTRIBUTES);
    ASSERT_TRUE(attributes);
    auto moveOnce = [&] {
        hfs_fs_lock(volume);
        const HFSPlusExtentDescriptor from = hfs_file_fork(attributes, HFSDataFork)->extents[0];
        hfs_fs_unlock(volume);
        HFSPlusExtentDescriptor to{0, from.blockCount};
        ASSERT_EQ(hfs_allocate_contiguous(volume, &to, false), 0);
        ASSERT_EQ(hfs_claim_and_move_extent(volume, attributes, kHFSAttributesFileID, HFSDataFork,
                                            nullptr, &from, &to, 0, nullptr, nullptr),
                  HFS_MOVED);
    };
    for (int round = 0; round < 5; ++round) {
        ScriptedDiskController delegate;
        auto c = std::make_shared<QVCompressionInfoComputer>(v.holder, &delegate);
        c->start();
        int moves = 0;
        do moveOnce();
        while (c->running() && ++moves < 40 && !testing::Test::HasFatalFailure());
        ASSERT_TRUE(waitUntilDone(c));
        // The sources moved from are free again after a durable flush.
        ASSERT_EQ(hfs_fs_sync(volume), 0);
        EXPECT_EQ(delegate.compressionReports(), 1);
        EXPECT_FALSE(c->encounteredError());
        EXPECT_EQ(c->uncompressedSize(), uncompressed);
    }
}

} // namespace
