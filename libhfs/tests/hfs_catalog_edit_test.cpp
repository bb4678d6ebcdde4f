// Scenarios that change a volume: after each one the image is reopened and
// our reader, sleuthkit, 7-Zip and libfshfs must agree on the tree, every
// file's bytes and block list, and the bitmap must equal the union of all
// extents.
#include "fixture_support.h"
#include "image_builder.h"
#include "volume_checks.h"
#include "volume_internals.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/testing/fault_device.h"
#include "libhfs/hfs_attributes.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_catalog_edit.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_fork_size.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_journal.h"
#include "libhfs/hfs_paths.h"
#include "libhfs/hfs_volume.h"
#include "libhfs/hfs_volume_id.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/stat.h>

namespace hfs_test {
namespace {

// Keeps one volume open on an image in a directory of its own. A test builds an image, edits it
// through v_ and then calls reopen_and_check(), which replaces v_. Pointers taken from the old
// volume, such as file handles and trees, end with it, while catalog IDs stay good.
class Scenario : public ::testing::Test {
  protected:
    // An ASSERT that fails in here only leaves this helper and the test goes on. That is why the
    // tests look at v_ themselves right after calling it.
    void build(ImageBuilder &b) {
        path_ = dir_.path() + "/volume.img";
        std::string error;
        ASSERT_TRUE(b.write(path_, &error)) << error;
        open("r+");
    }
    void open(const char *mode) {
        // Any second character makes the descriptor writable, so only the bare "r" is opened
        // read-only.
        fd_ = jt_fd_open(nullptr, path_.c_str(), mode[1] ? O_RDWR : O_RDONLY);
        struct stat st {};
        stat(path_.c_str(), &st);
        v_ = hfs_open(fd_, 0, 0, uint64_t(st.st_size), mode);
    }
    void close() {
        // A close that reports failure fails the test, from TearDown as well. The volume goes
        // before the cache reference, and both pointers are nulled, so a later call does not close
        // the volume again.
        if (v_) {
            EXPECT_EQ(hfs_fs_close(v_), 0) << last_message();
        }
        v_ = nullptr;
        cache_release(fd_);
        fd_ = nullptr;
    }
    // Closes, reopens read-only and checks with every reader.
    void reopen_and_check() {
        // Closing first makes the readers judge what reached the disk and not what is still in
        // memory. The checks run on a read-only open, and the volume is then opened writable again
        // so the test can go on editing.
        close();
        open("r");
        ASSERT_NE(v_, nullptr) << last_message();
        EXPECT_EQ(check_allocation(v_), "");
        EXPECT_EQ(check_with_tools(path_, v_), "");
        close();
        open("r+");
        ASSERT_NE(v_, nullptr) << last_message();
    }
    void TearDown() override {
        close();
        hfs_error_clear();
    }
    // Returns 0 for a name that is not there, which no catalog entry has as its ID, so tests use
    // it for absence too.
    uint32_t cnid_of(uint32_t parent, const char *name) {
        hfs_catalog_record r;
        if (hfs_catalog_get_record(v_, parent, name, &r, true) < 0) return 0;
        return hfs_catalog_record_cnid(&r);
    }
    void write_file(uint32_t parent, const char *name, const std::string &bytes) {
        // Mode "w" creates the file or empties an existing one, so bytes is the whole content
        // afterwards. An empty string still makes a write call, which must return 0.
        HFSFile *f = hfs_open_with_name(v_, parent, name, "w", 0x54455854u, 0x74747874u, 0);
        ASSERT_NE(f, nullptr) << last_message();
        ASSERT_EQ(hfs_write(f, HFSDataFork, 0, bytes.data(), bytes.size()), int64_t(bytes.size()))
            << last_message();
        hfs_close(f);
    }

    TempDir dir_;
    std::string path_;
    cache_ref fd_ = nullptr;
    HFSVolume *v_ = nullptr;
};

// 8 MiB in blocks of 4096 bytes is 2048 blocks, which the block counts in the tests below build
// on.
ImageBuilder plain(bool hfsx = false) {
    BuilderOptions o;
    o.block_size = 4096;
    o.size = 8 << 20;
    o.hfsx = hfsx;
    return ImageBuilder(o);
}

TEST_F(Scenario, CreateFilesAndFolders) {
    ImageBuilder b = plain();
    b.add_file(ImageBuilder::kRoot, "old", "existing bytes");
    build(b);
    ASSERT_NE(v_, nullptr);
    // Counts are compared with these and not with fixed numbers, since the image starts out with
    // entries of its own.
    const uint32_t files0 = hfs_get_volume_info(v_)->fileCount,
                   folders0 = hfs_get_volume_info(v_)->folderCount;
    uint32_t docs = 0, sub = 0;
    ASSERT_EQ(hfs_mkdir(v_, kHFSRootFolderID, "docs", &docs), 0) << last_message();
    ASSERT_EQ(hfs_mkdir(v_, docs, "sub", &sub), 0) << last_message();
    write_file(docs, "note.txt", "hello, volume\n");
    write_file(sub, "big.bin", std::string(100000, 'b'));
    write_file(kHFSRootFolderID, "empty", "");
    // 'w' on an existing file empties it.
    write_file(kHFSRootFolderID, "old", "new");
    hfs_catalog_record r;
    ASSERT_EQ(hfs_catalog_get_record(v_, docs, "note.txt", &r, false), 0);
    // An ordinary file with mode 0664; the folder checked below is a directory with mode 0777.
    // Both are what the library gives when the caller names no mode.
    EXPECT_EQ(r.file.permissions.fileMode, 0x81B4);
    EXPECT_EQ(r.file.userInfo.fileType, 0x54455854u);
    EXPECT_EQ(r.file.flags & kHFSThreadExistsMask, kHFSThreadExistsMask);
    ASSERT_EQ(hfs_catalog_get_record(v_, kHFSRootFolderID, "docs", &r, false), 0);
    // Valence counts direct children only: note.txt and sub, but not big.bin inside sub.
    EXPECT_EQ(r.folder.valence, 2u);
    EXPECT_EQ(r.folder.permissions.fileMode, 0x41FF);
    // note.txt, big.bin and empty are new. Writing "old" again reuses its record and adds nothing.
    EXPECT_EQ(hfs_get_volume_info(v_)->fileCount, files0 + 3);
    EXPECT_EQ(hfs_get_volume_info(v_)->folderCount, folders0 + 2);
    // An existing name is refused, and so is a name of 256 UTF-16 units.
    hfs_error_clear();
    EXPECT_EQ(hfs_mkdir(v_, kHFSRootFolderID, "docs", nullptr), -1);
    EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_CATALOG_EXISTS));
    // The limit is 255 units, so this is the shortest name that must be refused. Making a folder,
    // making a file, opening with "w" and renaming are each tried, because each takes a name from
    // the caller.
    const std::string long_name(256, 'n');
    EXPECT_EQ(hfs_mkdir(v_, kHFSRootFolderID, long_name.c_str(), nullptr), -1);
    EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_INVALID_ARGUMENTS));
    EXPECT_EQ(hfs_create_file(v_, kHFSRootFolderID, long_name.c_str(), 0, 0, 0, nullptr), -1);
    EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_INVALID_ARGUMENTS));
    EXPECT_EQ(hfs_open_with_name(v_, kHFSRootFolderID, long_name.c_str(), "w", 0u, 0u, 0), nullptr);
    EXPECT_EQ(hfs_rename(v_, kHFSRootFolderID, "empty", kHFSRootFolderID, long_name.c_str()), -1);
    EXPECT_EQ(cnid_of(kHFSRootFolderID, "empty") != 0, true);
    reopen_and_check();
    EXPECT_EQ(read_data(v_, cnid_of(sub, "big.bin")), std::string(100000, 'b'));
    EXPECT_EQ(read_data(v_, cnid_of(kHFSRootFolderID, "old")), "new");
}

