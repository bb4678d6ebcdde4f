// A disk's volume icon from the real helper program: the disk object asks
// "icon_for_disk" with its device path, and the helper reads the icon of
// the volume the kernel has mounted from it (a tmpfs stands in for the
// volume, its Finder information an extended attribute).
#include "DiskServices/JTDiskArbitration.h"
#include "JTApp/helper/JTHelperTool.h"
#include "JTApp/testing/JTTestSupport.h"
#include "JTApp/testing/TempFolder.h"
#include "TestLayer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/mount.h>
#include <sys/xattr.h>

namespace {

class RealHelperVolumeIcon : public testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
        std::filesystem::create_directories(at);
        if (mount("/dev/korvanetest9s1", at.c_str(), "tmpfs", 0, "size=1m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
        mounted = true;
        JTHelperTool::sharedInstance()->terminateHelper();
        JTHelperTool::sharedInstance()->setHelperPath(QString::fromUtf8(KORVANE_HELPER_PROGRAM));
    }
    void TearDown() override {
        if (!mounted) return;
        JTHelperTool::sharedInstance()->terminateHelper();
        JTHelperTool::sharedInstance()->setHelperPath(QString());
        umount2(at.c_str(), MNT_DETACH);
    }

    bool setCustomIconBit(bool on) {
        uint8_t info[32] = {};
        info[8] = on ? 0x04 : 0; // kHasCustomIcon, big-endian Finder flags
        return setxattr(at.c_str(), "user.com.apple.FinderInfo", info, sizeof info, 0) == 0;
    }

    TempFolder folder{"korvane-volume-icon"};
    std::string at = folder.path + "/volume";
    bool mounted = false;
};

TEST_F(RealHelperVolumeIcon, TheDiskShowsTheIconTheHelperReads) {
    const QByteArray png =
        readFile(QStringLiteral(KORVANE_SOURCE_DIR "/share/korvane/Removable.png"));
    ASSERT_FALSE(png.isEmpty());
    std::ofstream(at + "/.VolumeIcon.icns", std::ios::binary) << png.toStdString();
    if (!setCustomIconBit(true)) GTEST_SKIP() << "no extended attributes on tmpfs";
    TestLayer::backend();
    if (!TestLayer::backend()->describe("korvanetest9s1"))
        TestLayer::backend()->add_disk("korvanetest9s1", {});
    TestLayer::settle();
    JTDiskPtr d = JTDiskArbitration::instance()->diskFromBSDName(QStringLiteral("korvanetest9s1"));
    ASSERT_TRUE(d);
    LogRecorder log;
    const QImage icon = d->volumeIcon();
    EXPECT_FALSE(icon.isNull());
    EXPECT_EQ(icon, QImage::fromData(png));

    // The bit cleared: no icon, and nothing logged.
    ASSERT_TRUE(setCustomIconBit(false));
    d->flushCachedInformation();
    EXPECT_TRUE(d->volumeIcon().isNull());
    EXPECT_FALSE(log.contains(QStringLiteral("Unable to get volume icon")));
}

} // namespace
