// Disk objects on the in-process back end: their values and caches, claims,
// the synchronous operations, and mounting through the (fake) helper.
#include "DiskServices/JTDiskArbitration.h"
#include "DiskServices/JTDiskSynchroniser.h"
#include "DiskServices/JTMountDelegate.h"
#include "JTApp/testing/FakeHelper.h"
#include "JTApp/testing/JTTestSupport.h"
#include "TestLayer.h"
#include "authorization/rights.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

using namespace diskarb;
using namespace std::chrono_literals;

namespace {

JTDiskPtr disk(const char *name) {
    TestLayer::backend();
    // The layer lists a disk as visible only once its appearance is handled on
    // the "Disk Arbitration" thread; the first lookup may come before that.
    TestLayer::settle();
    return JTDiskArbitration::instance()->diskFromBSDName(QString::fromUtf8(name));
}

// Adds a disk once for the whole test program.
JTDiskPtr addDisk(const char *name, Description d) {
    // The back end outlives a single test, so a name that is already there keeps its first
    // description and d is dropped. A test that needs particular values must therefore use a disk
    // name no other test adds.
    if (!TestLayer::backend()->describe(name)) TestLayer::backend()->add_disk(name, std::move(d));
    TestLayer::settle();
    return disk(name);
}

// Leaving the flags out gives 0, which the tests below use for a volume that may be browsed.
JTMountEntry entry(const char *source, const char *at, uint32_t flags = 0) {
    return {QString::fromUtf8(source), QString::fromUtf8(at), flags};
}

// Records how an asynchronous operation ended. The lock lets the completion arrive on a different
// thread from the one that polls finished(). The object must outlive the operation, since tests
// pass its plain address as the callback.
struct Outcome : JTDiskOperationCallback {
    std::mutex lock;
    bool done = false;
    int32_t code = 0;
    QString reason;
    void operationSucceededForDisk(const JTDiskPtr &) override {
        std::lock_guard<std::mutex> g(lock);
        done = true;
    }
    void operationFailedForDiskErrorCodeReason(const JTDiskPtr &, int32_t c,
                                               const QString &r) override {
        std::lock_guard<std::mutex> g(lock);
        done = true;
        code = c;
        reason = r;
    }
    // The fields are written under the same lock as done, so once this returns true, code and
    // reason are complete and can be read without locking.
    bool finished() {
        std::lock_guard<std::mutex> g(lock);
        return done;
    }
};

// Checks values taken from a full description (sdb and sdb1) against the fallbacks of disks added
// with an empty one (sdk and sdk1). The disk handles are compared directly, so these checks also
// require that repeated lookups of a name give the same object.
TEST(JTDADisk, DescriptionValuesAndMissingKeys) {
    auto sdb1 = disk("sdb1");
    ASSERT_TRUE(sdb1);
    EXPECT_EQ(sdb1->volumeKind(), "hfs");
    EXPECT_EQ(sdb1->volumeNameForDisplay(), "Data");
    EXPECT_EQ(sdb1->diskDeviceName(), "/dev/sdb1");
    EXPECT_EQ(sdb1->rawDiskDeviceName(), "/dev/sdb1");
    // Cut to whole blocks.
    EXPECT_EQ(sdb1->mediaSize(), uint64_t(16065) * 100 * 512);
    EXPECT_FALSE(sdb1->mediaIsWhole());
    EXPECT_EQ(sdb1->wholeDisk(), disk("sdb"));
    EXPECT_EQ(disk("sdb")->wholeDisk(), disk("sdb"));
    EXPECT_TRUE(sdb1->isEqual(disk("sdb1").get()));
    EXPECT_FALSE(sdb1->isEqual(disk("sdb").get()));
    EXPECT_FALSE(sdb1->isEqual(nullptr));
    EXPECT_THAT(sdb1->description().toStdString(),
                ::testing::MatchesRegex("<JTDADisk 0x[0-9a-f]+: sdb1>"));
    // The whole disk's media name, trimmed.
    EXPECT_EQ(disk("sdb")->bestName(), "ACME Disk");

    EXPECT_EQ(sdb1->identifier(), "sdb1");
    EXPECT_EQ(sdb1->shortDisplayName(), "sdb1");
    EXPECT_FALSE(sdb1->canHavePartitionMap());
    EXPECT_TRUE(disk("sdb")->canHavePartitionMap());

    // The tree: a partition's one parent is its whole disk.
    EXPECT_EQ(sdb1->parents(), std::vector<JTDiskPtr>{disk("sdb")});
    EXPECT_EQ(sdb1->firstParent(), disk("sdb"));
    EXPECT_TRUE(disk("sdb")->parents().empty());
    EXPECT_FALSE(disk("sdb")->firstParent());
    EXPECT_THAT(disk("sdb")->children(), ::testing::Contains(sdb1));
    EXPECT_TRUE(sdb1->children().empty());

    // A disk whose description lacks everything.
    auto bare = addDisk("sdk", {});
    // With nothing described, the block size falls back to 512, the display name to the device
    // name, and the numbers to 0.
    EXPECT_EQ(bare->mediaBlockSize(), 512u);
    EXPECT_EQ(bare->volumeNameForDisplay(), "sdk");
    EXPECT_TRUE(bare->volumeKind().isEmpty());
    EXPECT_FALSE(bare->volumeIsMountable());
    EXPECT_EQ(bare->mediaBSDMajor(), 0u);
    EXPECT_EQ(bare->partitionID(), 0u);
    EXPECT_EQ(bare->mediaBase(), 0); // whole
    EXPECT_TRUE(bare->ataDiskGeometry().isEmpty());
    EXPECT_FALSE(bare->isDiskImage());
    auto part = addDisk("sdk1", {});
    EXPECT_EQ(part->mediaBase(), -1); // no sysfs folder: unknown

    // Identify data as the drive would give it, for sdb only.
    JTDiskArbitration::instance()->setIdentifySource(
        [](const std::string &name) -> std::optional<std::array<uint16_t, 256>> {
            // Only sdb gets an answer, so the check on the bare disk below also shows that a disk
            // without identify data has an empty geometry.
            if (name != "sdb") return std::nullopt;
            std::array<uint16_t, 256> words{};
            // The expected geometry comes from words 1, 3 and 6. Word 53 is 0, which in ATA
            // identify data marks the current-geometry words as not valid.
            words[1] = 16383, words[3] = 16, words[6] = 63, words[53] = 0;
            return words;
        });
    auto g = disk("sdb")->ataDiskGeometry();
    EXPECT_EQ(g.value(QStringLiteral("Cylinders")).toInt(), 16383);
    EXPECT_EQ(g.value(QStringLiteral("Heads")).toInt(), 16);
    EXPECT_EQ(g.value(QStringLiteral("Sectors")).toInt(), 63);
    EXPECT_TRUE(bare->ataDiskGeometry().isEmpty());
    // The layer object is shared by the whole program, so the made-up source is taken out again
    // before other tests ask for a geometry.
    JTDiskArbitration::instance()->setIdentifySource({});
}

// Covers disks whose media path lies under the snapshot controller, and the guess at a volume's
// kind from its partition type.
TEST(JTDADisk, SnapshotPartnersAndKinds) {
    const std::string snapshots = "/sys/devices/virtual/com_veltrane_systems_SnapshotController/";
    addDisk("sdc", {});
    auto sdc1 = addDisk("sdc1", {{kDADiskDescriptionVolumeNameKey, std::string("Snap")},
                                 {kDADiskDescriptionMediaPathKey, snapshots + "sdc1"}});
    auto sdc2 = addDisk("sdc2", {{kDADiskDescriptionMediaPathKey, snapshots + "sdc2"}});
    EXPECT_TRUE(sdc2->isSnapshotDevice());
    // The partner link goes one way: sdc2 leads to sdc1, but sdc1 has no partner. sdc2 has no
    // volume name of its own, so "Snap" below can only come from sdc1.
    EXPECT_EQ(sdc2->snapshotPartner(), sdc1);
    EXPECT_FALSE(sdc1->snapshotPartner());
    EXPECT_EQ(sdc2->volumeName(), "Snap");
    EXPECT_TRUE(sdc2->mightContainKind(QStringLiteral("hfs")));
    // The media object: one object whichever way the disk is looked up.
    auto da = JTDiskArbitration::instance();
    EXPECT_EQ(da->diskFromIOMedia(QString::fromStdString(snapshots + "sdc2")), sdc2);
    EXPECT_EQ(
        JTDiskArbitration::init()->diskFromIOMedia(QString::fromStdString(snapshots + "sdc2")),
        da->diskFromBSDNameInUTF8String("/dev/sdc2"));
    EXPECT_FALSE(da->diskFromIOMedia(QStringLiteral("/sys/devices/none")));

    // Neither the name nor the GUID says "hfs" outright: the first is the case-sensitive variant,
    // the second the GPT type of HFS+ partitions. The third is the GPT type for Linux data and
    // must not match.
    auto hfsx = addDisk("sdd1", {{kDADiskDescriptionMediaContentKey, std::string("Apple_HFSX")}});
    auto guid = addDisk("sdd2", {{kDADiskDescriptionMediaContentKey,
                                  std::string("48465300-0000-11AA-AA11-00306543ECAC")}});
    auto linux = addDisk("sdd3", {{kDADiskDescriptionMediaContentKey,
                                   std::string("0FC63DAF-8483-4772-8E79-3D69D8477DE4")}});
    EXPECT_TRUE(hfsx->mightContainKind(QStringLiteral("hfs")));
    EXPECT_TRUE(guid->mightContainKind(QStringLiteral("hfs")));
    EXPECT_FALSE(linux->mightContainKind(QStringLiteral("hfs")));
    EXPECT_FALSE(hfsx->isSnapshotDevice());
}

// Follows one disk through changing mount tables, to separate what a flush forgets from what it
// keeps. Changing the table alone has no effect on a disk that has cached its mounts, hence the
// flush calls after each change.
TEST(JTDADisk, MountsRootBrowsingAndWhatAFlushKeeps) {
    auto sdm = addDisk("sdm", {});
    auto sdm1 = addDisk("sdm1", {});
    // The name begins with "sdm" but is no partition of it. Its mount must stay out of the list
    // for sdm, which a plain prefix comparison would let in.
    addDisk("sdma", {});
    TestLayer::setMountTable({entry("/dev/sdm1", "/mnt/m1", JTDiskValues::kMountDontBrowse),
                              entry("/dev/sdma", "/mnt/other")});
    sdm->flushCachedInformation();
    sdm1->flushCachedInformation();
    auto mounts = sdm->currentMounts();
    ASSERT_TRUE(mounts);
    // The whole disk reports the mount of its partition sdm1; 0x100000 is the value of
    // kMountDontBrowse set above.
    EXPECT_EQ(*mounts, std::vector<JTMountEntry>{entry("/dev/sdm1", "/mnt/m1", 0x100000)});
    ASSERT_TRUE(sdm1->mountInfo());
    EXPECT_FALSE(sdm1->isMountedAtRoot());
    EXPECT_FALSE(sdm1->isBrowsable());
    EXPECT_FALSE(sdm->isRootDevice());
    // Set by hand so that the check after the flush can tell a kept value from the default of 512.
    sdm1->setMediaBlockSize(4096);

    // Now on "/" and browsable: a flush drops the mounts but keeps what was
    // worked out about the root device, browsing and the block size.
    TestLayer::setMountTable({entry("/dev/sdm1", "/")});
    EXPECT_EQ(sdm1->currentMounts()->front().mountedAt, "/mnt/m1"); // cached
    sdm->flushCachedInformation();
    sdm1->flushCachedInformation();
    // This follows the new mount table, while the next line still gives the old answer although
    // the new entry has no flag against browsing.
    EXPECT_TRUE(sdm1->isMountedAtRoot());
    EXPECT_FALSE(sdm1->isBrowsable());
    EXPECT_FALSE(sdm->isRootDevice());
    EXPECT_EQ(sdm1->mediaBlockSize(), 4096u);
    // A disk never asked before gives true for the same kind of entry, which shows that the false
    // for sdm1 was remembered and not worked out again.
    auto fresh = addDisk("sdm2", {});
    TestLayer::setMountTable({entry("/dev/sdm2", "/")});
    fresh->flushCachedInformation();
    EXPECT_TRUE(fresh->isMountedAtRoot());
    EXPECT_TRUE(fresh->isBrowsable());

    // An unreadable table gives none and caches nothing.
    TestLayer::setMountTable({}, false);
    fresh->flushCachedInformation();
    EXPECT_FALSE(fresh->currentMounts());
    // There is deliberately no flush here. If the failed read had been cached as a result, the
    // next call would still give none.
    TestLayer::setMountTable({entry("/dev/sdm2", "/mnt/x")});
    ASSERT_TRUE(fresh->currentMounts());
    EXPECT_EQ(fresh->currentMounts()->size(), 1u);
    TestLayer::setMountTable({});
}

// A preset refusal serves as the probe: as long as it has not been used up, the service has not
// been asked.
TEST(JTDADisk, ClaimsAnswerAtOnceWhileHeldAndAskAgainAfterAFailure) {
    auto d = addDisk("sdn", {});
    EXPECT_TRUE(d->claimWithOptionsError(0));
    EXPECT_TRUE(d->claimed());
    // Held: the service is not asked (it would refuse now).
    TestLayer::backend()->preset_dissenter(Operation::claim, "sdn", {kDAReturnBusy, "in use"});
    EXPECT_TRUE(d->claimWithOptionsError(0));
    d->unclaim();
    EXPECT_FALSE(d->claimed());
    JTError error;
    // The claim was given up, so this one reaches the service and uses up the refusal preset
    // earlier. The claim after it finds no preset left and succeeds.
    EXPECT_FALSE(d->claimWithOptionsError(0, &error));
    EXPECT_EQ(error.code(), static_cast<int>(kDAReturnBusy));
    EXPECT_FALSE(d->claimed());
    // The failure was the service's answer, not remembered: it is asked again.
    EXPECT_TRUE(d->claimWithOptionsError(0));
    d->unclaim();
}

// First a refusal by the service, then a wait that runs out, each seen through the error it leaves
// behind.
TEST(JTDADisk, SynchronousUnmountRefusedAndATimeOut) {
    auto d = disk("sdb1");
    TestLayer::backend()->preset_dissenter(Operation::unmount, "sdb1",
                                           {kDAReturnBusy, "files open"});
    JTError error;
    EXPECT_FALSE(d->unmountWithOptionsError(0, &error));
    EXPECT_EQ(error.domain(), "JTDiskArbitrationErrorDomain");
    EXPECT_EQ(error.code(), static_cast<int>(kDAReturnBusy));
    EXPECT_EQ(error.localizedDescription(), "device busy");
    // The preset refusal applied to one unmount only, so the volume can be mounted and then
    // unmounted normally.
    EXPECT_TRUE(d->mountWithOptionsError(0, &error));
    EXPECT_TRUE(d->unmountWithOptionsError(0));

    // A date already passed: the wait ends with ETIMEDOUT, and the
    // completion that comes afterwards still finds its synchroniser.
    JTDiskOperationCallback *pending = nullptr;
    JTError late;
    // The operation given to run() only stores its callback and never answers, and the deadline
    // lies one second in the past, so only the time-out can end the wait.
    EXPECT_FALSE(JTDiskSynchroniser::run([&](JTDiskOperationCallback *cb) { pending = cb; }, &late,
                                         QDateTime::currentDateTime().addSecs(-1)));
    EXPECT_EQ(late.domain(), "NSPOSIXErrorDomain");
    EXPECT_EQ(late.code(), ETIMEDOUT);
    ASSERT_TRUE(pending);
    // run() has already returned here, so the callback must not have died with that call.
    pending->operationSucceededForDisk(d);
}

TEST(JTDADiskDeathTest, SynchronousCallsWhereTheyWouldWaitForThemselves) {
    // The "threadsafe" style runs the test program afresh for each death check instead of only
    // forking, which matters because the layer has threads running by now.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto d = disk("sdb1");
    EXPECT_DEATH(
        {
            JTDiskArbitration::instance()->acquireGlobalLock();
            d->unmountWithOptionsError(0);
        },
        "unmountWithOptions:error: called on the \"Disk Arbitration\" thread or under its global "
        "lock");
    // Here the call is made on the layer's own thread. The sleep keeps the child alive until the
    // posted block has run; if nothing aborts it within that time, the statement returns and the
    // check fails.
    EXPECT_DEATH(
        {
            JTDiskArbitration::instance()->session().post([d] { d->mountWithOptionsError(0); });
            std::this_thread::sleep_for(10s);
        },
        "mountWithOptions:error: called on the \"Disk Arbitration\" thread");
}

// Lookups, flushes and fan-outs at once: the cached values take the global
// lock before a disk's monitor (ThreadSanitizer reports an inversion).
TEST(JTDADisk, ConcurrentLookupsFlushesAndFanOuts) {
    auto d = addDisk("sdt1", {{kDADiskDescriptionVolumeNameKey, std::string("T")}});
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Three threads look the disk up and read its values, and only the first also flushes, so
    // readers meet caches being emptied under them while the main thread changes the name.
    for (int t = 0; t < 3; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300 && !stop; i++) {
                auto x = disk("sdt1");
                if (t == 0) x->flushCachedInformation();
                (void)x->bestName();
                (void)x->volumeName();
                (void)x->currentMounts();
                (void)x->isRootDevice();
            }
        });
    // The name alternates, and the last round, i = 49, is odd and so leaves "T". The count must
    // stay even for the check at the end to hold.
    for (int i = 0; i < 50; i++)
        TestLayer::backend()->set_value("sdt1", kDADiskDescriptionVolumeNameKey,
                                        std::string(i % 2 ? "T" : "U"));
    stop = true;
    for (auto &t : threads) t.join();
    // The last change may still be on its way through the layer when the threads have ended, so it
    // is let through before the name is read.
    TestLayer::settle();
    EXPECT_EQ(d->volumeName(), "T"); // the last change
}