TEST_F(Scenario, GrowPastEightExtentsThenTruncateBack) {
    ImageBuilder b = plain();
    build(b);
    ASSERT_NE(v_, nullptr);
    write_file(kHFSRootFolderID, "grown", "");
    write_file(kHFSRootFolderID, "other", "");
    HFSFile *g = hfs_open_with_name(v_, kHFSRootFolderID, "grown", "r+");
    HFSFile *o = hfs_open_with_name(v_, kHFSRootFolderID, "other", "r+");
    ASSERT_TRUE(g && o);
    // Growing the two in turn leaves every run of one apart from the next.
    std::string expect;
    // Each write adds one block, and the other file takes the next one, so neither file can
    // lengthen its last extent. Both get the same bytes, so the length of expect is the write
    // offset for the two of them.
    for (int i = 0; i < 20; i++) {
        std::string slice(4096, char('A' + i));
        ASSERT_EQ(hfs_write(g, HFSDataFork, int64_t(expect.size()), slice.data(), slice.size()),
                  4096)
            << last_message();
        ASSERT_EQ(hfs_write(o, HFSDataFork, int64_t(expect.size()), slice.data(), slice.size()),
                  4096);
        expect += slice;
    }
    uint32_t n = 0;
    // With no array to fill, the call only reports the number of extents.
    ASSERT_EQ(hfs_extents(g, HFSDataFork, nullptr, &n), 0);
    EXPECT_EQ(n, 20u); // 8 in the record, 12 in two overflow records
    hfs_close(g);
    hfs_close(o);
    reopen_and_check();
    const uint32_t cnid = cnid_of(kHFSRootFolderID, "grown");
    EXPECT_EQ(read_data(v_, cnid), expect);
    // Back to one and a half blocks: the overflow records go, the tail of
    // the second extent is freed.
    g = hfs_open_with_name(v_, kHFSRootFolderID, "grown", "r+");
    ASSERT_NE(g, nullptr);
    // 6000 bytes need two blocks of 4096, so two of the twenty one-block extents stay and the
    // other 18 blocks are freed.
    ASSERT_EQ(hfs_set_fork_size(g, HFSDataFork, 6000, false, false), 0) << last_message();
    EXPECT_EQ(hfs_file_fork(g, HFSDataFork)->totalBlocks, 2u);
    n = 0;
    ASSERT_EQ(hfs_extents(g, HFSDataFork, nullptr, &n), 0);
    EXPECT_EQ(n, 2u);
    hfs_close(g);
    // The extent count above comes through the file. This asks the overflow tree itself, where a
    // record left behind would still claim freed blocks.
    bt_iterator *it = bti_create(hfs_volume_btree(v_, HFS_BTREE_EXTENTS));
    EXPECT_EQ(hfs_extent_find_record(v_, cnid, HFSDataFork, 0, it), -1);
    bti_release(it);
    reopen_and_check();
    EXPECT_EQ(read_data(v_, cnid), expect.substr(0, 6000));
}

TEST_F(Scenario, RenameAcrossFolders) {
    ImageBuilder b = plain();
    uint32_t a = b.add_folder(ImageBuilder::kRoot, "a");
    uint32_t inner = b.add_folder(a, "inner");
    b.add_folder(ImageBuilder::kRoot, "z");
    b.add_file(a, "moved.txt", "moving bytes");
    b.add_file(inner, "deep.txt", "deep bytes");
    build(b);
    ASSERT_NE(v_, nullptr);
    const uint32_t z = cnid_of(kHFSRootFolderID, "z");
    const uint32_t file = cnid_of(a, "moved.txt");
    // An open handle follows its file.
    HFSFile *f = hfs_open_with_name(v_, a, "moved.txt", "r+");
    ASSERT_NE(f, nullptr);
    // Both the parent and the name change, while the catalog ID stays. The open handle must learn
    // its new parent, or closing it would look for the record under the old key.
    ASSERT_EQ(hfs_rename(v_, a, "moved.txt", z, "arrived.txt"), 0) << last_message();
    EXPECT_EQ(hfs_file_parent(f), z);
    ASSERT_EQ(hfs_write(f, HFSDataFork, 0, "M", 1), 1);
    hfs_close(f);
    // Moving a folder leaves its contents where they are in the tree: deep.txt is keyed by the ID
    // of its folder, which does not change.
    ASSERT_EQ(hfs_rename(v_, a, "inner", z, "inner2"), 0) << last_message();
    // The same name is a no-op; a folder cannot move into itself or below.
    EXPECT_EQ(hfs_rename(v_, z, "inner2", z, "inner2"), 0);
    hfs_error_clear();
    // inner now lies below z as inner2, so this move would cut z off from the root in a loop of
    // its own. The next call tries the shorter loop, z directly into z.
    EXPECT_EQ(hfs_rename(v_, kHFSRootFolderID, "z", inner, "loop"), -1);
    EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_RENAME_INTO_ITSELF));
    EXPECT_EQ(hfs_rename(v_, kHFSRootFolderID, "z", z, "loop"), -1);
    hfs_catalog_record r;
    // Both of a's children have left it, and z has gained both. The refused moves must not have
    // touched these counts.
    ASSERT_EQ(hfs_catalog_get_record(v_, kHFSRootFolderID, "a", &r, false), 0);
    EXPECT_EQ(r.folder.valence, 0u);
    ASSERT_EQ(hfs_catalog_get_record(v_, kHFSRootFolderID, "z", &r, false), 0);
    EXPECT_EQ(r.folder.valence, 2u);
    char path[256];
    ASSERT_EQ(hfs_get_filesystem_path(v_, file, path, sizeof path), 0);
    EXPECT_STREQ(path, "/z/arrived.txt");
    reopen_and_check();
    EXPECT_EQ(read_data(v_, file), "Moving bytes");
}

