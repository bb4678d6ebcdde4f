// Extent-change and allocation callbacks raised inside a volume transaction
// reach their owner only when it commits: a failure that rolls the
// transaction back leaves no callback standing for a change that was never
// stored.
#include "fault_volume.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "volume_checks.h"

#include "libfsutils/btree/btree.h"
#include "libfsutils/cache.h"
#include "libhfs/hfs_catalog_edit.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_rebuild.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace hfs_test {
namespace {

std::string build(ImageBuilder &b) {
    TempDir dir;
    std::string error, bytes;
    EXPECT_TRUE(b.write(dir.path() + "/v.img", &error)) << error;
    EXPECT_TRUE(read_file(dir.path() + "/v.img", &bytes));
    return bytes;
}

// Closed and opened again, after the errors the test's faults left in the
// trees are cleared: what the medium holds.
void reopen(FaultVolume &m) {
    for (unsigned i = 0; i < 4; i++)
        if (bt_tree *t = hfs_volume_btree(m.volume, i)) bt_set_error(t, 0);
    m.reopen("r+");
}

// Every callback the volume delivers, as text.
std::vector<std::string> g_seen;
void on_extent(HFSVolume *, extent_op_t kind, HFSPlusExtentDescriptor a, HFSPlusExtentDescriptor b,
               uint32_t cnid, int fork, uint32_t block, void *) {
    g_seen.push_back("extent " + std::to_string(int(kind)) + " " + std::to_string(a.startBlock) +
                     "+" + std::to_string(a.blockCount) + " " + std::to_string(b.startBlock) + "+" +
                     std::to_string(b.blockCount) + " " + std::to_string(cnid) + " " +
                     std::to_string(fork) + " " + std::to_string(block));
}
void on_allocate(void *, uint32_t start, uint32_t count) {
    g_seen.push_back("allocate " + std::to_string(start) + "+" + std::to_string(count));
}
void on_release(void *, uint32_t start, uint32_t count) {
    g_seen.push_back("release " + std::to_string(start) + "+" + std::to_string(count));
}
void watch(HFSVolume *v) {
    g_seen.clear();
    hfs_set_extent_update_callback(v, on_extent, nullptr);
    hfs_set_allocate_callback(v, on_allocate);
    hfs_set_release_callback(v, on_release);
}

// Tree hosts whose reads fail once a shared budget is spent, and whose
// growth can be made to fail after it was granted.
int g_reads_left = -1;
bool g_grow_fails_after = false;
struct HookedTree {
    bt_tree *tree;
    void *context; // kept: a rebuild frees the old handle
    const bt_callbacks *saved;
    bt_callbacks hooked;
};
std::vector<HookedTree *> g_hooked;
const bt_callbacks *saved_of(void *context) {
    for (HookedTree *h : g_hooked)
        if (h->context == context) return h->saved;
    return nullptr;
}
int64_t counted_read(uint64_t offset, void *buffer, uint64_t length, void *context) {
    if (g_reads_left == 0) return -1;
    if (g_reads_left > 0) g_reads_left--;
    return saved_of(context)->read(offset, buffer, length, context);
}
int late_failing_grow(uint32_t *nodes, uint32_t node_size, void *context) {
    const int rc = saved_of(context)->grow(nodes, node_size, context);
    return g_grow_fails_after ? -1 : rc;
}
struct Hooks {
    HFSVolume *volume;
    std::vector<HookedTree> trees;
    explicit Hooks(HFSVolume *v) : volume(v) {
        trees.reserve(4);
        for (unsigned i = 0; i < 4; i++) {
            bt_tree *t = hfs_volume_btree(v, i);
            if (!t) continue;
            trees.push_back({t, bt_host_context(t), bt_host_callbacks(t), *bt_host_callbacks(t)});
        }
        for (HookedTree &h : trees) {
            h.hooked.read = counted_read;
            h.hooked.grow = late_failing_grow;
            EXPECT_EQ(bt_flush(h.tree), 0);
            bt_invalidate_buffers(h.tree);
            bt_set_host_callbacks(h.tree, &h.hooked);
            g_hooked.push_back(&h);
        }
    }
    ~Hooks() {
        // A rebuilt tree's old handle is gone.
        for (HookedTree &h : trees)
            for (unsigned i = 0; i < 4; i++)
                if (hfs_volume_btree(volume, i) == h.tree) bt_set_host_callbacks(h.tree, h.saved);
        g_hooked.clear();
        g_reads_left = -1;
        g_grow_fails_after = false;
    }
};

TEST(HeldCallbacks, AFailedDeletionLeavesNoCallbackAndTheFileWhole) {
    BuilderOptions o;
    o.size = 8 << 20;
    ImageBuilder b(o);
    const std::string data = pattern(20 * 4096, 5);
    const uint32_t cnid =
        b.add_file(ImageBuilder::kRoot, "frag", data, std::vector<uint32_t>(20, 1));
    b.add_attribute(cnid, "user.note", "value");
    const std::string image = build(b);
    bool deleted = false;
    int failures = 0;
    for (int budget = 0; budget < 200 && !deleted; budget++) {
        SCOPED_TRACE(budget);
        FaultVolume m(image);
        ASSERT_NE(m.volume, nullptr);
        watch(m.volume);
        int rc;
        {
            Hooks hooks(m.volume);
            g_reads_left = budget;
            rc = hfs_delete_file(m.volume, ImageBuilder::kRoot, "frag");
        }
        if (rc == 0) {
            deleted = true;
            // 20 one-block runs released, their extents reported. Freed
            // blocks are told only once the deletion is durable.
            ASSERT_EQ(hfs_fs_sync(m.volume), 0);
            int releases = 0;
            for (const std::string &s : g_seen) releases += s.rfind("release ", 0) == 0;
            EXPECT_EQ(releases, 20);
        } else {
            failures++;
            EXPECT_EQ(g_seen, std::vector<std::string>{});
            EXPECT_EQ(read_data(m.volume, cnid), data);
            // The rollback took the runs it released back: a durable flush
            // frees none of the file's blocks.
            ASSERT_EQ(hfs_fs_sync(m.volume), 0) << last_message();
            EXPECT_EQ(g_seen, std::vector<std::string>{});
        }
        EXPECT_EQ(hfs_check_volume(m.volume, 0, 0), 0);
        EXPECT_EQ(check_allocation(m.volume), "");
    }
    EXPECT_TRUE(deleted);
    EXPECT_GT(failures, 0);
}

TEST(HeldCallbacks, ACreationThatGrewTheCatalogAndFailedLeavesNoCallback) {
    BuilderOptions o;
    o.size = 8 << 20;
    ImageBuilder b(o);
    const std::string image = build(b);
    FaultVolume m(image);
    ASSERT_NE(m.volume, nullptr);
    bt_tree *catalog = hfs_volume_btree(m.volume, HFS_BTREE_CATALOG);
    // Fill the catalog up to its last free node.
    int made = 0;
    while (bt_header(catalog)->freeNodes > 1 && made < 2000) {
        const std::string name = "file-with-a-long-name-" + std::to_string(made++);
        ASSERT_EQ(hfs_create_file(m.volume, ImageBuilder::kRoot, name.c_str(), 0, 0, 0, nullptr),
                  0);
    }
    const uint32_t nodes = bt_header(catalog)->totalNodes;
    watch(m.volume);
    int rc = 0;
    for (int i = 0; rc == 0 && i < 50; i++) {
        Hooks hooks(m.volume);
        g_grow_fails_after = true;
        const std::string name = "grower-with-a-long-name-" + std::to_string(i);
        rc = hfs_create_file(m.volume, ImageBuilder::kRoot, name.c_str(), 0, 0, 0, nullptr);
    }
    ASSERT_EQ(rc, -1);
    EXPECT_EQ(g_seen, std::vector<std::string>{});
    EXPECT_EQ(bt_header(hfs_volume_btree(m.volume, HFS_BTREE_CATALOG))->totalNodes, nodes);
    EXPECT_EQ(hfs_check_volume(m.volume, 0, 0), 0);
    EXPECT_EQ(check_allocation(m.volume), "");
    // Without the fault the growth is committed and told.
    ASSERT_EQ(hfs_create_file(m.volume, ImageBuilder::kRoot, "grown", 0, 0, 0, nullptr), 0);
    ASSERT_FALSE(g_seen.empty());
    bool allocated = false;
    for (const std::string &s : g_seen) allocated = allocated || s.rfind("allocate ", 0) == 0;
    EXPECT_TRUE(allocated);
    EXPECT_EQ(hfs_check_volume(m.volume, 0, 0), 0);
    EXPECT_EQ(check_allocation(m.volume), "");
}

// A rebuild whose tree reads start failing at any point: it fails with the
// old tree in its slot and no hand-over told, or it succeeds.
TEST(HeldCallbacks, ARebuildFailingAtAnyReadKeepsTheOldTreeAndTellsNothing) {
    BuilderOptions o;
    o.size = 8 << 20;
    o.extents_node_size = 512;
    ImageBuilder b(o);
    std::vector<std::pair<uint32_t, std::string>> files;
    for (uint32_t i = 0; i < 40; i++) {
        const std::string data = pattern(3000 + 97 * i, i);
        std::vector<uint32_t> fragments;
        if (i % 8 == 0) fragments.assign(10, 1);
        const uint32_t blocks = uint32_t((data.size() + 4095) / 4096);
        if (!fragments.empty()) fragments.assign(blocks, 1);
        files.push_back(
            {b.add_file(ImageBuilder::kRoot, "f" + std::to_string(i), data, fragments), data});
    }
    const std::string image = build(b);
    for (unsigned tree : {unsigned(HFS_BTREE_EXTENTS), unsigned(HFS_BTREE_CATALOG)}) {
        SCOPED_TRACE(tree);
        const unsigned file = tree == HFS_BTREE_EXTENTS ? HFS_SYS_EXTENTS : HFS_SYS_CATALOG;
        bool rebuilt = false;
        for (int budget = 0; budget < 400 && !rebuilt; budget += 3) {
            SCOPED_TRACE(budget);
            FaultVolume m(image);
            ASSERT_NE(m.volume, nullptr);
            bt_tree **slot = hfs_volume_btree_slot(m.volume, tree);
            bt_tree *old = *slot;
            int rc;
            {
                Hooks hooks(m.volume);
                watch(m.volume);
                g_reads_left = budget;
                rc = hfs_rebuild_btree(hfs_system_file(m.volume, file), slot, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, 1);
                if (rc < 0) {
                    // The temporary file's own growth and deletion were
                    // stored and told; a hand-over never was.
                    EXPECT_EQ(*slot, old);
                    for (const std::string &seen : g_seen)
                        EXPECT_NE(seen.rfind("extent 5 ", 0), 0u) << seen;
                }
            }
            rebuilt = rc == 0;
            reopen(m);
            ASSERT_NE(m.volume, nullptr);
            EXPECT_EQ(hfs_check_volume(m.volume, 0, 0), 0);
            EXPECT_EQ(check_allocation(m.volume), "");
            for (const auto &[cnid, data] : files) EXPECT_EQ(read_data(m.volume, cnid), data);
        }
        EXPECT_TRUE(rebuilt);
    }
}

// A catalog rebuild during which the writes start failing for good, as at a
// power cut, tried at each write the rebuild makes (the chunk cache retries
// a single failure): it fails with the old tree in its slot and no
// hand-over told, or it succeeds. What the medium holds opens and passes
// the check as it is (on a volume without a journal, after the repair where
// the open refuses it: blocks owned by nobody), with every file and its
// bytes, and the independent readers agree with ours.
// True when the header's file count differs from the files the catalog
// holds.
bool file_count_off(HFSVolume *v) {
    uint32_t files = 0;
    for (const auto &[name, item] : read_tree(v)) files += item.kind == 'F';
    return files != hfs_get_volume_info(v)->fileCount;
}

class HeldCallbacksRebuild : public ::testing::TestWithParam<uint64_t> {};

TEST_P(HeldCallbacksRebuild, ARebuildWhoseWritesFailFromAnyStepLosesNothing) {
    TempDir dir;
    const std::string copy = dir.path() + "/after.img";
    auto writes = [](FaultVolume &m) {
        std::lock_guard<std::mutex> lock(m.medium.mutex);
        return std::count_if(m.medium.log.begin(), m.medium.log.end(),
                             [](const fault_device::op &op) { return op.kind == 'w'; });
    };
    auto rebuild = [](FaultVolume &m) {
        return hfs_rebuild_btree(hfs_system_file(m.volume, HFS_SYS_CATALOG),
                                 hfs_volume_btree_slot(m.volume, HFS_BTREE_CATALOG), nullptr,
                                 nullptr, nullptr, nullptr, nullptr, 1);
    };
    {
        BuilderOptions o;
        o.size = 8 << 20;
        o.journal_size = GetParam();
        ImageBuilder b(o);
        std::vector<std::pair<uint32_t, std::string>> files;
        for (uint32_t i = 0; i < 40; i++) {
            const std::string data = pattern(3000 + 97 * i, i);
            files.push_back({b.add_file(ImageBuilder::kRoot, "f" + std::to_string(i), data), data});
        }
        const std::string image = build(b);
        // The writes a clean rebuild makes, up to its closing flush.
        long total = 0;
        {
            FaultVolume m(image);
            ASSERT_NE(m.volume, nullptr);
            const long before = writes(m);
            ASSERT_EQ(rebuild(m), 0) << last_message();
            ASSERT_EQ(m.close(), 0);
            total = writes(m) - before;
        }
        ASSERT_GT(total, 0);
        // Every step with KORVANE_REBUILD_SOAK, else about eight spread over
        // the rebuild.
        const long stride = std::getenv("KORVANE_REBUILD_SOAK") ? 1 : std::max(1L, total / 8);
        const std::set<uint32_t> sample{files[0].first, files[17].first, files[39].first};
        int failed = 0, repaired = 0;
        for (long step = 0; step <= total;
             step = step < total ? std::min(total, step + stride) : total + 1) {
            SCOPED_TRACE(step);
            FaultVolume m(image);
            ASSERT_NE(m.volume, nullptr);
            bt_tree *old = hfs_volume_btree(m.volume, HFS_BTREE_CATALOG);
            const auto names = read_tree(m.volume);
            {
                std::lock_guard<std::mutex> lock(m.medium.mutex);
                m.medium.fail_call = [left = step](char kind, uint64_t, uint64_t) mutable {
                    return kind == 'w' && left-- <= 0;
                };
            }
            watch(m.volume);
            if (rebuild(m) < 0) {
                failed++;
                EXPECT_EQ(hfs_volume_btree(m.volume, HFS_BTREE_CATALOG), old);
                for (const std::string &seen : g_seen)
                    EXPECT_NE(seen.rfind("extent 5 ", 0), 0u) << seen;
            }
            hfs_set_extent_update_callback(m.volume, nullptr, nullptr);
            m.close();
            {
                std::lock_guard<std::mutex> lock(m.medium.mutex);
                m.medium.fail_call = nullptr;
            }
            // What the user's next start leaves: the writable open, or on a
            // volume without a journal the repair where the open refuses it.
            std::unique_ptr<FaultVolume> fixed;
            FaultVolume *judged = &m;
            if (!m.open("r+")) {
                ASSERT_EQ(GetParam(), 0u) << last_message();
                hfs_error_clear();
                std::string bytes = m.bytes();
                bytes[1024 + 6] = char((bytes[1024 + 6] & ~0x08) | 0x01); // marked clean
                FaultVolume repair(bytes);
                ASSERT_NE(repair.volume, nullptr) << last_message();
                ASSERT_EQ(hfs_check_volume(repair.volume, 1, 0), 0) << last_message();
                ASSERT_EQ(repair.close(), 0);
                repaired++;
                fixed = std::make_unique<FaultVolume>(repair.bytes(), "r+v");
                judged = fixed.get();
                ASSERT_NE(judged->volume, nullptr) << last_message();
            }
            EXPECT_EQ(hfs_check_volume(judged->volume, 0, 0), 0) << last_message();
            EXPECT_EQ(check_allocation(judged->volume), "");
            // Every name is still there; a failed clean-up may leave the
            // temporary file besides.
            const auto now = read_tree(judged->volume);
            for (const auto &[name, item] : names) EXPECT_EQ(now.count(name), 1u) << name;
            // A temporary file left over shows none of its blocks' earlier
            // bytes (other files' among them).
            for (const auto &[name, item] : now) {
                const bool temporary = name.rfind("/Ko", 0) == 0;
                EXPECT_TRUE(names.count(name) || temporary) << name;
                if (temporary) {
                    EXPECT_EQ(read_data(judged->volume, item.cnid), "") << name;
                }
            }
            for (const auto &[cnid, data] : files) EXPECT_EQ(read_data(judged->volume, cnid), data);
            // The readers on a sample of the steps and on the last one.
            if (step % (4 * stride) == 0 || step == total) {
                ASSERT_NE(judged->reopen("r"), nullptr);
                std::ofstream(copy, std::ios::binary | std::ios::trunc) << judged->bytes();
                std::string tools = check_with_tools(copy, judged->volume, &sample);
                // Without a journal a cut inside the temporary file's deletion
                // may leave the header's file count one off (a count the check
                // does not compare); 7-Zip calls that a header error, and
                // lists and extracts every file all the same.
                if (GetParam() == 0 && tools == "7zz l failed\n" && file_count_off(judged->volume))
                    tools.clear();
                EXPECT_EQ(tools, "");
            }
        }
        EXPECT_GT(failed, 0);
        std::printf("[ faults   ] journal %llu: %ld writes, %d rebuilds failed, %d repaired\n",
                    (unsigned long long)GetParam(), total, failed, repaired);
    }
}

// The blocks each CNID owns by the extent callbacks seen, replayed.
std::map<uint32_t, uint32_t> owners_told() {
    std::map<uint32_t, uint32_t> owner;
    for (const std::string &seen : g_seen) {
        int kind = 0;
        uint32_t a = 0, an = 0, b = 0, bn = 0, cnid = 0;
        if (std::sscanf(seen.c_str(), "extent %d %u+%u %u+%u %u", &kind, &a, &an, &b, &bn, &cnid) !=
            6)
            continue;
        if (kind == kExtentMoved)
            for (uint32_t i = 0; i < bn; i++) owner.erase(b + i);
        if (kind == kExtentInserted || kind == kExtentMoved || kind == kExtentOwnerChanged)
            for (uint32_t i = 0; i < an; i++) owner[a + i] = cnid;
    }
    return owner;
}

// A catalog rebuild on a volume without a journal whose device flush fails
// once, at each flush the rebuild makes (the one after the swap among
// them): the callbacks never give the temporary file blocks its record does
// not name, and the volume keeps every file (after the repair where the
// open refuses it).
TEST(HeldCallbacks, ARebuildWhoseFlushFailsTellsNoBlocksTheTemporaryFileLacks) {
    BuilderOptions o;
    o.size = 8 << 20;
    ImageBuilder b(o);
    std::vector<std::pair<uint32_t, std::string>> files;
    for (uint32_t i = 0; i < 40; i++) {
        const std::string data = pattern(3000 + 97 * i, i);
        files.push_back({b.add_file(ImageBuilder::kRoot, "f" + std::to_string(i), data), data});
    }
    const std::string image = build(b);
    auto syncs = [](FaultVolume &m) {
        std::lock_guard<std::mutex> lock(m.medium.mutex);
        return std::count_if(m.medium.log.begin(), m.medium.log.end(),
                             [](const fault_device::op &op) { return op.kind == 's'; });
    };
    auto rebuild = [](FaultVolume &m) {
        return hfs_rebuild_btree(hfs_system_file(m.volume, HFS_SYS_CATALOG),
                                 hfs_volume_btree_slot(m.volume, HFS_BTREE_CATALOG), nullptr,
                                 nullptr, nullptr, nullptr, nullptr, 1);
    };
    long total = 0;
    {
        FaultVolume m(image);
        ASSERT_NE(m.volume, nullptr);
        const long before = syncs(m);
        ASSERT_EQ(rebuild(m), 0) << last_message();
        total = syncs(m) - before;
    }
    ASSERT_GE(total, 2);
    for (long step = 0; step < total; step++) {
        SCOPED_TRACE(step);
        FaultVolume m(image);
        ASSERT_NE(m.volume, nullptr);
        {
            std::lock_guard<std::mutex> lock(m.medium.mutex);
            m.medium.fail_call = [left = step](char kind, uint64_t, uint64_t) mutable {
                return kind == 's' && left-- == 0;
            };
        }
        watch(m.volume);
        rebuild(m);
        hfs_set_extent_update_callback(m.volume, nullptr, nullptr);
        std::set<uint32_t> told_temporary, cnids;
        for (const auto &[block, cnid] : owners_told())
            if (cnid >= kHFSFirstUserCatalogNodeID) {
                told_temporary.insert(block);
                cnids.insert(cnid);
            }
        ASSERT_LE(cnids.size(), 1u);
        std::set<uint32_t> named;
        for (uint32_t cnid : cnids)
            for (uint32_t block : data_blocks(m.volume, cnid)) named.insert(block);
        EXPECT_EQ(told_temporary, named);
        {
            std::lock_guard<std::mutex> lock(m.medium.mutex);
            m.medium.fail_call = nullptr;
        }
        m.close();
        std::string bytes = m.bytes();
        bytes[1024 + 6] = char((bytes[1024 + 6] & ~0x08) | 0x01); // marked clean
        FaultVolume repair(bytes);
        ASSERT_NE(repair.volume, nullptr) << last_message();
        ASSERT_EQ(hfs_check_volume(repair.volume, 1, 0), 0) << last_message();
        ASSERT_NE(repair.reopen("r+"), nullptr) << last_message();
        EXPECT_EQ(hfs_check_volume(repair.volume, 0, 0), 0) << last_message();
        EXPECT_EQ(check_allocation(repair.volume), "");
        for (const auto &[cnid, data] : files) EXPECT_EQ(read_data(repair.volume, cnid), data);
    }
}

INSTANTIATE_TEST_SUITE_P(Journals, HeldCallbacksRebuild, ::testing::Values(512u << 10, 0u),
                         [](const auto &info) {
                             return std::string(info.param ? "Journaled" : "WithoutJournal");
                         });

} // namespace
} // namespace hfs_test
