// A whole-tree scan's long reads copy their bytes outside the volume lock:
// they read what hfs_read reads, lookups and file reads on other threads go
// on meanwhile, and a tree file moved between a read's look at its extents
// and its copy is read again where it now lies.
#include "image_builder.h"
#include "volume_checks.h"
#include "volume_internals.h"

#include "libfsutils/btree/btree.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/simple_cache.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace hfs_test {
namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kFiles = 2000;
constexpr uint64_t kSize = 64 << 20;

struct ScanVolume {
    std::string path;
    std::vector<uint32_t> cnids;
    cache_ref fd = nullptr;
    cache_ref cache = nullptr;
    HFSVolume *v = nullptr;
    HFSFile *catalog = nullptr;
    HFSPlusForkData built{}; // the catalog's fork as the builder laid it out
    std::string bytes;       // the catalog file's bytes

    ScanVolume() {
        char name[] = "/tmp/korvane-tree-scan-XXXXXX";
        int raw = mkstemp(name);
        EXPECT_GE(raw, 0);
        ::close(raw);
        path = name;
        BuilderOptions o;
        o.size = kSize;
        ImageBuilder b(o);
        for (uint32_t i = 0; i < kFiles; ++i)
            cnids.push_back(b.add_file(ImageBuilder::kRoot, "f" + std::to_string(i), contents(i)));
        std::string error;
        EXPECT_TRUE(b.write(path, &error)) << error;
        fd = jt_fd_open(nullptr, path.c_str(), O_RDWR);
        // The volume opens on this cache: the test writes the catalog's
        // bytes where it moves them through the cache the reads go through.
        simple_cache_options options{true, 0};
        cache = simple_cache_create_with_options(fd, &options);
        v = hfs_open(fd, 0, 0, kSize, "r");
        EXPECT_NE(v, nullptr) << last_message();
        if (!v) return;
        catalog = hfs_system_file(v, HFS_SYS_CATALOG);
        built = *hfs_file_fork(catalog, HFSDataFork);
        bytes.assign(built.logicalSize, '\0');
        EXPECT_EQ(hfs_read(catalog, HFSDataFork, 0, bytes.data(), bytes.size()),
                  int64_t(bytes.size()))
            << last_message();
    }
    ~ScanVolume() {
        if (v) {
            move_catalog({built.extents[0]});
            EXPECT_EQ(hfs_fs_close(v), 0);
        }
        cache_release(cache);
        cache_release(fd);
        unlink(path.c_str());
    }
    static std::string contents(uint32_t i) { return "contents of file " + std::to_string(i); }

    // Two extents in the free space after the trees, with a gap between
    // them, holding as many blocks as the catalog.
    std::vector<HFSPlusExtentDescriptor> elsewhere() const {
        const uint32_t blocks = built.totalBlocks;
        const uint32_t start = uint32_t(kSize / kBlock / 2);
        EXPECT_GT(start, built.extents[0].startBlock + blocks);
        return {{start, blocks / 2}, {start + blocks / 2 + 3, blocks - blocks / 2}};
    }

    // Where the builder put the catalog (even), or elsewhere (odd).
    std::vector<HFSPlusExtentDescriptor> place(int i) const {
        return i % 2 ? elsewhere() : std::vector<HFSPlusExtentDescriptor>{built.extents[0]};
    }

    // Under the volume lock: the catalog's bytes written to `to` and its
    // fork pointed there, and the place it left filled with bytes no node
    // check passes.
    void move_catalog(const std::vector<HFSPlusExtentDescriptor> &to) {
        hfs_fs_lock(v);
        HFSPlusForkData *fork = hfs_file_fork(catalog, HFSDataFork);
        std::vector<HFSPlusExtentDescriptor> from;
        for (const HFSPlusExtentDescriptor &e : fork->extents)
            if (e.blockCount) from.push_back(e);
        uint64_t done = 0;
        for (const HFSPlusExtentDescriptor &e : to) {
            const uint64_t length = uint64_t(e.blockCount) * kBlock;
            EXPECT_EQ(
                cache_write(cache, uint64_t(e.startBlock) * kBlock, bytes.data() + done, length),
                0);
            done += length;
        }
        for (HFSPlusExtentDescriptor &e : fork->extents) e = {};
        for (size_t i = 0; i < to.size(); ++i) fork->extents[i] = to[i];
        hfs_testing::note_extents_moved(catalog);
        if (from.size() != to.size() || from[0].startBlock != to[0].startBlock)
            for (const HFSPlusExtentDescriptor &e : from) {
                const std::string junk(uint64_t(e.blockCount) * kBlock, '\xEE');
                EXPECT_EQ(
                    cache_write(cache, uint64_t(e.startBlock) * kBlock, junk.data(), junk.size()),
                    0);
            }
        hfs_fs_unlock(v);
    }
};

struct ScanCount {
    uint64_t records = 0, files = 0;
};

int countRecord(bt_iterator *it, void *context) {
    auto *count = static_cast<ScanCount *>(context);
    uint32_t length = 0;
    const auto *data = static_cast<const uint8_t *>(bti_data(it, &length));
    count->records++;
    if (data && length >= 2 && (data[0] << 8 | data[1]) == kHFSPlusFileRecord) count->files++;
    return 0;
}