TEST_F(Scenario, FailedRenameLeavesTheCatalogByteIdentical) {
    ImageBuilder b = plain();
    uint32_t a = b.add_folder(ImageBuilder::kRoot, "a");
    b.add_file(ImageBuilder::kRoot, "src", "s");
    b.add_file(a, "taken", "t");
    build(b);
    ASSERT_NE(v_, nullptr);
    // The flush brings changed nodes out of the tree's buffers first. Reading the fork without it
    // could miss what the rollback did or did not undo. The whole logical size is read, free nodes
    // included.
    auto catalog_bytes = [&] {
        HFSFile *cf = hfs_system_file(v_, HFS_SYS_CATALOG);
        EXPECT_EQ(bt_flush(hfs_volume_btree(v_, HFS_BTREE_CATALOG)), 0);
        std::string bytes(hfs_file_fork(cf, HFSDataFork)->logicalSize, '\0');
        EXPECT_EQ(hfs_read(cf, HFSDataFork, 0, bytes.data(), bytes.size()), int64_t(bytes.size()));
        return bytes;
    };
    const std::string before = catalog_bytes();
    // A copy, since the library hands out a pointer to the live structure, which would otherwise
    // be compared with itself.
    const hfs_volume_info info = *hfs_get_volume_info(v_);
    // The source record is deleted before the insert finds the name taken:
    // the rollback must put it back.
    hfs_error_clear();
    EXPECT_EQ(hfs_rename(v_, kHFSRootFolderID, "src", a, "taken"), -1);
    EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_CATALOG_EXISTS));
    // A transaction left open would take in whatever edit comes next.
    EXPECT_FALSE(hfs_in_transaction(v_));
    EXPECT_EQ(catalog_bytes(), before);
    EXPECT_EQ(std::memcmp(&info, hfs_get_volume_info(v_), sizeof info), 0);
    reopen_and_check();
}

// The journal and its info block can be neither deleted nor renamed (nor
// moved to another folder), and a refused call writes nothing: after a
// durable flush the image differs from before only in the two volume
// headers.
TEST_F(Scenario, JournalFilesCannotBeDeletedOrRenamed) {
    BuilderOptions o;
    o.block_size = 4096;
    o.size = 8 << 20;
    o.journal_size = 512 << 10;
    ImageBuilder b(o);
    b.add_file(ImageBuilder::kRoot, "plain", "bytes");
    const uint32_t folder = b.add_folder(ImageBuilder::kRoot, "folder");
    build(b);
    ASSERT_NE(v_, nullptr) << last_message();
    ASSERT_TRUE(hfs_has_journal(v_));
    // Pushes out what the open itself changed, so that it is part of the first snapshot and not
    // taken for the work of a refused call.
    ASSERT_EQ(hfs_fs_sync(v_), 0) << last_message();
    std::string before;
    ASSERT_TRUE(read_file(path_, &before));
    const uint32_t free0 = hfs_free_blocks(v_), files0 = hfs_get_volume_info(v_)->fileCount;
    for (const char *name : {".journal", ".journal_info_block"}) {
        SCOPED_TRACE(name);
        const uint32_t cnid = cnid_of(kHFSRootFolderID, name);
        ASSERT_NE(cnid, 0u);
        // Kept as a list so that the same four checks follow each call: the result, the message,
        // the name and its ID.
        const std::function<int()> calls[] = {
            [&] { return hfs_delete_file(v_, kHFSRootFolderID, name); },
            [&] { return hfs_rename(v_, kHFSRootFolderID, name, kHFSRootFolderID, "renamed"); },
            [&] { return hfs_rename(v_, kHFSRootFolderID, name, folder, name); },
        };
        for (const auto &call : calls) {
            hfs_error_clear();
            EXPECT_EQ(call(), -1);
            EXPECT_NE(last_message().find("cannot be deleted or renamed"), std::string::npos)
                << last_message();
            EXPECT_EQ(cnid_of(kHFSRootFolderID, name), cnid);
        }
    }
    EXPECT_EQ(hfs_free_blocks(v_), free0);
    EXPECT_EQ(hfs_get_volume_info(v_)->fileCount, files0);
    ASSERT_EQ(hfs_fs_sync(v_), 0) << last_message();
    std::string after;
    ASSERT_TRUE(read_file(path_, &after));
    ASSERT_EQ(after.size(), before.size());
    // The second sync may rewrite the headers at 1024 bytes from the start and 1024 bytes from the
    // end. Copying the old 512 bytes over the new ones leaves any other difference to show in the
    // comparison.
    for (size_t header : {size_t(1024), after.size() - 1024})
        std::memcpy(&after[header], &before[header], 512);
    EXPECT_TRUE(after == before) << "a refused call wrote to the image";
    // Other files in the root are deleted and renamed as before.
    ASSERT_EQ(hfs_rename(v_, kHFSRootFolderID, "plain", folder, "moved"), 0) << last_message();
    ASSERT_EQ(hfs_delete_file(v_, folder, "moved"), 0) << last_message();
    reopen_and_check();
    EXPECT_TRUE(hfs_has_journal(v_));
    EXPECT_NE(cnid_of(kHFSRootFolderID, ".journal"), 0u);
    EXPECT_NE(cnid_of(kHFSRootFolderID, ".journal_info_block"), 0u);
}

