/*
 * Drives disk sessions against an in-memory back end, where disks can be added, changed and
 * removed at will. Events and completions reach a session's callbacks through the ThreadDispatcher
 * it is scheduled on, so tests wait with a Done or with drain() before they look at what was
 * recorded. Sessions sharing one back end stand for separate clients, which lets approvals, peeks
 * and claims be tried between two of them. A session has to be invalidated and dropped while its
 * dispatcher still exists. The last test repeats that teardown while another thread keeps
 * announcing a disk.
 */
#include "platform/diskarb/memory_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <future>
#include <unistd.h>

using namespace diskarb;
using namespace std::chrono_literals;

namespace {

// Waits for an operation's completion, which arrives on the dispatcher.
struct Done {
    // Good for one operation only: a promise can be set once and hand out its future once. The
    // callback also points back at this object, which must therefore outlive the operation.
    std::promise<Result> p;
    std::thread::id thread;
    Completion cb() {
        return [this](const DADisk &, const Result &r) {
            // Stored before set_value, which publishes it: once get() has returned, the test may
            // read it without a lock.
            thread = std::this_thread::get_id();
            p.set_value(r);
        };
    }
    // An empty Result means success; otherwise it holds a Dissenter with a status and a text.
    Result get() {
        auto f = p.get_future();
        EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
        return f.get();
    }
};

// The back end and the thread are declared before the session, which is created from the one and
// scheduled on the other.
struct SessionTest : ::testing::Test {
    std::shared_ptr<MemoryBackend> backend = MemoryBackend::create();
    ThreadDispatcher thread{"Disk Arbitration"};
    std::shared_ptr<Session> session = Session::create(backend);
    SessionTest() { session->schedule(&thread); }
    ~SessionTest() override {
        // This runs before the members are destroyed, so the dispatcher is still there while the
        // back end settles and the session is shut down.
        backend->settle();
        session->invalidate();
        session.reset();
    }
    // Describes a mountable volume with no mount path yet. The name later shows up in that path:
    // "Data" is mounted at /Volumes/Data.
    Description hfs(const char *name) {
        return {{kDADiskDescriptionVolumeKindKey, std::string("hfs")},
                {kDADiskDescriptionVolumeNameKey, std::string(name)},
                {kDADiskDescriptionVolumeMountableKey, true}};
    }
};

TEST_F(SessionTest, EventsArriveOnTheSchedulingThreadWithTheChangedKeys) {
    std::vector<std::string> seen;
    std::vector<std::thread::id> threads;
    session->on_disk_appeared([&](const DADisk &d) {
        seen.push_back("+" + d.bsd_name());
        threads.push_back(std::this_thread::get_id());
    });
    session->on_disk_disappeared([&](const DADisk &d) { seen.push_back("-" + d.bsd_name()); });
    // The mark in front tells the events apart: + appeared, - disappeared, ~ changed. A change
    // also records its first key, and at() throws if the list of keys is empty.
    session->on_description_changed([&](const DADisk &d, const std::vector<std::string> &keys) {
        seen.push_back("~" + d.bsd_name() + ":" + keys.at(0));
    });
    backend->add_disk("sdb", {});
    backend->add_disk("sdb1", hfs("Data"));
    backend->set_value("sdb1", kDADiskDescriptionVolumeNameKey, std::string("Renamed"));
    backend->remove_disk("sdb1");
    backend->remove_disk("sdb1"); // already gone: nothing
    // The callbacks fill both vectors on the dispatcher's thread without a lock, so nothing may
    // read them until the queue has been drained.
    thread.drain();
    EXPECT_THAT(seen, ::testing::ElementsAre("+sdb", "+sdb1", "~sdb1:DAVolumeName", "-sdb1"));
    for (auto t : threads) EXPECT_NE(t, std::this_thread::get_id());

    // The thread shows under the name Linux keeps: its first 15 bytes.
    bool found = false;
    DIR *dir = opendir("/proc/self/task");
    ASSERT_NE(dir, nullptr);
    while (dirent *e = readdir(dir)) {
        // A thread may end between readdir and this open; getline then fails and the entry is
        // passed over.
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        // "Disk Arbitration" has 16 characters, so its last letter is cut off.
        if (std::getline(comm, name) && name == "Disk Arbitratio") found = true;
    }
    closedir(dir);
    EXPECT_TRUE(found);
}

TEST_F(SessionTest, LookupsByNamePathAndUuid) {
    backend->add_disk("loop3", {});
    backend->add_disk("loop3p1", hfs("Data"));
    auto a = session->disk_from_bsd_name("loop3p1");
    auto b = session->disk_from_bsd_name("/dev/loop3p1");
    ASSERT_TRUE(a && b);
    // The /dev/ prefix makes no difference: both spellings give equal disks with equal hashes.
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->hash(), b->hash());
    EXPECT_FALSE(session->disk_from_bsd_name(""));
    EXPECT_FALSE(session->disk_from_bsd_name("loop3p2"));
    auto whole = session->whole_disk(*a);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->bsd_name(), "loop3");
    // A whole disk is its own whole disk, so callers needn't check which kind they hold.
    EXPECT_EQ(*session->whole_disk(*whole), *whole);

    // A UUID that shows up late is found within the time-out.
    const std::string uuid = "48465300-0000-11AA-AA11-00306543ECAC";
    // The UUID is set about 100 ms into the lookup below, which must notice the change while it
    // waits.
    std::thread late([&] {
        std::this_thread::sleep_for(100ms);
        backend->set_value("loop3p1", kDADiskDescriptionMediaUUIDKey, uuid);
    });
    auto found = session->disk_from_uuid(uuid, 5.0);
    // Joined before the ASSERT, which returns from the test on failure; destroying a thread that
    // is still joinable would end the process.
    late.join();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->bsd_name(), "loop3p1");

    // An unknown one gives none after about the time-out, at once for 0.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(session->disk_from_uuid("00000000-0000-0000-0000-000000000001", 0.3));
    auto waited = std::chrono::steady_clock::now() - t0;
    // The lower bound leaves 10 ms of slack under the 0.3 s asked for, and the upper one leaves
    // room for a busy machine.
    EXPECT_GE(waited, 290ms);
    EXPECT_LT(waited, 2s);
    t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(session->disk_from_uuid("00000000-0000-0000-0000-000000000001", 0));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
    EXPECT_FALSE(session->disk_from_uuid("", 1.0));
}

