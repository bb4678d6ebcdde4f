// Finding partition disks and claiming disks through the in-process disk
// arbitration back end, with an image file as the whole disk ("imageN") and
// partition disks added as the system would add them.
#include "libpart/PartMapController.h"

#include "JTApp/testing/JTTestSupport.h"
#include "JTApp/testing/TempFolder.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libpart/testing/controller_testing.h"
#include "libpart/testing/map_images.h"

#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

using namespace part_testing;
using namespace std::chrono_literals;

namespace {

// 16 MiB, enough for two partitions of 4 MiB and both copies of the GPT.
constexpr uint64_t kBlocks = 32768;

// Gives each test a new GPT image attached as a whole disk, a controller of its own and the map
// read through it. The partition disks are not there at first. Tests add them with addPartition
// when they need them, which lets them try both early and late arrival.
class ClaimTest : public testing::Test {
  protected:
    void SetUp() override {
        backend = diskBackend();
        controller = std::make_unique<PartMapController>();
        PartMapControllerServices::setShared(controller.get());
        // The table is written before the image is attached, so the map can be read as soon as the
        // disk is known. The second partition starts at the first free block, 10240, right behind
        // the first.
        ASSERT_EQ(image
                      .run(QStringLiteral("sgdisk"),
                           {"-n", "1:2048:+4M", "-t", "1:0700", "-n", "2:0:+4M", "-t", "2:af00"})
                      .exitCode,
                  0);
        name = backend->attach_image(image.path().toStdString());
        ASSERT_FALSE(name.empty());
        backend->settle();
        whole = layer()->diskFromBSDName(QString::fromStdString(name));
        ASSERT_TRUE(whole);
        map = controller->partitionMapForDevice(whole);
        ASSERT_TRUE(map);
    }
    // Claims are released while their disks still exist. Partition disks go before the whole disk,
    // and the controller is kept until the back end has settled, as removals may still concern it.
    void TearDown() override {
        controller->releaseClaimedDisks();
        backend->settle();
        for (const auto &p : added) backend->remove_disk(p);
        if (!name.empty()) backend->remove_disk(name);
        backend->settle();
        controller.reset();
    }
    static JTDiskArbitration *layer() { return JTDiskArbitration::instance(); }

    // Partition n of the image as a disk: its base in a sysfs-like folder,
    // its GUID as media UUID when it has one.
    JTDiskPtr addPartition(int n, bool withUUID = true, bool mounted = false) {
        using namespace diskarb;
        // Partition numbers count from 1 as in disk names, while the list counts from 0.
        const PartitionObjPtr p = map->partitions()[n - 1];
        const std::string part = name + "p" + std::to_string(n);
        const std::string folder = sys.path + "/" + part;
        mkdir(folder.c_str(), 0755);
        // The start is written in 512-byte sectors, as sysfs does, so the first partition gives
        // 2048. A lookup without a GUID depends on this file.
        writeFile(QString::fromStdString(folder + "/start"),
                  QByteArray::number(qulonglong(p->baseInBytes() / 512)));
        Description d{{kDADiskDescriptionMediaWholeKey, false},
                      {kDADiskDescriptionMediaSizeKey, p->sizeInBytes()},
                      {kDADiskDescriptionMediaPathKey, folder},
                      {kDADiskDescriptionVolumeMountableKey, true}};
        // Leaving the GUID out makes a disk that can be found only by its name and base.
        if (withUUID && p->uuid())
            d[kDADiskDescriptionMediaUUIDKey] = p->uuid()->stringValue().toStdString();
        if (mounted) d[kDADiskDescriptionVolumePathKey] = "/Volumes/P" + std::to_string(n);
        backend->add_disk(part, d);
        backend->settle();
        added.push_back(part);
        return layer()->diskFromBSDName(QString::fromStdString(part));
    }

