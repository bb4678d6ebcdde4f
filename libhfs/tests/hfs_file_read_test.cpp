// Long reads of whole blocks go past the volume's chunk cache straight to the
// device; they must still see every change the cache holds and the device
// does not have yet: dirty chunks, chunks written in part, chunks of an open
// transaction and of a held one.
#include "image_builder.h"
#include "volume_checks.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/simple_cache.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>

namespace hfs_test {
namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint64_t kExtent = 64 * kBlock; // each of the file's two extents
constexpr uint64_t kFile = 2 * kExtent;

struct ReadVolume {
    std::string path;
    uint64_t extents[2] = {}; // byte offsets of the file's two extents
    std::string contents;     // what the file should read as
    cache_ref fd = nullptr;
    cache_ref cache = nullptr;
    HFSVolume *v = nullptr;
    HFSFile *f = nullptr;

    ReadVolume() {
        char name[] = "/tmp/korvane-file-read-XXXXXX";
        int raw = mkstemp(name);
        EXPECT_GE(raw, 0);
        ::close(raw);
        path = name;
        BuilderOptions o;
        o.size = 8 << 20;
        ImageBuilder b(o);
        contents = pattern(kFile, 7);
        uint32_t cnid = b.add_file(ImageBuilder::kRoot, "data.bin", contents, {64, 64});
        std::string error;
        EXPECT_TRUE(b.write(path, &error)) << error;
        for (int i = 0; i < 2; ++i) extents[i] = uint64_t(b.extents(cnid)[i].start) * kBlock;
        fd = jt_fd_open(nullptr, path.c_str(), O_RDWR);
        // The volume opens on this cache (one per device); without the
        // background writer, whatever is dirty stays in it until a flush.
        simple_cache_options options{true, 0};
        cache = simple_cache_create_with_options(fd, &options);
        v = hfs_open(fd, 0, 0, o.size, "r+");
        EXPECT_NE(v, nullptr) << last_message();
        if (v) f = hfs_open_with_name(v, kHFSRootFolderID, "data.bin", "r+");
        EXPECT_NE(f, nullptr) << last_message();
    }
    ~ReadVolume() {
        if (f) hfs_close(f);
        if (v) {
            EXPECT_EQ(hfs_fs_close(v), 0);
        }
        cache_release(cache);
        cache_release(fd);
        unlink(path.c_str());
    }
    void write_file(uint64_t offset, const std::string &bytes) {
        ASSERT_EQ(hfs_write(f, HFSDataFork, int64_t(offset), bytes.data(), bytes.size()),
                  int64_t(bytes.size()))
            << last_message();
        contents.replace(offset, bytes.size(), bytes);
    }
    void write_cache(uint64_t offset, const std::string &bytes) {
        ASSERT_EQ(cache_write(cache, device_offset(offset), bytes.data(), bytes.size()), 0);
        contents.replace(offset, bytes.size(), bytes);
    }
    // The whole file through hfs_read, and its first extent through the
    // volume's cache, both as long reads.
    void expect_reads(const char *when) {
        SCOPED_TRACE(when);
        std::string out(kFile, '\0');
        ASSERT_EQ(hfs_read(f, HFSDataFork, 0, out.data(), kFile), int64_t(kFile)) << last_message();
        EXPECT_TRUE(out == contents) << "hfs_read";
        std::string head(kExtent, '\0');
        ASSERT_EQ(cache_read(cache, extents[0], head.data(), kExtent), 0);
        EXPECT_TRUE(head == contents.substr(0, kExtent)) << "cache_read";
    }
    // Where file offset `offset` lies on the device (no change crosses an
    // extent's end).
    uint64_t device_offset(uint64_t offset) const {
        return extents[offset / kExtent] + offset % kExtent;
    }
    // What the device holds at file offset `offset`.
    std::string on_device(uint64_t offset, uint64_t length) const {
        std::string out(length, '\0');
        int raw = open(path.c_str(), O_RDONLY);
        EXPECT_EQ(pread(raw, out.data(), length, off_t(device_offset(offset))), ssize_t(length));
        ::close(raw);
        return out;
    }
};

TEST(FileRead, LongReadsSeeWhatTheCacheHoldsUnwritten) {
    struct row {
        const char *what;
        uint64_t offset, length; // of the change, in the file
        std::function<void(ReadVolume &, const std::string &)> change;
        bool durable; // reaches the device at the close
    };
    const row rows[] = {
        {"whole chunks written through the file", 8 * kBlock, 4 * kBlock,
         [](ReadVolume &r, const std::string &b) { r.write_file(8 * kBlock, b); }, true},
        {"a few bytes written through the file (a chunk with a mask)", kExtent + 12345, 100,
         [](ReadVolume &r, const std::string &b) { r.write_file(kExtent + 12345, b); }, true},
        {"whole chunks of an open transaction, then rolled back", 32 * kBlock, 2 * kBlock,
         [](ReadVolume &r, const std::string &b) {
             cache_begin_transaction(r.cache);
             r.write_cache(32 * kBlock, b);
         },
         false},
        {"a transaction committed held, then released", 16 * kBlock + 4000, 300,
         [](ReadVolume &r, const std::string &b) {
             cache_begin_transaction(r.cache);
             r.write_cache(16 * kBlock + 4000, b);
             cache_commit_transaction_held(r.cache);
         },
         true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ReadVolume vol;
        ASSERT_NE(vol.f, nullptr);
        const std::string before = vol.contents;
        const std::string bytes = pattern(r.length, 99);
        r.change(vol, bytes);
        ASSERT_TRUE(vol.on_device(r.offset, r.length) == before.substr(r.offset, r.length))
            << "the change is still only in the cache";
        vol.expect_reads("with the change unwritten");
        cache_ref c = vol.cache;
        if (!r.durable) {
            cache_rollback_transaction(c);
            vol.contents = before;
            vol.expect_reads("after the rollback");
        } else if (cache_range_held(c, 0, cache_size(c))) {
            cache_release_held(c);
            vol.expect_reads("after the release");
        }
        // Reopened, the volume holds the change and is sound by our check
        // and by the independent readers.
        const std::string expected = vol.contents;
        hfs_close(vol.f);
        vol.f = nullptr;
        ASSERT_EQ(hfs_fs_close(vol.v), 0) << last_message();
        vol.v = hfs_open(vol.fd, 0, 0, 8 << 20, "r");
        ASSERT_NE(vol.v, nullptr) << last_message();
        HFSFile *again = hfs_open_with_name(vol.v, kHFSRootFolderID, "data.bin", "r");
        ASSERT_NE(again, nullptr);
        std::string out(kFile, '\0');
        EXPECT_EQ(hfs_read(again, HFSDataFork, 0, out.data(), kFile), int64_t(kFile));
        EXPECT_TRUE(out == expected) << "after reopening";
        hfs_close(again);
        EXPECT_EQ(check_allocation(vol.v), "");
        EXPECT_EQ(check_with_tools(vol.path, vol.v), "");
    }
}

} // namespace
} // namespace hfs_test