TEST_F(Scenario, DeleteFilesWithResourceForksAndAttributes) {
    ImageBuilder b = plain();
    uint32_t keep = b.add_file(ImageBuilder::kRoot, "keep", "kept");
    b.add_attribute(keep, "user.kept", "v");
    // The sizes are chosen for the sum below: 20000 bytes take 5 blocks, here in runs of 2 and 3,
    // and 9000 and 10000 bytes take 3 each in runs of 1 and 2. Each fork is split, so freeing only
    // the first extent would be seen.
    uint32_t rich = b.add_file(ImageBuilder::kRoot, "rich", std::string(20000, 'r'), {2, 3});
    b.set_resource_fork(rich, std::string(9000, 'R'), {1, 2});
    b.add_attribute(rich, "user.inline", "small value");
    b.add_attribute(rich, "user.fork", std::string(10000, 'F'), true, {1, 2});
    b.add_file(ImageBuilder::kRoot, "plain", std::string(5000, 'p'));
    build(b);
    ASSERT_NE(v_, nullptr);
    const uint32_t free0 = hfs_free_blocks(v_), files0 = hfs_get_volume_info(v_)->fileCount;
    ASSERT_EQ(hfs_delete_file(v_, kHFSRootFolderID, "rich"), 0) << last_message();
    ASSERT_EQ(hfs_delete_file(v_, kHFSRootFolderID, "plain"), 0) << last_message();
    // data 5 + rsrc 3 + attribute fork 3 + plain 2 blocks
    EXPECT_EQ(hfs_free_blocks(v_), free0 + 13);
    EXPECT_EQ(hfs_get_volume_info(v_)->fileCount, files0 - 2);
    hfs_error_clear();
    EXPECT_EQ(hfs_delete_file(v_, kHFSRootFolderID, "rich"), -1);
    reopen_and_check();
    EXPECT_EQ(cnid_of(kHFSRootFolderID, "rich"), 0u);
    EXPECT_EQ(hfs_open_with_cnid(v_, rich, "r?"), nullptr);
    hfs_attr_iterator *ai = nullptr;
    bt_iterator *rec = nullptr;
    // Success with a null record means the end of the list, so no attribute of the deleted file is
    // left, neither the inline one nor the one with a fork.
    ASSERT_EQ(hfs_attr_iter(v_, rich, &ai), 0);
    ASSERT_EQ(hfs_attr_iter_next(ai, &rec), 0);
    EXPECT_EQ(rec, nullptr);
    hfs_attr_iter_release(ai);
    // The attribute of the neighbouring file must still be found; the lookup returns 1 for that.
    ASSERT_EQ(hfs_attr_lookup(v_, keep, "user.kept", nullptr), 1);
}

TEST_F(Scenario, MakeAndRemoveFolders) {
    for (bool hfsx : {false, true}) {
        SCOPED_TRACE(hfsx ? "HFSX" : "HFS+");
        // build() overwrites v_ and fd_, so the volume of the first pass has to be closed before
        // the second. On the first pass nothing is open yet.
        close();
        ImageBuilder b = plain(hfsx);
        uint32_t full = b.add_folder(ImageBuilder::kRoot, "full");
        b.add_file(full, "x", "x");
        b.add_file(ImageBuilder::kRoot, "file", "f");
        build(b);
        ASSERT_NE(v_, nullptr);
        uint32_t top = 0, child = 0;
        ASSERT_EQ(hfs_mkdir(v_, kHFSRootFolderID, "top", &top), 0) << last_message();
        ASSERT_EQ(hfs_mkdir(v_, top, "child", &child), 0);
        ASSERT_EQ(hfs_mkdir(v_, top, "gone", nullptr), 0);
        hfs_catalog_record r;
        ASSERT_EQ(hfs_catalog_get_record(v_, kHFSRootFolderID, "top", &r, false), 0);
        // Only HFSX keeps counts of sub-folders.
        EXPECT_EQ(r.folder.folderCount, hfsx ? 2u : 0u);
        EXPECT_EQ(r.folder.flags & kHFSHasFolderCountMask, hfsx ? kHFSHasFolderCountMask : 0);
        // Removing "gone" must lower both counts of the parent: the valence from 2 to 1 and, on
        // HFSX, the folder count as well.
        ASSERT_EQ(hfs_rmdir(v_, top, "gone"), 0) << last_message();
        ASSERT_EQ(hfs_catalog_get_record(v_, kHFSRootFolderID, "top", &r, false), 0);
        EXPECT_EQ(r.folder.folderCount, hfsx ? 1u : 0u);
        EXPECT_EQ(r.folder.valence, 1u);
        // Three refusals, each with a code of its own: a folder that still has a child, a name
        // that belongs to a file, and a name that is not there.
        struct Case {
            const char *name;
            uint32_t code;
        } refused[] = {{"full", HFS_ERR_FOLDER_NOT_EMPTY},
                       {"file", HFS_ERR_NOT_A_FOLDER},
                       {"missing", HFS_ERR_FOLDER_NOT_FOUND}};
        for (const Case &c : refused) {
            hfs_error_clear();
            EXPECT_EQ(hfs_rmdir(v_, kHFSRootFolderID, c.name), -1) << c.name;
            EXPECT_EQ(hfs_error_code(), c.code) << c.name;
        }
        reopen_and_check();
        EXPECT_EQ(cnid_of(top, "gone"), 0u);
        // The same ID as when it was made, so the removal of its sibling and the refused calls
        // left the record alone.
        EXPECT_EQ(cnid_of(top, "child"), child);
    }
}

TEST_F(Scenario, SetTheVolumeName) {
    ImageBuilder b = plain();
    b.add_file(ImageBuilder::kRoot, "f", "f");
    build(b);
    ASSERT_NE(v_, nullptr);
    ASSERT_EQ(hfs_set_volume_name(v_, "Renamed Volume"), 0) << last_message();
    reopen_and_check();
    char name[256];
    ASSERT_GT(hfs_get_volume_name(v_, name, sizeof name), 0);
    EXPECT_STREQ(name, "Renamed Volume");
    char path[64];
    // The volume's name is the name of the root folder, yet a path starts with a bare slash and
    // must not contain it, before or after the change.
    ASSERT_EQ(hfs_get_filesystem_path(v_, cnid_of(kHFSRootFolderID, "f"), path, sizeof path), 0);
    EXPECT_STREQ(path, "/f");
    // An extra opinion when the tool is installed; without it the test rests on the library's own
    // reading and the other checks.
    if (!find_tool("fshfsinfo").empty()) {
        ToolResult r = run_tool({"fshfsinfo", path_});
        EXPECT_NE(r.out.find("Renamed Volume"), std::string::npos) << r.out;
    }
}