TEST_F(SessionTest, FirstDissentingApproverWinsAndLaterOnesAreNotAsked) {
    auto other = Session::create(backend);
    ThreadDispatcher other_thread{"other client"};
    other->schedule(&other_thread);
    std::atomic<int> second_asked{0};
    // Registered before the other session's approver, so it is asked first, even though the mount
    // is requested by the other session. Its refusal settles the matter and the counter below
    // stays at 0.
    session->on_approval(Approval::mount, [](const DADisk &) -> Result {
        return Dissenter{kDAReturnError, "busy defragmenting"};
    });
    other->on_approval(Approval::mount, [&](const DADisk &) -> Result {
        second_asked++;
        return std::nullopt;
    });
    backend->add_disk("sdb1", hfs("Data"));
    auto disk = *session->disk_from_bsd_name("sdb1");
    Done done;
    other->mount(disk, "", 0, done.cb());
    Result r = done.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, kDAReturnError);
    EXPECT_EQ(r->text, "busy defragmenting");
    EXPECT_EQ(second_asked.load(), 0);
    // A refused mount must leave the description without a volume path.
    EXPECT_FALSE(desc_string(*session->describe(disk), kDADiskDescriptionVolumePathKey).size());

    // Asked as another process would ask.
    r = backend->ask_approval(Approval::mount, "sdb1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "busy defragmenting");
    // No approver is registered for eject, so nobody objects and the result is empty.
    EXPECT_FALSE(backend->ask_approval(Approval::eject, "sdb1"));
    // The other session's approver refers to locals of this test, and its dispatcher is a local
    // too, so the session is taken down here before either goes away.
    backend->settle();
    other->invalidate();
    other.reset();
}

TEST_F(SessionTest, MountUnmountEjectAndPresetDissenters) {
    // The device model marks this as a disk image, which the eject further down depends on.
    backend->add_disk("image0", {{kDADiskDescriptionDeviceModelKey, std::string("Disk Image")}});
    backend->add_disk("image0p1", hfs("Data"));
    auto disk = *session->disk_from_bsd_name("image0p1");
    {
        Done d;
        session->mount(disk, "", 0, d.cb());
        EXPECT_FALSE(d.get());
        // The test body doesn't run on the dispatcher, so is_current() is false here and the
        // comparison of thread ids decides.
        EXPECT_TRUE(thread.is_current() || d.thread != std::this_thread::get_id());
        EXPECT_EQ(desc_string(*session->describe(disk), kDADiskDescriptionVolumePathKey),
                  "/Volumes/Data");
    }
    {
        // Mounting a volume that is already mounted is refused, not quietly accepted.
        Done d;
        session->mount(disk, "", 0, d.cb());
        ASSERT_TRUE(d.get().has_value());
    }
    // A preset dissenter is used up by one operation: the first unmount gets kDAReturnBusy, the
    // second succeeds, and the third finds nothing mounted.
    backend->preset_dissenter(Operation::unmount, "image0p1", {kDAReturnBusy, "in use"});
    {
        Done d;
        session->unmount(disk, 0, d.cb());
        auto r = d.get();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, kDAReturnBusy);
    }
    {
        Done d;
        session->unmount(disk, 0, d.cb());
        EXPECT_FALSE(d.get());
    }
    {
        Done d;
        session->unmount(disk, 0, d.cb());
        auto r = d.get();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, kDAReturnNotMounted);
    }
    // Eject takes the whole image away; those who asked hear of it.
    std::vector<std::string> gone;
    session->on_disk_disappeared([&](const DADisk &d) { gone.push_back(d.bsd_name()); });
    {
        Done d;
        // Only the partition is passed in, yet the whole disk goes with it, partition first.
        session->eject(disk, 0, d.cb());
        EXPECT_FALSE(d.get());
    }
    thread.drain();
    EXPECT_THAT(gone, ::testing::ElementsAre("image0p1", "image0"));
    {
        Done d;
        // The DADisk value outlives the disk it names; using it afterwards gives an error status
        // through the completion.
        session->mount(disk, "", 0, d.cb());
        auto r = d.get();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, kDAReturnNotFound);
    }
    backend->add_disk("sda", {});
    {
        Done d;
        // A disk with no description isn't an image, so it can't be ejected.
        session->eject(*session->disk_from_bsd_name("sda"), 0, d.cb());
        auto r = d.get();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, kDAReturnUnsupported);
    }
}

