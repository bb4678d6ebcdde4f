// Making new volumes: the parameter rules and their refusals, the default
// sizes, the minimum size, and a matrix of new volumes judged by our check
// and by the independent readers.
#include "fixture_support.h"
#include "volume_checks.h"

#include "libfsutils/btree/btree.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_journal.h"
#include "libhfs/hfs_volume.h"
#include "libhfs/hfs_volume_format.h"
#include "libhfs/hfs_wrapper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace hfs_test {
namespace {

constexpr uint64_t kMiB = 1ull << 20, kGiB = 1ull << 30;

std::mutex g_log_mutex;
std::string g_log;
void capture(const char *line) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log += line;
}

class VolumeFormat : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = hfs_set_log_handler(capture);
        clear_log();
        hfs_error_clear();
    }
    void TearDown() override { hfs_set_log_handler(previous_); }
    static void clear_log() {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        g_log.clear();
    }
    static std::string log() {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        return g_log;
    }
    std::string path(const std::string &name) const { return dir_.path() + "/" + name; }
    TempDir dir_;
    hfs_log_handler previous_ = nullptr;
};

hfs_plus_format_parameters params(uint32_t kind, uint32_t flags = 0, uint32_t block_size = 0) {
    hfs_plus_format_parameters p{};
    p.kind = kind;
    p.flags = flags;
    p.block_size = block_size;
    p.partition_block_size = 512;
    p.volume_name = "Korvane Test";
    return p;
}

// A sparse image of `size` bytes, opened read-write.
cache_ref sparse_image(const std::string &file, uint64_t size) {
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return nullptr;
    bool ok = ftruncate(fd, off_t(size)) == 0;
    close(fd);
    return ok ? jt_fd_open(nullptr, file.c_str(), O_RDWR) : nullptr;
}

// Formats `file` and closes the volume; "" or what failed.
std::string format_image(const std::string &file, uint64_t size, hfs_plus_format_parameters p) {
    cache_ref fd = sparse_image(file, size);
    if (!fd) return "cannot make the image";
    HFSVolume *v = hfs_fs_create(fd, 0, size, &p);
    std::string error = v ? "" : "hfs_fs_create: " + last_message();
    if (v && hfs_fs_close(v) < 0) error = "close: " + last_message();
    cache_release(fd);
    return error;
}

struct Opened {
    cache_ref fd = nullptr;
    HFSVolume *volume = nullptr;
    Opened(const std::string &file, uint64_t size, const char *mode) {
        fd = jt_fd_open(nullptr, file.c_str(), mode[0] == 'r' && !mode[1] ? O_RDONLY : O_RDWR);
        if (fd) volume = hfs_open(fd, 0, 0, size, mode);
    }
    ~Opened() {
        if (volume) hfs_fs_close(volume);
        cache_release(fd);
    }
};

TEST_F(VolumeFormat, SmokeFormatsEachKind) {
    struct Case {
        uint32_t kind, flags, block_size;
        uint64_t size;
    } cases[] = {
        {HFS_FORMAT_HFS_PLUS, 0, 0, 64 * kMiB},
        {HFS_FORMAT_HFSX, HFS_FORMAT_CASE_SENSITIVE, 0, 64 * kMiB},
        {HFS_FORMAT_HFS_PLUS, HFS_FORMAT_JOURNAL, 0, 64 * kMiB},
        {HFS_FORMAT_HFS_PLUS, HFS_FORMAT_WRAPPER, 0, 64 * kMiB},
        {HFS_FORMAT_HFS_PLUS, HFS_FORMAT_WRAPPER | HFS_FORMAT_JOURNAL, 0, 64 * kMiB},
        {HFS_FORMAT_LEGACY, 0, 0, 64 * kMiB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " " << c.flags);
        const std::string file = std::getenv("KEEP_IMAGES") ? std::string(std::getenv("KEEP_IMAGES")) + "/" + std::to_string(c.kind) + "_" + std::to_string(c.flags) + ".img" : path("v.img");
        ASSERT_EQ(format_image(file, c.size, params(c.kind, c.flags, c.block_size)), "") << log();
        Opened o(file, c.size, c.flags & HFS_FORMAT_WRAPPER ? "r{" : "r");
        ASSERT_NE(o.volume, nullptr) << last_message();
        EXPECT_EQ(hfs_check_volume(o.volume, 0, 0), 0) << last_message() << log();
        if (c.kind != HFS_FORMAT_LEGACY) {
            EXPECT_EQ(check_allocation(o.volume), "");
        }
    }
}

} // namespace
} // namespace hfs_test
