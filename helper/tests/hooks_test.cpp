// The helper's hooks in the storage and HFS+ libraries.
#include "JTApp/testing/TempFolder.h"
#include "hooks.h"
#include "libfsutils/fsutils_assert.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_error.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Checks what the helper's hooks print for library messages and failed assertions, and how the
// version of a disk's AHCI driver is found and matched against a list. FakeSysfs builds the small
// device tree that the lookup walks, so no real disk is needed. The log handler, the creation hook
// and the sysfs root are process-wide, so tests that set them put null back at the end. The
// assertion hooks are installed inside death-test children, which end with the failure.
TEST(Hooks, LibraryLogLinesBeginWithHFS) {
    helper_install_hooks();
    testing::internal::CaptureStderr();
    // A message without a newline gets one, and one that already has it gets no second.
    hfs_log("volume %s has %d files", "Macintosh HD", 3);
    hfs_log("second\n");
    const std::string errors = testing::internal::GetCapturedStderr();
    hfs_set_log_handler(nullptr);
    EXPECT_EQ(errors, "HFS: volume Macintosh HD has 3 files\nHFS: second\n");
}

TEST(HooksDeathTest, AssertionsReportAndAbort) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            helper_install_hooks();
            hfs_assertion_failure("count > 0", "hfs_move", 120, "hfs_move.cpp");
        },
        "^hfs_move.cpp:120: HFS assertion failure: count > 0 in hfs_move\n$");
    EXPECT_DEATH(
        {
            helper_install_hooks();
            fsutils_assertion_failed("node != 0", "bt_split", 77, "btree.cpp");
        },
        "^btree.cpp:77: B-Tree assertion failure: node != 0 in bt_split\n$");
}

