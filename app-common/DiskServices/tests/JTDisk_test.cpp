// The class tree of disks: the abstract disk's defaults, the layer's
// bookkeeping of its managed disks, and the media icons.
#include "DiskServices/JTDiskArbitration.h"
#include "DiskServices/JTDiskArbitrationThread.h"
#include "InterfaceKit/JTMediaIcon.h"
#include "JTApp/JTBundle.h"
#include "JTApp/testing/JTTestSupport.h"
#include "TestLayer.h"

#include <QDir>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <future>

using namespace diskarb;

namespace {

JTDiskPtr disk(const char *name) {
    TestLayer::backend();
    TestLayer::settle();
    return JTDiskArbitration::instance()->diskFromBSDName(QString::fromUtf8(name));
}

JTDiskPtr addDisk(const char *name, Description d) {
    if (!TestLayer::backend()->describe(name)) TestLayer::backend()->add_disk(name, std::move(d));
    return disk(name);
}

struct Outcome : JTDiskOperationCallback {
    bool done = false, succeeded = false, disk = false;
    int32_t code = 0;
    QString reason = QStringLiteral("unset");
    void operationSucceededForDisk(const JTDiskPtr &d) override {
        done = succeeded = true;
        disk = d != nullptr;
    }
    void operationFailedForDiskErrorCodeReason(const JTDiskPtr &d, int32_t c,
                                               const QString &r) override {
        done = true;
        disk = d != nullptr;
        code = c;
        reason = r;
    }
};

// A disk that overrides nothing but its size.
struct AbstractDisk : JTDisk {
    uint64_t size = 0;
    uint64_t mediaSize() override { return size; }
};

TEST(JTDisk, TheAbstractDiskAnswersItsDefaults) {
    TestLayer::backend();
    auto d = std::make_shared<AbstractDisk>();
    d->size = uint64_t(16065) * 100 * 512;
    EXPECT_TRUE(d->mediaBSDName().isNull());
    EXPECT_TRUE(d->diskDeviceName().isNull());
    EXPECT_TRUE(d->rawDiskDeviceName().isNull());
    EXPECT_TRUE(d->identifier().isEmpty());
    EXPECT_TRUE(d->properties().empty());
    EXPECT_TRUE(d->mediaIsWhole());
    EXPECT_TRUE(d->mediaIsWritable());
    EXPECT_TRUE(d->mediaIsWritableWithoutErasing());
    EXPECT_FALSE(d->isRootDevice());
    EXPECT_FALSE(d->mediaIsRemovable());
    EXPECT_FALSE(d->isLogicalVolumeManager());
    EXPECT_FALSE(d->currentMounts());
    EXPECT_TRUE(d->volumePath().isEmpty());
    EXPECT_TRUE(d->devicePath().isEmpty());
    EXPECT_EQ(d->mediaBSDMajor() + d->mediaBSDMinor() + d->partitionID(), 0u);
    EXPECT_EQ(d->mediaBlockSize(), 512u);
    EXPECT_EQ(d->mediaBase(), -1);
    EXPECT_TRUE(d->visible());
    EXPECT_TRUE(d->canHavePartitionMap());
    EXPECT_TRUE(d->mediaIcon().isNull());
    EXPECT_TRUE(d->mediaIconOfSize32By32().isNull());
    auto g = d->ataDiskGeometry();
    EXPECT_EQ(g.value(QStringLiteral("Cylinders")).toInt(), 100);
    EXPECT_EQ(g.value(QStringLiteral("Heads")).toInt(), 255);
    EXPECT_EQ(g.value(QStringLiteral("Sectors")).toInt(), 63);
    EXPECT_TRUE(g.value(QStringLiteral("isLogical")).toBool());

    // A claim succeeds at once; a mount is refused at once, without reason.
    Outcome claim, mount;
    d->claimWithCallback(&claim);
    EXPECT_TRUE(claim.done && claim.succeeded);
    d->mountAtPathWithOptionsCallback({}, 0, &mount);
    ASSERT_TRUE(mount.done);
    EXPECT_FALSE(mount.succeeded);
    EXPECT_EQ(static_cast<uint32_t>(mount.code), kDAReturnUnsupported);
    EXPECT_TRUE(mount.reason.isNull());
    EXPECT_FALSE(mount.disk); // not a disk of the layer
    // The synchronous forms follow them.
    EXPECT_TRUE(d->claimWithOptionsError(0));
    JTError error;
    EXPECT_FALSE(d->mountWithOptionsError(0, &error));
    EXPECT_EQ(error.localizedDescription(), "unsupported operation");
}

TEST(JTManagedDisk, OneObjectPerDiskAdoptedOrFoundAndGoneWithTheDisk) {
    TestLayer::backend();
    auto da = JTDiskArbitration::instance();
    auto sdu = addDisk("sdu", {});
    ASSERT_TRUE(sdu);
    EXPECT_TRUE(sdu->managed());
    EXPECT_TRUE(sdu->visible());

    // A candidate for a disk the layer has: the layer's object, flushed on
    // request; the candidate stays outside.
    TestLayer::setMountTable({{QStringLiteral("/dev/sdu"), QStringLiteral("/mnt/u"), 0}});
    sdu->flushCachedInformation();
    ASSERT_EQ(sdu->currentMounts()->size(), 1u);
    TestLayer::setMountTable({});
    auto candidate = JTDADisk::JTD_diskFromDADiskRef(sdu->diskRef());
    EXPECT_FALSE(candidate->managed());
    EXPECT_EQ(da->managedDiskFlushIfOld(candidate, false), sdu);
    EXPECT_EQ(sdu->currentMounts()->size(), 1u); // not flushed
    EXPECT_EQ(da->managedDiskFlushIfOld(candidate, true), sdu);
    EXPECT_TRUE(sdu->currentMounts()->empty());
    EXPECT_FALSE(candidate->managed());
    EXPECT_EQ(da->managedDiskFlushIfOld(sdu, true), sdu);

    // Gone: the object is no longer the layer's, and the disk that comes
    // back under the name is a new object with nothing of the old one.
    sdu->setClaimed(true);
    TestLayer::backend()->remove_disk("sdu");
    TestLayer::settle();
    EXPECT_FALSE(sdu->managed());
    EXPECT_FALSE(sdu->visible());
    TestLayer::backend()->add_disk("sdu", {});
    auto again = disk("sdu");
    ASSERT_TRUE(again);
    EXPECT_NE(again, sdu);
    EXPECT_FALSE(again->claimed());
    EXPECT_TRUE(again->visible());

    // An object that is not the layer's is adopted when the layer has none.
    TestLayer::backend()->remove_disk("sdu");
    TestLayer::settle();
    again.reset();
    auto adopted = da->managedDiskFlushIfOld(sdu, false);
    EXPECT_EQ(adopted, sdu);
    EXPECT_TRUE(sdu->managed());
    EXPECT_EQ(da->diskFromDADiskRef(sdu->diskRef()), sdu);
    EXPECT_FALSE(da->managedDiskFlushIfOld(nullptr, false));
}

TEST(JTManagedDiskDeathTest, VisibilityOfADiskTheLayerDoesNotManage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto sdb = disk("sdb");
    auto loose = JTDADisk::JTD_diskFromDADiskRef(sdb->diskRef());
    EXPECT_DEATH(loose->setVisible(true), "Visibility changed for non managed disk!");
}

// The thread is a Qt event loop that holds the global lock while it works
// and lets it go while it sleeps.
TEST(JTDiskArbitrationThread, AQtEventLoopHoldingTheLockOnlyWhileAwake) {
    TestLayer::backend();
    auto da = JTDiskArbitration::instance();
    std::promise<std::tuple<bool, bool, QString>> seen;
    da->session().post([&] {
        seen.set_value({da->holdsGlobalLock() && da->isThread(),
                        QThread::currentThread()->eventDispatcher() != nullptr,
                        QThread::currentThread()->objectName()});
    });
    auto [locked, qtLoop, name] = seen.get_future().get();
    EXPECT_TRUE(locked);
    EXPECT_TRUE(qtLoop);
    EXPECT_EQ(name, "Disk Arbitration");
    // Asleep: another thread takes the lock.
    auto other = std::async(std::launch::async, [da] {
        da->acquireGlobalLock();
        da->releaseGlobalLock();
    });
    EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // Work runs in order, under the lock, and the loop sleeps in between.
    JTGlobalLock lock;
    JTDiskArbitrationThread thread(lock);
    std::mutex m;
    std::vector<int> order;
    std::atomic<int> unlocked{0};
    for (int i = 0; i < 200; i++) {
        EXPECT_TRUE(thread.post([&, i] {
            if (!lock.heldByCurrentThread()) unlocked++;
            std::lock_guard<std::mutex> g(m);
            order.push_back(i);
        }));
        if (i % 50 == 0) QThread::msleep(5);
    }
    std::promise<void> last;
    ASSERT_TRUE(thread.post([&] { last.set_value(); }));
    last.get_future().wait();
    EXPECT_EQ(unlocked.load(), 0);
    std::vector<int> expected(200);
    for (int i = 0; i < 200; i++) expected[i] = i;
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_EQ(order, expected);
    }
    EXPECT_TRUE(waitUntil([&] {
        if (!lock.try_lock()) return false;
        lock.unlock();
        return true;
    }));
    thread.stop();
    EXPECT_FALSE(thread.post([] {}));
}