    MapImage image{kBlocks};
    TempFolder sys{"pmc-sys"};
    std::shared_ptr<diskarb::MemoryBackend> backend;
    std::unique_ptr<PartMapController> controller;
    // Empty when there is no whole disk to remove. A test that removes the disk itself must clear
    // it.
    std::string name;
    JTDiskPtr whole;
    PartitionMapPtr map;
    // The names of partition disks still to be removed in TearDown.
    std::vector<std::string> added;
};

TEST_F(ClaimTest, FindsPartitionDisksByGUIDOrByNameAndBaseAndWaitsForLateOnes) {
    JTDiskPtr first = addPartition(1);
    EXPECT_EQ(controller->getDiskForPartitionBeforeDate(*map->partitions()[0], {}), first);

    // Not there yet: nil at once without a date, nil past a date.
    EXPECT_FALSE(controller->getDiskForPartitionBeforeDate(*map->partitions()[1], {}));
    EXPECT_FALSE(controller->getDiskForPartitionBeforeDate(
        *map->partitions()[1], QDateTime::currentDateTimeUtc().addMSecs(100)));
    // A disk added later wakes the waiter.
    PartDiskPtr found;
    // The waiter has ten seconds, so it succeeds only if the arrival of the disk ends the wait.
    // The result is read after the join, when the thread can no longer write it.
    std::thread waiter([&] {
        found = controller->getDiskForPartitionBeforeDate(
            *map->partitions()[1], QDateTime::currentDateTimeUtc().addSecs(10));
    });
    // Gives the thread time to begin waiting, so that the disk is really added behind its back.
    std::this_thread::sleep_for(50ms);
    JTDiskPtr second = addPartition(2);
    waiter.join();
    EXPECT_EQ(found, second);

    // Without a GUID the name and the base decide.
    PartitionObjPtr plain = PartitionObj::partitionWithBaseSizeTypeNamePartitionID(
        map->partitions()[0]->base(), map->partitions()[0]->size(), QStringLiteral("Apple_HFS"),
        QStringLiteral("plain"), 77);
    ASSERT_TRUE(plain);
    // The lookup needs the map to know which whole disk the partition belongs to. The link is
    // taken away again at the end, since it is a plain pointer and the partition does not own the
    // map.
    plain->setPartitionMap(map.get());
    EXPECT_EQ(controller->getDiskForPartitionBeforeDate(*plain, {}), first);
    plain->setPartitionMap(nullptr);
}

TEST_F(ClaimTest, ClaimsShareOneFutureAndRefuseMountAndEject) {
    JTDiskPtr first = addPartition(1);
    // The lock is held over both calls so that the first claim is still under way when the second
    // is made. The second caller must then get the same future, not start another claim.
    layer()->acquireGlobalLock();
    auto a = controller->claimDiskAsync(whole);
    auto b = controller->claimDiskAsync(whole);
    layer()->releaseGlobalLock();
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a->error());
    // A claim on a disk that is already claimed is answered at once, with a valid future and no
    // error.
    auto c = controller->claimDiskAsync(whole);
    EXPECT_TRUE(c->valid());
    EXPECT_FALSE(c->error());
    EXPECT_TRUE(controller->isClaimed(whole));

    auto refusal = backend->ask_approval(diskarb::Approval::mount, name);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->text, "Disk is being used by Halvercane");
    refusal = backend->ask_approval(diskarb::Approval::eject, first->mediaBSDName().toStdString());
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->text, "Disk is being used by Halvercane");
    // Claiming the whole disk blocks ejecting through a partition, but mounting the partition is
    // still allowed.
    EXPECT_FALSE(
        backend->ask_approval(diskarb::Approval::mount, first->mediaBSDName().toStdString()));
    controller->releaseClaimedDisks();
    backend->settle();
    EXPECT_FALSE(backend->ask_approval(diskarb::Approval::mount, name));
    EXPECT_FALSE(whole->claimed());
}

TEST_F(ClaimTest, UnmountsAndRefusals) {
    JTDiskPtr first = addPartition(1);
    JTError error;
    // Unmounting a disk that is not mounted counts as success.
    EXPECT_TRUE(controller->unmountDiskOptionsError(first, 0, &error)); // not mounted

    JTDiskPtr second = addPartition(2, true, /*mounted=*/true);
    const std::string part = second->mediaBSDName().toStdString();
    // The refusal serves for one unmount. The claim further down has to unmount the same disk and
    // succeeds without anything being reset.
    backend->preset_dissenter(diskarb::Operation::unmount, part,
                              {diskarb::kDAReturnBusy, "still busy"});
    EXPECT_FALSE(controller->unmountDiskOptionsError(second, 0, &error));
    EXPECT_EQ(error.domain(), PartMapControllerErrorDomain);
    EXPECT_EQ(error.code(), 6);
    EXPECT_TRUE(error.localizedDescription().startsWith(
        QStringLiteral("Failed to unmount %1: ").arg(second->mediaBSDName())));
    // The outer error says which step failed, 6 for the unmount and 7 for the claim. The code from
    // disk arbitration is kept in the underlying error and is compared as unsigned, so its sign
    // does not matter.
    auto under = PartUnderlyingError(error);
    ASSERT_TRUE(under);
    EXPECT_EQ(uint32_t(under->code()), uint32_t(diskarb::kDAReturnBusy));

    backend->preset_dissenter(diskarb::Operation::claim, part, {diskarb::kDAReturnBusy, "no"});
    EXPECT_FALSE(controller->claimDiskOptionsError(second, 0, &error));
    EXPECT_EQ(error.code(), 7);
    EXPECT_FALSE(controller->isClaimed(second));

    // A claim unmounts; the release mounts again and unclaims.
    EXPECT_TRUE(controller->claimDiskOptionsError(second, 0, &error));
    EXPECT_TRUE(second->volumePath().isEmpty());
    EXPECT_TRUE(second->claimed());
    controller->releaseClaimedDisks();
    // The mount after the release arrives later, so it is polled for. The disk's cached
    // information is dropped on each try, or the old empty path could be seen again.
    EXPECT_TRUE(waitUntil([&] {
        backend->settle();
        second->flushCachedInformation();
        return !second->volumePath().isEmpty();
    }));
    EXPECT_FALSE(second->claimed());
}

