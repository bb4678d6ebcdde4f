// The volume icon command through the request loop: a volume the kernel has
// mounted (a tmpfs standing in for it, with the Finder information as an
// extended attribute), one mounted only in our own table, and unmounted
// images read through the HFS+ library.
#include "ServerHarness.h"
#include "image_builder.h"
#include "volume_checks.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/simple_cache.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_fork_size.h"
#include "libhfs/hfs_paths.h"
#include "libhfs/hfs_volume.h"
#include "platform/diskarb/mount_table.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/mount.h>
#include <sys/xattr.h>

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint16_t kCustomIcon = 0x0400;

class VolumeIcon : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        setenv("KORVANE_STATE_DIR", (folder.path + "/run").c_str(), 1);
    }
    void TearDown() override {
        if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
        unsetenv("KORVANE_STATE_DIR");
        ServerTest::TearDown();
    }

    // An HFS+ image whose root holds ".VolumeIcon.icns".
    std::string image(const std::string &name, const std::string &icon, uint16_t root_flags,
                      uint64_t size = 4 * kMiB) {
        hfs_test::BuilderOptions options;
        options.size = size;
        options.root_finder_flags = root_flags;
        hfs_test::ImageBuilder builder(options);
        builder.add_file(builder.kRoot, ".VolumeIcon.icns", icon);
        const std::string path = folder.path + "/" + name;
        std::string error;
        EXPECT_TRUE(builder.write(path, &error)) << error;
        return path;
    }

    // The status and the data of one request.
    std::pair<int, std::string> ask(const std::string &word) {
        send("1 icon_for_disk " + word + "\n");
        const std::string reply = line();
        int status = -1;
        long long length = -1;
        if (sscanf(reply.c_str(), "1 REPLY %d %lld", &status, &length) < 1) return {-1, reply};
        if (length < 0) return {status, ""};
        std::string data = bytes(size_t(length) + 1);
        data.pop_back();
        return {status, data};
    }

    std::string mounted;
};

TEST_F(VolumeIcon, UnmountedVolumesAreReadThroughTheLibrary) {
    const std::string icon = hfs_test::pattern(70000, 5);
    const std::string with = image("with.img", icon, kCustomIcon);
    EXPECT_EQ(ask(with), std::make_pair(0, icon));
    // The file alone is no custom icon.
    EXPECT_EQ(ask(image("without.img", icon, 0)), std::make_pair(100, std::string()));
    // 64 MiB is too big here.
    const std::string big = image("big.img", "i", kCustomIcon, 80 * kMiB);
    {
        // Grown to 64 MiB through the library, its new blocks left unwritten.
        const int fd = open(big.c_str(), O_RDWR | O_CLOEXEC);
        cache_ref d = jt_fd_create_with_fd(fd);
        cache_ref cache = simple_cache_create(d, 256);
        HFSVolume *v = hfs_open(cache, 0, 0, cache_size(d), "r+");
        cache_release(d);
        ASSERT_TRUE(v);
        HFSFile *f = hfs_open_with_path(v, "/.VolumeIcon.icns", "+");
        ASSERT_TRUE(f);
        EXPECT_EQ(hfs_set_fork_size(f, HFSDataFork, 64 * kMiB, false, false), 0);
        hfs_close(f);
        EXPECT_EQ(hfs_fs_close(v), 0);
        cache_release(cache);
    }
    EXPECT_EQ(ask(big).first, 1);
    // Not a volume, not there.
    const std::string zeros = folder.path + "/zeros.img";
    std::ofstream(zeros) << std::string(8192, '\0');
    EXPECT_EQ(ask(zeros).first, 1);
    EXPECT_EQ(ask(folder.path + "/missing.img").first, 1);

    // A volume in our own mount table is read from the device the table
    // names, which the given name begins.
    ASSERT_EQ(diskarb::mt_add(folder.path + "/run",
                              {with, folder.path + "/run/volumes/Builder", "hfs", 0}),
              0);
    EXPECT_EQ(ask(with.substr(0, with.size() - 4)), std::make_pair(0, icon));
}

TEST_F(VolumeIcon, AMountedVolumeIsReadThroughItsFileSystem) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    const std::string at = folder.path + "/mnt";
    fs::create_directories(at);
    // The slice's device name; its whole disk's name is a prefix of it.
    const std::string slice = folder.path + "/disk9s1";
    if (mount(slice.c_str(), at.c_str(), "tmpfs", 0, "size=80m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
    mounted = at;
    const std::string path = at + "/.VolumeIcon.icns";
    {
        // Exactly 64 MiB: still returned on this road.
        std::ofstream out(path, std::ios::binary);
        out.seekp(64 * kMiB - 3);
        out << "end";
    }
    EXPECT_EQ(ask(folder.path + "/disk9"), std::make_pair(100, std::string()));
    uint8_t info[32] = {};
    info[8] = kCustomIcon >> 8;
    if (setxattr(at.c_str(), "user.com.apple.FinderInfo", info, sizeof info, 0) != 0)
        GTEST_SKIP() << "no extended attributes on tmpfs: " << strerror(errno);
    const auto [status, data] = ask(folder.path + "/disk9");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(data.size(), 64 * kMiB);
    EXPECT_EQ(data.substr(data.size() - 3), "end");
    // One byte more is too big.
    std::ofstream(path, std::ios::app) << "!";
    EXPECT_EQ(ask(slice).first, 1);
}

} // namespace
