// The boot-disc builder's image without an image tool: made and formatted
// by our library (judged by our check and the outside readers), attached
// as a loop device and detached through the disk layer, and refused with
// nothing left when its file system has no room for it.
#include "ServerHarness.h"
#include "fixture_support.h"
#include "system_tools.h"
#include "template_image.h"
#include "volume_checks.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_volume.h"

#include <filesystem>
#include <fstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kMiB = 1 << 20;

using TemplateImage = ServerTest;

// The checks go from the outside in: size and reservation of the file, then the volume by this
// project's check and by outside tools, and last the loop device. Only that last part needs root,
// so the rest runs for any user.
TEST_F(TemplateImage, IsMadeFormattedAttachedAndDetached) {
    const std::string path = folder.path + "/template.img";
    // The path already holds a short file, so creation must replace it rather than stop at it.
    std::ofstream(path) << "an older image";
    std::vector<double> steps;
    // The 100 bytes beyond 48 MiB must be dropped: the size expected below is exactly 48 * 1048576
    // = 50331648 bytes.
    ASSERT_EQ(create_template_image(path, 48 * kMiB + 100, [&](double p) { steps.push_back(p); }),
              0);
    // Exact comparison of doubles works here because 50 and 100 have exact binary forms; an extra
    // or missing progress call fails too.
    EXPECT_EQ(steps, (std::vector<double>{50.0, 100.0}));
    EXPECT_EQ(fs::file_size(path), 48 * kMiB);
    struct stat st;
    // st_blocks counts units of 512 bytes whatever the block size of the file system, so 48 MiB
    // needs at least 98304 of them.
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Reserved whole, not sparse.
    EXPECT_GE(uint64_t(st.st_blocks) * 512, 48 * kMiB);
    {
        cache_ref fd = jt_fd_open(nullptr, path.c_str(), O_RDONLY);
        ASSERT_TRUE(fd);
        HFSVolume *v = hfs_open(fd, 0, 0, 48 * kMiB, "r");
        // EXPECT and the plain if, not ASSERT, keep the test going when the open fails, so the
        // descriptor is still released below.
        EXPECT_TRUE(v) << hfs_test::last_message();
        if (v) {
            EXPECT_TRUE(hfs_is_hfs_plus(v));
            char name[256] = "";
            EXPECT_GT(hfs_get_volume_name(v, name, sizeof name), 0);
            EXPECT_STREQ(name, kTemplateVolumeName);
            EXPECT_EQ(hfs_check_volume(v, 0, 0), 0) << hfs_test::last_message();
            EXPECT_EQ(hfs_test::check_allocation(v), "");
            EXPECT_EQ(hfs_test::check_with_tools(path, v), "");
            EXPECT_EQ(hfs_fs_close(v), 0);
        }
        cache_release(fd);
    }
    // The independent readers name the volume as we do.
    const hfs_test::ToolResult fsstat = hfs_test::run_tool({"fsstat", path});
    EXPECT_NE(fsstat.out.find(std::string("Volume Name: ") + kTemplateVolumeName),
              std::string::npos)
        << fsstat.out << fsstat.err;

    // A skip does not hide earlier failures: a check that failed above still fails the test.
    if (geteuid() != 0 || access("/dev/loop-control", W_OK) != 0)
        GTEST_SKIP() << "loop devices need root";
    const std::string device = attach_template_image(path);
    ASSERT_FALSE(device.empty()) << strerror(errno);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It also makes the cut below right: "/dev/loop7" without its first 5 characters is "loop7",
    // the name sysfs uses.
    ASSERT_EQ(device.rfind("/dev/loop", 0), 0u);
    const std::string name = device.substr(5);
    std::ifstream backing("/sys/block/" + name + "/loop/backing_file");
    std::string file;
    std::getline(backing, file);
    // The kernel reports the resolved path, so the expected one is made canonical in case the
    // folder is reached through a link.
    EXPECT_EQ(file, fs::canonical(path).string());
    const hfs_test::ToolResult blkid =
        hfs_test::run_tool({"blkid", "-o", "value", "-s", "TYPE", device});
    EXPECT_EQ(blkid.out, "hfsplus\n");
    EXPECT_EQ(detach_template_image(device), 0);
    // After the detach this file is normally absent and the line read stays empty. Comparing with
    // the old path, not with an empty line, also allows for another process having taken the same
    // loop device meanwhile.
    std::ifstream gone("/sys/block/" + name + "/loop/backing_file");
    std::string after;
    std::getline(gone, after);
    EXPECT_NE(after, file);
}