TEST_F(ClaimTest, APartitionDiskThatAppearsLaterIsClaimedByThePeek) {
    // The partition has no disk yet, so the claim stays open. Asking again returns the same
    // future, and it becomes valid once the disk has been added and claimed.
    auto future = controller->claimPartition(*map->partitions()[1]);
    ASSERT_TRUE(future);
    EXPECT_FALSE(future->valid());
    EXPECT_EQ(controller->claimPartition(*map->partitions()[1]), future);
    JTDiskPtr second = addPartition(2);
    EXPECT_TRUE(waitUntil([&] { return future->valid(); }));
    EXPECT_FALSE(future->error());
    EXPECT_TRUE(controller->isClaimed(second));

    // A partition whose disk is there is claimed (with its descendants) at once.
    JTDiskPtr first = addPartition(1);
    auto now = controller->claimPartition(*map->partitions()[0]);
    ASSERT_TRUE(now);
    // Checked without waiting, unlike the late disk above, because the claim must be complete when
    // the call returns.
    EXPECT_TRUE(now->valid());
    EXPECT_FALSE(now->error());
    EXPECT_TRUE(controller->isClaimed(first));
}

TEST_F(ClaimTest, WritingThroughAPartitionLocksItExclusiveAndTheDeviceShared) {
    JTDiskPtr first = addPartition(1);
    LogRecorder log;
    JTDiskCacheOptions o;
    o.writable = 1;
    // Lock 2 asks for an exclusive lock, as the flags of the partition's descriptor show below.
    o.lock = 2;
    auto window = controller->diskCacheForPartition(*map->partitions()[0], &o);
    ASSERT_TRUE(window);
    auto *w = dynamic_cast<PMCDiskCache *>(window.get());
    ASSERT_TRUE(w);
    DescriptorHolderPtr own = w->holder();
    EXPECT_TRUE(JTSameDisk(own->device(), first));
    EXPECT_TRUE(jt_fd_open_flags(own->fd()) & JT_O_EXLOCK);
    // With false nothing is created, so getting a holder proves that opening the partition had
    // already opened the whole disk.
    DescriptorHolderPtr device = DescriptorHolder::holderForDeviceCreate(whole, false);
    ASSERT_TRUE(device);
    const int flags = jt_fd_open_flags(device->fd());
    EXPECT_TRUE(flags & JT_O_SHLOCK);
    // The device is open for writing even though its lock is only shared.
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_GE(device->useCount(), 1); // the partition's holder keeps it
    EXPECT_TRUE(
        log.contains(QStringLiteral("Opening %1 with non-shared lock").arg(first->mediaBSDName())));

    const QByteArray bytes(512, 'Q');
    // The offset counts from the start of the partition. The same bytes are read back from the
    // whole disk at 2048 * 512 + 512 = 1049088.
    ASSERT_TRUE(window->writeToFromBufferLength(512, bytes.constData(), 512));
    ASSERT_TRUE(window->flush());

    // Exclusive writing to the whole disk closes the partition's caches and
    // descriptor first, and marks its partitions claimed.
    auto all = controller->diskCacheForDevice(whole, &o);
    ASSERT_TRUE(all);
    EXPECT_FALSE(window->isOpen());
    EXPECT_FALSE(own->isOpen());
    EXPECT_TRUE(controller->isClaimed(first));
    QByteArray back(512, '\0');
    ASSERT_TRUE(all->readFromIntoBufferLength(2048 * 512 + 512, back.data(), 512));
    EXPECT_EQ(back, bytes);
    // Both caches are let go and the rest closed before the image is read directly, so the last
    // check sees the file and not cached data.
    all.reset();
    window.reset();
    controller->closeAllCaches();
    EXPECT_EQ(image.bytes(2048 * 512 + 512, 512), bytes);
}

TEST_F(ClaimTest, ADiskThatGoesIsFlushedAndAnnounced) {
    ASSERT_TRUE(controller->cachedPartitionMapForDevice(whole));
    // Atomic because the notification may come on another thread than the one that polls it.
    std::atomic<int> announced{0};
    auto token = JTNotificationCenter::defaultCenter().addObserverForName(
        PMCMapDidChangeNotification, nullptr, [&](const JTNotification &n) {
            // Counts the devices that match, so an announcement about another disk adds nothing.
            for (const auto &d : PMCDevicesOfNotification(n)) announced += JTSameDisk(d, whole);
        });
    backend->remove_disk(name);
    backend->settle();
    EXPECT_TRUE(waitUntil([&] { return announced.load() == 1; }));
    EXPECT_FALSE(controller->cachedPartitionMapForDevice(whole));
    EXPECT_FALSE(controller->partitionMapForDevice(whole)); // no longer visible
    // The observer refers to a local counter and to the fixture, so it has to be gone before they
    // are.
    JTNotificationCenter::defaultCenter().removeObserver(token);
    // The disk is already removed, and the empty name keeps TearDown from removing it again.
    name.clear();
}

} // namespace
