// Reshaping a fork's extent list: hfs_split_extent and hfs_collapse_extents.
//
// Every scenario runs on a fresh image made by the builder (each fragment
// followed by one free block), checks the extent list, the overflow records
// (keys, fullness, no stale record) and the callbacks, and then reopens the
// image: the files' bytes must be unchanged (our reader and the independent
// tools), the allocation bitmap must be exact and the consistency check must
// pass.
#include "fixture_support.h"
#include "image_builder.h"
#include "volume_checks.h"
#include "volume_internals.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <ostream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <vector>

using Extent = HFSPlusExtentDescriptor;

inline bool operator==(const HFSPlusExtentDescriptor &a, const HFSPlusExtentDescriptor &b) {
    return a.startBlock == b.startBlock && a.blockCount == b.blockCount;
}
inline std::ostream &operator<<(std::ostream &o, const HFSPlusExtentDescriptor &e) {
    return o << "{" << e.startBlock << "," << e.blockCount << "}";
}

namespace hfs_test {
namespace {

struct Event {
    int kind;
    Extent a, b;
    uint32_t cnid;
    int fork;
    uint32_t file_block;
    bool in_transaction = false; // not compared
    bool operator==(const Event &o) const {
        return kind == o.kind && a == o.a && b == o.b && cnid == o.cnid && fork == o.fork &&
               file_block == o.file_block;
    }
};
std::ostream &operator<<(std::ostream &o, const Event &e) {
    return o << "(kind " << e.kind << ", " << e.a << ", " << e.b << ", cnid " << e.cnid << ", fork "
             << e.fork << ", block " << e.file_block << ")";
}

void on_update(HFSVolume *v, extent_op_t kind, Extent a, Extent b, uint32_t cnid, int fork,
               uint32_t file_block, void *context) {
    static_cast<std::vector<Event> *>(context)->push_back(
        {kind, a, b, cnid, fork, file_block, hfs_in_transaction(v)});
}

// One overflow record of a fork as stored.
struct Record {
    uint32_t start;
    std::vector<Extent> extents; // all slots
};

// Total blocks of a list of extents.
uint64_t blocks_of(const std::vector<Extent> &list) {
    uint64_t n = 0;
    for (const Extent &e : list) n += e.blockCount;
    return n;
}

std::vector<Extent> from_builder(const std::vector<BuilderExtent> &b) {
    std::vector<Extent> out;
    for (const BuilderExtent &e : b) out.push_back({e.start, e.count});
    return out;
}

// The list after cutting the extent holding `block` there.
std::vector<Extent> split_list(std::vector<Extent> list, uint32_t block) {
    uint64_t at = 0;
    for (size_t i = 0; i < list.size(); i++) {
        if (block > at && block < at + list[i].blockCount) {
            Extent head{list[i].startBlock, uint32_t(block - at)};
            Extent tail{head.startBlock + head.blockCount, list[i].blockCount - head.blockCount};
            list[i] = head;
            list.insert(list.begin() + ptrdiff_t(i) + 1, tail);
            break;
        }
        at += list[i].blockCount;
    }
    return list;
}

class ExtentReshape : public ::testing::Test {
  protected:
    void TearDown() override {
        close();
        hfs_error_clear();
    }

    // Writes the image made by `fill` and opens it.
    void build(const BuilderOptions &o, const std::function<void(ImageBuilder &)> &fill) {
        ImageBuilder b(o);
        fill(b);
        path_ = dir_.path() + "/v.img";
        std::string error;
        ASSERT_TRUE(b.write(path_, &error)) << error;
        builder_extents_.clear();
        for (uint32_t cnid : files_) {
            builder_extents_[{cnid, 0}] = from_builder(b.extents(cnid, false));
            builder_extents_[{cnid, 1}] = from_builder(b.extents(cnid, true));
        }
        open();
    }
    uint32_t add(ImageBuilder &b, const std::string &name, const std::vector<uint32_t> &fragments,
                 uint32_t block_size = 4096) {
        const uint64_t blocks = std::accumulate(fragments.begin(), fragments.end(), uint64_t(0));
        // A partial last block: the tail past the logical size stays as is.
        std::string data = pattern(blocks * block_size - 100, uint32_t(files_.size() + 1));
        uint32_t cnid = b.add_file(ImageBuilder::kRoot, name, data, fragments);
        files_.push_back(cnid);
        contents_[{cnid, 0}] = data;
        return cnid;
    }
    void add_rsrc(ImageBuilder &b, uint32_t cnid, const std::vector<uint32_t> &fragments,
                  uint32_t block_size = 4096) {
        const uint64_t blocks = std::accumulate(fragments.begin(), fragments.end(), uint64_t(0));
        std::string data = pattern(blocks * block_size - 33, cnid * 7);
        b.set_resource_fork(cnid, data, fragments);
        contents_[{cnid, 1}] = data;
    }

    void open() {
        fd_ = jt_fd_open(nullptr, path_.c_str(), O_RDWR);
        ASSERT_NE(fd_, nullptr);
        struct stat st {};
        ASSERT_EQ(stat(path_.c_str(), &st), 0);
        v_ = hfs_open(fd_, 0, 0, uint64_t(st.st_size), "r+");
        ASSERT_NE(v_, nullptr);
        hfs_set_extent_update_callback(v_, on_update, &events_);
    }
    void close() {
        for (HFSFile *f : open_files_) hfs_close(f);
        open_files_.clear();
        if (v_) {
            EXPECT_EQ(hfs_fs_close(v_), 0);
        }
        v_ = nullptr;
        if (fd_) cache_release(fd_);
        fd_ = nullptr;
    }
    HFSFile *file(uint32_t cnid) {
        HFSFile *f = hfs_open_with_cnid(v_, cnid, "r+");
        EXPECT_NE(f, nullptr) << cnid;
        if (f) open_files_.push_back(f);
        return f;
    }