TEST_F(SessionTest, PeeksRunInOrderBeforeTheAppearance) {
    std::vector<std::string> order;
    std::mutex m;
    auto note = [&](std::string s) {
        // The two sessions call back on different threads, so the shared list needs the lock.
        std::lock_guard<std::mutex> g(m);
        order.push_back(std::move(s));
    };
    auto other = Session::create(backend);
    ThreadDispatcher other_thread{"other client"};
    other->schedule(&other_thread);
    session->on_disk_appeared([&](const DADisk &) { note("appeared"); });
    // Peeks run from the lowest number up, across sessions and whatever the order of registration:
    // -5 from the other session comes before 20 from this one. The one at 10 is unregistered
    // before the disk is added and never shows.
    session->on_disk_peek(20, [&](const DADisk &) { note("peek 20"); });
    other->on_disk_peek(-5, [&](const DADisk &) { note("peek -5"); });
    int gone = session->on_disk_peek(10, [&](const DADisk &) { note("peek 10"); });
    session->unregister(gone);
    session->unregister(gone); // a second time does nothing
    backend->add_disk("sdc", {});
    thread.drain();
    EXPECT_THAT(order, ::testing::ElementsAre("peek -5", "peek 20", "appeared"));
    backend->settle();
    other->invalidate();
    other.reset();
}

TEST_F(SessionTest, ApprovalRegistrationsGoWithTheirSession) {
    auto other = Session::create(backend);
    int id = session->on_approval(Approval::mount, [](const DADisk &) { return Result{}; });
    other->on_approval(Approval::unmount, [](const DADisk &) { return Result{}; });
    EXPECT_EQ(backend->approval_registrations().size(), 2u);
    // Dropping the last reference is enough to remove the session's approvals, without
    // invalidate(). The mount approval of the fixture's session stays until it is unregistered by
    // id.
    other.reset();
    ASSERT_EQ(backend->approval_registrations().size(), 1u);
    EXPECT_EQ(backend->approval_registrations()[0].second, Approval::mount);
    session->unregister(id);
    EXPECT_TRUE(backend->approval_registrations().empty());
}

TEST_F(SessionTest, ClaimsReleaseRequestsAndUnclaim) {
    backend->add_disk("sdd", {});
    auto disk = *session->disk_from_bsd_name("sdd");
    auto other = Session::create(backend);
    ThreadDispatcher other_thread{"other client"};
    other->schedule(&other_thread);

    std::string refusal = "checking it";
    bool agree = false;
    // Asked when someone else wants the disk: an empty result gives it up, a Dissenter keeps it.
    // It reads agree and refusal by reference, so change them only between claims, once the last
    // completion has come in.
    auto release = [&](const DADisk &) -> Result {
        if (agree) return std::nullopt;
        return Dissenter{kDAReturnError, refusal};
    };
    {
        Done d;
        session->claim(disk, 0, release, d.cb());
        EXPECT_FALSE(d.get());
    }
    {
        Done d; // the holder again: at once
        session->claim(disk, 0, release, d.cb());
        EXPECT_FALSE(d.get());
    }
    {
        Done d;
        other->claim(disk, 0, nullptr, d.cb());
        auto r = d.get();
        ASSERT_TRUE(r);
        // The holder's own status and text reach the refused claimant unchanged.
        EXPECT_EQ(r->status, kDAReturnError);
        EXPECT_EQ(r->text, "checking it");
    }
    agree = true;
    {
        Done d; // the holder lets go
        other->claim(disk, 0, nullptr, d.cb());
        EXPECT_FALSE(d.get());
    }
    {
        Done d; // a holder without a release callback keeps it
        session->claim(disk, 0, nullptr, d.cb());
        auto r = d.get();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, kDAReturnExclusiveAccess);
    }
    // The other session holds the disk now and gave no release callback, so a request is refused.
    // After unclaim there is no holder left to object, and a second unclaim does nothing.
    EXPECT_TRUE(backend->request_release("sdd").has_value());
    other->unclaim(disk);
    other->unclaim(disk);
    EXPECT_FALSE(backend->request_release("sdd").has_value());
    backend->settle();
    other->invalidate();
    other.reset();
}