TEST_F(Scenario, VolumeUuidIsTheMd5NameBasedUuidOfTheIdentifier) {
    ImageBuilder b = plain();
    build(b);
    ASSERT_NE(v_, nullptr);
    // Works the UUID out again with OpenSSL, apart from the library: MD5 over the 16 namespace
    // bytes and then the 8 identifier bytes.
    auto expected = [](const uint8_t id[8]) {
        static const uint8_t ns[16] = {0xB3, 0xE2, 0x0F, 0x39, 0xF2, 0x92, 0x11, 0xD6,
                                       0x97, 0xA4, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        uint8_t d[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
        EVP_DigestUpdate(ctx, ns, sizeof ns);
        EVP_DigestUpdate(ctx, id, 8);
        EVP_DigestFinal_ex(ctx, d, &n);
        EVP_MD_CTX_free(ctx);
        // Stamps the version and the variant over the digest. The high half of byte 6 becomes 3,
        // so 0xAB turns into 0x3B, and the top two bits of byte 8 become 10, so 0xFF turns into
        // 0xBF.
        d[6] = uint8_t((d[6] & 0x0F) | 0x30);
        d[8] = uint8_t((d[8] & 0x3F) | 0x80);
        return std::string(reinterpret_cast<char *>(d), 16);
    };
    // Finder information words 6 and 7 hold the identifier.
    uint8_t *id = hfs_testing::mutable_header(v_) + kHFSPlusFinderInfoOffset + 6 * 4;
    std::memset(id, 0, 8);
    uint8_t uuid[16];
    hfs_volume_uuid(v_, uuid);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(uuid), 16), expected(id));
    EXPECT_EQ(uuid[6] >> 4, 3);
    // id points into the live header, so expected(id) below sees the new identifier without
    // fetching it again. Both words must be set, not just one of the two.
    hfs_random_volume_id(v_);
    HFSPlusVolumeHeader h;
    hfs_decode_plus_volume_header(hfs_testing::mutable_header(v_), &h);
    EXPECT_NE(h.finderInfo[6], 0u);
    EXPECT_NE(h.finderInfo[7], 0u);
    hfs_volume_uuid(v_, uuid);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(uuid), 16), expected(id));
    // The identifier reaches the disk with the header.
    uint8_t saved[8];
    // id points into memory of the volume about to be closed, so the bytes are copied first.
    std::memcpy(saved, id, 8);
    ASSERT_EQ(hfs_write_volume_header(v_), 0);
    close();
    open("r");
    ASSERT_NE(v_, nullptr);
    // 104 is 80 + 24: the Finder information starts 80 bytes into the header, and six words of 4
    // bytes come before the identifier.
    EXPECT_EQ(std::memcmp(hfs_volume_header_bytes(v_) + 104, saved, 8), 0);
}

TEST_F(Scenario, ExtentsBeyondTheVolumeAreNeverFreed) {
    ImageBuilder b = plain();
    b.add_file(ImageBuilder::kRoot, "bad", std::string(8192, 'b'));
    build(b);
    ASSERT_NE(v_, nullptr);
    // The 't' keeps the close from trimming the fork, so the only size change in this test is the
    // one asked for below.
    HFSFile *f = hfs_open_with_name(v_, kHFSRootFolderID, "bad", "r+t");
    ASSERT_NE(f, nullptr);
    // The whole fork record is kept, to be put back before the close.
    const HFSPlusForkData good = *hfs_file_fork(f, HFSDataFork);
    // The file's 8192 bytes are two blocks. Moved to start at the last block, the extent reaches
    // one block past the end of the volume.
    hfs_file_fork(f, HFSDataFork)->extents[0].startBlock =
        hfs_total_blocks(v_) - 1; // as if corrupt
    const uint32_t free0 = hfs_free_blocks(v_);
    hfs_error_clear();
    EXPECT_EQ(hfs_set_fork_size(f, HFSDataFork, 0, false, false), -1);
    EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_TRUNCATE_EXTENTS));
    // Entry 0 is the outermost error, the truncation that failed, and entry 1 its cause, the
    // extent that was refused.
    ASSERT_NE(hfs_error_entry(1), nullptr);
    EXPECT_EQ(hfs_error_entry(1)->code, uint32_t(HFS_ERR_OVERLAPPED_ALLOCATION));
    // Not even the one block that does lie inside the volume may be given back.
    EXPECT_EQ(hfs_free_blocks(v_), free0);
    *hfs_file_fork(f, HFSDataFork) = good;
    // The fork is back as it was, and without the dirty mark the close has no reason to write the
    // record.
    hfs_testing::set_file_dirty(f, false);
    hfs_close(f);
    EXPECT_EQ(check_allocation(v_), "");
}

// Enough new names to fill the catalog's nodes: the tree grows through the
// host callback, the new nodes come zeroed and every reader still agrees.
TEST_F(Scenario, CatalogGrowsThroughTheHost) {
    BuilderOptions o;
    o.block_size = 512;
    o.size = 16 << 20;
    o.catalog_node_size = 4096; // larger than a block: grows by whole nodes
    ImageBuilder b(o);
    build(b);
    ASSERT_NE(v_, nullptr);
    HFSFile *cf = hfs_system_file(v_, HFS_SYS_CATALOG);
    // Taken before the files are made; without these two the growth checks would prove nothing on
    // an image whose catalog was large to begin with.
    const uint32_t nodes0 = bt_header(hfs_volume_btree(v_, HFS_BTREE_CATALOG))->totalNodes;
    const uint32_t blocks0 = hfs_file_fork(cf, HFSDataFork)->totalBlocks;
    uint32_t folder = 0;
    ASSERT_EQ(hfs_mkdir(v_, kHFSRootFolderID, "many", &folder), 0);
    // Each file adds a file record and a thread record that both carry the name, together about
    // 470 bytes. 400 of them come to some 188000 bytes, more than forty nodes of 4096.
    for (int i = 0; i < 400; i++) {
        std::string name = "a file with a long name to fill nodes quickly " + std::to_string(i);
        ASSERT_EQ(hfs_create_file(v_, folder, name.c_str(), 0, 0, 0, nullptr), 0)
            << i << " " << last_message();
    }
    EXPECT_GT(bt_header(hfs_volume_btree(v_, HFS_BTREE_CATALOG))->totalNodes, nodes0);
    EXPECT_GT(hfs_file_fork(cf, HFSDataFork)->totalBlocks, blocks0);
    // A node is 8 blocks of 512 bytes here, so a fork that grew by anything less would end in the
    // middle of a node.
    EXPECT_EQ(hfs_file_fork(cf, HFSDataFork)->totalBlocks % 8, 0u); // whole 4 KiB nodes
    // Unlike an ordinary file, the tree has no unused tail: its logical size covers each block
    // allocated to it.
    EXPECT_EQ(hfs_file_fork(cf, HFSDataFork)->logicalSize,
              uint64_t(hfs_file_fork(cf, HFSDataFork)->totalBlocks) * 512);
    reopen_and_check();
    hfs_catalog_record r;
    ASSERT_EQ(hfs_catalog_get_record(v_, kHFSRootFolderID, "many", &r, false), 0);
    EXPECT_EQ(r.folder.valence, 400u);
}

