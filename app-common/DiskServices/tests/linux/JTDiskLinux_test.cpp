// Disk objects on this machine's disks: the root device, and as root a
// loop-attached HFS+ image mounted and unmounted through the simulated table.
#include "DiskServices/JTDiskArbitration.h"
#include "platform/diskarb/linux_backend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <unistd.h>

namespace {

// Runs the disk layer on this machine's own block devices through one Linux back end that lives as
// long as the process. The back end is built on first use, with a fresh temporary folder that also
// holds the unpacked image and the mount points. Tests reach the disks through layer(), which
// makes sure the back end is in place before the layer's instance is asked for. Where the machine
// lacks what a test needs, such as root rights or loop devices, the test is skipped.
struct State {
    std::string path;
    std::shared_ptr<diskarb::LinuxBackend> backend;
    State() {
        // mkdtemp writes the final name over the Xs, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/diskservices-linux-XXXXXX";
        path = mkdtemp(tmpl);
        backend = diskarb::LinuxBackend::create(path, "/sys", true);
        JTDiskArbitration::setBackend(backend);
    }
    ~State() {
        // The overload with an error code reports failure without throwing, which matters in a
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

State &state() {
    static State s;
    return s;
}

// state() is called for its side effect: setBackend has to run before instance() is used.
JTDiskArbitration *layer() {
    state();
    return JTDiskArbitration::instance();
}

TEST(JTDiskLinux, TheRootDiskIsTheRootDevice) {
    auto table = layer()->mountTable();
    ASSERT_TRUE(table);
    QString source;
    // There is no break, so the last entry for "/" wins: if two file systems are stacked there,
    // the later one covers the earlier.
    for (const auto &e : *table)
        if (e.mountedAt == QStringLiteral("/")) source = e.partition;
    if (!source.startsWith(QStringLiteral("/dev/")))
        GTEST_SKIP() << "\"/\" is not on a block device here (" << source.toStdString() << ")";
    auto root = layer()->diskFromBSDName(source);
    if (!root) GTEST_SKIP() << source.toStdString() << " is not among the listed disks";
    auto whole = root->wholeDisk();
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->isRootDevice());
    EXPECT_EQ(layer()->diskBackingRoot(), root);
    auto info = root->mountInfo();
    ASSERT_TRUE(info);
    EXPECT_TRUE(root->isMountedAtRoot());
    EXPECT_GT(whole->mediaSize(), 0u);
    EXPECT_EQ(whole->mediaBase(), 0);
    if (root != whole) {
        std::ifstream start("/sys/class/block/" + root->mediaBSDName().toStdString() + "/start");
        // Stays -1 if the file cannot be opened; the product is then -512, which cannot pass for a
        // real offset.
        int64_t sectors = -1;
        start >> sectors;
        // sysfs counts start in units of 512 bytes whatever the device's block size: a start of
        // 2048 means byte 1048576.
        EXPECT_EQ(root->mediaBase(), sectors * 512);
        EXPECT_GT(root->partitionID(), 0u);
    }
    // A virtual disk may have no model anywhere up its sysfs ancestry.
    (void)whole->bestName();
}

TEST(JTDiskLinux, LoopImageUnmountsAndMountsSynchronously) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to attach loop devices";
    if (access("/dev/loop-control", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/loop-control";
    layer();
    std::string img = state().path + "/hfs.img";
    // The shell's status is compared with 0, so a missing zstd program fails the test and does not
    // skip it.
    ASSERT_EQ(
        system(("zstd -qdc " KORVANE_SOURCE_DIR "/testdata/hfsplus/macos-made.img.zst > " + img)
                   .c_str()),
        0);
    std::string name = state().backend->attach_image(img);
    if (name.empty()) GTEST_SKIP() << "the kernel refused a loop device";
    auto disk = layer()->diskFromBSDName(QString::fromStdString(name));
    ASSERT_TRUE(disk);
    EXPECT_TRUE(disk->isDiskImage());
    EXPECT_EQ(disk->volumeKind(), "hfs");
    const QString at = QString::fromStdString(state().path + "/volumes/hfsplus_test");
    JTError error;
    ASSERT_TRUE(disk->mountWithOptionsError(0, &error)) << error.description().toStdString();
    auto mounts = disk->currentMounts();
    ASSERT_TRUE(mounts);
    ASSERT_EQ(mounts->size(), 1u);
    EXPECT_EQ(mounts->front().partition.toStdString(), "/dev/" + name);
    EXPECT_EQ(mounts->front().mountedAt, at);
    EXPECT_EQ(disk->volumePath(), at);
    ASSERT_TRUE(disk->unmountWithOptionsError(0, &error)) << error.description().toStdString();
    mounts = disk->currentMounts();
    ASSERT_TRUE(mounts);
    EXPECT_TRUE(mounts->empty());
    ASSERT_TRUE(disk->mountWithOptionsError(0, &error)) << error.description().toStdString();
    EXPECT_EQ(disk->currentMounts()->size(), 1u);
    ASSERT_TRUE(disk->unmountWithOptionsError(0, &error));
    // The volume is already unmounted, so this second request must fail and fill in the error
    // checked next.
    EXPECT_FALSE(disk->unmountWithOptionsError(0, &error));
    EXPECT_EQ(error.code(), static_cast<int>(diskarb::kDAReturnNotMounted));

    // Detached again: ejecting is asynchronous only.
    struct Done : JTDiskOperationCallback {
        std::promise<int32_t> p;
        void operationSucceededForDisk(const JTDiskPtr &) override { p.set_value(0); }
        void operationFailedForDiskErrorCodeReason(const JTDiskPtr &, int32_t c,
                                                   const QString &) override {
            p.set_value(c);
        }
    } done;
    disk->ejectWithCallback(&done);
    // Taking the future after the eject has started loses nothing: the promise keeps a value that
    // was set earlier. The wait runs no event loop, so the callback must not depend on this
    // thread's loop.
    auto f = done.p.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), 0);
}

} // namespace
