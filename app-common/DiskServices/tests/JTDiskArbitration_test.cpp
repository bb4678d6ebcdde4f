/*
 * Tests the disk arbitration layer against an in-process back end whose disks come and go on
 * command. A delegate is set on a proxy, and the shared instance replays the visible disks to it
 * on the caller's thread, then delivers later events and approval questions from another thread.
 * Most tests therefore change the back end, call settle() and only then assert. The instance, and
 * the back end's disks, carry over from one test to the next within a process, so each test must
 * detach its delegates and drop its registrations before its locals die.
 */
#include "DiskServices/JTDiskArbitration.h"
#include "TestLayer.h"

#include "JTApp/JTNotificationCenter.h"
#include "platform/diskarb/memory_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace {

std::shared_ptr<diskarb::MemoryBackend> backend() {
    return TestLayer::backend();
}

// Needed between a change to the back end and the assertions about it, because the resulting
// events are delivered on another thread.
void settle() {
    TestLayer::settle();
}

// Logs appearances as "+name" and disappearances as "-name". Calls come from the test's thread
// during a replay and from the arbitration thread later, hence the atomics and the lock.
struct Recorder : JTDiskArbitrationDelegate {
    // Returned by respondsTo(), so a test that wants other callbacks changes this before calling
    // setDelegate.
    unsigned answers = kDiskAppeared | kDiskDisappeared;
    bool refuseMount = false;
    QString reason;
    std::atomic<int> mountAsked{0}, mightEject{0};
    std::mutex lock;
    std::vector<std::string> events;
    // Runs parallel to events: note() pushes to both under one lock, so threads[i] is the thread
    // that delivered events[i].
    std::vector<std::thread::id> threads;
    unsigned respondsTo() const override { return answers; }
    void note(const std::string &e) {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(e);
        threads.push_back(std::this_thread::get_id());
    }
    void diskArbitrationDiskAppeared(JTDiskArbitration *, const JTDiskPtr &d) override {
        note("+" + d->mediaBSDName().toStdString());
    }
    void diskArbitrationDiskDisappeared(JTDiskArbitration *, const JTDiskPtr &d) override {
        note("-" + d->mediaBSDName().toStdString());
    }
    bool diskArbitrationShouldMountDiskReason(JTDiskArbitration *, const JTDiskPtr &,
                                              QString *why) override {
        // Counted before the answer is chosen, so a count of zero proves that the delegate was not
        // asked at all.
        mountAsked++;
        if (refuseMount) *why = reason;
        return !refuseMount;
    }
    void diskArbitrationMightEjectDisk(JTDiskArbitration *, const JTDiskPtr &) override {
        mightEject++;
    }
};

// Turns the two callbacks into one result the test can block on. It serves a single operation,
// since a promise can be set once and its future taken once; each mount needs its own Waiter.
struct Waiter : JTDiskOperationCallback {
    std::promise<std::pair<int32_t, QString>> p;
    // Success is stored as code 0 with an empty reason, so callers test one pair for both
    // outcomes.
    void operationSucceededForDisk(const JTDiskPtr &) override { p.set_value({0, {}}); }
    void operationFailedForDiskErrorCodeReason(const JTDiskPtr &, int32_t code,
                                               const QString &reason) override {
        p.set_value({code, reason});
    }
    std::pair<int32_t, QString> get() {
        auto f = p.get_future();
        EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
        return f.get();
    }
};

TEST(JTDiskArbitrationDeathTest, ProxiesOnOneImmortalSingleton) {
    // The threadsafe style starts the test binary afresh for each death statement instead of going
    // on in a bare fork, which matters because the layer runs a thread of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    backend();
    auto a = JTDiskArbitration::init();
    auto b = JTDiskArbitration::init();
    EXPECT_NE(a, b);
    EXPECT_EQ(JTDiskArbitration::instance(), JTDiskArbitration::instance());
    // Both proxies go first: the instance must outlive them and be left without a delegate.
    a.reset();
    b.reset();
    EXPECT_EQ(JTDiskArbitration::instance()->delegate(), nullptr);
    // The statement runs in a child process, so the instance here survives it. The text is matched
    // against what the child writes to stderr.
    EXPECT_DEATH(delete JTDiskArbitration::instance(), "JTDiskArbitration is immortal");
    EXPECT_DEATH(JTDiskArbitration::instance()->setDelegate(nullptr),
                 "JTDiskArbitration delegation should only occur via a proxy");
}