// Catalog edits whose reads fail, one read at a time, in every place they
// read: each failure leaves the disk as it was (but for the header's write
// count), each success changes it.
TEST(EditFaults, EveryFailedReadLeavesTheDiskAsItWas) {
    BuilderOptions o;
    // The small volume keeps the work bounded: its whole image is copied again for each failed
    // read of each edit.
    o.block_size = 512;
    o.size = 2 << 20;
    ImageBuilder b(o);
    uint32_t a = b.add_folder(ImageBuilder::kRoot, "a");
    uint32_t z = b.add_folder(ImageBuilder::kRoot, "z");
    b.add_folder(a, "empty");
    // Enough names for several leaf nodes: the edits read several.
    for (int i = 0; i < 200; i++) b.add_file(i % 2 ? a : z, "file " + std::to_string(i), "x");
    TempDir dir;
    std::string error, image;
    ASSERT_TRUE(b.write(dir.path() + "/v.img", &error)) << error;
    ASSERT_TRUE(read_file(dir.path() + "/v.img", &image));
    const std::vector<uint8_t> base(image.begin(), image.end());
    const uint64_t size = base.size();
    // Ignores the 512 bytes of the header at 1024 and those of the alternate header 1024 bytes
    // before the end, and compares the rest with the untouched image byte by byte.
    auto same_but_header = [&](const std::vector<uint8_t> &m) {
        for (uint64_t i = 0; i < size; i++) {
            bool header = (i >= 1024 && i < 1536) || (i >= size - 1024 && i < size - 512);
            if (!header && m[i] != base[i]) return false;
        }
        return true;
    };
    // The edits rely on how the files were dealt out above, odd numbers to a and even ones to z:
    // "file 1" is renamed out of a and "file 100" is deleted from z.
    struct Edit {
        const char *name;
        std::function<int(HFSVolume *)> run;
    } edits[] = {
        {"rename", [&](HFSVolume *v) { return hfs_rename(v, a, "file 1", z, "file 1 moved"); }},
        {"mkdir", [&](HFSVolume *v) { return hfs_mkdir(v, z, "new folder", nullptr); }},
        {"rmdir", [&](HFSVolume *v) { return hfs_rmdir(v, a, "empty"); }},
        {"create", [&](HFSVolume *v) { return hfs_create_file(v, a, "new", 0, 0, 0, nullptr); }},
        {"delete", [&](HFSVolume *v) { return hfs_delete_file(v, z, "file 100"); }},
        {"volume name", [](HFSVolume *v) { return hfs_set_volume_name(v, "Another Name"); }},
    };
    for (const Edit &edit : edits) {
        SCOPED_TRACE(edit.name);
        // Runs the edit on cold caches, failing the read of `fail_unit`.
        auto attempt = [&](int64_t fail_unit, std::vector<uint64_t> *units) {
            // A new device with its own copy of the image for each attempt, so no attempt sees
            // what another has written.
            fault_device dev(size);
            dev.medium = base;
            cache_ref c = fault_cache_create(&dev);
            HFSVolume *v = hfs_open(c, 0, 0, size, "r+");
            EXPECT_NE(v, nullptr);
            if (!v) {
                cache_release(c);
                return 0;
            }
            // The open has already read parts of the catalog. Unless both the tree's buffers and
            // the volume's cache are dropped, the edit would be served from memory, and the
            // failing read might not happen at all.
            bt_invalidate_buffers(hfs_volume_btree(v, HFS_BTREE_CATALOG));
            cache_invalidate(hfs_volume_cache(v));
            size_t mark;
            {
                std::lock_guard<std::mutex> hold(dev.mutex);
                // Taken after the open, so that only reads made by the edit are collected. The
                // fault is armed here for the same reason: earlier it could fail the open instead.
                mark = dev.log.size();
                if (fail_unit >= 0) dev.read_faults[uint64_t(fail_unit)] = -1;
            }
            int rc = edit.run(v);
            {
                std::lock_guard<std::mutex> hold(dev.mutex);
                // Lifted before the close, which may have to read as well. The log is also gone
                // through before the close, so that the reads of closing are not among the units
                // to fail.
                dev.read_faults.clear();
                for (size_t i = mark; units && i < dev.log.size(); i++)
                    if (dev.log[i].kind == 'r')
                        units->push_back(dev.log[i].offset / fault_device::unit);
            }
            // Holds for success and failure alike: each edit must have ended its transaction by
            // the time it returns.
            EXPECT_FALSE(hfs_in_transaction(v));
            // After a failed read the close may fail too (the chunk that failed
            // to read stays failed); the disk below is what counts then.
            const int closed = hfs_fs_close(v);
            if (fail_unit < 0) {
                EXPECT_EQ(closed, 0);
            }
            cache_release(c);
            // Judged on the device after the close, so writes held back until then count too. A
            // success that changed nothing outside the headers fails as well, since the edit would
            // then not have been stored.
            if (rc < 0) {
                EXPECT_TRUE(same_but_header(dev.medium)) << "failing unit " << fail_unit;
            } else {
                EXPECT_FALSE(same_but_header(dev.medium));
            }
            hfs_error_clear();
            return rc;
        };
        std::vector<uint64_t> units;
        // The first run fails nothing and lists the units the edit reads. Each of them is then
        // failed in a run of its own.
        ASSERT_EQ(attempt(-1, &units), 0);
        ASSERT_FALSE(units.empty());
        unsigned failed = 0;
        // A run may still succeed with its unit failed, and attempt() accepts that if the disk
        // shows the change. At least one has to fail, or the faults were not reaching the edit.
        for (uint64_t u : units) failed += attempt(int64_t(u), nullptr) < 0;
        EXPECT_GT(failed, 0u);
    }
}

