/*
 * Checks the life of a volume holder: borrowing and releasing its volume, closing, reloading, and
 * what is left when a reload fails. Close and reload both have to wait until a borrowed volume is
 * given back, so those tests borrow on the main thread and release on a second one. A log of the
 * two holder notifications shows which were sent and in what order.
 */
#include "volume/testing/VolumeTestSupport.h"

#include "JTApp/JTNotificationCenter.h"
#include "JTApp/testing/JTTestSupport.h"
#include "fixture_support.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVHFSExtentMap.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace volume_test;

namespace {

struct NotificationLog {
    NotificationLog() {
        for (const char *name :
             {kQVVolumeHolderWillCloseNotification, kQVVolumeHolderChangedVolumeNotification})
            tokens.push_back(JTNotificationCenter::defaultCenter().addObserverForName(
                QString::fromLatin1(name), nullptr, [this](const JTNotification &n) {
                    // The lock covers a notification that is delivered on another thread than the
                    // one calling taken.
                    std::lock_guard<std::mutex> guard(mutex);
                    names << n.name;
                }));
    }
    ~NotificationLog() {
        // The observers captured this, so they must be gone before the log is.
        for (auto token : tokens) JTNotificationCenter::defaultCenter().removeObserver(token);
    }
    QStringList taken() {
        std::lock_guard<std::mutex> guard(mutex);
        QStringList out = names;
        // Emptying the list means the next check sees only what was sent since this one.
        names.clear();
        return out;
    }
    std::mutex mutex;
    QStringList names;
    std::vector<JTNotificationCenter::Token> tokens;
};

class VolumeHolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(image.ok()) << image.error();
        std::string error;
        holder = openHolder(image.path(), "r", &error);
        ASSERT_TRUE(holder) << error;
    }
    // Declared before the holder, so the image is still there when the holder is destroyed.
    hfs_test::FixtureImage image{"small-frag"};
    std::shared_ptr<QVHFSVolumeHolder> holder;
};

const QString kWill = QString::fromLatin1(kQVVolumeHolderWillCloseNotification);
const QString kChanged = QString::fromLatin1(kQVVolumeHolderChangedVolumeNotification);

} // namespace

TEST_F(VolumeHolderTest, CloseWaitsForAnotherThreadsReleaseAndNotifiesInOrder) {
    NotificationLog log;
    // Borrowed before the thread starts, so close is sure to find a reference to wait for. A
    // failed ASSERT also returns here while there is no thread left unjoined, which would end the
    // process.
    ASSERT_NE(holder->retainHFSVolume(), nullptr);
    std::atomic<bool> released{false};
    std::thread borrower([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Set before the release: the other way round, close could return between the two lines
        // and the check would read false.
        released = true;
        holder->releaseVolume();
    });
    holder->close();
    EXPECT_TRUE(released.load()); // close came back only after the release
    borrower.join();
    EXPECT_EQ(holder->hfsVolume(), nullptr);
    EXPECT_EQ(holder->cache(), nullptr);
    EXPECT_EQ(holder->fd(), nullptr);
    EXPECT_EQ(log.taken(), (QStringList{kWill, kChanged}));

    // An empty holder: the will-close notification when asked, never the
    // changed one; without asking, nothing.
    holder->close();
    EXPECT_EQ(log.taken(), QStringList{kWill});
    holder->closeWithNotification(false);
    EXPECT_TRUE(log.taken().isEmpty());
    EXPECT_EQ(holder->retainVolume(), nullptr);
    EXPECT_EQ(holder->volumeReferenceCount(), 0u);
    // The block size outlives the volume: it keeps its value after close, unlike the volume, the
    // cache and the file.
    EXPECT_EQ(holder->blockSize(), 4096u);
}

TEST_F(VolumeHolderTest, MisuseReachesTheAssertionHook) {
    AssertionRecorder recorder;
    auto empty = QVHFSVolumeHolder::volumeHolder();
    // A null result takes no reference and raises no assertion, so the release that follows has
    // nothing to give back and is the first message recorded.
    EXPECT_EQ(empty->retainVolume(), nullptr);
    EXPECT_THROW(empty->releaseVolume(), JTAssertionFailure);
    // Setting a volume on a holder that still has one.
    EXPECT_THROW(holder->setHFSVolume(holder->hfsVolume()), JTAssertionFailure);
    EXPECT_EQ(recorder.recorded(), (QStringList{QStringLiteral("Reference count mismatch"),
                                                QStringLiteral("Volume not properly closed")}));
}

TEST_F(VolumeHolderTest, ReloadWaitsAndReopensWithTheSameGeometry) {
    NotificationLog log;
    HFSVolume *before = holder->hfsVolume();
    const uint64_t offset = hfs_volume_offset(before), partition = hfs_partition_offset(before),
                   length = hfs_volume_length(before);
    // Copied into a string, like the offsets above into integers, so that nothing is read through
    // the old volume after the reload.
    const std::string mode = hfs_volume_mode(before);
    cache_ref cache = holder->cache();

    ASSERT_NE(holder->retainHFSVolume(), nullptr);
    std::atomic<bool> released{false};
    std::thread borrower([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        released = true;
        holder->releaseVolume();
    });
    holder->reloadVolume();
    EXPECT_TRUE(released.load());
    borrower.join();
    HFSVolume *after = holder->hfsVolume();
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(hfs_volume_offset(after), offset);
    EXPECT_EQ(hfs_partition_offset(after), partition);
    EXPECT_EQ(hfs_volume_length(after), length);
    EXPECT_EQ(std::string(hfs_volume_mode(after)), mode);
    // Reloading replaces the volume but keeps the cache object, and it sends the changed
    // notification without the will-close one.
    EXPECT_EQ(holder->cache(), cache);
    EXPECT_EQ(log.taken(), QStringList{kChanged});
    EXPECT_EQ(holder->blockSize(), 4096u);
    // Two maps and two catalogs are different objects.
    EXPECT_NE(holder->extentMap(), holder->extentMap());
    EXPECT_NE(holder->catalog(), holder->catalog());
}

TEST(VolumeHolder, FailedReopenLeavesNoVolumeForLaterBorrows) {
    hfs_test::FixtureImage image("small-frag");
    ASSERT_TRUE(image.ok()) << image.error();
    std::string error;
    auto holder = openHolder(image.path(), "r", &error);
    ASSERT_TRUE(holder) << error;
    // The header is gone when the volume is opened again.
    std::string bytes = readImage(image.path());
    // An HFS Plus volume header starts 1024 bytes into the volume with its two-byte signature;
    // clearing that is enough to make the reopen fail.
    bytes[1024] = bytes[1025] = 0;
    writeImage(image.path(), bytes);
    holder->reloadVolume();
    // The failure shows only here, as no volume; the holder does not go back to the old one.
    EXPECT_EQ(holder->hfsVolume(), nullptr);
    EXPECT_NE(holder->cache(), nullptr); // still held
    EXPECT_EQ(holder->retainHFSVolume(), nullptr);
    // A catalog can still be asked for without a volume, but its lookup finds nothing, even for 2,
    // the root folder.
    EXPECT_EQ(holder->catalog()->catalogObjectForCNID(2), nullptr);
    // Close still has work to do with no volume present: it lets go of the cache that the failed
    // reload left behind.
    holder->close();
    EXPECT_EQ(holder->cache(), nullptr);
}