TEST(JTDiskArbitration, LateDelegateHearsOfVisibleDisksAndTheThreadIsNamed) {
    backend();
    auto proxy = JTDiskArbitration::init();
    // Lets the disks already present become known, so that setDelegate has something to replay.
    settle();
    Recorder r;
    proxy->setDelegate(&r);
    {
        std::lock_guard<std::mutex> g(r.lock);
        // A superset, because disks other than these two may be visible as well.
        EXPECT_THAT(r.events, ::testing::IsSupersetOf({"+sdb", "+sdb1"}));
        for (auto t : r.threads) EXPECT_EQ(t, std::this_thread::get_id());
    }
    // Later events arrive on the "Disk Arbitration" thread.
    std::atomic<bool> notified{false};
    auto token = JTNotificationCenter::defaultCenter().addObserverForName(
        QStringLiteral("JTDiskDisappeared"), nullptr, [&](const JTNotification &) {
            // Taking this lock here works because note() has released it by the time a delegate
            // call returns, and the notification comes after those calls.
            std::lock_guard<std::mutex> g(r.lock);
            // The delegates were told first, and the lock is not held.
            notified = !r.events.empty() && r.events.back() == "-sdq" &&
                       !JTDiskArbitration::instance()->holdsGlobalLock();
        });
    // Added and removed with no settle() between, so both events may be queued together; the
    // observer still expects "-sdq" to be the latest one.
    backend()->add_disk("sdq", {});
    backend()->remove_disk("sdq");
    settle();
    EXPECT_TRUE(notified);
    // The observer captures locals of this test by reference, so it must be gone before they are.
    JTNotificationCenter::defaultCenter().removeObserver(token);
    {
        std::lock_guard<std::mutex> g(r.lock);
        EXPECT_NE(r.threads.back(), std::this_thread::get_id());
    }
    char comm[64] = {};
    bool found = false;
    DIR *dir = opendir("/proc/self/task");
    ASSERT_NE(dir, nullptr);
    while (dirent *e = readdir(dir)) {
        std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
        FILE *f = fopen(path.c_str(), "r");
        // A thread may end between readdir and fopen, and "." has no comm file; such entries are
        // passed over.
        if (!f) continue;
        // Linux keeps 15 characters of a thread name, so the 16 of "Disk Arbitration" lose their
        // last, and comm adds a newline.
        if (fgets(comm, sizeof comm, f) && std::string(comm) == "Disk Arbitratio\n") found = true;
        fclose(f);
    }
    closedir(dir);
    EXPECT_TRUE(found);
    // The recorder was declared after the proxy and is destroyed before it, so the proxy must let
    // go of it here.
    proxy->setDelegate(nullptr);
}

TEST(JTDiskArbitration, FirstRefusalWinsAndApprovalsFollowTheDelegates) {
    backend();
    auto p1 = JTDiskArbitration::init();
    auto p2 = JTDiskArbitration::init();
    Recorder first, second;
    first.answers = second.answers = JTDiskArbitrationDelegate::kShouldMount |
                                     JTDiskArbitrationDelegate::kShouldEject |
                                     JTDiskArbitrationDelegate::kMightEject;
    first.refuseMount = true;
    first.reason = QStringLiteral("defragmenting");
    p1->setDelegate(&first);
    p2->setDelegate(&second);
    auto da = JTDiskArbitration::instance();
    // Two delegates with three flags each come to two registrations, one for each kind of
    // approval.
    EXPECT_THAT(da->registeredApprovals(), ::testing::UnorderedElementsAre(
                                               diskarb::Approval::mount, diskarb::Approval::eject));
    auto disk = da->diskFromBSDName(QStringLiteral("sdb1"));
    ASSERT_TRUE(disk);
    Waiter w;
    disk->mountWithCallback(&w);
    auto [code, reason] = w.get();
    // The code has its top bit set and is negative as an int32_t, so it is compared as unsigned.
    EXPECT_EQ(static_cast<uint32_t>(code), 0xF8DA0001u);
    EXPECT_EQ(reason, "defragmenting");
    EXPECT_EQ(second.mountAsked.load(), 0);
    // Nobody refuses an eject: everyone hears it might happen.
    EXPECT_FALSE(backend()->ask_approval(diskarb::Approval::eject, "sdb1"));
    EXPECT_EQ(first.mightEject.load(), 1);
    EXPECT_EQ(second.mightEject.load(), 1);
    // The two ways to take a delegate away, destroying its proxy and setting null, must both
    // withdraw its approvals, in the layer and in the back end.
    p1.reset();
    p2->setDelegate(nullptr);
    EXPECT_TRUE(da->registeredApprovals().empty());
    EXPECT_TRUE(backend()->approval_registrations().empty());
}