// Clump rounding allocates ahead; closing gives the extra back unless the
// file was opened with 't'. Running out of space fails cleanly.
TEST_F(Scenario, ExtraAllocationIsTrimmedAtCloseAndFullVolumesFailCleanly) {
    ImageBuilder b = plain();
    build(b);
    ASSERT_NE(v_, nullptr);
    // A clump of 32 KiB makes the first byte written allocate eight blocks, seven more than the
    // byte needs.
    hfs_testing::mutable_info(v_).data_clump_size = 8 * 4096;
    write_file(kHFSRootFolderID, "trimmed", "");
    write_file(kHFSRootFolderID, "kept", "");
    for (const char *mode : {"r+", "r+t"}) {
        // mode[2] is the terminating zero of "r+" and the 't' of "r+t", so it picks the file that
        // goes with the mode.
        const char *name = mode[2] ? "kept" : "trimmed";
        HFSFile *f = hfs_open_with_name(v_, kHFSRootFolderID, name, mode);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(hfs_write(f, HFSDataFork, 0, "1", 1), 1);
        EXPECT_EQ(hfs_file_fork(f, HFSDataFork)->totalBlocks, 8u);
        hfs_close(f);
    }
    hfs_catalog_record r;
    ASSERT_EQ(hfs_catalog_get_record(v_, kHFSRootFolderID, "trimmed", &r, false), 0);
    // Read from the catalog and not from a handle: the close has to store the smaller fork for the
    // one file and leave all eight blocks recorded for the other.
    EXPECT_EQ(r.file.dataFork.totalBlocks, 1u);
    ASSERT_EQ(hfs_catalog_get_record(v_, kHFSRootFolderID, "kept", &r, false), 0);
    EXPECT_EQ(r.file.dataFork.totalBlocks, 8u);
    // More than the volume holds: the write fails, the file keeps its size.
    hfs_testing::mutable_info(v_).data_clump_size = 4096;
    HFSFile *f = hfs_open_with_name(v_, kHFSRootFolderID, "trimmed", "r+");
    ASSERT_NE(f, nullptr);
    // 16 MiB into a volume of 8 MiB, so it cannot fit whatever else is on it.
    std::string huge(16 << 20, 'h');
    hfs_error_clear();
    EXPECT_EQ(hfs_write(f, HFSDataFork, 0, huge.data(), huge.size()), -1);
    // The outer error says that the file could not grow, the one below it that space ran out.
    EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_GROW_FILE));
    ASSERT_NE(hfs_error_entry(1), nullptr);
    EXPECT_EQ(hfs_error_entry(1)->code, uint32_t(HFS_ERR_OUT_OF_SPACE));
    // The file keeps its one byte. The checks after the reopen then show that the bitmap still
    // matches the extents on record.
    EXPECT_EQ(hfs_file_fork(f, HFSDataFork)->logicalSize, 1u);
    hfs_close(f);
    reopen_and_check();
    EXPECT_EQ(read_data(v_, cnid_of(kHFSRootFolderID, "trimmed")), "1");
}

// Deleting the links of a hard-linked file: the inode goes with the last.
TEST_F(Scenario, DeletingTheLastHardLinkDeletesTheInode) {
    ImageBuilder b = plain();
    uint32_t docs = b.add_folder(ImageBuilder::kRoot, "docs");
    uint32_t inode = b.add_hard_linked_file(std::string(10000, 'l'),
                                            {{ImageBuilder::kRoot, "one"}, {docs, "two"}});
    build(b);
    ASSERT_NE(v_, nullptr);
    char name[32];
    // The inode lies in the hidden link folder under a name made from its number, and that is how
    // the test finds it without going through a link.
    std::snprintf(name, sizeof name, "iNode%u", inode);
    hfs_catalog_record r;
    ASSERT_EQ(hfs_catalog_get_record(v_, hfs_file_link_folder(v_), name, &r, false), 0);
    // In an inode this field counts the links. In a link the same field holds the inode's number.
    const uint32_t links = r.file.permissions.special;
    ASSERT_EQ(links, 2u);
    const uint32_t free0 = hfs_free_blocks(v_);
    // With one link left only the count drops from 2 to 1. The data belongs to the inode, so no
    // block may be freed yet.
    ASSERT_EQ(hfs_delete_file(v_, kHFSRootFolderID, "one"), 0) << last_message();
    ASSERT_EQ(hfs_catalog_get_record(v_, hfs_file_link_folder(v_), name, &r, false), 0);
    EXPECT_EQ(r.file.permissions.special, 1u);
    EXPECT_EQ(hfs_free_blocks(v_), free0);
    // The '&' follows the link: the size seen is the inode's 10000 bytes, not that of the link's
    // own record.
    HFSFile *f = hfs_open_with_name(v_, docs, "two", "r&");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(hfs_file_fork(f, HFSDataFork)->logicalSize, 10000u);
    hfs_close(f);
    ASSERT_EQ(hfs_delete_file(v_, docs, "two"), 0) << last_message();
    EXPECT_NE(hfs_catalog_get_record(v_, hfs_file_link_folder(v_), name, &r, true), 0);
    EXPECT_EQ(hfs_free_blocks(v_), free0 + 3); // the inode's 10000 bytes
    EXPECT_EQ(check_allocation(v_), "");
}

