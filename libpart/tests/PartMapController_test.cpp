// The map controller on image files: maps read once and shared, descriptors
// with their locks (against another process holding flock locks), disk
// caches and partition windows, the background thread, and claims through
// the in-process disk arbitration back end.
#include "libpart/PartMapController.h"

#include "JTApp/testing/JTTestSupport.h"
#include "JTApp/testing/TempFolder.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libpart/GPTPartitionMap.h"
#include "libpart/testing/controller_testing.h"
#include "libpart/testing/map_images.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

using namespace part_testing;
using namespace std::chrono_literals;

namespace {

// Blocks are 512 bytes, as in the kBlocks * 512 of imageDisk. The two partitions of makeGPT take 4
// MiB each from 1 MiB on and end at 9 MiB, so the 16 MiB leave room for the backup table at the
// end.
constexpr uint64_t kBlocks = 32768; // 16 MiB

// A GPT image with a basic-data partition at 1 MiB and an HFS+ one after it.
void makeGPT(MapImage &image) {
    // A start of 0 lets sgdisk choose the first free block. Partition 1 covers blocks 2048 to
    // 10239 (8192 blocks of 512 bytes), so partition 2 begins at 10240. A failed ASSERT_EQ leaves
    // this helper but not the calling test, which is why callers still check the map they get.
    ASSERT_EQ(image
                  .run(QStringLiteral("sgdisk"),
                       {"-n", "1:2048:+4M", "-t", "1:0700", "-n", "2:0:+4M", "-t", "2:af00"})
                  .exitCode,
              0);
}

QList<PartDiskPtr> devicesOf(const JTNotification &n) {
    return PMCDevicesOfNotification(n);
}

// Notifications of changed maps, in order.
struct MapNotes {
    // The observer may append from the thread that read a map while the test counts, so both sides
    // take this lock.
    std::mutex lock;
    QList<JTNotification> notes;
    JTNotificationCenter::Token token;
    MapNotes() {
        // The callback holds a raw this, so the destructor has to remove the observer by its token
        // before notes is destroyed.
        token = JTNotificationCenter::defaultCenter().addObserverForName(
            PMCMapDidChangeNotification, nullptr, [this](const JTNotification &n) {
                std::lock_guard hold(lock);
                notes.append(n);
            });
    }
    ~MapNotes() { JTNotificationCenter::defaultCenter().removeObserver(token); }
    // Devices are matched with JTSameDisk, whose result is added as 0 or 1. A note that lists
    // several devices therefore adds one for each match.
    int countFor(const PartDiskPtr &d) {
        std::lock_guard hold(lock);
        int n = 0;
        for (const auto &note : notes)
            for (const auto &x : devicesOf(note)) n += JTSameDisk(x, d);
        return n;
    }
    // Returns a copy made under the lock, so the caller can look through it while further notes
    // arrive.
    QList<JTNotification> all() {
        std::lock_guard hold(lock);
        return notes;
    }
};

// Each test gets its own controller, which is also published as the shared one. The fixture keeps
// ownership: setShared is handed a bare pointer.
class ControllerTest : public testing::Test {
  protected:
    void SetUp() override {
        diskBackend();
        controller = std::make_unique<PartMapController>();
        PartMapControllerServices::setShared(controller.get());
        // The pause is in seconds. A short one keeps tests that meet a busy device quick; the test
        // that measures the pause sets its own.
        controller->setBusyRetryPauseForTesting(0.05);
    }
    void TearDown() override {
        // The order matters. The delegate goes first so that jobs still running have none to call,
        // then the jobs and the disk back end finish, and the controller is destroyed last because
        // queued jobs use it by reference.
        controller->setDelegate(nullptr);
        controller->waitForBackgroundJobsToFinish();
        diskBackend()->settle();
        controller.reset();
    }
    // The name disk9 is what the expected error texts contain as /dev/disk9. The size passed is
    // kBlocks * 512 whatever the image holds, so an image given here must be made with kBlocks
    // blocks.
    std::shared_ptr<ImageDisk> imageDisk(MapImage &image, bool root = false) {
        return std::make_shared<ImageDisk>(QStringLiteral("disk9"), image.path(), kBlocks * 512,
                                           root);
    }