// A tmpfs of 4 MiB cannot hold an image of 16 MiB, so the reservation has to fail, and the partly
// made file must be gone afterwards.
TEST_F(TemplateImage, NoRoomForItIsAClearErrorAndNoFile) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    const std::string small = folder.path + "/small";
    fs::create_directories(small);
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m"), 0) << strerror(errno);
    const std::string path = small + "/template.img";
    EXPECT_EQ(create_template_image(path, 16 * kMiB), ENOSPC);
    EXPECT_FALSE(fs::exists(path));
    // The checks before this are EXPECTs, so the unmount is reached even when they fail.
    ASSERT_EQ(umount(small.c_str()), 0);
}

} // namespace

namespace {

// An image tool of the original platform, played by a script: it logs its
// words and answers as the case asks.
TEST_F(TemplateImage, AnImageToolIsAskedAgainWithoutPuppetstrings) {
    // The script logs its arguments as one line for each call. Its first pattern wins, so a path
    // containing "fail" gives the plain failure even with -puppetstrings present. On success it
    // creates the file named by its second argument, the one after "create".
    const std::string tool = folder.path + "/hdiutil", log = folder.path + "/words";
    std::ofstream(tool)
        << "#!/bin/sh\n"
           "echo \"$*\" >> '" +
               log +
               "'\n"
               "case \"$*\" in\n"
               "  *fail*) echo 'hdiutil: create failed - no space' >&2; exit 1 ;;\n"
               "  *-puppetstrings*) echo 'unknown option \"-puppetstrings\"' >&2; exit 1 ;;\n"
               "esac\n"
               "echo PERCENT:25.5; echo other; echo PERCENT:100\n"
               ": > \"$2\"\n";
    fs::permissions(tool, fs::perms::owner_all);
    const auto none = [] { return false; };
    std::vector<double> steps;
    const auto step = [&](double p) { steps.push_back(p); };
    // No such tool: our own layer serves.
    system_tool_override("hdiutil", folder.path + "/absent");
    // The three answers told apart in this test are 1 for no tool, 0 for an image made and -1 for
    // a tool that failed.
    EXPECT_EQ(create_template_image_with_tool(folder.path + "/a.dmg", 129, step, none), 1);

    system_tool_override("hdiutil", tool);
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_template_image_with_tool(folder.path + "/a.dmg", 129, step, none), 0);
    // The script's own complaint about the unknown option must not come through, only the short
    // notice.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "-puppetstrings not supported\n");
    // The line "other" is no progress report. The absent tool and the refused first attempt must
    // have added no steps either.
    EXPECT_EQ(steps, (std::vector<double>{25.5, 100}));
    EXPECT_TRUE(fs::exists(folder.path + "/a.dmg"));
    std::ifstream in(log);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    const std::string words = "create " + folder.path +
                              "/a.dmg -size 129m -fs HFS+ -layout SPUD -ov -fsargs -c c=896 "
                              "-volname Veltrane Systems Utilities";
    EXPECT_EQ(first, words + " -puppetstrings");
    EXPECT_EQ(second, words);

    testing::internal::CaptureStderr();
    // The notice about -puppetstrings is missing from the expected text: an ordinary failure must
    // not be taken for an unknown option.
    EXPECT_EQ(create_template_image_with_tool(folder.path + "/fail.dmg", 129, step, none), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "hdiutil: create failed - no space\nerror: problem creating image\n");
    system_tool_override("hdiutil", "");
}

} // namespace