TEST(TreeScanRead, LongReadsOfATreeFileReadWhatHfsReadReads) {
    ScanVolume s;
    ASSERT_NE(s.v, nullptr);
    const uint64_t size = s.bytes.size();
    // Long enough that the scan's reads of whole runs of nodes are long.
    ASSERT_GE(size, 8 * 65536u);
    s.move_catalog(s.elsewhere());
    const uint64_t split = uint64_t(s.elsewhere()[0].blockCount) * kBlock;
    struct row {
        const char *what;
        uint64_t offset, length;
    };
    const row rows[] = {
        {"the whole file", 0, size},
        {"whole blocks inside the first extent", kBlock, 16 * kBlock},
        {"across the extents, from inside a block", split - 70000, 140001},
        {"the second extent to the end", split, size - split},
        {"past the end: cut at it", size - 70000, 200000},
        {"from the end", size, 100000},
        {"from past the end", size + kBlock, 100000},
    };
    const bt_callbacks &host = hfs_testing::btree_callbacks();
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string expected(r.length, '\0'), got(r.length, '\1');
        const int64_t want =
            hfs_read(s.catalog, HFSDataFork, int64_t(r.offset), expected.data(), r.length);
        ASSERT_EQ(host.read(r.offset, got.data(), r.length, s.catalog), want) << last_message();
        ASSERT_GE(want, 0);
        EXPECT_TRUE(got.compare(0, size_t(want), expected, 0, size_t(want)) == 0);
        if (want > 0) {
            EXPECT_TRUE(got.compare(0, size_t(want), s.bytes, r.offset, size_t(want)) == 0);
        }
    }
    // Past the first extents (an overflow record) or from a broken fork,
    // the read is hfs_read's, failure included.
    {
        SCOPED_TRACE("a fork whose extents end early");
        hfs_fs_lock(s.v);
        HFSPlusForkData *fork = hfs_file_fork(s.catalog, HFSDataFork);
        const HFSPlusExtentDescriptor second = fork->extents[1];
        fork->extents[1] = {};
        std::string got(size, '\0');
        EXPECT_EQ(host.read(0, got.data(), size, s.catalog), -1);
        fork->extents[1] = second;
        hfs_fs_unlock(s.v);
    }
}

TEST(TreeScanRead, ScansGoOnWhileOthersLookUpAndTheCatalogMoves) {
    ScanVolume s;
    ASSERT_NE(s.v, nullptr);
    bt_tree *tree = hfs_volume_btree(s.v, HFS_BTREE_CATALOG);
    ASSERT_NE(tree, nullptr);
    const uint32_t leafRecords = bt_loaded_header(tree)->leafRecords;
    std::atomic<bool> scanning{true};
    std::atomic<int> moves{0}, failures{0};
    constexpr int kScans = 12;
    // A pause between each long read's look at the extents and its copy,
    // long enough for moves to come in between.
    hfs_testing::set_tree_read_gap(
        [](HFSFile *) { std::this_thread::sleep_for(std::chrono::microseconds(500)); });
    std::thread scanner([&] {
        for (int scan = 0; scan < kScans; ++scan) {
            ScanCount count;
            uint64_t readerError = 0;
            if (bt_read_fast(tree, countRecord, &count, &readerError, false) != 0 ||
                count.records != leafRecords || count.files != kFiles)
                failures++;
        }
        scanning = false;
    });
    std::thread looker([&] {
        for (uint32_t i = 0; scanning.load(); i = (i + 7) % kFiles) {
            uint8_t record[HFS_CATALOG_RECORD_MAX];
            bt_iterator *it = hfs_catalog_lookup_cnid(s.v, s.cnids[i], record, true);
            if (!it) failures++;
            bti_release(it);
            HFSFile *f = hfs_open_with_cnid(s.v, s.cnids[i], "r");
            const std::string want = ScanVolume::contents(i);
            std::string got(want.size(), '\0');
            if (!f || hfs_read(f, HFSDataFork, 0, got.data(), got.size()) != int64_t(got.size()) ||
                got != want)
                failures++;
            if (f) hfs_close(f);
        }
    });
    // Moves between the scans' reads, not so many that they starve them.
    for (int i = 1; scanning.load(); ++i) {
        s.move_catalog(s.place(i));
        moves++;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    scanner.join();
    looker.join();
    hfs_testing::set_tree_read_gap(nullptr);
    EXPECT_EQ(failures.load(), 0) << moves.load() << " moves during " << kScans << " scans";
    EXPECT_GT(moves.load(), 0);
}

// Moves the catalog on every call: in the gap of each long read.
ScanVolume *g_moving = nullptr;
int g_gaps = 0;
void moveInTheGap(HFSFile *) {
    ++g_gaps;
    g_moving->move_catalog(g_moving->place(g_gaps));
}

TEST(TreeScanRead, ATreeMovedBeforeTheCopyIsReadWhereItNowLies) {
    ScanVolume s;
    ASSERT_NE(s.v, nullptr);
    bt_tree *tree = hfs_volume_btree(s.v, HFS_BTREE_CATALOG);
    ASSERT_NE(tree, nullptr);
    const uint32_t leafRecords = bt_loaded_header(tree)->leafRecords;
    g_moving = &s;
    g_gaps = 0;
    hfs_testing::set_tree_read_gap(moveInTheGap);
    ScanCount count;
    uint64_t readerError = 0;
    const int scanned = bt_read_fast(tree, countRecord, &count, &readerError, false);
    std::string whole(s.bytes.size(), '\0');
    const int64_t read =
        hfs_testing::btree_callbacks().read(0, whole.data(), whole.size(), s.catalog);
    hfs_testing::set_tree_read_gap(nullptr);
    EXPECT_GE(g_gaps, 2);
    EXPECT_EQ(scanned, 0);
    EXPECT_EQ(count.records, leafRecords);
    EXPECT_EQ(count.files, kFiles);
    EXPECT_EQ(read, int64_t(whole.size())) << last_message();
    EXPECT_TRUE(whole == s.bytes);
}

} // namespace
} // namespace hfs_test