TEST(JTDiskArbitration, OneObjectPerDiskAndLookupsRacingTheLastRelease) {
    backend();
    auto da = JTDiskArbitration::instance();
    // Held for the comparisons below: while this reference lives, a lookup by name, by device path
    // or by ref must give the same object.
    auto a = da->diskFromBSDName(QStringLiteral("sdb1"));
    auto b = da->diskFromBSDNameInUTF8String("/dev/sdb1");
    auto c = da->diskFromDADiskRef(a->diskRef());
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_FALSE(da->diskFromBSDName(QString()));
    EXPECT_FALSE(da->diskFromBSDName(QStringLiteral("sdx9")));
    EXPECT_FALSE(da->diskFromUUID(nullptr));
    JTUUID unknown;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(da->diskFromUUID(&unknown, 0.2));
    // The lookup has to use up its 0.2 s timeout; 190 ms leaves a little room for clock
    // differences.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 190ms);
    t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(da->diskFromUUID(&unknown));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 150ms); // no wait for 0

    // A disk that has gone: nobody keeps its object, so every lookup races
    // the other thread's last release.
    backend()->add_disk("sdr", {});
    settle();
    // Keeps the ref but not the disk object, which is a temporary of this statement.
    auto ref = da->diskFromBSDName(QStringLiteral("sdr"))->diskRef();
    backend()->remove_disk("sdr");
    settle();
    std::atomic<bool> stop{false};
    // Each d is released at the end of its pass, so two threads doing this keep creating and
    // dropping the object against each other. The shared stop flag ends both at the first failure.
    auto churn = [&] {
        for (int i = 0; i < 3000 && !stop; i++) {
            auto d = da->diskFromDADiskRef(ref);
            if (!d || !d->managed() || d->mediaBSDName() != "sdr") {
                stop = true;
                ADD_FAILURE() << "a lookup handed out a wrong or dying disk";
            }
        }
    };
    std::thread other(churn);
    churn();
    other.join();
    // With x held, the second lookup must find the same object although the disk itself has been
    // removed.
    auto x = da->diskFromDADiskRef(ref);
    EXPECT_EQ(x, da->diskFromDADiskRef(ref));
}

TEST(JTDiskArbitration, PeekSlotsAndGenerations) {
    backend();
    auto da = JTDiskArbitration::instance();
    std::vector<std::unique_ptr<JTDiskArbitrationRegistration>> regs;
    std::atomic<int> calls{0};
    for (int i = 0; i < 16; i++) {
        regs.push_back(da->registerDiskPeekCallback(
            i, [&](const JTDiskPtr &, void *) { calls++; }, nullptr));
        ASSERT_TRUE(regs.back()) << i;
    }
    // The sixteen slots are taken, so one more registration yields an empty pointer.
    EXPECT_FALSE(da->registerDiskPeekCallback(
        0, [](const JTDiskPtr &, void *) {}, nullptr));
    uint64_t oldTag = regs[3]->tag();
    regs[3]->unregister();
    regs[3]->unregister(); // a second time does nothing
    int ctx = 7;
    int seenContext = 0;
    auto again = da->registerDiskPeekCallback(
        0, [&](const JTDiskPtr &, void *c) { seenContext = *static_cast<int *>(c); }, &ctx);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->slot(), 3);
    // The freed slot is reused with a tag 16 higher, which leaves the low four bits alone: a tag
    // of 3 would become 19, and 19 % 16 is still 3. That difference is how a stale tag is told
    // from the current one.
    EXPECT_EQ(again->tag(), oldTag + 16);
    auto ref = *da->session().disk_from_bsd_name("sdb");
    calls = 0;
    da->peekCallback(oldTag, ref); // stale: nothing
    EXPECT_EQ(seenContext, 0);
    da->peekCallback(again->tag(), ref);
    EXPECT_EQ(seenContext, 7);
    EXPECT_EQ(calls.load(), 0);
    // regs was declared before calls and would outlive it, while its callbacks capture calls by
    // reference; the registrations are therefore dropped by hand.
    regs.clear();
    again.reset();
}