TEST_F(SessionTest, OptionsAndImages) {
    backend->add_disk("sde", {});
    auto disk = *session->disk_from_bsd_name("sde");
    EXPECT_EQ(session->options(disk), 0u);
    // The second argument picks the bits and the third sets or clears them, leaving the rest
    // alone: 0 becomes 0x5, then clearing 0x1 leaves 0x4.
    EXPECT_TRUE(session->set_options(disk, 0x5, true));
    EXPECT_TRUE(session->set_options(disk, 0x1, false));
    EXPECT_EQ(session->options(disk), 0x4u);
    // A DADisk can be built for a name the back end doesn't know; setting options on it fails.
    EXPECT_FALSE(session->set_options(DADisk(backend, "nope"), 1, true));

    char path[] = "/tmp/diskarb-image-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    // An HFS Plus volume header starts 1024 bytes in with the letters H+. These two bytes in an
    // otherwise empty 1 MiB file are enough for the kind to come out as "hfs".
    ASSERT_EQ(pwrite(fd, "H+", 2, 1024), 2);
    close(fd);
    std::string name = backend->attach_image(path);
    EXPECT_EQ(name, "image0");
    auto d = session->describe(*session->disk_from_bsd_name(name));
    ASSERT_TRUE(d);
    EXPECT_EQ(desc_string(*d, kDADiskDescriptionVolumeKindKey), "hfs");
    EXPECT_EQ(desc_string(*d, kDADiskDescriptionDeviceModelKey), "Disk Image");
    EXPECT_EQ(desc_string(*d, kDADiskDescriptionImagePathKey), path);
    EXPECT_EQ(desc_number(*d, kDADiskDescriptionMediaSizeKey), 1u << 20);
    // An image that can't be opened is reported by an empty name, so callers must check it before
    // looking up the disk.
    EXPECT_EQ(backend->attach_image("/nonexistent/x.img"), "");
    unlink(path);
}

TEST(DiskArbitrationStatus, TableAndUnknownCodes) {
    EXPECT_EQ(da_status_string(0), "success");
    EXPECT_EQ(da_status_string(0xF8DA0001), "general error");
    EXPECT_EQ(da_status_string(0xF8DA0004), "locked for exclusive access");
    EXPECT_EQ(da_status_string(0xF8DA000C), "unsupported operation");
    // Codes outside the table are printed as eight hex digits, padded with zeros, so 7 becomes
    // 0x00000007.
    EXPECT_EQ(da_status_string(0xF8DA000D), "unknown error (0xf8da000d)");
    EXPECT_EQ(da_status_string(7), "unknown error (0x00000007)");
}

} // namespace

namespace {

// Sessions come and go while the back end announces disks: an announcement
// never reaches a session that has gone.
TEST(SessionLifetime, SessionsGoingAwayDuringAnnouncements) {
    auto backend = MemoryBackend::create();
    std::atomic<bool> stop{false};
    // Adds and removes the same disk without pause, so that an announcement can fall at any point
    // in a session's short life.
    std::thread churn([&] {
        for (int i = 0; !stop; i++) {
            backend->add_disk("sdz", {});
            backend->remove_disk("sdz");
        }
    });
    // Declared outside the loop so that it outlives every session. How many callbacks get through
    // depends on timing, so the count isn't checked.
    std::atomic<int> heard{0};
    for (int i = 0; i < 200; i++) {
        // Declared before the session, so the dispatcher is destroyed after it at the end of each
        // round.
        ThreadDispatcher thread{"client"};
        auto s = Session::create(backend);
        s->schedule(&thread);
        s->on_disk_appeared([&](const DADisk &) { heard++; });
        s->on_disk_peek(i, [&](const DADisk &) { heard++; });
        s->on_approval(Approval::mount, [](const DADisk &) { return Result{}; });
        // Odd rounds give announcements time to arrive before the teardown; even rounds tear down
        // at once, perhaps with one under way.
        if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(200));
        s->invalidate();
        s.reset();
    }
    stop = true;
    churn.join();
    // Each of the 200 sessions registered one approval, and all must have gone with their
    // sessions.
    EXPECT_TRUE(backend->approval_registrations().empty());
}

} // namespace