    std::vector<Extent> extents(HFSFile *f, int fork) {
        uint32_t n = 0;
        EXPECT_EQ(hfs_extents(f, fork, nullptr, &n), 0);
        std::vector<Extent> list(n);
        EXPECT_EQ(hfs_extents(f, fork, list.data(), &n), 0);
        return list;
    }
    std::vector<Record> records(uint32_t cnid, int fork) {
        std::vector<Record> out;
        bt_iterator *it = bti_create(hfs_volume_btree(v_, HFS_BTREE_EXTENTS));
        int rc = hfs_extent_find_record(v_, cnid, fork, 0, it);
        while (rc == 0) {
            uint32_t kl = 0, dl = 0;
            const auto *k = static_cast<const uint8_t *>(bti_key(it, &kl));
            const void *d = bti_data(it, &dl);
            EXPECT_EQ(dl, 64u);
            Record r{hfs_read_extent_key_start_block(k, kl), {}};
            for (uint32_t i = 0; i < 8; i++) r.extents.push_back(hfs_record_extent(v_, d, i));
            out.push_back(r);
            rc = hfs_extent_next_record(v_, it);
        }
        bti_release(it);
        return out;
    }

    // The fork's list equals `want`, laid out as the format asks: the first
    // eight in the fork data, then records of eight keyed by the file block
    // of their first extent, every one full but the last, nothing else.
    void expect_layout(HFSFile *f, int fork, const std::vector<Extent> &want) {
        EXPECT_EQ(extents(f, fork), want);
        const HFSPlusForkData *fd = hfs_file_fork(f, fork);
        EXPECT_EQ(fd->totalBlocks, blocks_of(want));
        for (size_t s = 0; s < 8; s++)
            EXPECT_EQ(fd->extents[s], (s < want.size() ? want[s] : Extent{0, 0})) << "slot " << s;
        std::vector<Record> got = records(hfs_file_cnid(f), fork);
        const size_t expected_records = want.size() > 8 ? (want.size() - 1) / 8 : 0;
        ASSERT_EQ(got.size(), expected_records);
        uint64_t at = 0;
        for (size_t j = 0; j < 8 && j < want.size(); j++) at += want[j].blockCount;
        for (size_t q = 0; q < got.size(); q++) {
            EXPECT_EQ(got[q].start, at) << "record " << q;
            for (size_t s = 0; s < 8; s++) {
                size_t j = 8 * (q + 1) + s;
                EXPECT_EQ(got[q].extents[s], (j < want.size() ? want[j] : Extent{0, 0}))
                    << "record " << q << " slot " << s;
                if (j < want.size()) at += want[j].blockCount;
            }
        }
    }

    std::string fork_bytes(uint32_t cnid, int fork) {
        if (fork == 0) return read_data(v_, cnid);
        HFSFile *f = hfs_open_with_cnid(v_, cnid, "r");
        if (!f) return "<cannot open>";
        std::string s(hfs_file_fork(f, HFSRsrcFork)->logicalSize, '\0');
        int64_t got = hfs_read(f, HFSRsrcFork, 0, s.data(), s.size());
        hfs_close(f);
        return got == int64_t(s.size()) ? s : "<short read>";
    }

    // Closes and reopens the image: every fork's bytes as built, the
    // extents of (cnid, fork) as `want`, bitmap exact, check and tools happy.
    void reopen_and_check(const std::map<std::pair<uint32_t, int>, std::vector<Extent>> &want) {
        close();
        open();
        ASSERT_NE(v_, nullptr);
        for (const auto &[key, bytes] : contents_)
            EXPECT_TRUE(fork_bytes(key.first, key.second) == bytes)
                << "bytes of " << key.first << " fork " << key.second;
        for (const auto &[key, list] : want) {
            HFSFile *f = key.first == kHFSExtentsFileID   ? hfs_system_file(v_, HFS_SYS_EXTENTS)
                         : key.first == kHFSCatalogFileID ? hfs_system_file(v_, HFS_SYS_CATALOG)
                                                          : file(key.first);
            ASSERT_NE(f, nullptr);
            expect_layout(f, key.second, list);
        }
        EXPECT_EQ(check_allocation(v_), "");
        hfs_error_clear();
        EXPECT_EQ(hfs_check_volume(v_, 0, 0), 0) << hfs_error_code();
        std::string tools = check_with_tools(path_, v_);
        if (skip_7zz_) {
            std::string kept;
            std::istringstream in(tools);
            for (std::string line; std::getline(in, line);)
                if (line.rfind("7zz", 0) != 0) kept += line + "\n";
            tools = kept;
        }
        EXPECT_EQ(tools, "");
    }

    TempDir dir_;
    std::string path_;
    cache_ref fd_ = nullptr;
    HFSVolume *v_ = nullptr;
    std::vector<HFSFile *> open_files_;
    std::vector<uint32_t> files_;
    std::map<std::pair<uint32_t, int>, std::string> contents_;
    std::map<std::pair<uint32_t, int>, std::vector<Extent>> builder_extents_;
    std::vector<Event> events_;
    // 7-Zip (26.02) rejects a volume where one fork's overflow records go
    // on from one leaf node of the extents tree to the next: LoadExtentFile
    // restarts its running end block at 0 for every leaf node and then
    // finds the continued record "out of place". Tests whose trees grow
    // that large leave 7-Zip's verdict out.
    bool skip_7zz_ = false;
};

// ---- hfs_split_extent ------------------------------------------------------

struct SplitCase {
    const char *name;
    std::vector<uint32_t> fragments; // block counts of the fork's extents
    bool rsrc;
    uint32_t block; // where to cut
};

class Split : public ExtentReshape, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(Split, CutsTheExtentAndRewritesTheRecords) {
    const SplitCase &c = GetParam();
    uint32_t cnid = 0;
    build(BuilderOptions{.size = 16 << 20}, [&](ImageBuilder &b) {
        if (c.rsrc) {
            cnid = add(b, "file", {3});
            add_rsrc(b, cnid, c.fragments);
        } else {
            cnid = add(b, "file", c.fragments);
        }
        add(b, "neighbour", {2, 2, 2});
    });
    const int fork = c.rsrc ? 1 : 0;
    const std::vector<Extent> before = builder_extents_[{cnid, fork}];
    HFSFile *f = file(cnid);
    ASSERT_NE(f, nullptr);
    expect_layout(f, fork, before);

