// Shared descriptors with the main thread's event loop running.
#include "JTApp/testing/JTTestSupport.h"
#include "JTApp/testing/TempFolder.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libpart/DescriptorHolder.h"
#include "libpart/testing/part_testing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <thread>

namespace {

// Holders are found again by device through static calls, so one left open could reach the next
// test. TearDown therefore closes them all before it puts the idle delay back.
class DescriptorHolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        DescriptorHolder::setIdleDelayForTesting(0.2);
        ASSERT_TRUE(part_testing::makeImageFile(image, 65536));
    }
    void TearDown() override {
        DescriptorHolder::closeAllDescriptors();
        DescriptorHolder::setIdleDelayForTesting(2.0);
    }
    cache_ref openImage() { return jt_fd_open(nullptr, image.c_str(), O_RDWR); }

    TempFolder dir{"libpart-holder"};
    // Built from dir.path, so dir has to be declared before it.
    std::string image = dir.path + "/disk.img";
    // 128 blocks of 512 bytes match the 65536 bytes of the image.
    PartDiskPtr disk = part_testing::makeDisk("sdh", 128);
};

TEST_F(DescriptorHolderTest, AnIdleDescriptorIsKeptForTheDelayThenClosed) {
    DescriptorHolderPtr h = DescriptorHolder::holderForDeviceCreate(disk, true);
    h->setFd(openImage());
    const cache_ref fd = h->fd();
    EXPECT_TRUE(h->isOpen());
    EXPECT_TRUE(h->writable());
    // A new use within the delay keeps the same descriptor. The delay is far
    // longer than the loop is served, however slow the machine, so the idle
    // timer is armed but cannot have fired.
    DescriptorHolder::setIdleDelayForTesting(3600);
    // The count falls from 1 to 0 here, which arms the idle timer with the delay set just above.
    h->decrementUseCount();
    runEventLoopFor(std::chrono::milliseconds(50));
    DescriptorHolderPtr again = DescriptorHolder::holderForDeviceCreate(disk, true);
    EXPECT_EQ(again, h);
    EXPECT_EQ(again->fd(), fd);
    // A use that comes before the loop runs again cancels a short timer: the
    // loop then serves longer than that delay and the descriptor stays.
    DescriptorHolder::setIdleDelayForTesting(0.05);
    again->decrementUseCount();
    // The two lookups together add one use, which the single decrement further down gives back.
    EXPECT_EQ(DescriptorHolder::holderFromFDForUse(fd, false), h);
    EXPECT_EQ(DescriptorHolder::holderFromFDForUse(fd, true), h);
    runEventLoopFor(std::chrono::milliseconds(400));
    EXPECT_TRUE(h->isOpen()) << "in use: the timer was cancelled";
    h->decrementUseCount();
    // The loop runs until the state changes, with 30 seconds as an upper bound, so a slow machine
    // does not fail the test.
    EXPECT_TRUE(runEventLoopUntil([&] { return h->state() == 3; }, std::chrono::seconds(30)));
    // Once closed, the holder is found neither by its device nor by its old descriptor.
    EXPECT_EQ(DescriptorHolder::holderForDeviceCreate(disk, false), nullptr);
    EXPECT_EQ(DescriptorHolder::holderFromFDForUse(fd, false), nullptr);
    EXPECT_EQ(h->useCount(), 0);
}

TEST_F(DescriptorHolderTest, ClosingWaitsForTheLastUserOnAnotherThread) {
    DescriptorHolderPtr h = DescriptorHolder::holderForDeviceCreate(disk, true);
    h->setFd(openImage());
    std::atomic<bool> released{false};
    std::thread user([&] {
        // The pause gives the main thread time to start closing while the use is still held.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Set before the use is given back, so a close that returned too early would find it still
        // false.
        released = true;
        h->decrementUseCount();
    });
    DescriptorHolder::closeDescriptorForDevice(disk);
    EXPECT_TRUE(released.load());
    EXPECT_EQ(h->state(), 3);
    EXPECT_FALSE(h->isOpen());
    // The thread uses h and released by reference, so it must end before they go out of scope.
    user.join();
}

TEST_F(DescriptorHolderTest, DependentsLoseTheirUseWhenTheHolderCloses) {
    DescriptorHolderPtr whole = DescriptorHolder::holderForDeviceCreate(disk, true);
    whole->setFd(openImage());
    PartDiskPtr slice = part_testing::makeDisk("sdh1", 64);
    DescriptorHolderPtr part = DescriptorHolder::holderForDeviceCreate(slice, true);
    part->setFd(openImage());
    part->addDependentDescriptor(whole);
    // One use from its creation and one taken for the dependent slice.
    EXPECT_EQ(whole->useCount(), 2);
    // The slice's own use goes first, because closeAndWait() waits for users and this thread is
    // the one holding it.
    part->decrementUseCount();
    part->closeAndWait();
    // Closing the slice gave back its use of the whole disk, 2 to 1, and the whole disk stays open
    // for its remaining user.
    EXPECT_EQ(whole->useCount(), 1);
    EXPECT_TRUE(whole->isOpen());
    whole->decrementUseCount();
    DescriptorHolder::closeDescriptorForDevice(disk);
    EXPECT_FALSE(whole->isOpen());
    EXPECT_TRUE(whole->description().startsWith(QStringLiteral("<DescriptorHolder: 0x")));
}

TEST_F(DescriptorHolderTest, TheFourAssertions) {
    // Declared outside both blocks, so it is still recording when the leaked holder is destroyed
    // at the end of the second.
    AssertionRecorder asserts;
    {
        DescriptorHolderPtr h = DescriptorHolder::holderForDeviceCreate(disk, true);
        EXPECT_THROW(h->setFd(nullptr), JTAssertionFailure);
        h->setFd(openImage());
        cache_ref second = openImage();
        EXPECT_THROW(h->setFd(second), JTAssertionFailure);
        // A refused descriptor stays with the caller, who has to release it.
        cache_release(second);
        h->decrementUseCount();
        EXPECT_THROW(h->decrementUseCount(), JTAssertionFailure);
        // The refused decrement leaves the count at 0 and does not take it below.
        EXPECT_EQ(h->useCount(), 0);
        DescriptorHolder::closeDescriptorForDevice(disk);
    }
    {
        // A holder that goes with a use left.
        auto leaked = std::make_shared<DescriptorHolder>(disk);
    }
    // The order is that of the calls. The last message comes from the destructor of a holder whose
    // first use was never given back.
    EXPECT_EQ(asserts.recorded(), (QStringList{QStringLiteral("Cannot set newFd to NULL!"),
                                               QStringLiteral("Descriptor has already been set!"),
                                               QStringLiteral("Reference count mismatch!"),
                                               QStringLiteral("Leaked descriptor reference!")}));
}

} // namespace
