// An open HFS+ file used as a cache passes the generic cache suite that every
// cache kind of the storage library passes.
#include "image_builder.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/testing/cache_conformance.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace fsu_testing {
namespace {

// The volume under the file that the current test opened.
struct OpenVolume {
    std::string path;
    cache_ref device = nullptr;
    HFSVolume *volume = nullptr;
};
OpenVolume g_open;

void close_volume() {
    if (g_open.volume) {
        EXPECT_EQ(hfs_fs_close(g_open.volume), 0);
    }
    if (g_open.device) cache_release(g_open.device);
    if (!g_open.path.empty()) unlink(g_open.path.c_str());
    g_open = {};
}

// A writable volume made by the image builder with one file holding `bytes`;
// answers the open file (a cache of the file's data fork).
cache_ref hfs_file_with(const std::vector<uint8_t> &bytes) {
    hfs_test::ImageBuilder builder({});
    builder.add_file(hfs_test::ImageBuilder::kRoot, "conformance",
                     std::string(bytes.begin(), bytes.end()));
    g_open.path = ::testing::TempDir() + "/hfs_file_conformance_" + std::to_string(getpid());
    std::string error;
    if (!builder.write(g_open.path, &error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    g_open.device = jt_fd_open(nullptr, g_open.path.c_str(), O_RDWR);
    if (!g_open.device) return nullptr;
    g_open.volume = hfs_open(g_open.device, 0, 0, builder.options().size, "r+");
    if (!g_open.volume) return nullptr;
    HFSFile *file =
        hfs_open_with_name(g_open.volume, hfs_test::ImageBuilder::kRoot, "conformance", "r+");
    // The file begins with its cache object, as every cache kind does.
    return hfs_file_cache(file);
}

const std::vector<cache_kind_case> kHfsFile = {
    {.name = "hfs_file", .make = hfs_file_with, .cleanup = close_volume, .grows = true},
};

FSU_INSTANTIATE_CACHE_CONFORMANCE(HfsFile, kHfsFile);

} // namespace
} // namespace fsu_testing