    std::unique_ptr<PartMapController> controller;
};

// Lock 1 asks for a shared lock and 2 for an exclusive one, as the JT_O_SHLOCK and JT_O_EXLOCK
// checks further down show.
JTDiskCacheOptions opts(bool writable, int lock) {
    JTDiskCacheOptions o;
    o.writable = writable;
    o.lock = uint8_t(lock);
    return o;
}

// ---- Maps ----

TEST_F(ControllerTest, OneReadPerDeviceSharedByConcurrentReadersAndImmutable) {
    MapImage image(kBlocks);
    makeGPT(image);
    auto disk = imageDisk(image);
    RecordingDelegate slowOpen;
    // The delegate opens the device in place of the controller. The 50 ms hold the first read open
    // long enough for the second thread to ask for the same map; a controller that did not make it
    // wait would read twice and show two opens.
    slowOpen.open = [&](const PartDiskPtr &, const JTDiskCacheOptions &) {
        std::this_thread::sleep_for(50ms);
        return ::open(image.path().toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    };
    controller->setDelegate(&slowOpen);
    MapNotes notes;
    PartitionMapPtr a, b;
    std::thread first([&] { a = controller->partitionMapForDevice(disk); });
    std::thread second([&] { b = controller->partitionMapForDevice(disk); });
    first.join();
    second.join();
    ASSERT_TRUE(a);
    // Both threads must end up with the one map of the single read, which is why the counter and
    // the number of opens are checked as well.
    EXPECT_EQ(a, b);
    EXPECT_EQ(controller->readCounter(), 1u);
    EXPECT_EQ(slowOpen.opens.load(), 1);
    EXPECT_TRUE(a->immutable());
    EXPECT_EQ(a->partitions().size(), 2);
    EXPECT_GE(notes.countFor(disk), 1);

    // Flushing drops it; setting one announces it; a reset announces all.
    controller->flushPartitionMapsForDevice(disk);
    EXPECT_FALSE(controller->cachedPartitionMapForDevice(disk));
    // The read above may have announced the map more than once, so the next check compares with
    // this count instead of a fixed number.
    const int before = notes.countFor(disk);
    controller->setPartitionMapForDevice(a, disk);
    EXPECT_EQ(notes.countFor(disk), before + 1);
    EXPECT_EQ(controller->cachedPartitionMapForDevice(disk), a);
    controller->reset();
    // A reset names no device: its note carries an empty userInfo, and observers have to take that
    // as a change to all maps.
    EXPECT_TRUE(notes.all().last().userInfo.isEmpty());
    EXPECT_FALSE(controller->cachedPartitionMapForDevice(disk));
    // The delegate is a local of the test and is gone before TearDown runs, so it has to be taken
    // out here.
    controller->setDelegate(nullptr);
}

// The warnings are compared as whole lists with whole texts. That also shows that no second
// warning was added, and it means a change of wording in the controller has to be repeated here.
TEST_F(ControllerTest, StartupDiskAndBadSectorZeroWarnings) {
    const QString rootText = QStringLiteral(
        "You cannot make changes to the disk from which your system booted.\n\nTo make changes to "
        "this disk, you should either boot from an external drive, use Target Disk Mode with "
        "another Mac, or create a boot disk.\n\nYou can create a boot disk by selecting "
        "\u201CCreate Boot Disk\u2026\u201D from the Halvercane menu.");
    const QString badText = QStringLiteral(
        "This disk has a partition map inconsistency. OS X might detect this disk differently. "
        "Halvercane will fix this if you commit any operations.");
    RecordingDelegate delegate;
    controller->setDelegate(&delegate);

    MapImage rootImage(kBlocks);
    makeGPT(rootImage);
    auto root = imageDisk(rootImage, true);
    ASSERT_TRUE(controller->partitionMapForDevice(root));
    EXPECT_EQ(controller->warningsForDevice(root), QStringList{rootText});

    MapImage badImage(kBlocks);
    makeGPT(badImage);
    // Bytes 510 and 511 are the last two of the first 512-byte sector. The GPT header starts at
    // byte 512 and stays whole, so the map is still read and the damage shows up as a warning
    // instead of a failure.
    badImage.writeBytes(510, QByteArray(2, '\0')); // no signature in sector 0
    auto bad = imageDisk(badImage);
    ASSERT_TRUE(controller->partitionMapForDevice(bad));
    EXPECT_EQ(controller->warningsForDevice(bad), QStringList{badText});
    // Warnings reach the delegate through the main thread's event loop, so the loop has to run
    // here. The list is read under the delegate's own lock.
    EXPECT_TRUE(runEventLoopUntil([&] {
        std::lock_guard hold(delegate.lock);
        return delegate.warned.contains(bad);
    }));
    EXPECT_EQ(delegate.offMain.load(), 0);
    controller->setDelegate(nullptr);
}

TEST_F(ControllerTest, AVanishedDeviceReadsAsNothing) {
    MapImage image(kBlocks);
    makeGPT(image);
    auto disk = imageDisk(image);
    // The image file still exists and could be opened, so the empty result has to come from the
    // device being invisible, not from a failed open.
    disk->setVisible(false);
    EXPECT_FALSE(controller->partitionMapForDevice(disk));
    // A device whose file went: no map, its cached one flushed.
    disk->setVisible(true);
    // The opposite case: no file lies at this path, so the read fails at the open. The name disk8
    // keeps it apart from the disk9 used above.
    auto gone =
        std::make_shared<ImageDisk>(QStringLiteral("disk8"), image.path() + "-gone", kBlocks * 512);
    EXPECT_FALSE(controller->partitionMapForDevice(gone));
    EXPECT_FALSE(controller->cachedPartitionMapForDevice(gone));
}

// ---- Descriptors and caches ----

TEST_F(ControllerTest, OneHolderPerDeviceForEveryCache) {
    MapImage image(kBlocks);
    makeGPT(image);
    auto disk = imageDisk(image);
    auto map = controller->partitionMapForDevice(disk);
    ASSERT_TRUE(map);
    // Null options are accepted, and two such requests for one device must end at the same holder,
    // so that the device has one descriptor however many caches are open.
    auto a = controller->diskCacheForDevice(disk, nullptr);
    auto b = controller->diskCacheForDevice(disk, nullptr);
    auto window = controller->diskCacheForPartition(*map->partitions()[0], nullptr);
    ASSERT_TRUE(a && b && window);
    // The partition's cache comes back as a more general type, so the cast is needed to reach its
    // holder.
    auto *w = dynamic_cast<PMCDiskCache *>(window.get());
    ASSERT_TRUE(w);
    EXPECT_EQ(a->holder(), b->holder());
    EXPECT_EQ(w->holder(), a->holder());
    // The window ends at the partition's size, 4 MiB here, and not at the size of the disk.
    EXPECT_EQ(window->maxOffset(), map->partitions()[0]->sizeInBytes());
    // The window reads the partition's bytes.
    QByteArray first(512, '\0');
    ASSERT_TRUE(window->readFromIntoBufferLength(0, first.data(), 512));
    // Offset 0 of the window is block 2048 of the disk, byte 1048576.
    EXPECT_EQ(first, image.bytes(2048 * 512, 512));
    a.reset();
    b.reset();
    window.reset();
}

TEST_F(ControllerTest, BusyDeviceIsTriedThreeTimesThenReportedInUse) {
    MapImage image(kBlocks);
    auto disk = imageDisk(image);
    RecordingDelegate busy;
    busy.open = [](const PartDiskPtr &, const JTDiskCacheOptions &) {
        // The open callback reports failure as the system call does, with -1 and errno, so errno
        // has to be set by hand.
        errno = EBUSY;
        return -1;
    };
    controller->setBusyRetryPauseForTesting(0.1);
    controller->setDelegate(&busy);
    const auto start = std::chrono::steady_clock::now();
    JTDiskCacheOptions o = opts(true, 2);
    EXPECT_FALSE(controller->diskCacheForDevice(disk, &o));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(busy.opens.load(), 3);
    // Three tries have two pauses between them: 2 * 0.1 s = 200 ms. This is a lower bound only, so
    // a slow machine does not fail the test.
    EXPECT_GE(took, 200ms);
    EXPECT_EQ(controller->lastErrorForDevice(disk), EBUSY);
    auto failure = controller->failureError();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->domain(), PartMapControllerErrorDomain);
    EXPECT_EQ(failure->code(), 1);
    EXPECT_EQ(failure->localizedDescription(),
              QStringLiteral("Unable to get access to device \u201C/dev/disk9\u201D because it is "
                             "in use by something else. Please quit all other applications and "
                             "try again."));
    // The failure shown to the user has the controller's own domain and code; the system's EBUSY
    // lies beneath it as the underlying error. The assertion comes first because the next line
    // dereferences the result.
    ASSERT_TRUE(PartUnderlyingError(*failure));
    EXPECT_EQ(PartUnderlyingError(*failure)->code(), EBUSY);
    controller->setDelegate(nullptr);
}

// Another process holding a lock on the image, and our lock against it.
TEST_F(ControllerTest, LocksAgainstAnotherProcess) {
    MapImage image(kBlocks);
    auto disk = imageDisk(image);
    QProcess holder;
    // flock holds the exclusive lock for as long as its command runs. The shell prints a word once
    // the lock is held, then blocks in read until it gets a line.
    holder.start(QStringLiteral("flock"),
                 {QStringLiteral("--exclusive"), image.path(), QStringLiteral("-c"),
                  QStringLiteral("echo locked; read line")});
    // Without waiting for that word the controller might open the image before the other process
    // has its lock, and the request below would succeed.
    ASSERT_TRUE(holder.waitForReadyRead(10000));
    ASSERT_EQ(holder.readLine().trimmed(), QByteArray("locked"));
    // Even a shared lock for reading conflicts with the exclusive one. The conflict is reported
    // like a busy device, as EBUSY with code 1.
    JTDiskCacheOptions shared = opts(false, 1);
    EXPECT_FALSE(controller->diskCacheForDevice(disk, &shared));
    EXPECT_EQ(controller->lastErrorForDevice(disk), EBUSY);
    EXPECT_EQ(controller->failureError()->code(), 1);
    // The line ends the shell's read, the process exits and its lock goes with it. The wait below
    // makes sure of that before we ask for our own lock.
    holder.write("\n");
    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished(10000));