    // Where the cut lands: extent i, at offset within it.
    uint64_t at = 0;
    size_t i = 0;
    while (c.block >= at + before[i].blockCount) at += before[i++].blockCount;
    const bool boundary = c.block == at;
    const std::vector<Extent> after = split_list(before, c.block);

    uint32_t made = 12345;
    hfs_error_clear();
    ASSERT_EQ(hfs_split_extent(f, fork, c.block, &made), 0) << hfs_error_code();
    EXPECT_EQ(made, c.block);
    EXPECT_EQ(hfs_error_code(), 0u);
    std::vector<Event> want_events;
    if (!boundary) {
        Extent head{before[i].startBlock, uint32_t(c.block - at)};
        Extent tail{head.startBlock + head.blockCount, before[i].blockCount - head.blockCount};
        want_events.push_back({4, head, tail, cnid, fork, c.block});
    }
    EXPECT_EQ(events_, want_events);
    expect_layout(f, fork, boundary ? before : after);
    reopen_and_check({{{cnid, fork}, boundary ? before : after}});
}

const SplitCase kSplitCases[] = {
    // In the fork data, no overflow records.
    {"FirstExtentMiddle", {4, 3, 5}, false, 2},
    {"LastExtentNearEnd", {4, 3, 5}, false, 11},
    {"MiddleExtent", {4, 3, 5}, false, 5},
    {"OneExtent", {9}, false, 1},
    {"SeventhOfSevenFillsTheRecord", {2, 2, 2, 2, 2, 2, 2}, false, 13},
    // Boundaries: nothing changes, no callback.
    {"AtABoundary", {4, 3, 5}, false, 4},
    {"AtBlockZero", {4, 3, 5}, false, 0},
    {"AtTheFirstOverflowExtent", {2, 3, 2, 3, 2, 3, 2, 3, 4, 5}, false, 20},
    // The fork data full: its last extent moves out into a new record.
    {"EighthOfEightMakesARecord", {2, 3, 2, 3, 2, 3, 2, 3}, false, 19},
    {"FirstOfEightMakesARecord", {4, 3, 2, 3, 2, 3, 2, 3}, false, 1},
    // Overflow records follow: every one is rewritten one extent earlier.
    {"FirstExtentWithOverflow", {2, 3, 4, 2, 3, 4, 2, 3, 4, 2, 3, 4}, false, 1},
    {"LastOfFullRecordWithTwoRecordsAfter",
     {2, 3, 2, 3, 2, 3, 2, 5, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4},
     false,
     19},
    {"LastOfFullRecordExactlyTwoFullRecords",
     {2, 3, 2, 3, 2, 3, 2, 5, 1, 2, 3, 4, 1, 2, 3, 4},
     false,
     20},
    // In an overflow record.
    {"InsideFirstOverflowRecord",
     {2, 3, 2, 3, 2, 3, 2, 3, 4, 5, 4, 5, 4, 5, 4, 5, 6, 7, 6},
     false,
     25},
    {"LastOfFirstOverflowRecordWithOneAfter",
     {2, 3, 2, 3, 2, 3, 2, 3, 4, 5, 4, 5, 4, 5, 4, 5, 6, 7, 6},
     false,
     55},
    {"LastExtentOfLastRecord", {2, 3, 2, 3, 2, 3, 2, 3, 4, 5, 4, 5}, false, 36},
    // The resource fork.
    {"ResourceForkWithOverflow", {2, 3, 2, 3, 2, 3, 2, 3, 4, 5}, true, 5},
    {"ResourceForkLastOfRecord", {2, 3, 2, 3, 2, 3, 2, 3, 4, 5}, true, 19},
};

INSTANTIATE_TEST_SUITE_P(Cases, Split, ::testing::ValuesIn(kSplitCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Repeated cuts of one file, each checked; the result is reopened once.
TEST_F(ExtentReshape, RepeatedSplitsKeepEveryRecordFull) {
    uint32_t cnid = 0;
    build(BuilderOptions{.size = 16 << 20}, [&](ImageBuilder &b) {
        cnid = add(b, "file", {40, 30, 20, 10});
    });
    HFSFile *f = file(cnid);
    ASSERT_NE(f, nullptr);
    std::vector<Extent> list = builder_extents_[{cnid, 0}];
    // Cuts from the front, so that every cut pushes all later extents on.
    for (uint32_t block : {1u,  3u,  5u,  7u,  9u,  11u, 13u, 15u, 17u, 19u, 21u, 23u, 25u, 27u,
                           29u, 31u, 33u, 35u, 37u, 45u, 50u, 55u, 60u, 65u, 75u, 85u, 95u}) {
        SCOPED_TRACE(block);
        events_.clear();
        ASSERT_EQ(hfs_split_extent(f, HFSDataFork, block, nullptr), 0) << hfs_error_code();
        list = split_list(list, block);
        ASSERT_EQ(events_.size(), 1u);
        EXPECT_EQ(events_[0].kind, 4);
        expect_layout(f, HFSDataFork, list);
    }
    EXPECT_EQ(list.size(), 31u);
    reopen_and_check({{{cnid, 0}, list}});
}

// The refusals: with the split-block output 0 is stored and nothing is
// pushed; without it its error.
TEST_F(ExtentReshape, SplitRefusesAttributeForks) {
    uint32_t cnid = 0;
    build(BuilderOptions{}, [&](ImageBuilder &b) { cnid = add(b, "file", {3, 3}); });
    HFSFile *f = file(cnid);
    ASSERT_NE(f, nullptr);
    uint32_t made = 7;
    hfs_error_clear();
    EXPECT_EQ(hfs_split_extent(f, kHFSAttributeForkValue, 1, &made), 0);
    EXPECT_EQ(made, 0u);
    EXPECT_EQ(hfs_error_code(), 0u);
    EXPECT_EQ(hfs_split_extent(f, kHFSAttributeForkValue, 1, nullptr), -1);
    EXPECT_EQ(hfs_error_code(), 176u);
    char *m = hfs_error_message();
    EXPECT_STREQ(m, "Splitting attribute extents is not supported");
    free(m);
    EXPECT_TRUE(events_.empty());
    reopen_and_check({{{cnid, 0}, builder_extents_[{cnid, 0}]}});
}

TEST_F(ExtentReshape, SplitRefusesTheJournalFile) {
    FixtureImage image("small-frag-journaled");
    if (!image.ok()) GTEST_SKIP() << image.error();
    path_ = image.path();
    open();
    // The fixture has a few orphaned blocks of its own: they stay as they are.
    const std::string allocation = check_allocation(v_);
    ASSERT_TRUE(hfs_get_volume_info(v_)->attributes & kHFSVolumeJournaledMask);
    HFSFile *j = hfs_open_with_name(v_, kHFSRootFolderID, ".journal", "r+");
    ASSERT_NE(j, nullptr);
    open_files_.push_back(j);
    const std::vector<Extent> before = extents(j, HFSDataFork);
    ASSERT_EQ(before.size(), 1u);
    ASSERT_GT(before[0].blockCount, 2u);
    uint32_t made = 7;
    hfs_error_clear();
    EXPECT_EQ(hfs_split_extent(j, HFSDataFork, 1, &made), 0);
    EXPECT_EQ(made, 0u);
    EXPECT_EQ(hfs_error_code(), 0u);
    EXPECT_EQ(hfs_split_extent(j, HFSDataFork, 1, nullptr), -1);
    EXPECT_EQ(hfs_error_code(), 171u);
    char *m = hfs_error_message();
    EXPECT_STREQ(m, "The journal file must remain unfragmented");
    free(m);
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(extents(j, HFSDataFork), before);
    close();
    open();
    EXPECT_EQ(check_allocation(v_), allocation);
    EXPECT_EQ(hfs_check_volume(v_, 0, 0), 0);
    close(); // before the fixture's folder goes
}

// The extents file holds only its own record: once it has eight extents
// it is not split further.
TEST_F(ExtentReshape, SplitStopsAtAFullExtentsFileRecord) {
    BuilderOptions o;
    o.block_size = 1024;
    o.size = 8 << 20;
    o.extents_node_size = 1024;
    o.catalog_node_size = 4096;
    build(o, [&](ImageBuilder &b) {
        // Enough overflow records that the extents file spans many blocks.
        for (int k = 0; k < 10; k++)
            add(b, "many" + std::to_string(k), std::vector<uint32_t>(70, 1), 1024);
    });
    skip_7zz_ = true; // records of one file span several leaf nodes
    HFSFile *x = hfs_system_file(v_, HFS_SYS_EXTENTS);
    std::vector<Extent> list = extents(x, HFSDataFork);
    ASSERT_EQ(list.size(), 1u);
    ASSERT_GE(list[0].blockCount, 12u) << "the extents file is too small for the test";
    for (uint32_t block = 1; block <= 7; block++) {
        events_.clear();
        uint32_t made = 0;
        ASSERT_EQ(hfs_split_extent(x, HFSDataFork, block, &made), 0) << hfs_error_code();
        EXPECT_EQ(made, block);
        list = split_list(list, block);
        ASSERT_EQ(events_.size(), 1u);
        EXPECT_EQ(events_[0].cnid, uint32_t(kHFSExtentsFileID));
        EXPECT_EQ(extents(x, HFSDataFork), list);
    }
    ASSERT_EQ(list.size(), 8u);
    events_.clear();
    hfs_error_clear();
    uint32_t made = 99;
    EXPECT_EQ(hfs_split_extent(x, HFSDataFork, 10, &made), 0);
    EXPECT_EQ(made, 0u);
    EXPECT_EQ(hfs_error_code(), 0u);
    EXPECT_EQ(hfs_split_extent(x, HFSDataFork, 10, nullptr), -1);
    EXPECT_EQ(hfs_error_code(), 172u);
    char *m = hfs_error_message();
    EXPECT_STREQ(m, "The extents file cannot be fragmented further");
    free(m);
    // A boundary is still no change, and no error.
    hfs_error_clear();
    EXPECT_EQ(hfs_split_extent(x, HFSDataFork, 3, nullptr), 0);
    EXPECT_EQ(hfs_error_code(), 0u);
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(extents(x, HFSDataFork), list);
    reopen_and_check({{{kHFSExtentsFileID, 0}, list}});
}

// A B-tree file whose nodes span two blocks is cut only between nodes.
TEST_F(ExtentReshape, SplitRoundsBTreeFilesDownToANodeBoundary) {
    BuilderOptions o;
    o.size = 16 << 20;
    o.catalog_node_size = 8192;
    build(o, [&](ImageBuilder &b) {
        for (int k = 0; k < 60; k++) add(b, "file" + std::to_string(k), {1});
    });
    HFSFile *c = hfs_system_file(v_, HFS_SYS_CATALOG);
    ASSERT_NE(hfs_file_btree(c), nullptr);
    ASSERT_EQ(bt_header(hfs_file_btree(c))->nodeSize, 8192u);
    std::vector<Extent> list = extents(c, HFSDataFork);
    ASSERT_EQ(list.size(), 1u);
    ASSERT_GE(list[0].blockCount, 6u);

    // Without the output an odd block is refused.
    hfs_error_clear();
    EXPECT_EQ(hfs_split_extent(c, HFSDataFork, 3, nullptr), -1);
    EXPECT_EQ(hfs_error_code(), 163u);
    char *m = hfs_error_message();
    EXPECT_EQ(std::string(m), "Unable to split b-tree file (4) within node");
    free(m);
    EXPECT_TRUE(events_.empty());
    // Block 1 rounds down to 0: nothing to do.
    uint32_t made = 9;
    EXPECT_EQ(hfs_split_extent(c, HFSDataFork, 1, &made), 0);
    EXPECT_EQ(made, 0u);
    EXPECT_TRUE(events_.empty());
    // With the output block 3 becomes 2.
    hfs_error_clear();
    EXPECT_EQ(hfs_split_extent(c, HFSDataFork, 3, &made), 0) << hfs_error_code();
    EXPECT_EQ(made, 2u);
    list = split_list(list, 2);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0], (Event{4, list[0], list[1], kHFSCatalogFileID, 0, 2}));
    EXPECT_EQ(extents(c, HFSDataFork), list);
    // An even block needs no output.
    EXPECT_EQ(hfs_split_extent(c, HFSDataFork, 4, nullptr), 0) << hfs_error_code();
    list = split_list(list, 4);
    EXPECT_EQ(extents(c, HFSDataFork), list);
    reopen_and_check({{{kHFSCatalogFileID, 0}, list}});
}

TEST_F(ExtentReshape, SplitBeyondTheForkIsAnError) {
    uint32_t cnid = 0;
    build(BuilderOptions{}, [&](ImageBuilder &b) { cnid = add(b, "file", {3, 3}); });
    HFSFile *f = file(cnid);
    ASSERT_NE(f, nullptr);
    hfs_error_clear();
    EXPECT_EQ(hfs_split_extent(f, HFSDataFork, 6, nullptr), -1);
    EXPECT_EQ(hfs_error_code(), 72u);
    EXPECT_TRUE(events_.empty());
    reopen_and_check({{{cnid, 0}, builder_extents_[{cnid, 0}]}});
}

// ---- Injected failures --------------------------------------------------

// The extents tree's host callbacks with an allocation that fails after a
// number of successful ones: a node buffer, an iterator, a grown path.
struct FailingAlloc {
    static inline int left = -1;
    static inline HFSVolume *volume = nullptr;
    static inline bool failed = false;
    static inline bool failed_in_transaction = false;
    static void *alloc(uint64_t size) {
        if (left == 0) {
            failed = true;
            failed_in_transaction = failed_in_transaction || hfs_in_transaction(volume);
            return nullptr;
        }
        if (left > 0) left--;
        return hfs_testing::btree_callbacks().alloc(size);
    }
};

class InjectedFailure : public ExtentReshape {
  protected:
    // Runs `op` with the extents tree's allocations failing after `n`.
    int with_failing_alloc(int n, const std::function<int()> &op) {
        bt_tree *tree = hfs_volume_btree(v_, HFS_BTREE_EXTENTS);
        // Nothing cached: the operation has to read and allocate.
        EXPECT_EQ(bt_flush(tree), 0);
        bt_invalidate_buffers(tree);
        static bt_callbacks failing;
        failing = hfs_testing::btree_callbacks();
        failing.alloc = FailingAlloc::alloc;
        FailingAlloc::left = n;
        FailingAlloc::volume = v_;
        FailingAlloc::failed = false;
        const bt_callbacks *saved = bt_host_callbacks(tree);
        bt_set_host_callbacks(tree, &failing);
        int rc = op();
        bt_set_host_callbacks(tree, saved);
        FailingAlloc::left = -1;
        return rc;
    }
};

TEST_F(InjectedFailure, SplitFailingAnywhereChangesNothing) {
    const std::vector<uint32_t> fragments{2, 3, 2, 3, 2, 3, 2, 5, 1, 2, 3,
                                          4, 1, 2, 3, 4, 1, 2, 3, 4, 6, 6};
    const uint32_t block = 19; // inside the eighth extent: two records rewritten
    FailingAlloc::failed_in_transaction = false;
    std::set<uint32_t> codes;
    bool succeeded = false;
    for (int n = 0; n < 200 && !succeeded; n++) {
        SCOPED_TRACE(n);
        files_.clear();
        contents_.clear();
        close();
        uint32_t cnid = 0, other = 0;
        build(BuilderOptions{.size = 16 << 20}, [&](ImageBuilder &b) {
            cnid = add(b, "file", fragments);
            other = add(b, "other", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
        });
        const std::vector<Extent> before = builder_extents_[{cnid, 0}];
        HFSFile *f = file(cnid);
        ASSERT_NE(f, nullptr);
        events_.clear();
        hfs_error_clear();
        int rc = with_failing_alloc(n, [&] { return hfs_split_extent(f, 0, block, nullptr); });
        if (rc == 0) {
            EXPECT_FALSE(FailingAlloc::failed);
            succeeded = true;
            const std::vector<Extent> after = split_list(before, block);
            EXPECT_EQ(events_.size(), 1u);
            expect_layout(f, 0, after);
            reopen_and_check({{{cnid, 0}, after}, {{other, 0}, builder_extents_[{other, 0}]}});
            continue;
        }
        ASSERT_TRUE(FailingAlloc::failed);
        codes.insert(hfs_error_first_code());
        EXPECT_TRUE(events_.empty());
        expect_layout(f, 0, before);
        reopen_and_check({{{cnid, 0}, before}, {{other, 0}, builder_extents_[{other, 0}]}});
    }
    EXPECT_TRUE(succeeded);
    // Some failures came inside the transaction and were rolled back.
    EXPECT_TRUE(FailingAlloc::failed_in_transaction);
    for (uint32_t code : codes) EXPECT_TRUE(code == 62 || code == 63 || code == 69) << code;
}

// ---- hfs_collapse_extents ---------------------------------------------------

// A merge expected of a collapse, in terms of the list after the splits:
// the extents i .. j - 1 (already one) absorb extent j.
struct MergeAt {
    int kind;
    size_t i, j;
};

struct CollapseCase {
    const char *name;
    std::vector<uint32_t> fragments;
    bool rsrc;
    std::vector<uint32_t> splits; // file blocks cut before the collapse
    std::vector<MergeAt> merges;  // empty: nothing changes
};

class Collapse : public ExtentReshape, public ::testing::WithParamInterface<CollapseCase> {};

// Adjacent extents are made by splitting (the two halves of a cut are
// physically adjacent, exactly what a collapse merges back).
TEST_P(Collapse, MergesAdjacentExtentsAndRepacksTheRecords) {
    const CollapseCase &c = GetParam();
    uint32_t cnid = 0;
    build(BuilderOptions{.size = 16 << 20}, [&](ImageBuilder &b) {
        if (c.rsrc) {
            cnid = add(b, "file", {2, 2});
            add_rsrc(b, cnid, c.fragments);
        } else {
            cnid = add(b, "file", c.fragments);
        }
        add(b, "neighbour", {3, 1, 4, 1, 5, 9, 2, 6, 5, 3});
    });
    const int fork = c.rsrc ? 1 : 0;
    HFSFile *f = file(cnid);
    ASSERT_NE(f, nullptr);
    std::vector<Extent> list = builder_extents_[{cnid, fork}];
    for (uint32_t block : c.splits) {
        ASSERT_EQ(hfs_split_extent(f, fork, block, nullptr), 0) << hfs_error_code();
        list = split_list(list, block);
    }
    ASSERT_EQ(list.size(), (builder_extents_[{cnid, fork}].size() + c.splits.size()));
    expect_layout(f, fork, list);

    // The expected callbacks and the list after the merges.
    std::vector<Event> want;
    std::vector<uint64_t> at(list.size() + 1, 0);
    for (size_t k = 0; k < list.size(); k++) at[k + 1] = at[k] + list[k].blockCount;
    std::set<size_t> absorbed;
    for (const MergeAt &m : c.merges) {
        Extent a{list[m.i].startBlock, uint32_t(at[m.j] - at[m.i])};
        want.push_back({m.kind, a, list[m.j], cnid, fork, m.kind == 3 ? 0 : uint32_t(at[m.i])});
        absorbed.insert(m.j);
    }
    std::vector<Extent> merged;
    for (size_t k = 0; k < list.size(); k++) {
        if (absorbed.count(k))
            merged.back().blockCount += list[k].blockCount;
        else
            merged.push_back(list[k]);
    }

    events_.clear();
    hfs_error_clear();
    ASSERT_EQ(hfs_collapse_extents(f, fork), 0) << hfs_error_code();
    EXPECT_EQ(hfs_error_code(), 0u);
    EXPECT_EQ(events_, want);
    // Told after the commit, not from inside the transaction.
    for (const Event &e : events_) EXPECT_FALSE(e.in_transaction);
    EXPECT_FALSE(hfs_in_transaction(v_));
    expect_layout(f, fork, merged);
    // A second collapse finds nothing more to do.
    events_.clear();
    ASSERT_EQ(hfs_collapse_extents(f, fork), 0);
    EXPECT_TRUE(events_.empty());
    reopen_and_check({{{cnid, fork}, merged}});
}

// Fragments of twenty: eight in the fork data, eight in a record, four in
// the last; the file blocks where each begins are in the comments.
#define TWENTY 2, 3, 2, 3, 2, 3, 2, 5, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4
// starts:     0  2  5  7 10 12 15 17 22 23 25 28 32 33 35 38 42 43 45 48 (total 52)
#define TWENTY_EIGHT TWENTY, 2, 2, 2, 2, 2, 2, 2, 2
// starts of the last eight: 52 54 56 58 60 62 64 66 (total 68)

const CollapseCase kCollapseCases[] = {
    {"TwoHalvesAtBlockZeroBecomeOne", {6}, false, {3}, {{3, 0, 1}}},
    {"ThreeSlicesOneCall", {9}, false, {3, 6}, {{2, 0, 1}, {3, 0, 2}}},
    {"AtBlockZeroNotTheWholeFork", {6, 4}, false, {3}, {{2, 0, 1}}},
    {"ElsewhereInTheForkData", {4, 6}, false, {7}, {{2, 1, 2}}},
    {"NothingAdjacent", {2, 3, 2, 3, 2, 3, 2, 3, 4, 5, 4, 5}, false, {}, {}},
    {"OneExtent", {7}, false, {}, {}},
    // A merge in the fork data pulls one extent of each record forward.
    {"RefillFromTheOverflowRecords", {TWENTY}, false, {6}, {{2, 2, 3}}},
    // The extent pulled in merges in the same call.
    {"PulledInExtentMergesToo", {TWENTY}, false, {3, 16}, {{2, 1, 2}, {2, 7, 8}}},
    // The head of a cut pulled into the record before its tail: the tail
    // stays in the next record, and the two stay apart.
    {"PulledInHeadLeavesItsTailBehind", {TWENTY}, false, {3, 19}, {{2, 1, 2}}},
    // Adjacent across a record boundary with no merge before: left alone.
    {"AcrossARecordBoundaryStays", {TWENTY}, false, {19}, {}},
    {"InsideAnOverflowRecord", {TWENTY}, false, {26}, {{2, 10, 11}}},
    {"InsideTheLastRecord", {TWENTY}, false, {50}, {{2, 19, 20}}},
    {"InEveryRecord", {TWENTY_EIGHT}, false, {6, 26, 53}, {{2, 2, 3}, {2, 11, 12}, {2, 22, 23}}},
    // Seven merges in the fork data and one in the next record: the first
    // new record's key (42) is an old record's key.
    {"EightMergesNewKeyOnAnOldKey",
     {TWENTY_EIGHT},
     false,
     {1, 3, 6, 8, 11, 13, 16, 24},
     {{2, 0, 1},
      {2, 2, 3},
      {2, 4, 5},
      {2, 6, 7},
      {2, 8, 9},
      {2, 10, 11},
      {2, 12, 13},
      {2, 16, 17}}},
    {"ResourceFork", {TWENTY}, true, {6, 26}, {{2, 2, 3}, {2, 11, 12}}},
};

#undef TWENTY
#undef TWENTY_EIGHT

INSTANTIATE_TEST_SUITE_P(Cases, Collapse, ::testing::ValuesIn(kCollapseCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Legacy HFS: three extents per record, 16-bit keys and descriptors. The
// volume is made by hfsutils, which also reads the file back afterwards.
TEST(LegacyReshape, SplitAndCollapseOnAVolumeMadeByHfsutils) {
    HFS_REQUIRE_TOOL("hformat");
    HFS_REQUIRE_TOOL("hcopy");
    TempDir dir;
    const std::string img = dir.path() + "/legacy.img", src = dir.path() + "/beta.bin",
                      out = dir.path() + "/out.bin";
    const std::string data = pattern(60000, 99);
    {
        std::ofstream(src, std::ios::binary).write(data.data(), std::streamsize(data.size()));
        std::ofstream(img, std::ios::binary)
            .write(std::string(1440 * 1024, '\0').data(), 1440 * 1024);
    }
    const std::string env = "HOME='" + dir.path() + "' ";
    ToolResult made = run_tool({"sh", "-c",
                                env + "hformat -l Legacy '" + img + "' >/dev/null && " + env +
                                    "hmount '" + img + "' >/dev/null && " + env + "hcopy -r '" +
                                    src + "' :beta && " + env + "humount"});
    ASSERT_EQ(made.status, 0) << made.err;
    auto hfsutils_bytes = [&] {
        ToolResult r = run_tool({"sh", "-c",
                                 env + "hmount '" + img + "' >/dev/null && " + env +
                                     "hcopy -r :beta '" + out + "' && " + env + "humount"});
        std::string back;
        if (r.status != 0 || !read_file(out, &back)) return std::string("<hcopy failed>");
        return back;
    };
    struct Open {
        cache_ref fd = nullptr;
        HFSVolume *v = nullptr;
        HFSFile *f = nullptr;
        explicit Open(const std::string &path) {
            fd = jt_fd_open(nullptr, path.c_str(), O_RDWR);
            struct stat st {};
            stat(path.c_str(), &st);
            v = hfs_open(fd, 0, 0, uint64_t(st.st_size), "r+");
            if (v) f = hfs_open_with_name(v, kHFSRootFolderID, "beta", "r+");
        }
        ~Open() {
            if (f) hfs_close(f);
            if (v) {
                EXPECT_EQ(hfs_fs_close(v), 0);
            }
            cache_release(fd);
        }
        std::vector<Extent> list() {
            uint32_t n = 0;
            EXPECT_EQ(hfs_extents(f, HFSDataFork, nullptr, &n), 0);
            std::vector<Extent> l(n);
            EXPECT_EQ(hfs_extents(f, HFSDataFork, l.data(), &n), 0);
            return l;
        }
        std::string bytes() {
            std::string s(data_size(), '\0');
            return hfs_read(f, HFSDataFork, 0, s.data(), s.size()) == int64_t(s.size()) ? s : "";
        }
        size_t data_size() const { return size_t(hfs_file_fork(f, HFSDataFork)->logicalSize); }
    };
    std::vector<Extent> original, cut;
    {
        Open o(img);
        ASSERT_NE(o.f, nullptr);
        ASSERT_EQ(hfs_extents_per_record(o.v), 3u);
        original = o.list();
        ASSERT_EQ(original.size(), 1u);
        ASSERT_GE(original[0].blockCount, 60u);
        cut = original;
        std::vector<Event> events;
        hfs_set_extent_update_callback(o.v, on_update, &events);
        // Seven cuts: eight extents, three in the fork data and two records.
        for (uint32_t block : {50u, 10u, 20u, 30u, 40u, 5u, 55u}) {
            ASSERT_EQ(hfs_split_extent(o.f, HFSDataFork, block, nullptr), 0) << hfs_error_code();
            cut = split_list(cut, block);
            EXPECT_EQ(o.list(), cut);
        }
        EXPECT_EQ(events.size(), 7u);
        for (uint32_t s = 0; s < 3; s++)
            EXPECT_EQ(hfs_file_fork(o.f, HFSDataFork)->extents[s], cut[s]);
    }
    EXPECT_TRUE(hfsutils_bytes() == data);
    {
        Open o(img);
        ASSERT_NE(o.f, nullptr);
        EXPECT_EQ(o.list(), cut);
        EXPECT_TRUE(o.bytes() == data);
        EXPECT_EQ(hfs_check_volume(o.v, 0, 0), 0) << hfs_error_code();
        std::vector<Event> events;
        hfs_set_extent_update_callback(o.v, on_update, &events);
        ASSERT_EQ(hfs_collapse_extents(o.f, HFSDataFork), 0) << hfs_error_code();
        EXPECT_EQ(o.list(), original);
        ASSERT_EQ(events.size(), 7u);
        for (size_t k = 0; k + 1 < events.size(); k++) EXPECT_EQ(events[k].kind, 2);
        EXPECT_EQ(events.back().kind, 3);
    }
    EXPECT_TRUE(hfsutils_bytes() == data);
    {
        Open o(img);
        ASSERT_NE(o.f, nullptr);
        EXPECT_EQ(o.list(), original);
        EXPECT_TRUE(o.bytes() == data);
        EXPECT_EQ(hfs_check_volume(o.v, 0, 0), 0) << hfs_error_code();
    }
}

std::vector<std::string> *g_log = nullptr;
void capture_log(const char *line) {
    if (g_log) g_log->push_back(line);
}

// Under trace bit 1 the collapse tells what it merges.
TEST_F(ExtentReshape, CollapseTracesItsMerges) {
    uint32_t cnid = 0;
    build(BuilderOptions{}, [&](ImageBuilder &b) { cnid = add(b, "file", {4, 6}); });
    HFSFile *f = file(cnid);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(hfs_split_extent(f, HFSDataFork, 7, nullptr), 0);
    std::vector<std::string> lines;
    g_log = &lines;
    hfs_log_handler old = hfs_set_log_handler(capture_log);
    hfs_set_trace_flags(HFS_TRACE_COLLAPSE);
    EXPECT_EQ(hfs_collapse_extents(f, HFSDataFork), 0);
    hfs_clear_trace_flags(HFS_TRACE_COLLAPSE);
    hfs_set_log_handler(old);
    g_log = nullptr;
    auto has = [&](const std::string &text) {
        for (const std::string &l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(
        has("hfs_collapse_extents (<file " + std::to_string(cnid) + ": file>, HFSDataFork)"));
    EXPECT_TRUE(has("collapse: at 0"));
    EXPECT_TRUE(has("collapse: merged 1 extents:"));
    EXPECT_TRUE(has("collapse: updating cached fork data"));
    reopen_and_check({{{cnid, 0}, builder_extents_[{cnid, 0}]}});
}

// A real failing insert: the extents tree is full and cannot grow because
// no block may be allocated. The split that needs a new node fails with
// error 69 and leaves everything as it was; once space may be allocated
// again the same split succeeds.
TEST_F(ExtentReshape, SplitWhoseInsertCannotGrowTheTreeChangesNothing) {
    BuilderOptions o;
    o.block_size = 512;
    o.size = 4 << 20;
    o.extents_node_size = 512; // three nodes: header, one leaf, one free
    uint32_t cnid = 0;
    build(o, [&](ImageBuilder &b) { cnid = add(b, "file", {400}, 512); });
    skip_7zz_ = true; // the tree grows past one leaf node
    HFSFile *f = file(cnid);
    ASSERT_NE(f, nullptr);
    std::vector<Extent> list = builder_extents_[{cnid, 0}];
    hfs_set_alloc_limit(v_, 1); // nothing below block 1 is free
    const uint32_t free_before = hfs_free_blocks(v_);
    uint32_t block = 399;
    int rc = 0;
    for (; block > 0; block--) {
        events_.clear();
        hfs_error_clear();
        rc = hfs_split_extent(f, HFSDataFork, block, nullptr);
        if (rc < 0) break;
        list = split_list(list, block);
    }
    ASSERT_EQ(rc, -1) << "the tree never had to grow";
    EXPECT_EQ(hfs_error_first_code(), 69u);
    EXPECT_TRUE(events_.empty());
    EXPECT_FALSE(hfs_in_transaction(v_));
    EXPECT_EQ(hfs_free_blocks(v_), free_before);
    expect_layout(f, HFSDataFork, list);
    EXPECT_EQ(check_allocation(v_), "");
    EXPECT_EQ(hfs_check_volume(v_, 0, 0), 0) << hfs_error_code();
    // With space the same cut goes through.
    hfs_set_alloc_limit(v_, 0);
    ASSERT_EQ(hfs_split_extent(f, HFSDataFork, block, nullptr), 0) << hfs_error_code();
    // The extents file grew (its own callback), and the file was cut.
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back().kind, 4);
    EXPECT_EQ(events_.back().cnid, cnid);
    for (size_t k = 0; k + 1 < events_.size(); k++)
        EXPECT_EQ(events_[k].cnid, uint32_t(kHFSExtentsFileID));
    list = split_list(list, block);
    expect_layout(f, HFSDataFork, list);
    reopen_and_check({{{cnid, 0}, list}});
}

TEST_F(InjectedFailure, CollapseFailingAnywhereChangesNothing) {
    const std::vector<uint32_t> fragments{2, 3, 2, 3, 2, 3, 2, 5, 1, 2, 3,
                                          4, 1, 2, 3, 4, 1, 2, 3, 4, 6, 6};
    FailingAlloc::failed_in_transaction = false;
    std::set<uint32_t> codes;
    bool succeeded = false;
    for (int n = 0; n < 200 && !succeeded; n++) {
        SCOPED_TRACE(n);
        files_.clear();
        contents_.clear();
        close();
        uint32_t cnid = 0, other = 0;
        build(BuilderOptions{.size = 16 << 20}, [&](ImageBuilder &b) {
            cnid = add(b, "file", fragments);
            other = add(b, "other", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
        });
        const std::vector<Extent> original = builder_extents_[{cnid, 0}];
        HFSFile *f = file(cnid);
        ASSERT_NE(f, nullptr);
        // Two merges, the second of an extent pulled in from the next record.
        ASSERT_EQ(hfs_split_extent(f, 0, 3, nullptr), 0);
        ASSERT_EQ(hfs_split_extent(f, 0, 16, nullptr), 0);
        const std::vector<Extent> before = split_list(split_list(original, 3), 16);
        expect_layout(f, 0, before);
        events_.clear();
        hfs_error_clear();
        int rc = with_failing_alloc(n, [&] { return hfs_collapse_extents(f, 0); });
        if (rc == 0) {
            EXPECT_FALSE(FailingAlloc::failed);
            succeeded = true;
            EXPECT_EQ(events_.size(), 2u);
            expect_layout(f, 0, original);
            reopen_and_check({{{cnid, 0}, original}, {{other, 0}, builder_extents_[{other, 0}]}});
            continue;
        }
        ASSERT_TRUE(FailingAlloc::failed);
        codes.insert(hfs_error_first_code());
        EXPECT_TRUE(events_.empty());
        EXPECT_FALSE(hfs_in_transaction(v_));
        expect_layout(f, 0, before);
        reopen_and_check({{{cnid, 0}, before}, {{other, 0}, builder_extents_[{other, 0}]}});
    }
    EXPECT_TRUE(succeeded);
    // Outside a transaction the collapse writes the new records first and
    // makes each step durable: a failure before the fork data changes leaves
    // the list as it was. Reading the records (128), an iterator (63),
    // deleting an old record (71), inserting a record (69), a durable flush
    // (21).
    EXPECT_TRUE(codes.count(128));
    for (uint32_t code : codes)
        EXPECT_TRUE(code == 128 || code == 63 || code == 71 || code == 69 || code == 21) << code;
}

} // namespace
} // namespace hfs_test