// Runs tests with mounting sent through the fake helper, whose recorded requests and preset
// answers they inspect.
struct HelperMount : FakeHelper::Test {
    void SetUp() override {
        FakeHelper::Test::SetUp();
        TestLayer::backend();
        JTDiskArbitration::instance()->setUseHelperToMount(true);
    }
    // The switch sits on the shared layer object. Left on, it would send the mounts of later tests
    // to the helper as well.
    void TearDown() override {
        JTDiskArbitration::instance()->setUseHelperToMount(false);
        FakeHelper::Test::TearDown();
    }
};

TEST_F(HelperMount, WordsStatusAndReasons) {
    auto d = disk("sdb1");
    Outcome ok;
    d->mountWithCallback(&ok);
    // The completion comes through this thread's event loop, so the loop has to run while waiting;
    // merely sleeping would never see it.
    ASSERT_TRUE(runEventLoopUntil([&] { return ok.finished(); }));
    EXPECT_EQ(ok.code, 0);
    auto requests = FakeHelper::requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(std::vector<std::string>(requests[0].begin() + 1, requests[0].end()),
              (std::vector<std::string>{"mount", "1", "sdb1", "0"}));

    // The reply's bytes become the reason just as they are, line feed included. An empty reply and
    // one that is not valid UTF-8 both give a null reason, while the status still arrives as the
    // code.
    struct Case {
        int status;
        std::string data;
        bool nullReason;
    } cases[] = {{16, "volume busy\n", false}, {5, "", true}, {22, "\xff\xfe", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        FakeHelper::setAnswer(c.status, c.data);
        Outcome failed;
        d->unmountWithOptionsCallback(0x80000, &failed);
        ASSERT_TRUE(runEventLoopUntil([&] { return failed.finished(); }));
        EXPECT_EQ(failed.code, c.status);
        EXPECT_EQ(failed.reason.isNull(), c.nullReason);
        if (!c.nullReason) {
            EXPECT_EQ(failed.reason, QString::fromStdString(c.data));
        }
    }
    requests = FakeHelper::requests();
    // One mount and three unmounts make four requests. Options travel as decimal text, so 0x80000
    // arrives as "524288".
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(requests[1].begin() + 1, requests[1].end()),
              (std::vector<std::string>{"unmount", "1", "sdb1", "524288"}));
}