struct MediaIcons : ::testing::Test {
    QTemporaryDir bundle;
    QString before;
    void SetUp() override {
        before = JTBundle::mainBundle().bundlePath();
        QDir().mkpath(bundle.path() + QStringLiteral("/share/korvane"));
        for (const char *icon : {"Internal.png", "Removable.png", "DiskImage.png"})
            ASSERT_TRUE(
                writeFile(bundle.path() + QStringLiteral("/share/korvane/") + QLatin1String(icon),
                          readFile(QStringLiteral(KORVANE_SOURCE_DIR "/share/korvane/") +
                                   QLatin1String(icon))));
        JTBundle::mainBundle().setBundlePath(bundle.path());
    }
    void TearDown() override { JTBundle::mainBundle().setBundlePath(before); }
    QUrl resource(const char *name) {
        return QUrl::fromLocalFile(bundle.path() + QStringLiteral("/share/korvane/") +
                                   QLatin1String(name));
    }
};

TEST_F(MediaIcons, ChosenByTheIconDictionaryAndSharedPerFile) {
    auto usb = addDisk("sdv", {{kDADiskDescriptionMediaIconKey, media_icon("Removable.png")}});
    auto other = addDisk("sdw", {{kDADiskDescriptionMediaIconKey, media_icon("Removable.png")}});
    auto strange = addDisk("sdx", {{kDADiskDescriptionMediaIconKey,
                                    DescDictionary{{"CFBundleIdentifier", "org.example.kext"},
                                                   {"IOBundleResourceFile", "Removable.png"}}}});
    auto plain = addDisk("sdy", {});
    for (const auto &d : {usb, other, strange, plain}) d->flushCachedInformation();
    EXPECT_EQ(usb->mediaIconURL(), resource("Removable.png"));
    EXPECT_EQ(strange->mediaIconURL(), resource("Internal.png")); // not our bundle
    EXPECT_EQ(plain->mediaIconURL(), resource("Internal.png"));
    QImage icon = usb->mediaIcon();
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.size(), QSize(64, 64));
    EXPECT_EQ(usb->mediaIconOfSize32By32().size(), QSize(32, 32));
    // One 32x32 entry per icon file for the whole process: the second disk
    // finds the first one's icon already made.
    auto entry = JTMediaIcon::mediaIconWithURL(resource("Removable.png"));
    EXPECT_FALSE(entry->icon().isNull());
    EXPECT_EQ(other->mediaIconOfSize32By32(), entry->icon());

    // Without our icons: the generic one's place, said in the log.
    for (const char *name : {"Internal.png", "Removable.png"})
        QFile::remove(bundle.path() + QStringLiteral("/share/korvane/") + QLatin1String(name));
    LogRecorder log;
    usb->flushCachedInformation();
    EXPECT_EQ(usb->mediaIconURL(), resource("Internal.png"));
    EXPECT_TRUE(log.contains(QStringLiteral("Falling back to hard-coded icon path")));
    EXPECT_TRUE(usb->mediaIcon().isNull());
}

} // namespace