TEST(AhciVersions, ListsOfSinglesRangesAndOpenRanges) {
    // Both ends of a range belong to it: 1.0.3 is listed and 1.0.4 is not. An entry needs three
    // numbers, with spaces allowed around them. The last case asks for 0.0.0 to show that a number
    // too large for its field is not read as zero.
    const struct {
        const char *list;
        ahci_version version;
        bool listed;
    } cases[] = {
        {"1.0.8-", {1, 0, 7}, false},
        {"1.0.8-", {1, 0, 8}, true},
        {"1.0.8-", {2, 0, 0}, true},
        {"1.0.0-1.0.3, 1.2.0", {1, 0, 2}, true},
        {"1.0.0-1.0.3, 1.2.0", {1, 2, 0}, true},
        {"1.0.0-1.0.3, 1.2.0", {1, 1, 0}, false},
        {"1.0.0-1.0.3, 1.2.0", {1, 0, 3}, true},
        {"1.0.0-1.0.3, 1.2.0", {1, 0, 4}, false},
        {" 1 . 2 . 3 ", {1, 2, 3}, true},
        {"1.2.3-,", {1, 2, 4}, true},
        {"1.2.3-, 5.0.0", {5, 0, 0}, true},
        // Parsing stops at a malformed entry or a trailing comma.
        {"1.0, 1.2.0", {1, 2, 0}, false},
        {"x, 1.2.0", {1, 2, 0}, false},
        {"1.0.0-x, 1.2.0", {1, 2, 0}, false},
        {"1.0.0; 1.2.0", {1, 2, 0}, false},
        {"1.0.0,", {1, 2, 0}, false},
        {"1.0.0, ", {1, 2, 0}, false},
        {"", {0, 0, 0}, false},
        {"99999999999.0.0", {0, 0, 0}, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ahci_version_listed(c.list, c.version), c.listed)
            << c.list << " " << c.version.major << "." << c.version.minor << "." << c.version.patch;
    EXPECT_FALSE(ahci_version_listed(nullptr, {1, 0, 0}));
}

// A sysfs with a SATA disk on an AHCI controller (8:0, 8:1) and a virtio
// disk (254:0).
struct FakeSysfs {
    TempFolder folder{"korvane-sysfs"};
    std::string root = folder.path + "/sys";

    void dir(const std::string &path) { fs::create_directories(root + "/" + path); }
    void link(const std::string &path, const std::string &target) {
        fs::create_symlink(target, root + "/" + path);
    }
    void version(const std::string &text) {
        fs::create_directories(root + "/module/ahci");
        std::ofstream(root + "/module/ahci/version") << text << "\n";
    }
    FakeSysfs() {
        const std::string sata = "devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0";
        // Creates the device folders on the way down as well, which must exist before links can be
        // placed in them.
        dir(sata + "/block/sda/sda1");
        // No bus folder is created, so the driver links lead nowhere and only the last name in
        // their text tells the driver. The disk's own driver is sd; ahci is found further up, at
        // the PCI device.
        link("devices/pci0000:00/0000:00:1f.2/driver", "../../../bus/pci/drivers/ahci");
        link(sata + "/driver", "../../../../../../../bus/scsi/drivers/sd");
        const std::string virtio = "devices/pci0000:00/0000:00:04.0/virtio1";
        dir(virtio + "/block/vda");
        link("devices/pci0000:00/0000:00:04.0/driver", "../../../bus/pci/drivers/virtio-pci");
        link(virtio + "/driver", "../../../../bus/virtio/drivers/virtio_blk");
        dir("dev/block");
        link("dev/block/8:0", "../../" + sata + "/block/sda");
        link("dev/block/8:1", "../../" + sata + "/block/sda/sda1");
        link("dev/block/254:0", "../../" + virtio + "/block/vda");
        version("3.0");
    }
};

TEST(AhciVersions, TheDriverOfADiskIsFoundThroughSysfs) {
    FakeSysfs sysfs;
    // Minor 1 is the partition, one folder deeper than the disk, and has to lead to the same
    // controller.
    for (unsigned minor : {0u, 1u}) {
        const auto v = ahci_driver_version(8, minor, sysfs.root);
        ASSERT_TRUE(v.has_value()) << minor;
        EXPECT_EQ(v->major, 3u);
        EXPECT_EQ(v->minor, 0u);
        // The file says "3.0"; its absent third number counts as 0, while a list entry with two
        // numbers is malformed.
        EXPECT_EQ(v->patch, 0u);
    }
    EXPECT_FALSE(ahci_driver_version(254, 0, sysfs.root).has_value());
    EXPECT_FALSE(ahci_driver_version(9, 9, sysfs.root).has_value());
    EXPECT_FALSE(ahci_driver_version(8, 0, sysfs.folder.path + "/none").has_value());

    fs::remove(sysfs.root + "/module/ahci/version");
    sysfs.version("1.0.7");
    auto v = ahci_driver_version(8, 0, sysfs.root);
    ASSERT_TRUE(v.has_value());
    // 1.0.7 lies just below the open range and 1.0.8, tried next, is its first member.
    EXPECT_FALSE(ahci_version_listed("1.0.8-", *v));
    fs::remove(sysfs.root + "/module/ahci/version");
    sysfs.version("1.0.8");
    v = ahci_driver_version(8, 0, sysfs.root);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(ahci_version_listed("1.0.8-", *v));
    // A virtio disk is never flagged, whatever the list.
    EXPECT_FALSE(ahci_driver_version(254, 0, sysfs.root).has_value());
    // Garbage in the version file is no version.
    fs::remove(sysfs.root + "/module/ahci/version");
    sysfs.version("three");
    EXPECT_FALSE(ahci_driver_version(8, 0, sysfs.root).has_value());
}

int g_previous_calls = 0;
void previous_hook(cache_ref) {
    ++g_previous_calls;
}

TEST(AhciVersions, TheHookClearsTheFlagOfAFileAndCallsThePreviousHook) {
    TempFolder folder{"korvane-hook"};
    const std::string path = folder.path + "/image";
    std::ofstream(path) << std::string(4096, '\0');
    FakeSysfs sysfs;
    set_ahci_sysfs_root(sysfs.root.c_str());
    // Must come before the version list is set, because that installs the helper's hook, which
    // keeps the one it finds and calls it.
    jt_fd_set_creation_hook(previous_hook);
    // This open range covers every version, so the list alone cannot be why the flag is clear
    // below.
    set_ahci_workaround_versions("0.0.0-");
    // A later list keeps the one hook in place.
    set_ahci_workaround_versions("0.0.0-");
    cache_ref d = jt_fd_open(nullptr, path.c_str(), O_RDONLY);
    ASSERT_NE(d, nullptr);
    // One call for one open, although the list was set twice: the helper's hook was not chained a
    // second time.
    EXPECT_EQ(g_previous_calls, 1);
    EXPECT_FALSE(reinterpret_cast<jt_file_descriptor *>(d)->flags.load() & JT_FD_SMALL_TRANSFERS);
    cache_release(d);
    set_ahci_workaround_versions(nullptr);
    d = jt_fd_open(nullptr, path.c_str(), O_RDONLY);
    ASSERT_NE(d, nullptr);
    // Without a list the hook still passes each new descriptor on to the previous one.
    EXPECT_EQ(g_previous_calls, 2);
    cache_release(d);
    jt_fd_set_creation_hook(nullptr);
    set_ahci_sysfs_root(nullptr);
}

} // namespace