    // Ours now: the other process cannot take the file.
    JTDiskCacheOptions exclusive = opts(true, 2);
    auto cache = controller->diskCacheForDevice(disk, &exclusive);
    ASSERT_TRUE(cache);
    const int flags = jt_fd_open_flags(cache->holder()->fd());
    // The access mode is a value, not a set of bits (O_RDONLY is 0), so it is masked out before
    // comparing, while the lock is tested as a single flag.
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_TRUE(flags & JT_O_EXLOCK);
    // With --nonblock flock exits with 1 when it cannot get the lock. It asks for a shared lock
    // here, which shared locks of others would allow, so the refusal proves that ours is
    // exclusive.
    EXPECT_EQ(runProgram(QStringLiteral("flock"),
                         {QStringLiteral("--nonblock"), QStringLiteral("--shared"), image.path(),
                          QStringLiteral("true")})
                  .exitCode,
              1);
    cache.reset();
    controller->closeAllCaches();
    // Without --shared flock asks for an exclusive lock, so exit code 0 shows that closing the
    // caches left no lock of any kind on the file.
    EXPECT_EQ(runProgram(QStringLiteral("flock"),
                         {QStringLiteral("--nonblock"), image.path(), QStringLiteral("true")})
                  .exitCode,
              0);
}

TEST_F(ControllerTest, OtherOpenErrorsAndAReadOnlyImage) {
    TempFolder folder("pmc");
    auto missing = std::make_shared<ImageDisk>(
        QStringLiteral("disk7"), QString::fromStdString(folder.path + "/none.img"), 1 << 20);
    EXPECT_FALSE(controller->diskCacheForDevice(missing, nullptr));
    // Errors other than EBUSY give the general sentence followed by the system's text for errno.
    // Building that part with strerror keeps the check independent of the locale.
    EXPECT_EQ(controller->failureError()->localizedDescription(),
              QStringLiteral("Unable to get access to device \u201C/dev/disk7\u201D. ") +
                  QString::fromLocal8Bit(strerror(ENOENT)));
    EXPECT_EQ(controller->lastErrorForDevice(missing), ENOENT);

    // A read-only image: the writable request fails and nothing is written.
    MapImage image(kBlocks);
    makeGPT(image);
    // The first 64 sectors take in sector 0, the GPT header and the partition entries, so a stray
    // write to the map would show in the comparison below.
    const QByteArray before = image.bytes(0, 64 * 512);
    auto disk = imageDisk(image);
    RecordingDelegate readOnly;
    // Opening for reading would work; just the writable request is refused. A controller that
    // quietly fell back to a read-only descriptor would hand out a cache and fail the check below.
    readOnly.open = [&](const PartDiskPtr &, const JTDiskCacheOptions &o) {
        if (o.writable) {
            errno = EROFS;
            return -1;
        }
        return ::open(image.path().toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    };
    controller->setDelegate(&readOnly);
    JTDiskCacheOptions w = opts(true, 1);
    EXPECT_FALSE(controller->diskCacheForDevice(disk, &w));
    EXPECT_EQ(controller->failureError()->localizedDescription(),
              QStringLiteral("Unable to get access to device \u201C/dev/disk9\u201D. ") +
                  QString::fromLocal8Bit(strerror(EROFS)));
    EXPECT_EQ(image.bytes(0, 64 * 512), before);
    controller->setDelegate(nullptr);
}

TEST_F(ControllerTest, RaisingAccessReopensTheSharedWrapperAndAFailedReopenClosesIt) {
    MapImage image(kBlocks);
    makeGPT(image);
    auto disk = imageDisk(image);
    auto map = controller->partitionMapForDevice(disk);
    ASSERT_TRUE(map);
    JTDiskCacheOptions shared = opts(false, 1);
    auto reader = controller->diskCacheForDevice(disk, &shared);
    ASSERT_TRUE(reader);
    // The reference is kept so that the later checks can tell whether raising the access reopened
    // this same wrapper or made a new one.
    cache_ref fd = reader->holder()->fd();
    EXPECT_TRUE(jt_fd_open_flags(fd) & JT_O_SHLOCK);

    JTDiskCacheOptions exclusive = opts(true, 2);
    auto writer = controller->diskCacheForDevice(disk, &exclusive);
    ASSERT_TRUE(writer);
    EXPECT_EQ(writer->holder()->fd(), fd); // the same wrapper, reopened
    // Both lock flags are in the mask, so this also fails if the old shared flag is left beside
    // the exclusive one.
    EXPECT_EQ(jt_fd_open_flags(fd) & (O_ACCMODE | JT_O_EXLOCK | JT_O_SHLOCK), O_RDWR | JT_O_EXLOCK);
    EXPECT_TRUE(writer->writable());
    // The device's own caches share the wrapper and read through the new
    // descriptor.
    ASSERT_TRUE(reader->isOpen());
    QByteArray sector(512, '\0');
    // Byte 512 is the GPT header, which begins with the signature compared below. The reader asked
    // for shared, read-only access and now reads through the writable descriptor.
    EXPECT_TRUE(reader->readFromIntoBufferLength(512, sector.data(), 512));
    EXPECT_EQ(sector.left(8), QByteArray("EFI PART"));

    // A raise whose reopen fails closes the wrapper: nothing reads through
    // the old mode any more.
    MapImage other(kBlocks);
    // A second device name gives this image a wrapper of its own, so the failure below cannot
    // touch the reader and writer of disk9.
    auto second = std::make_shared<ImageDisk>(QStringLiteral("disk8"), other.path(), kBlocks * 512);
    auto otherReader = controller->diskCacheForDevice(second, &shared);
    ASSERT_TRUE(otherReader);
    cache_ref otherFd = otherReader->holder()->fd();
    RecordingDelegate refuse;
    refuse.open = [](const PartDiskPtr &, const JTDiskCacheOptions &) {
        errno = EIO;
        return -1;
    };
    // The delegate is set after the first open has succeeded, so the reopen is the one that fails.
    controller->setDelegate(&refuse);
    EXPECT_FALSE(controller->diskCacheForDevice(second, &exclusive));
    EXPECT_EQ(controller->lastErrorForDevice(second), EIO);
    // The failed raise costs the existing reader its access too: the shared wrapper is closed, and
    // the read below returns false.
    EXPECT_EQ(jt_fd_fileno(otherFd), JT_FD_CLOSED);
    EXPECT_FALSE(otherReader->readFromIntoBufferLength(0, sector.data(), 512));
    otherReader.reset();
    controller->setDelegate(nullptr);
    reader.reset();
    writer.reset();
}

TEST_F(ControllerTest, ClosingAWrappedCacheTwiceClosesTheInnerOnce) {
    MapImage image(kBlocks);
    auto disk = imageDisk(image);
    struct Counter : DiskCacheDelegate {
        int closes = 0;
        bool answersDidCloseDiskCache() const override { return true; }
        void didCloseDiskCache(DiskCache *) override { closes++; }
    } counter;
    auto cache = controller->diskCacheForDevice(disk, nullptr);
    ASSERT_TRUE(cache);
    // The counter listens to the inner cache, since the question is how often closing the outer
    // one reaches it.
    cache->innerCache()->setDelegate(&counter);
    // The count is compared with its value before the close. A second close that released the
    // holder again would give uses - 2.
    const int uses = cache->holder()->useCount();
    cache->close();
    cache->close();
    EXPECT_EQ(counter.closes, 1);
    EXPECT_EQ(cache->holder()->useCount(), uses - 1);
    // The object stays usable after its close: it can still describe itself.
    EXPECT_TRUE(cache->description().startsWith(QStringLiteral("<PMCDiskCache: ")));
}

// ---- Background jobs ----

TEST_F(ControllerTest, JobsRunInOrderOnTheNamedThreadWithOneStatusPerBurst) {
    RecordingDelegate delegate;
    controller->setDelegate(&delegate);
    MapImage image(kBlocks);
    auto disk = imageDisk(image);
    std::mutex lock;
    QList<int> order;
    QString threadName;
    // The first job waits until the main thread has heard that jobs run.
    for (int i = 0; i < 3; i++)
        controller->scheduleJobOnDevice(
            [&, i] {
                // The first job holds the burst open until the main thread, in the event loop
                // below, has been told that jobs run. Without this the jobs could end before that
                // status was delivered.
                if (i == 0) waitUntil([&] { return delegate.running.load() == 1; });
                char name[32] = {};
                pthread_getname_np(pthread_self(), name, sizeof name);
                std::lock_guard hold(lock);
                order.append(i);
                threadName = QString::fromUtf8(name);
            },
            disk);
    EXPECT_TRUE(runEventLoopUntil([&] { return delegate.finished.load() == 1; }));
    controller->waitForBackgroundJobsToFinish();
    EXPECT_EQ(order, (QList<int>{0, 1, 2}));
    // Linux keeps 15 characters of a thread name, so the name read back is "Background Read".
    EXPECT_EQ(threadName, QStringLiteral("Background Reading Jobs").left(15));
    // The loop runs a little longer so that a surplus status still in the queue would be delivered
    // and counted.
    runEventLoopFor(50ms);
    EXPECT_EQ(delegate.running.load(), 1);
    EXPECT_EQ(delegate.finished.load(), 1);
    EXPECT_EQ(delegate.offMain.load(), 0);
    EXPECT_FALSE(controller->backgroundJobsRunning());
    controller->setDelegate(nullptr);
}

// The job is stopped halfway so that the flush falls between its start and its writes. What it
// stores afterwards must be dropped.
TEST_F(ControllerTest, AJobOfAFlushedDeviceLeavesNothing) {
    MapImage image(kBlocks);
    auto disk = imageDisk(image);
    std::mutex m;
    std::condition_variable cv;
    bool started = false, go = false;
    controller->scheduleJobOnDevice(
        [&] {
            {
                std::unique_lock hold(m);
                started = true;
                cv.notify_all();
                // The wait gives up the mutex while it sleeps, which lets the test see started and
                // later set go.
                cv.wait(hold, [&] { return go; });
            }
            controller->setValueForKeyPartitionDevice(42, QStringLiteral("k"), 1, disk);
            controller->addWarningForDevice(QStringLiteral("late"), disk);
        },
        disk);
    {
        std::unique_lock hold(m);
        // The flush must meet a job that is already running; one still in the queue would be a
        // different case.
        cv.wait(hold, [&] { return started; });
    }
    // The flush has to return while the job is blocked. If it waited for the job the test would
    // hang, because go is set after it.
    controller->flushAllCachedDetailsForDevice(disk);
    {
        // The flag changes under the mutex, so the job cannot check it and then miss the wake-up.
        std::lock_guard hold(m);
        go = true;
    }
    cv.notify_all();
    controller->waitForBackgroundJobsToFinish();
    EXPECT_FALSE(controller->valueForKeyPartitionDevice(QStringLiteral("k"), 1, disk).isValid());
    EXPECT_TRUE(controller->warningsForDevice(disk).isEmpty());
    // A job that is not cancelled keeps its details.
    controller->scheduleJobOnDevice(
        [&] { controller->setValueForKeyPartitionDevice(7, QStringLiteral("k"), 1, disk); }, disk);
    controller->waitForBackgroundJobsToFinish();
    // 7 and not 42, so a value left over from the flushed job could not pass.
    EXPECT_EQ(controller->valueForKeyPartitionDevice(QStringLiteral("k"), 1, disk).toInt(), 7);
}

TEST_F(ControllerTest, AMapReadWhileJobsWereQueuedIsAnnouncedAgain) {
    MapImage image(kBlocks);
    makeGPT(image);
    auto disk = imageDisk(image);
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    RecordingDelegate scheduling;
    // The open callback runs in the middle of the map read, so a job is queued for the device
    // before the map is finished.
    scheduling.open = [&](const PartDiskPtr &d, const JTDiskCacheOptions &) {
        controller->scheduleJobOnDevice(
            [&] {
                std::unique_lock hold(m);
                // The flag stays true once set, so one notify lets through however many jobs the
                // opens have queued.
                cv.wait(hold, [&] { return go; });
            },
            d);
        return ::open(image.path().toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    };
    controller->setDelegate(&scheduling);
    MapNotes notes;
    // The job cannot end before go is set further down, so a read that waited for jobs would not
    // return.
    ASSERT_TRUE(controller->partitionMapForDevice(disk, PartMapController::kMapDoNotWaitForJobs));
    EXPECT_EQ(notes.countFor(disk), 1);
    {
        std::lock_guard hold(m);
        go = true;
    }
    cv.notify_all();
    // The second note must come after the job has been released; the check above found exactly one
    // while it was blocked.
    EXPECT_TRUE(waitUntil([&] { return notes.countFor(disk) == 2; }));
    controller->waitForBackgroundJobsToFinish();
    controller->setDelegate(nullptr);
}

} // namespace