// Delegates that call back into the layer during fan-outs and approvals,
// and a delegate taken away while an approval runs on it.
struct CallsBack : JTDiskArbitrationDelegate {
    std::shared_ptr<JTDiskArbitrationProxy> proxy;
    std::atomic<int> appeared{0}, approvals{0};
    std::atomic<bool> inside{false};
    std::promise<void> entered;
    std::shared_future<void> release;
    unsigned respondsTo() const override { return kDiskAppeared | kShouldMount; }
    // Counts an appearance only if each nested lookup succeeds, so a failed call back into the
    // layer shows up as a missing count.
    void diskArbitrationDiskAppeared(JTDiskArbitration *da, const JTDiskPtr &d) override {
        // Lookups, the whole disk and the visible list, from the fan-out.
        if (da->diskFromBSDName(d->mediaBSDName()) == d && d->wholeDisk() &&
            !da->visibleDisks().empty() && proxy->diskFromBSDName(QStringLiteral("sdb")))
            appeared++;
    }
    bool diskArbitrationShouldMountDiskReason(JTDiskArbitration *da, const JTDiskPtr &d,
                                              QString *) override {
        inside = true;
        // Without a release future the approval runs straight through. With one it signals entered
        // and blocks; entered can be set once, so a single approval may run in that mode.
        if (release.valid()) {
            entered.set_value();
            release.wait();
        }
        bool ok = da->diskFromBSDName(d->mediaBSDName()) == d && d->volumeName() == "Data";
        approvals++;
        inside = false;
        return ok;
    }
};

TEST(JTDiskArbitration, DelegatesCallIntoTheLayerAndAreWaitedForWhenTakenAway) {
    backend();
    auto da = JTDiskArbitration::instance();
    settle();
    CallsBack d;
    d.proxy = JTDiskArbitration::init();
    d.proxy->setDelegate(&d);
    // The replay has finished when setDelegate returns, so this count is a stable base for the
    // exact check after sdo is added.
    int replayed = d.appeared.load();
    EXPECT_GE(replayed, 2); // sdb and sdb1, on this thread
    backend()->add_disk("sdo", {});
    settle();
    EXPECT_EQ(d.appeared.load(), replayed + 1);
    auto sdb1 = da->diskFromBSDName(QStringLiteral("sdb1"));
    Waiter w;
    sdb1->mountWithCallback(&w);
    EXPECT_EQ(w.get().first, 0);
    EXPECT_EQ(d.approvals.load(), 1);
    // Unmounted again so that the next mount starts from the same state and asks for approval
    // anew.
    EXPECT_TRUE(sdb1->unmountWithOptionsError(0));

    // Taken away while an approval runs on another thread: setDelegate
    // returns only once that call has ended.
    std::promise<void> go;
    d.release = go.get_future().share();
    Waiter held;
    sdb1->mountWithCallback(&held);
    d.entered.get_future().wait();
    // Starts as true, so it can become false only if the other thread saw the approval finished
    // after setDelegate returned.
    std::atomic<bool> insideAtReturn{true};
    // Needs a thread of its own: setDelegate blocks until the approval ends, and the approval
    // waits for go, which this thread sets further down.
    std::thread away([&] {
        d.proxy->setDelegate(nullptr);
        insideAtReturn = d.inside.load();
    });
    std::this_thread::sleep_for(50ms); // give it time to return too early
    go.set_value();
    away.join();
    EXPECT_FALSE(insideAtReturn.load());
    EXPECT_EQ(held.get().first, 0);
    EXPECT_TRUE(sdb1->unmountWithOptionsError(0));
    // Gone: later mounts do not ask it.
    Waiter later;
    sdb1->mountWithCallback(&later);
    EXPECT_EQ(later.get().first, 0);
    EXPECT_TRUE(sdb1->unmountWithOptionsError(0));
    // The first mount and the held one; the mount after the removal adds nothing.
    EXPECT_EQ(d.approvals.load(), 2);
    EXPECT_TRUE(da->registeredApprovals().empty());
    d.proxy.reset();
}

TEST(JTDiskArbitration, ErrorTexts) {
    EXPECT_EQ(JTDiskArbitration::stringForErrorCode(0), "success");
    EXPECT_EQ(JTDiskArbitration::stringForErrorCode(static_cast<int32_t>(0xF8DA0002)),
              "device busy");
    // A code without a text is shown as eight hex digits, padded with zeros.
    EXPECT_EQ(JTDiskArbitration::stringForErrorCode(0x1234), "unknown error (0x00001234)");
    // The description comes from the code alone, while the caller's reason travels separately in
    // the user info.
    JTError e = JTDiskArbitration::diskArbitrationErrorWithCodeReason(
        static_cast<int32_t>(0xF8DA0009), QStringLiteral("not root"));
    EXPECT_EQ(e.domain(), "JTDiskArbitrationErrorDomain");
    EXPECT_EQ(e.localizedDescription(), "privileged operation");
    EXPECT_EQ(e.userInfo().value(QStringLiteral("NSLocalizedFailureReason")).toString(),
              "not root");
}

} // namespace
