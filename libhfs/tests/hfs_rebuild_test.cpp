// Rebuilding the system B-trees of a volume whose trees were thinned by
// deletions: every record and file survives, the old tree's blocks are
// free, the swap is told as kind 5, and the independent readers agree.
#include "defrag_simulation.h"
#include "fixture_support.h"
#include "hot_files_tree.h"
#include "image_builder.h"
#include "resize_images.h"
#include "volume_checks.h"

#include "libfsutils/btree/bt_check.h"
#include "libfsutils/btree/btree.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_catalog_edit.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_hotfiles.h"
#include "libhfs/hfs_rebuild.h"
#include "libhfs/hfs_time.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>

namespace hfs_test {
namespace {

struct Event {
    int kind;
    HFSPlusExtentDescriptor extent;
    uint32_t cnid;
};
std::vector<Event> g_events;
void on_extent(HFSVolume *, extent_op_t kind, HFSPlusExtentDescriptor a, HFSPlusExtentDescriptor,
               uint32_t cnid, int, uint32_t, void *) {
    g_events.push_back({int(kind), a, cnid});
}

using Records = std::vector<std::pair<std::string, std::string>>;
Records records_of(bt_tree *tree) {
    Records out;
    bt_iterator it;
    bti_stack_init(&it, tree);
    if (bti_goto_first_record_unsafe(&it) == 0) {
        do {
            uint32_t kl = 0, dl = 0;
            auto *k = static_cast<const char *>(bti_key(&it, &kl));
            auto *d = static_cast<const char *>(bti_data(&it, &dl));
            if (!k || !d) break;
            out.push_back({std::string(k, kl), std::string(d, dl)});
        } while (bti_next_unsafe(&it) == 0);
    }
    bti_stack_cleanup_abc(&it);
    return out;
}

bool stack_holds(uint32_t code) {
    for (unsigned i = 0; i < HFS_ERROR_STACK_DEPTH; i++) {
        const hfs_error *e = hfs_error_entry(i);
        if (!e) return false;
        if (e->code == code) return true;
    }
    return false;
}

// Nodes of the tree that its map shows free but whose bytes are not all
// zero, as "node n" lines.
std::string unzeroed_free_nodes(HFSFile *file, bt_tree *tree) {
    if (bt_flush(tree) < 0) return "flush failed";
    const BTHeaderRec *h = bt_header(tree);
    std::string out;
    std::vector<uint8_t> node(h->nodeSize);
    for (uint32_t n = 1; n < h->totalNodes; n++) {
        if (bt_node_is_allocated(tree, n) != 0) continue;
        if (hfs_read(file, HFSDataFork, int64_t(n) * h->nodeSize, node.data(), node.size()) !=
                int64_t(node.size()) ||
            std::any_of(node.begin(), node.end(), [](uint8_t b) { return b != 0; }))
            out += "node " + std::to_string(n) + "\n";
    }
    return out;
}

class Rebuild : public ::testing::Test {
  protected:
    // A volume with fragmented files (overflow records),
    // attributes, and every other file deleted.
    void SetUp() override {
        BuilderOptions o;
        o.size = 16 << 20;
        // Small extents nodes; the catalog and attributes keys need 4 KiB.
        o.extents_node_size = 512;
        ImageBuilder b(o);
        for (uint32_t i = 0; i < 120; i++) {
            const std::string name = "file-" + std::to_string(i);
            const std::string data = pattern(1000 + 37 * i, i);
            std::vector<uint32_t> fragments;
            if (i % 10 == 0) fragments.assign(12, 1); // overflow records
            const uint32_t blocks = uint32_t((data.size() + 4095) / 4096);
            if (!fragments.empty() && blocks < 12) fragments.assign(blocks, 1);
            const uint32_t cnid = b.add_file(ImageBuilder::kRoot, name, data, fragments);
            if (i % 3 == 0) b.add_attribute(cnid, "user.n" + std::to_string(i), "value");
            contents_[name] = data;
        }
        for (uint32_t i = 0; i < 4; i++) {
            const std::string name = "heavy-" + std::to_string(i);
            const std::string data = pattern(30 * 4096, 100 + i);
            b.add_file(ImageBuilder::kRoot, name, data, std::vector<uint32_t>(30, 1));
            contents_[name] = data;
        }
        path_ = dir_.path() + "/volume.img";
        std::string error;
        ASSERT_TRUE(b.write(path_, &error)) << error;
        open("r+");
        ASSERT_NE(v_, nullptr);
        for (uint32_t i = 1; i < 120; i += 2) {
            const std::string name = "file-" + std::to_string(i);
            ASSERT_EQ(hfs_delete_file(v_, ImageBuilder::kRoot, name.c_str()), 0) << last_message();
            contents_.erase(name);
        }
        g_events.clear();
        hfs_set_extent_update_callback(v_, on_extent, nullptr);
    }
    void TearDown() override {
        close();
        hfs_error_clear();
        hfs_set_time_override(0);
    }
    void open(const char *mode) {
        fd_ = jt_fd_open(nullptr, path_.c_str(), mode[1] ? O_RDWR : O_RDONLY);
        struct stat st {};
        stat(path_.c_str(), &st);
        v_ = hfs_open(fd_, 0, 0, uint64_t(st.st_size), mode);
    }
    void close() {
        if (v_) {
            EXPECT_EQ(hfs_fs_close(v_), 0) << last_message();
        }
        v_ = nullptr;
        cache_release(fd_);
        fd_ = nullptr;
    }
    // Our check, the allocation, every file's bytes, no temporary file left.
    void expect_sound() {
        EXPECT_EQ(hfs_check_volume(v_, 0, 0), 0) << last_message();
        EXPECT_EQ(check_allocation(v_), "");
        const auto tree = read_tree(v_);
        for (const auto &[name, item] : tree) EXPECT_EQ(name.find("/Ko"), std::string::npos);
        for (const auto &[name, data] : contents_) {
            auto at = tree.find("/" + name);
            ASSERT_NE(at, tree.end()) << name;
            EXPECT_EQ(sha256_hex(read_data(v_, at->second.cnid).data(), data.size()),
                      sha256_hex(data.data(), data.size()))
                << name;
        }
    }
    TempDir dir_;
    std::string path_;
    cache_ref fd_ = nullptr;
    HFSVolume *v_ = nullptr;
    std::map<std::string, std::string> contents_;
};

TEST_F(Rebuild, EveryTreeIsRebuiltWithItsRecordsAndTheOldBlocksFreed) {
    struct Case {
        unsigned tree, file;
        uint32_t cnid;
    };
    for (const Case &c :
         {Case{HFS_BTREE_EXTENTS, HFS_SYS_EXTENTS, 3}, Case{HFS_BTREE_CATALOG, HFS_SYS_CATALOG, 4},
          Case{HFS_BTREE_ATTRIBUTES, HFS_SYS_ATTRIBUTES, 8}}) {
        SCOPED_TRACE(c.cnid);
        bt_tree **slot = hfs_volume_btree_slot(v_, c.tree);
        ASSERT_NE(*slot, nullptr);
        const Records before = records_of(*slot);
        const uint32_t used_before = bt_header(*slot)->totalNodes - bt_header(*slot)->freeNodes;
        g_events.clear();
        HFSFile *file = hfs_system_file(v_, c.file);
        ASSERT_EQ(hfs_rebuild_btree(file, slot, nullptr, nullptr, nullptr, nullptr, nullptr, 1), 0)
            << last_message();
        bt_tree *tree = *slot;
        ASSERT_EQ(tree, hfs_volume_btree(v_, c.tree));
        // The catalog loses the temporary file's records again.
        const Records after = records_of(tree);
        if (c.cnid != 4) {
            EXPECT_EQ(after, before);
        } else {
            EXPECT_EQ(after.size(), before.size());
        }
        EXPECT_EQ(bt_check_strict(tree), 0);
        EXPECT_LE(bt_header(tree)->totalNodes - bt_header(tree)->freeNodes, used_before);
        // The new file is not zeroed when it grows: the nodes the clone left
        // free are written as zeros instead.
        EXPECT_EQ(unzeroed_free_nodes(file, tree), "");
        // Kind 5 tells the rebuilt file's new extents.
        std::vector<HFSPlusExtentDescriptor> handed;
        for (const Event &e : g_events)
            if (e.kind == kExtentOwnerChanged && e.cnid == c.cnid) handed.push_back(e.extent);
        const auto now = extents_of(file, HFSDataFork);
        ASSERT_EQ(handed.size(), now.size());
        for (size_t i = 0; i < now.size(); i++) {
            EXPECT_EQ(handed[i].startBlock, now[i].startBlock);
            EXPECT_EQ(handed[i].blockCount, now[i].blockCount);
        }
        expect_sound();
    }
    close();
    open("r");
    ASSERT_NE(v_, nullptr);
    expect_sound();
    EXPECT_EQ(check_with_tools(path_, v_), "");
}

// A catalog grown in single nodes between file writes, so that its extents
// spill into overflow records: the rebuild puts the new tree in its own
// record, deletes those records and frees their blocks, and the callback
// stream still replays onto every system file's extents.
TEST(RebuildOverflow, ACatalogWithOverflowRecordsLosesThem) {
    BuilderOptions o;
    o.size = 32 << 20;
    ImageBuilder b(o);
    b.add_file(ImageBuilder::kRoot, "seed", pattern(5000, 1));
    TempDir dir;
    const std::string path = dir.path() + "/volume.img";
    std::string error;
    ASSERT_TRUE(b.write(path, &error)) << error;
    DefragSimulator sim;
    ASSERT_TRUE(sim.open(path, "r+")) << last_message();
    HFSVolume *v = sim.volume();
    sim.follow_system_files();
    HFSFile *catalog = hfs_system_file(v, HFS_SYS_CATALOG);
    std::map<std::string, std::string> contents;
    for (uint32_t i = 0; i < 4000 && extents_of(catalog, HFSDataFork).size() <= 10; i++) {
        const std::string name = "grower-" + std::to_string(i);
        const std::string data = pattern(4096, i);
        HFSFile *f = hfs_open_with_name(v, ImageBuilder::kRoot, name.c_str(), "w", 0u, 0u, 0);
        ASSERT_NE(f, nullptr) << last_message();
        ASSERT_EQ(hfs_write(f, HFSDataFork, 0, data.data(), data.size()), 4096);
        hfs_close(f);
        contents[name] = data;
    }
    ASSERT_GT(extents_of(catalog, HFSDataFork).size(), 8u);
    ASSERT_EQ(sim.check(), "");
    const std::string rebuilt = sim.rebuild_trees();
    if (!rebuilt.empty()) {
        const auto &changes = sim.changes();
        for (size_t i = changes.size() > 40 ? changes.size() - 40 : 0; i < changes.size(); i++)
            std::printf("%zu %s\n", i, text(changes[i]).c_str());
    }
    ASSERT_EQ(rebuilt, "");
    EXPECT_LE(extents_of(catalog, HFSDataFork).size(), 8u);
    // No overflow record of the catalog is left.
    bt_tree *extents = hfs_volume_btree(v, HFS_BTREE_EXTENTS);
    // (fork type, pad, file ID, start block)
    for (const auto &[key, data] : records_of(extents)) {
        ASSERT_EQ(key.size(), 10u);
        EXPECT_NE(
            hfs_read_extent_key_file_id(reinterpret_cast<const uint8_t *>(key.data()), key.size()),
            uint32_t(kHFSCatalogFileID));
    }
    ASSERT_EQ(sim.reopen_and_check(), "");
    v = sim.volume();
    const auto tree = read_tree(v);
    std::set<uint32_t> sample;
    for (const auto &[name, data] : contents) {
        auto at = tree.find("/" + name);
        ASSERT_NE(at, tree.end()) << name;
        EXPECT_EQ(read_data(v, at->second.cnid), data) << name;
        if (sample.size() < 12) sample.insert(at->second.cnid);
    }
    EXPECT_EQ(check_with_tools(path, v, &sample), "");
}

// Compaction of each tree of the thinned volume: the same records, a sound
// tree within its used nodes, a file no longer than before, a bitmap that
// frees the cut tail, and readers that agree.
TEST_F(Rebuild, EveryTreeIsCompactedInPlace) {
    struct Case {
        unsigned tree, file;
    };
    for (const Case &c :
         {Case{HFS_BTREE_EXTENTS, HFS_SYS_EXTENTS}, Case{HFS_BTREE_CATALOG, HFS_SYS_CATALOG},
          Case{HFS_BTREE_ATTRIBUTES, HFS_SYS_ATTRIBUTES}}) {
        SCOPED_TRACE(c.tree);
        bt_tree *tree = hfs_volume_btree(v_, c.tree);
        HFSFile *file = hfs_system_file(v_, c.file);
        const Records before = records_of(tree);
        const uint32_t used = bt_header(tree)->totalNodes - bt_header(tree)->freeNodes;
        const uint32_t blocks = hfs_file_fork(file, HFSDataFork)->totalBlocks;
        hfs_fs_lock(v_);
        const int rc = bt_compact(tree, nullptr, nullptr);
        hfs_fs_unlock(v_);
        ASSERT_EQ(rc, 0) << bt_error(tree);
        EXPECT_EQ(records_of(tree), before);
        EXPECT_EQ(bt_check_strict(tree), 0);
        EXPECT_GE(bt_header(tree)->totalNodes, used);
        // Every node now lies below the used count; the file keeps the
        // host's rounding (the builder's clump is the whole file).
        for (uint32_t n = used; n < bt_header(tree)->totalNodes; n++)
            EXPECT_EQ(bt_node_is_allocated(tree, n), 0) << n;
        EXPECT_LE(hfs_file_fork(file, HFSDataFork)->totalBlocks, blocks);
        expect_sound();
    }
    close();
    open("r");
    ASSERT_NE(v_, nullptr);
    expect_sound();
    EXPECT_EQ(check_with_tools(path_, v_), "");
}

// 600 files' hot-file and thread records, all but the last 50 files' then
// deleted: whole nodes and blocks of the tree are left empty.
std::string hot_files_tree() {
    MemoryTree host;
    bt_tree *tree = bt_create(&kMemoryTreeCallbacks, &host, hfs_hotfile_key_compare, 512,
                              HFS_HOTFILE_KEY_LENGTH, kBTBigKeysMask, 8);
    if (!tree) return "";
    for (int pass = 0; pass < 2; pass++) {
        for (uint32_t cnid = 1000; cnid < 1600; cnid++) {
            if (pass == 1 && cnid >= 1550) continue;
            uint8_t key[HFS_HOTFILE_KEY_LENGTH] = {}, data[4];
            for (uint32_t temperature : {uint32_t(HFS_HOTFILE_THREAD_TEMPERATURE), cnid % 40}) {
                HotFileKey hk{};
                hk.temperature = temperature;
                hk.fileID = cnid;
                hfs_encode_hotfile_key(&hk, key);
                hfs_encode_hotfile_temperature(
                    temperature == HFS_HOTFILE_THREAD_TEMPERATURE ? cnid % 40 : 0, data);
                const int changed = pass == 0
                                        ? bt_insert_record_unsafe(tree, key, sizeof key, data, 4)
                                        : bt_delete_record_unsafe(tree, key, sizeof key);
                EXPECT_EQ(changed, 0);
            }
        }
    }
    EXPECT_EQ(bt_flush(tree), 0);
    EXPECT_EQ(bt_close(tree), 0);
    if (!set_hot_files_header(&host.bytes)) return "";
    return host.bytes;
}

// The hot-files tree, rebuilt or compacted in place on its own: the same
// records, a sound tree that reopens, a file no longer than before, and
// readers that agree.
TEST(RebuildHotFiles, TheHotFilesTreeIsRebuiltOrCompactedAndReopens) {
    const std::string tree = hot_files_tree();
    ASSERT_FALSE(tree.empty());
    for (bool compact : {false, true}) {
        SCOPED_TRACE(compact ? "compaction" : "rebuild");
        ImageBuilder b(BuilderOptions{});
        b.add_file(ImageBuilder::kRoot, ".hotfiles.btree", tree);
        TempDir dir;
        const std::string path = dir.path() + "/volume.img";
        std::string error;
        ASSERT_TRUE(b.write(path, &error)) << error;
        cache_ref fd = jt_fd_open(nullptr, path.c_str(), O_RDWR);
        HFSVolume *v = hfs_open(fd, 0, 0, b.options().size, "r+");
        ASSERT_NE(v, nullptr) << last_message();
        bt_tree **slot = hfs_volume_btree_slot(v, HFS_BTREE_HOT_FILES);
        ASSERT_NE(*slot, nullptr);
        const Records before = records_of(*slot);
        ASSERT_EQ(before.size(), 100u);
        const BTHeaderRec *h = bt_header(*slot);
        const uint32_t used = h->totalNodes - h->freeNodes, total = h->totalNodes;
        ASSERT_LT(used, total) << "deletions left free nodes";
        HFSFile *file = hfs_open_with_name(v, ImageBuilder::kRoot, ".hotfiles.btree", "r+");
        ASSERT_NE(file, nullptr);
        const uint64_t size = hfs_file_fork(file, HFSDataFork)->logicalSize;
        if (compact) {
            bool beyond = false;
            for (uint32_t n = used; n < total; n++)
                beyond = beyond || bt_node_is_allocated(*slot, n);
            ASSERT_TRUE(beyond) << "a node to move";
            hfs_fs_lock(v);
            const int rc = bt_compact(*slot, nullptr, nullptr);
            hfs_fs_unlock(v);
            ASSERT_EQ(rc, 0) << bt_error(*slot);
            EXPECT_EQ(bt_header(*slot)->totalNodes - bt_header(*slot)->freeNodes, used);
            // Every node now lies below the used count; the file keeps the
            // host's rounding to whole blocks, and its cut tail is free in
            // the bitmap (check_allocation, below and after the reopen).
            EXPECT_EQ(bt_header(*slot)->totalNodes,
                      (used * 512 + 4095) / 4096 * 4096 / 512); // nodes of 512 bytes
            EXPECT_LT(hfs_file_fork(file, HFSDataFork)->logicalSize, size);
            for (uint32_t n = used; n < bt_header(*slot)->totalNodes; n++)
                EXPECT_EQ(bt_node_is_allocated(*slot, n), 0) << n;
        } else {
            // No leaf-count check for this tree, as the metadata engine asks.
            ASSERT_EQ(hfs_rebuild_btree(file, slot, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
                      0)
                << last_message();
            EXPECT_EQ(unzeroed_free_nodes(file, *slot), "");
        }
        EXPECT_LE(hfs_file_fork(file, HFSDataFork)->logicalSize, size);
        hfs_close(file);
        EXPECT_EQ(records_of(*slot), before);
        EXPECT_EQ(bt_check_strict(*slot), 0);
        EXPECT_NE(hfs_hotfiles_header_user_data(v), nullptr);
        EXPECT_EQ(hfs_check_volume(v, 0, 0), 0);
        EXPECT_EQ(check_allocation(v), "");
        EXPECT_EQ(hfs_fs_close(v), 0);
        v = hfs_open(fd, 0, 0, b.options().size, "r");
        ASSERT_NE(v, nullptr);
        ASSERT_NE(hfs_volume_btree(v, HFS_BTREE_HOT_FILES), nullptr) << last_message();
        EXPECT_EQ(records_of(hfs_volume_btree(v, HFS_BTREE_HOT_FILES)), before);
        EXPECT_EQ(bt_check_strict(hfs_volume_btree(v, HFS_BTREE_HOT_FILES)), 0);
        EXPECT_EQ(check_allocation(v), "");
        EXPECT_EQ(check_with_tools(path, v), "");
        EXPECT_EQ(hfs_fs_close(v), 0);
        cache_release(fd);
    }
}

// Where the independent tools have a limit, they say after every tree is
// rebuilt and compacted what they said before, and the limit itself is
// held: a tool that comes to read these volumes fails the test, and the
// checks that pass over the limit can then go. 7-Zip extracts a fork whose
// overflow records go on into the next leaf empty and fails its listing
// (seven records of a 512-byte node tree always do); a fork-data attribute
// record makes sleuthkit lose the file's data fork, and libfshfs aborts on
// an attribute fork of more than eight extents (so the check does not ask
// it there).
TEST(RebuildToolLimits, ToolsSayTheSameAfterTheTreesAreRebuiltAndCompacted) {
    struct Case {
        const char *name;
        bool attribute_fork;
    };
    for (const Case &c : {Case{"records in two leaves", false}, Case{"attribute fork", true}}) {
        SCOPED_TRACE(c.name);
        BuilderOptions o;
        o.size = 16 << 20;
        o.extents_node_size = 512;
        ImageBuilder b(o);
        std::map<std::string, std::string> contents{{"plain", pattern(5000, 1)},
                                                    {"long", pattern(60 * 4096 - 10, 2)}};
        const uint32_t plain = b.add_file(ImageBuilder::kRoot, "plain", contents["plain"]);
        b.add_file(ImageBuilder::kRoot, "long", contents["long"], std::vector<uint32_t>(60, 1));
        const std::string attribute = pattern(12 * 4096 - 3, 3);
        if (c.attribute_fork)
            b.add_attribute(plain, "big", attribute, true, std::vector<uint32_t>(12, 1));
        TempDir dir;
        const std::string path = dir.path() + "/volume.img";
        std::string error;
        ASSERT_TRUE(b.write(path, &error)) << error;
        cache_ref fd = jt_fd_open(nullptr, path.c_str(), O_RDWR);
        HFSVolume *v = hfs_open(fd, 0, 0, o.size, "r+");
        ASSERT_NE(v, nullptr) << last_message();
        const std::string before = check_with_tools(path, v, nullptr, !c.attribute_fork);
        // The limits, as the tools show them today.
        if (!find_tool("7zz").empty()) {
            EXPECT_NE(before.find("7zz extracts other bytes for /long\n"), std::string::npos)
                << before;
        }
        if (c.attribute_fork && !find_tool("icat").empty()) {
            EXPECT_NE(before.find("icat differs for /plain\n"), std::string::npos) << before;
        }
        if (c.attribute_fork && !find_tool("fshfsinfo").empty()) {
            EXPECT_NE(run_tool({"fshfsinfo", "-H", path}).status, 0);
        }
        for (const auto &[tree, file] : {std::pair{HFS_BTREE_EXTENTS, HFS_SYS_EXTENTS},
                                         std::pair{HFS_BTREE_CATALOG, HFS_SYS_CATALOG},
                                         std::pair{HFS_BTREE_ATTRIBUTES, HFS_SYS_ATTRIBUTES}}) {
            ASSERT_EQ(hfs_rebuild_btree(hfs_system_file(v, file), hfs_volume_btree_slot(v, tree),
                                        nullptr, nullptr, nullptr, nullptr, nullptr, 1),
                      0)
                << last_message();
            hfs_fs_lock(v);
            const int rc = bt_compact(hfs_volume_btree(v, tree), nullptr, nullptr);
            hfs_fs_unlock(v);
            ASSERT_EQ(rc, 0);
        }
        EXPECT_EQ(hfs_fs_close(v), 0) << last_message();
        v = hfs_open(fd, 0, 0, o.size, "r");
        ASSERT_NE(v, nullptr) << last_message();
        EXPECT_EQ(hfs_check_volume(v, 0, 0), 0) << last_message();
        EXPECT_EQ(check_allocation(v), "");
        const auto tree = read_tree(v);
        for (const auto &[name, data] : contents)
            EXPECT_EQ(read_data(v, tree.at("/" + name).cnid), data) << name;
        if (c.attribute_fork) {
            EXPECT_EQ(attribute_bytes(v, plain, "big"), attribute);
        }
        EXPECT_EQ(check_with_tools(path, v, nullptr, !c.attribute_fork), before);
        EXPECT_EQ(hfs_fs_close(v), 0);
        cache_release(fd);
    }
}

// The records but the root folder's own, whose dates a file created and
// deleted in it moves on.
Records but_root_folder(Records records) {
    std::erase_if(records, [](const auto &r) {
        return hfs_read_catalog_key_parent(reinterpret_cast<const uint8_t *>(r.first.data()),
                                           uint32_t(r.first.size())) == kHFSRootParentID;
    });
    return records;
}

int stop_at_third(void *, uint32_t, uint32_t done) {
    return done < 3;
}

TEST_F(Rebuild, AStopOrATakenNameLeavesTheVolumeAsItWas) {
    bt_tree **slot = hfs_volume_btree_slot(v_, HFS_BTREE_CATALOG);
    bt_tree *old = *slot;
    HFSFile *catalog = hfs_system_file(v_, HFS_SYS_CATALOG);
    const Records before = records_of(old);
    hfs_error_clear();
    EXPECT_EQ(
        hfs_rebuild_btree(catalog, slot, nullptr, nullptr, nullptr, nullptr, stop_at_third, 1), -1);
    EXPECT_FALSE(stack_holds(HFS_ERR_REPLACE_CLONE));
    EXPECT_EQ(*slot, old);
    // The stopped rebuild's temporary file came and went in the root folder,
    // which dates that change with the clock's second of the moment.
    EXPECT_EQ(but_root_folder(records_of(*slot)), but_root_folder(before));
    expect_sound();

    // Inside a caller's transaction it refuses.
    hfs_begin_transaction(v_);
    EXPECT_EQ(hfs_rebuild_btree(catalog, slot, nullptr, nullptr, nullptr, nullptr, nullptr, 1), -1);
    hfs_rollback_transaction(v_);
    EXPECT_EQ(*slot, old);

    // Every name the rebuild could pick in the next seconds is taken.
    std::vector<std::string> taken;
    const time_t now = time(nullptr);
    for (time_t t = now; t < now + 4; t++) {
        struct tm utc {};
        gmtime_r(&t, &utc);
        char stamp[64];
        strftime(stamp, sizeof stamp, "Ko%Y%m%d%H%M%S", &utc);
        taken.push_back(std::string(stamp) + "-4.tmp");
        HFSFile *f =
            hfs_open_with_name(v_, ImageBuilder::kRoot, taken.back().c_str(), "w", 0u, 0u, 0);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(hfs_write(f, HFSDataFork, 0, "keep", 4), 4);
        hfs_close(f);
    }
    hfs_error_clear();
    EXPECT_EQ(hfs_rebuild_btree(catalog, slot, nullptr, nullptr, nullptr, nullptr, nullptr, 1), -1);
    EXPECT_TRUE(stack_holds(HFS_ERR_REPLACE_TEMPORARY_FILE));
    EXPECT_EQ(*slot, old);
    const auto tree = read_tree(v_);
    for (const std::string &name : taken) {
        auto at = tree.find("/" + name);
        ASSERT_NE(at, tree.end());
        EXPECT_EQ(read_data(v_, at->second.cnid), "keep");
    }
    EXPECT_EQ(hfs_check_volume(v_, 0, 0), 0);
    EXPECT_EQ(check_allocation(v_), "");
}

// A volume whose free space is `holes` one-block runs and nothing else:
// a file laid out in one-block fragments leaves a free block after each but
// its last, and the volume ends where the trees end (a first build tells
// how many blocks lie free after them). Sixty small files give the catalog
// thirteen blocks, which its rebuild asks for at once (its clump).
bool build_cut_volume(const std::string &path, uint32_t holes,
                      std::map<std::string, std::string> *contents, std::string *error) {
    auto build = [&](uint64_t size) {
        BuilderOptions o;
        o.size = size;
        ImageBuilder b(o);
        contents->clear();
        (*contents)["cut"] = pattern((holes + 1) * 4096 - 100, 7);
        b.add_file(ImageBuilder::kRoot, "cut", (*contents)["cut"],
                   std::vector<uint32_t>(holes + 1, 1));
        for (uint32_t i = 0; i < 60; i++) {
            const std::string name = "file-" + std::to_string(i);
            (*contents)[name] = pattern(500 + 13 * i, i);
            b.add_file(ImageBuilder::kRoot, name, (*contents)[name]);
        }
        return b.write(path, error);
    };
    const uint64_t roomy = 4 << 20;
    if (!build(roomy)) return false;
    cache_ref fd = jt_fd_open(nullptr, path.c_str(), O_RDONLY);
    HFSVolume *v = hfs_open(fd, 0, 0, roomy, "r");
    const uint32_t free_blocks = v ? hfs_free_blocks(v) : 0;
    if (v) {
        EXPECT_EQ(hfs_fs_close(v), 0);
    }
    cache_release(fd);
    if (free_blocks <= holes) {
        *error = "no free tail to cut";
        return false;
    }
    return build(roomy - uint64_t(free_blocks - holes) * 4096);
}

// The catalog's rebuild asks for thirteen blocks where the free space gives
// them only in one-block runs (more than the fork's own eight extents), or
// gives too few: error 136 with its message, the temporary file deleted and
// nothing else changed, as our check and the tools see it after a reopen.
TEST(RebuildNoRoom, ATreeThatCannotFitItsRecordOrTheVolumeFailsWith136) {
    struct Case {
        const char *name;
        uint32_t holes;
        bool short_of_space; // else the blocks come, in too many extents
    };
    for (const Case &c : {Case{"runs too short", 40, false}, Case{"too few blocks", 6, true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.path() + "/volume.img";
        std::map<std::string, std::string> contents;
        std::string error;
        ASSERT_TRUE(build_cut_volume(path, c.holes, &contents, &error)) << error;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        const uint64_t size = uint64_t(st.st_size);
        cache_ref fd = jt_fd_open(nullptr, path.c_str(), O_RDWR);
        HFSVolume *v = hfs_open(fd, 0, 0, size, "r+");
        ASSERT_NE(v, nullptr) << last_message();
        ASSERT_EQ(hfs_free_blocks(v), c.holes);
        bt_tree **slot = hfs_volume_btree_slot(v, HFS_BTREE_CATALOG);
        bt_tree *old = *slot;
        HFSFile *catalog = hfs_system_file(v, HFS_SYS_CATALOG);
        ASSERT_GT(hfs_file_fork(catalog, HFSDataFork)->totalBlocks, 8u);
        const Records catalog_before = but_root_folder(records_of(old));
        const Records extents_before = records_of(hfs_volume_btree(v, HFS_BTREE_EXTENTS));
        const auto catalog_extents = extents_of(catalog, HFSDataFork);
        g_events.clear();
        hfs_set_extent_update_callback(v, on_extent, nullptr);
        hfs_error_clear();
        EXPECT_EQ(hfs_rebuild_btree(catalog, slot, nullptr, nullptr, nullptr, nullptr, nullptr, 1),
                  -1);
        const hfs_error *e = hfs_error_entry(0);
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(stack_holds(HFS_ERR_REPLACE_NEW_TREE)) << last_message();
        EXPECT_EQ(e->code, uint32_t(HFS_ERR_REPLACE_NEW_TREE)) << last_message();
        ASSERT_NE(e->message, nullptr);
        EXPECT_STREQ(e->message, "Unable to initialise new B-Tree for B-Tree replacement");
        EXPECT_EQ(stack_holds(HFS_ERR_OUT_OF_SPACE), c.short_of_space);
        // The old tree in its slot, the same records everywhere (the
        // temporary file's catalog and overflow records gone again), and
        // no extent told as handed over.
        EXPECT_EQ(*slot, old);
        EXPECT_TRUE(but_root_folder(records_of(old)) == catalog_before);
        EXPECT_TRUE(records_of(hfs_volume_btree(v, HFS_BTREE_EXTENTS)) == extents_before);
        const auto now = extents_of(catalog, HFSDataFork);
        ASSERT_EQ(now.size(), catalog_extents.size());
        for (size_t i = 0; i < now.size(); i++) {
            EXPECT_EQ(now[i].startBlock, catalog_extents[i].startBlock);
            EXPECT_EQ(now[i].blockCount, catalog_extents[i].blockCount);
        }
        for (const Event &ev : g_events) EXPECT_NE(ev.kind, int(kExtentOwnerChanged));
        EXPECT_EQ(hfs_check_volume(v, 0, 0), 0) << last_message();
        EXPECT_EQ(check_allocation(v), "");
        EXPECT_EQ(hfs_fs_close(v), 0) << last_message();
        v = hfs_open(fd, 0, 0, size, "r");
        ASSERT_NE(v, nullptr) << last_message();
        EXPECT_EQ(hfs_free_blocks(v), c.holes);
        EXPECT_EQ(hfs_check_volume(v, 0, 0), 0) << last_message();
        EXPECT_EQ(check_allocation(v), "");
        EXPECT_TRUE(but_root_folder(records_of(hfs_volume_btree(v, HFS_BTREE_CATALOG))) ==
                    catalog_before);
        EXPECT_TRUE(records_of(hfs_volume_btree(v, HFS_BTREE_EXTENTS)) == extents_before);
        const auto tree = read_tree(v);
        EXPECT_EQ(tree.size(), contents.size());
        std::set<uint32_t> sample; // sleuthkit's runs per file for a few
        for (const auto &[name, data] : contents) {
            EXPECT_EQ(read_data(v, tree.at("/" + name).cnid), data) << name;
            if (sample.size() < 4) sample.insert(tree.at("/" + name).cnid);
        }
        EXPECT_EQ(check_with_tools(path, v, &sample), "");
        EXPECT_EQ(hfs_fs_close(v), 0);
        cache_release(fd);
    }
}

// The root folder's "Ko" names, noted when the clone copies its first
// record: the temporary file of the rebuild under way among them.
struct Seen {
    HFSVolume *v;
    std::vector<std::string> names;
};
int note_names(void *context, uint32_t, uint32_t done) {
    auto *seen = static_cast<Seen *>(context);
    if (done == 0 && hfs_catalog_enumerate_folder_content(
                         seen->v, ImageBuilder::kRoot,
                         [](const char *name, const hfs_catalog_record *, void *c) {
                             if (std::strncmp(name, "Ko", 2) == 0)
                                 static_cast<std::vector<std::string> *>(c)->push_back(name);
                             return 0;
                         },
                         &seen->names) != 0)
        seen->names.push_back("<unlisted>");
    return 1;
}

// Rebuilds in one second, on a held clock: each tree's temporary file takes
// its own name, and the same tree again finds its name free. A file of the
// user's under the name is never touched: the rebuild gives up with 135.
TEST_F(Rebuild, RebuildsInOneSecondTakeDifferentNamesAndNeverAnExistingOne) {
    hfs_set_time_override(1700000000); // 2023-11-14 22:13:20 UTC
    struct Case {
        unsigned tree, file;
    };
    const std::vector<Case> cases{{HFS_BTREE_EXTENTS, HFS_SYS_EXTENTS},
                                  {HFS_BTREE_CATALOG, HFS_SYS_CATALOG},
                                  {HFS_BTREE_ATTRIBUTES, HFS_SYS_ATTRIBUTES},
                                  {HFS_BTREE_CATALOG, HFS_SYS_CATALOG}};
    std::vector<std::string> names;
    for (const Case &c : cases) {
        Seen seen{v_, {}};
        ASSERT_EQ(hfs_rebuild_btree(hfs_system_file(v_, c.file), hfs_volume_btree_slot(v_, c.tree),
                                    &seen, nullptr, nullptr, nullptr, note_names, 1),
                  0)
            << last_message();
        ASSERT_EQ(seen.names.size(), 1u);
        names.push_back(seen.names[0]);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"Ko20231114221320-3.tmp", "Ko20231114221320-4.tmp",
                                        "Ko20231114221320-8.tmp", "Ko20231114221320-4.tmp"}));
    expect_sound();

    // The user's files under that name, empty or not.
    bt_tree **slot = hfs_volume_btree_slot(v_, HFS_BTREE_CATALOG);
    bt_tree *old = *slot;
    for (const std::string data : {"", "keep"}) {
        SCOPED_TRACE(data);
        const char *name = "Ko20231114221320-4.tmp";
        HFSFile *f = hfs_open_with_name(v_, ImageBuilder::kRoot, name, "w", 0u, 0u, 0);
        ASSERT_NE(f, nullptr) << last_message();
        if (!data.empty()) {
            ASSERT_EQ(hfs_write(f, HFSDataFork, 0, data.data(), data.size()), int64_t(data.size()));
        }
        hfs_close(f);
        const Records before = records_of(old);
        hfs_error_clear();
        EXPECT_EQ(hfs_rebuild_btree(hfs_system_file(v_, HFS_SYS_CATALOG), slot, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, 1),
                  -1);
        EXPECT_TRUE(stack_holds(HFS_ERR_REPLACE_TEMPORARY_FILE));
        EXPECT_EQ(*slot, old);
        EXPECT_EQ(records_of(old), before);
        const auto tree = read_tree(v_);
        auto at = tree.find(std::string("/") + name);
        ASSERT_NE(at, tree.end());
        EXPECT_EQ(read_data(v_, at->second.cnid), data);
        EXPECT_EQ(hfs_check_volume(v_, 0, 0), 0) << last_message();
        EXPECT_EQ(check_allocation(v_), "");
        ASSERT_EQ(hfs_delete_file(v_, ImageBuilder::kRoot, name), 0);
    }
    hfs_set_time_override(0);
}

// Files a user named like an earlier rebuild's temporary file, empty or
// not, stay: only a file with the temporary file's own marks is taken for a
// leftover (a leftover of a real cut: see the rebuild crash test).
TEST_F(Rebuild, ALookAlikeOfALeftoverTemporaryFileStays) {
    const std::vector<std::pair<std::string, std::string>> made{{"Ko20200101000000-4.tmp", ""},
                                                                {"Ko20200101000000-3.tmp", ""},
                                                                {"Ko20200101000001-4.tmp", "keep"},
                                                                {"Ko2020-4.tmp", ""}};
    for (const auto &[name, data] : made) {
        HFSFile *f = hfs_open_with_name(v_, ImageBuilder::kRoot, name.c_str(), "w", 0u, 0u, 0);
        ASSERT_NE(f, nullptr) << last_message();
        if (!data.empty()) {
            ASSERT_EQ(hfs_write(f, HFSDataFork, 0, data.data(), data.size()), int64_t(data.size()));
        }
        hfs_close(f);
    }
    ASSERT_EQ(hfs_rebuild_btree(hfs_system_file(v_, HFS_SYS_CATALOG),
                                hfs_volume_btree_slot(v_, HFS_BTREE_CATALOG), nullptr, nullptr,
                                nullptr, nullptr, nullptr, 1),
              0)
        << last_message();
    const auto tree = read_tree(v_);
    for (const auto &[name, data] : made) {
        auto at = tree.find("/" + name);
        ASSERT_NE(at, tree.end()) << name;
        EXPECT_EQ(read_data(v_, at->second.cnid), data) << name;
    }
    EXPECT_EQ(hfs_check_volume(v_, 0, 0), 0) << last_message();
    EXPECT_EQ(check_allocation(v_), "");
}

} // namespace
} // namespace hfs_test