// Hard links made by the library: the file becomes an inode in the hidden
// folder (made on first use), every name is a link to it, and the links are
// counted and chained. Sleuthkit follows the links to the same inode, and
// 7-Zip reads the same bytes under every name.
TEST_F(Scenario, HardLinksGiveAFileMoreNames) {
    for (const bool hfsx : {false, true}) {
        SCOPED_TRACE(hfsx ? "HFSX" : "HFS+");
        ImageBuilder b = plain(hfsx);
        const uint32_t docs = b.add_folder(ImageBuilder::kRoot, "docs");
        const uint32_t file = b.add_file(ImageBuilder::kRoot, "a", std::string(9000, 'a'));
        b.set_resource_fork(file, "resource bytes");
        b.add_file(ImageBuilder::kRoot, "other", "other");
        build(b);
        ASSERT_NE(v_, nullptr);
        // No hidden folder before the first link, so the run covers making it.
        ASSERT_EQ(hfs_file_link_folder(v_), 0u);
        const uint32_t files0 = hfs_get_volume_info(v_)->fileCount,
                       folders0 = hfs_get_volume_info(v_)->folderCount;
        uint32_t second = 0, third = 0;
        // By the file, by one of its links, and by its inode.
        ASSERT_EQ(hfs_make_hard_link(v_, file, docs, "b", &second), 0) << last_message();
        ASSERT_EQ(hfs_make_hard_link(v_, second, docs, "c", &third), 0) << last_message();
        ASSERT_EQ(hfs_make_hard_link(v_, file, kHFSRootFolderID, "d", nullptr), 0)
            << last_message();
        // One file has become five records, the inode and the four links a, b, c and d, so the
        // count rises by four. The new folder is the hidden one.
        EXPECT_EQ(hfs_get_volume_info(v_)->fileCount, files0 + 4);
        EXPECT_EQ(hfs_get_volume_info(v_)->folderCount, folders0 + 1);

        // Refused with nothing changed: a folder, a name that exists.
        hfs_error_clear();
        EXPECT_EQ(hfs_make_hard_link(v_, docs, kHFSRootFolderID, "e", nullptr), -1);
        EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_NOT_A_FILE));
        EXPECT_EQ(hfs_make_hard_link(v_, file, docs, "b", nullptr), -1);
        EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_CATALOG_EXISTS));
        hfs_error_clear();
        reopen_and_check();
        EXPECT_EQ(hfs_check_volume(v_, 0, 0), 0) << last_message();

        const uint32_t folder = hfs_file_link_folder(v_);
        ASSERT_NE(folder, 0u);
        char name[32];
        std::snprintf(name, sizeof name, "iNode%u", file);
        hfs_catalog_record inode, link;
        ASSERT_EQ(hfs_catalog_get_record(v_, folder, name, &inode, false), 0);
        EXPECT_EQ(inode.file.fileID, file);
        // Four names: the original "a", which is a link now too, and the three added ones.
        EXPECT_EQ(inode.file.permissions.special, 4u);
        EXPECT_EQ(inode.file.flags & kHFSHasLinkChainMask, kHFSHasLinkChainMask);
        // The chain from the first link (the newest) through every name.
        std::vector<uint32_t> chain;
        uint32_t previous = 0;
        // In each link the owner ID field holds the link before it, 0 for the first, and the group
        // ID field the next one, 0 at the end. The limit of 8 stops the walk if the chain ever ran
        // in a circle.
        for (uint32_t at = inode.file.reserved1; at && chain.size() < 8;) {
            chain.push_back(at);
            bt_iterator *it = hfs_catalog_lookup_cnid(v_, at, nullptr, true);
            ASSERT_NE(it, nullptr);
            uint32_t dl = 0;
            const auto *d = static_cast<const uint8_t *>(bti_data(it, &dl));
            HFSPlusCatalogFile f;
            ASSERT_TRUE(hfs_decode_catalog_file(d, dl, &f));
            // The record is decoded before this, because the data pointer is into the iterator's
            // node.
            bti_release(it);
            EXPECT_EQ(f.userInfo.fileType, uint32_t(kHardLinkFileType));
            EXPECT_EQ(f.userInfo.fileCreator, uint32_t(kHFSPlusCreator));
            EXPECT_EQ(f.permissions.special, file);
            EXPECT_EQ(f.permissions.ownerID, previous);
            previous = at;
            at = f.permissions.groupID;
        }
        EXPECT_EQ(chain.size(), 4u);
        // New links go in at the front, so after "d" come "c" and then "b", the reverse of the
        // order they were made in.
        EXPECT_EQ(chain[1], third);
        EXPECT_EQ(chain[2], second);
        // A link carries the hidden folder's creation date, which is the
        // root's: how outside readers know it for a link.
        ASSERT_EQ(hfs_catalog_get_record(v_, docs, "b", &link, false), 0);
        bt_iterator *it = hfs_catalog_lookup_cnid(v_, kHFSRootFolderID, nullptr, true);
        ASSERT_NE(it, nullptr);
        uint32_t dl = 0;
        const auto *d = static_cast<const uint8_t *>(bti_data(it, &dl));
        HFSPlusCatalogFolder rootFolder, hiddenFolder;
        ASSERT_TRUE(hfs_decode_catalog_folder(d, dl, &rootFolder));
        bti_release(it);
        it = hfs_catalog_lookup_cnid(v_, folder, nullptr, true);
        ASSERT_NE(it, nullptr);
        d = static_cast<const uint8_t *>(bti_data(it, &dl));
        ASSERT_TRUE(hfs_decode_catalog_folder(d, dl, &hiddenFolder));
        bti_release(it);
        EXPECT_EQ(hiddenFolder.createDate, rootFolder.createDate);
        EXPECT_EQ(link.file.createDate, hiddenFolder.createDate);
        // The Finder's invisible flag, which keeps the folder out of sight. It holds a single
        // child, the inode.
        EXPECT_EQ(hiddenFolder.userInfo.finderFlags & 0x4000, 0x4000);
        EXPECT_EQ(hiddenFolder.valence, 1u);

        // Every name reads the file's bytes; sleuthkit counts four links.
        for (const char *path : {"/a", "/docs/b", "/docs/c", "/d"}) {
            HFSFile *f = hfs_open_with_path(v_, path, "r&");
            ASSERT_NE(f, nullptr) << path << last_message();
            // Opening a link with '&' yields the inode, so the four paths report one and the same
            // ID. The resource fork must have moved over with the data, and it is read in full, 14
            // bytes.
            EXPECT_EQ(hfs_file_cnid(f), file) << path;
            std::string rsrc(14, '\0');
            EXPECT_EQ(hfs_read(f, HFSRsrcFork, 0, rsrc.data(), rsrc.size()), 14);
            EXPECT_EQ(rsrc, "resource bytes");
            hfs_close(f);
        }
        const ToolResult istat = run_tool({"istat", path_, std::to_string(file)});
        EXPECT_NE(istat.out.find("Link count:\t4"), std::string::npos) << istat.out;
        const ToolResult fls = run_tool({"fls", "-r", "-p", path_});
        // fls prints the ID, a colon, a tab and the path. Looking for the same ID in front of each
        // name shows that the tool resolved the links too.
        for (const char *listed : {"\ta\n", "\tdocs/b\n", "\tdocs/c\n", "\td\n"})
            EXPECT_NE(fls.out.find(std::to_string(file) + ":" + listed), std::string::npos)
                << listed << fls.out;
        // The next pass builds over v_, so this one has to be closed first.
        close();
    }
}

// The checks themselves see a freed block and a tree that differs.
TEST_F(Scenario, ChecksSeeABitmapAndATreeThatDisagree) {
    // Holds a file that the volume under test does not have, and lies in a directory of its own so
    // that build() does not replace it.
    ImageBuilder other = plain();
    other.add_file(ImageBuilder::kRoot, "elsewhere", "e");
    TempDir other_dir;
    std::string error;
    ASSERT_TRUE(other.write(other_dir.path() + "/other.img", &error)) << error;
    ImageBuilder b = plain();
    uint32_t f = b.add_file(ImageBuilder::kRoot, "f", std::string(4096, 'f'));
    build(b);
    ASSERT_NE(v_, nullptr);
    EXPECT_EQ(check_allocation(v_), "");
    // With neither tool installed the comparison has nothing to go by, so a difference is asked
    // for only when one of them is there.
    if (!find_tool("fls").empty() || !find_tool("7zz").empty()) {
        EXPECT_NE(check_with_tools(other_dir.path() + "/other.img", v_), "");
    }
    // The first block of a file known to the catalog, so clearing its bit gives a block that is
    // owned and yet marked free.
    const uint32_t block = b.extents(f)[0].start;
    HFSFile *af = hfs_system_file(v_, HFS_SYS_ALLOCATION);
    uint8_t byte = 0;
    ASSERT_EQ(hfs_read(af, HFSDataFork, block / 8, &byte, 1), 1);
    // The highest bit is the lowest block: for block 10 this clears 0x20 in byte 1 and keeps the
    // other seven bits.
    byte = uint8_t(byte & ~(0x80 >> (block % 8)));
    ASSERT_EQ(hfs_write(af, HFSDataFork, block / 8, &byte, 1), 1);
    EXPECT_NE(check_allocation(v_).find("owned but free"), std::string::npos);
    hfs_testing::set_writable(v_, false); // leave the image as built
}

} // namespace
} // namespace hfs_test