// Waiting on the main thread would block the event loop that delivers the helper's completion, so
// the call must abort instead of hanging. The switch is set inside the death statement, so it
// changes only the child process.
TEST(HelperMountDeathTest, SynchronousMountOnTheMainThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto d = disk("sdb1");
    EXPECT_DEATH(
        {
            JTDiskArbitration::instance()->setUseHelperToMount(true);
            d->mountWithOptionsError(0);
        },
        "mountWithOptions:error: called on the main thread while mounting through the helper");
}

TEST_F(HelperMount, SynchronousMountOffTheMainThread) {
    auto d = disk("sdb1");
    FakeHelper::setAnswer(0);
    // -1 stands for "not finished"; the worker stores 1 for success or 0 for failure, and that
    // change is what ends the event loop below.
    std::atomic<int> result{-1};
    std::thread worker([&] { result = d->mountWithOptionsError(0) ? 1 : 0; });
    // The helper's completion comes through the main thread's event loop.
    EXPECT_TRUE(runEventLoopUntil([&] { return result != -1; }));
    worker.join();
    EXPECT_EQ(result.load(), 1);
}

// A refusal of rights and a failure of the helper's disk arbitration reach
// the caller as different errors, the latter with the back end's message.
TEST_F(HelperMount, RefusalAndBackEndFailureReachTheCallerDistinctly) {
    auto d = disk("sdb1");
    struct Case {
        int32_t status;
        std::string data;
        QString description;
        QString reason;
    } cases[] = {
        {authorization_denied, "", QStringLiteral("authorisation denied"), QString()},
        {authorization_canceled, "", QStringLiteral("authorisation cancelled"), QString()},
        {HELPER_BACKEND_FAILED, "diskArbitrationNotAvailable",
         QStringLiteral("the helper could not reach disk arbitration"),
         QStringLiteral("diskArbitrationNotAvailable")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        FakeHelper::setAnswer(c.status, c.data);
        JTError error;
        std::atomic<int> result{-1};
        std::thread worker([&] { result = d->unmountWithOptionsError(0, &error) ? 1 : 0; });
        EXPECT_TRUE(runEventLoopUntil([&] { return result != -1; }));
        // The worker writes error, so it is read only after the join.
        worker.join();
        // The status arrives unchanged as the error's code in all three cases. Only the back end's
        // failure carries a reason, taken from the reply's data; the two authorisation results
        // come with an empty reply and are told apart by code and description.
        EXPECT_EQ(result.load(), 0);
        EXPECT_EQ(error.domain(), QStringLiteral("JTDiskArbitrationErrorDomain"));
        EXPECT_EQ(error.code(), c.status);
        EXPECT_EQ(error.userInfo().value(QStringLiteral("NSLocalizedDescription")).toString(),
                  c.description);
        EXPECT_EQ(error.userInfo().value(QStringLiteral("NSLocalizedFailureReason")).toString(),
                  c.reason);
    }
}

QByteArray iconFile(const char *name) {
    return readFile(QStringLiteral(KORVANE_SOURCE_DIR "/share/korvane/") + QLatin1String(name));
}

// Two threads ask for the same icon at once, and a single request must serve both. The main thread
// sits in join() without running its event loop, so this call, unlike a mount, must not depend on
// that loop.
TEST_F(HelperMount, VolumeIconIsAskedForOnceAtATime) {
    auto d = addDisk("sdi1", {});
    const QByteArray png = iconFile("Removable.png");
    ASSERT_FALSE(png.isEmpty());
    FakeHelper::setAnswer(0, png.toStdString());
    QImage first, second;
    std::thread a([&] { first = d->volumeIcon(); });
    std::thread b([&] { second = d->volumeIcon(); });
    a.join();
    b.join();
    // The reply's bytes are the icon file, read as an image.
    EXPECT_EQ(first, QImage::fromData(png));
    EXPECT_FALSE(first.isNull());
    EXPECT_EQ(second, first);
    auto requests = FakeHelper::requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(std::vector<std::string>(requests[0].begin() + 1, requests[0].end()),
              (std::vector<std::string>{"icon_for_disk", "/dev/sdi1"}));

    // No custom icon (100): none, silently, remembered until a flush; any
    // other failure is logged with its status.
    struct Case {
        int status;
        bool logged;
    } cases[] = {{100, false}, {2, true}};
    // The request made by the two threads above is already counted. Each case adds exactly one
    // although it asks twice, so the total goes to 2 and then 3: a failure is remembered too,
    // whatever its status.
    size_t asked = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        LogRecorder log;
        // Without this flush the icon or failure remembered from before would answer, and the new
        // status would never be asked for.
        d->flushCachedInformation();
        FakeHelper::setAnswer(c.status);
        EXPECT_TRUE(d->volumeIcon().isNull());
        EXPECT_TRUE(d->volumeIcon().isNull());
        EXPECT_EQ(FakeHelper::requests().size(), ++asked);
        EXPECT_EQ(log.contains(QStringLiteral("Unable to get volume icon (%1)").arg(c.status)),
                  c.logged);
    }
}

} // namespace
