// The flush of one device that replaced a whole-system sync: on a block
// device it also drops the buffers, so that bytes written to the disk by
// another path (here the loop device's backing file) are what the next read
// through the device sees; through a cache stack it reaches the descriptor
// at the bottom.
#include "volume/QVDeviceFlush.h"

#include "fixture_support.h"
#include "libfsutils/jt_file_descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kSize = 1 << 20;

bool fill(const std::string &path, char byte) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) return false;
    const std::vector<char> bytes(kSize, byte);
    const bool ok = pwrite(fd, bytes.data(), kSize, 0) == ssize_t(kSize) && fsync(fd) == 0;
    close(fd);
    return ok;
}

char firstByte(int fd) {
    char c = 0;
    return pread(fd, &c, 1, 0) == 1 ? c : '?';
}

TEST(DeviceFlush, ABlockDeviceReadsWhatAnotherPathWroteAfterItsFlush) {
    if (access("/dev/loop-control", W_OK) != 0) GTEST_SKIP() << "loop devices need root";
    hfs_test::TempDir dir;
    const std::string backing = dir.path() + "/disk.img";
    ASSERT_TRUE(fill(backing, 'a'));
    const hfs_test::ToolResult attached = hfs_test::run_tool({"losetup", "-f", "--show", backing});
    if (attached.status != 0) GTEST_SKIP() << "losetup: " << attached.err;
    std::string device = attached.out;
    while (!device.empty() && device.back() == '\n') device.pop_back();
    struct Detach {
        std::string device;
        ~Detach() { hfs_test::run_tool({"losetup", "-d", device}); }
    } detach{device};

    const int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    cache_ref descriptor = jt_fd_create_with_fd(fd);
    ASSERT_NE(descriptor, nullptr);
    EXPECT_EQ(firstByte(fd), 'a'); // now in the device's buffers
    ASSERT_TRUE(fill(backing, 'b'));
    EXPECT_EQ(firstByte(fd), 'a') << "the device's buffers were not what this test relies on";
    // Through the cache stack's bottom descriptor, as a reload does it.
    EXPECT_EQ(QVFlushDeviceUnder(descriptor), 0);
    EXPECT_EQ(firstByte(fd), 'b');
    ASSERT_TRUE(fill(backing, 'c'));
    EXPECT_EQ(QVFlushDeviceDescriptor(fd), 0);
    EXPECT_EQ(firstByte(fd), 'c');
    cache_release(descriptor);
}

TEST(DeviceFlush, AFileOrAPipeFlushesWithoutError) {
    hfs_test::TempDir dir;
    const std::string file = dir.path() + "/file";
    ASSERT_TRUE(fill(file, 'a'));
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(QVFlushDeviceDescriptor(fd), 0);
    close(fd);
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    EXPECT_EQ(QVFlushDeviceDescriptor(pipes[0]), 0);
    close(pipes[0]);
    close(pipes[1]);
    EXPECT_EQ(QVFlushDeviceDescriptor(-1), -1);
}

} // namespace
