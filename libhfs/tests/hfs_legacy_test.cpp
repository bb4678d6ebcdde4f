// Legacy HFS volumes made by hfsutils, and catalog damage that a parent
// walk must survive.
#include "fixture_support.h"
#include "image_builder.h"
#include "volume_checks.h"
#include "volume_internals.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_catalog_edit.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <set>
#include <sys/stat.h>

namespace hfs_test {
namespace {

struct Volume {
    cache_ref fd = nullptr;
    HFSVolume *volume = nullptr;
    Volume(const std::string &path, const char *mode, int flags = O_RDWR) {
        fd = jt_fd_open(nullptr, path.c_str(), flags);
        if (!fd) return;
        struct stat st {};
        stat(path.c_str(), &st);
        volume = hfs_open(fd, 0, 0, uint64_t(st.st_size), mode);
    }
    int close() {
        int rc = hfs_fs_close(volume);
        volume = nullptr;
        return rc;
    }
    ~Volume() {
        if (volume) {
            EXPECT_EQ(hfs_fs_close(volume), 0);
        }
        cache_release(fd);
    }
};

int collect(const char *name, const hfs_catalog_record *r, void *context) {
    static_cast<std::set<std::pair<std::string, int>> *>(context)->insert({name, r->recordType});
    return 0;
}

TEST(LegacyHfs, VolumeMadeByHfsutilsOpensAndReads) {
    HFS_REQUIRE_TOOL("hformat");
    HFS_REQUIRE_TOOL("hcopy");
    TempDir dir;
    const std::string img = dir.path() + "/legacy.img", a = dir.path() + "/a.txt",
                      b = dir.path() + "/b.bin";
    std::string random(20000, '\0');
    for (size_t i = 0; i < random.size(); i++) random[i] = char((i * 2654435761u) >> 13);
    {
        std::ofstream(a) << "hello legacy world\n";
        std::ofstream(b, std::ios::binary).write(random.data(), std::streamsize(random.size()));
        std::ofstream(img, std::ios::binary)
            .write(std::string(1440 * 1024, '\0').data(), 1440 * 1024);
    }
    const std::string env = "HOME='" + dir.path() + "' ";
    ToolResult made =
        run_tool({"sh", "-c",
                  env + "hformat -l Legacy '" + img + "' >/dev/null && " + env + "hmount '" + img +
                      "' >/dev/null && " + env + "hcopy -r '" + a + "' :Alpha.txt && " + env +
                      "hcopy -r '" + b + "' :beta && " + env + "hmkdir :Sub && " + env +
                      "hcopy -r '" + a + "' :Sub:Inner && " + env + "humount"});
    ASSERT_EQ(made.status, 0) << made.err;

    {
        Volume v(img, "r", O_RDONLY);
        ASSERT_NE(v.volume, nullptr) << last_message();
        HFSVolume *vol = v.volume;
        EXPECT_FALSE(hfs_is_hfs_plus(vol));
        EXPECT_FALSE(hfs_is_wrapped(vol));
        EXPECT_EQ(hfs_extents_per_record(vol), 3u);
        char name[64];
        ASSERT_EQ(hfs_get_volume_name(vol, name, sizeof name), 6);
        EXPECT_STREQ(name, "Legacy");

        std::set<std::pair<std::string, int>> root;
        ASSERT_EQ(hfs_catalog_enumerate_folder_content(vol, kHFSRootFolderID, collect, &root), 0);
        std::set<std::pair<std::string, int>> expected = {
            {"Alpha.txt", kHFSFileRecord}, {"beta", kHFSFileRecord}, {"Sub", kHFSFolderRecord}};
        EXPECT_EQ(root, expected);

        // Names compare without case; contents read back exactly.
        HFSFile *f = hfs_open_with_name(vol, kHFSRootFolderID, "ALPHA.TXT", "r");
        ASSERT_NE(f, nullptr) << last_message();
        char text[64] = {};
        EXPECT_EQ(hfs_read(f, HFSDataFork, 0, text, sizeof text), 19);
        EXPECT_STREQ(text, "hello legacy world\n");
        const uint32_t alpha = hfs_file_cnid(f);
        hfs_close(f);
        f = hfs_open_with_name(vol, kHFSRootFolderID, "beta", "r");
        ASSERT_NE(f, nullptr) << last_message();
        std::string back(random.size(), '\0');
        EXPECT_EQ(hfs_read(f, HFSDataFork, 0, back.data(), back.size()), int64_t(back.size()));
        EXPECT_EQ(back, random);
        hfs_close(f);

        // hfsutils writes no file threads: found by CNID all the same.
        uint8_t record[HFS_CATALOG_RECORD_MAX];
        bt_iterator *it = hfs_catalog_lookup_cnid(vol, alpha, record, false);
        ASSERT_NE(it, nullptr) << last_message();
        HFSCatalogFile file;
        ASSERT_TRUE(hfs_decode_hfs_catalog_file(record, kHFSFileRecordSize, &file));
        EXPECT_EQ(uint16_t(file.recordType), uint16_t(kHFSFileRecord));
        EXPECT_EQ(file.fileID, alpha);
        bti_release(it);
        // And opened by CNID, with the name and parent of its record.
        f = hfs_open_with_cnid(vol, alpha, "r");
        ASSERT_NE(f, nullptr) << last_message();
        EXPECT_STREQ(hfs_file_name(f), "Alpha.txt");
        EXPECT_EQ(hfs_file_parent(f), uint32_t(kHFSRootFolderID));
        std::memset(text, 0, sizeof text);
        EXPECT_EQ(hfs_read(f, HFSDataFork, 0, text, sizeof text), 19);
        EXPECT_STREQ(text, "hello legacy world\n");
        hfs_close(f);
    }
    // A user file opened by CNID for writing moves: the record names the new
    // place after a reopen and the bytes read back.
    {
        Volume w(img, "r+");
        ASSERT_NE(w.volume, nullptr) << last_message();
        HFSFile *f = hfs_open_with_name(w.volume, kHFSRootFolderID, "beta", "r");
        ASSERT_NE(f, nullptr) << last_message();
        const uint32_t beta = hfs_file_cnid(f);
        hfs_close(f);
        f = hfs_open_with_cnid(w.volume, beta, "r+");
        ASSERT_NE(f, nullptr) << last_message();
        HFSPlusExtentDescriptor from[2] = {};
        uint32_t n = 2;
        ASSERT_EQ(hfs_extents(f, HFSDataFork, from, &n), 0) << last_message();
        ASSERT_EQ(n, 1u);
        HFSPlusExtentDescriptor to{0, from[0].blockCount};
        ASSERT_EQ(hfs_allocate_contiguous(w.volume, &to, false), 0) << last_message();
        ASSERT_EQ(hfs_mark_allocated(w.volume, &to), 0) << last_message();
        ASSERT_NE(to.startBlock, from[0].startBlock);
        ASSERT_EQ(hfs_move_extent(f, HFSDataFork, nullptr, &from[0], &to, 0, nullptr, nullptr), 0)
            << last_message();
        ASSERT_EQ(hfs_release(w.volume, &from[0]), 0) << last_message();
        hfs_close(f);
        ASSERT_EQ(w.close(), 0) << last_message();

        Volume r(img, "r", O_RDONLY);
        ASSERT_NE(r.volume, nullptr) << last_message();
        f = hfs_open_with_cnid(r.volume, beta, "r");
        ASSERT_NE(f, nullptr) << last_message();
        HFSPlusExtentDescriptor now[2] = {};
        n = 2;
        ASSERT_EQ(hfs_extents(f, HFSDataFork, now, &n), 0);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(now[0].startBlock, to.startBlock);
        std::string back(random.size(), '\0');
        EXPECT_EQ(hfs_read(f, HFSDataFork, 0, back.data(), back.size()), int64_t(back.size()));
        EXPECT_EQ(back, random);
        hfs_close(f);
        EXPECT_TRUE(hfs_extent_is_free(r.volume, &from[0]) == 0);
    }
    // hfsutils reads the moved file back.
    const std::string out = dir.path() + "/beta.out";
    ToolResult copied = run_tool({"sh", "-c",
                                  env + "hmount '" + img + "' >/dev/null && " + env +
                                      "hcopy -r :beta '" + out + "' && " + env + "humount"});
    ASSERT_EQ(copied.status, 0) << copied.err;
    std::string copy;
    ASSERT_TRUE(read_file(out, &copy));
    EXPECT_EQ(copy, random);
    // A writable open and clean close leaves the MDB and its copy equal and
    // marked unmounted.
    {
        Volume w(img, "r+");
        ASSERT_NE(w.volume, nullptr) << last_message();
        ASSERT_EQ(w.close(), 0) << last_message();
    }
    std::string all;
    ASSERT_TRUE(read_file(img, &all));
    const std::string primary = all.substr(1024, 162),
                      alternate = all.substr(all.size() - 1024, 162);
    EXPECT_EQ(primary, alternate);
    HFSMasterDirectoryBlock mdb;
    hfs_decode_mdb(reinterpret_cast<const uint8_t *>(primary.data()), &mdb);
    const uint16_t attributes = mdb.drAtrb;
    EXPECT_TRUE(attributes & kHFSVolumeUnmountedMask);
    EXPECT_FALSE(attributes & kHFSBootVolumeInconsistentMask);
    hfs_error_clear();
}

// Finds a folder's thread record in the raw image: key length 6, the
// folder's CNID, an empty name, then type 3.
size_t find_thread(const std::string &image, uint32_t cnid) {
    uint8_t pattern[12] = {0, 6, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0};
    hfs_put_be32(pattern + 2, cnid);
    std::string p(reinterpret_cast<char *>(pattern), sizeof pattern);
    return image.find(p);
}

TEST(CatalogDamage, FolderWithoutThreadEndsThePathWalk) {
    FixtureImage image("small-frag");
    ASSERT_TRUE(image.ok()) << image.error();
    uint32_t d11 = 0, file = 0;
    {
        Volume v(image.path(), "r", O_RDONLY);
        ASSERT_NE(v.volume, nullptr);
        hfs_catalog_record r;
        ASSERT_EQ(hfs_catalog_get_record(v.volume, kHFSRootFolderID, "d1", &r, false), 0);
        ASSERT_EQ(hfs_catalog_get_record(v.volume, r.folder.folderID, "d11", &r, false), 0);
        d11 = r.folder.folderID;
        ASSERT_EQ(hfs_catalog_get_record(v.volume, d11, "d111", &r, false), 0);
        uint32_t d111 = r.folder.folderID;
        struct Find {
            uint32_t cnid = 0;
        } find;
        ASSERT_EQ(hfs_catalog_enumerate_folder_content(
                      v.volume, d111,
                      [](const char *, const hfs_catalog_record *rec, void *c) {
                          if (rec->recordType == kHFSPlusFileRecord)
                              static_cast<Find *>(c)->cnid = rec->file.fileID;
                          return 0;
                      },
                      &find),
                  0);
        file = find.cnid;
        ASSERT_NE(file, 0u);
        char path[256];
        ASSERT_EQ(hfs_get_filesystem_path(v.volume, file, path, sizeof path), 0);
        EXPECT_EQ(std::string(path).rfind("/d1/d11/d111/", 0), 0u) << path;
        // A buffer too short for the path fails without writing past it.
        char tiny[8];
        EXPECT_EQ(hfs_get_filesystem_path(v.volume, file, tiny, sizeof tiny), -1);
        // The root folder has no path.
        EXPECT_EQ(hfs_get_filesystem_path(v.volume, kHFSRootFolderID, path, sizeof path), -1);
    }
    std::string bytes;
    ASSERT_TRUE(read_file(image.path(), &bytes));
    // Every copy (free nodes may hold stale ones) stops being a thread.
    size_t at = find_thread(bytes, d11);
    ASSERT_NE(at, std::string::npos);
    for (; at != std::string::npos; at = find_thread(bytes, d11)) bytes[at + 9] = 0x7F;
    {
        std::ofstream out(image.path(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    Volume v(image.path(), "r", O_RDONLY);
    ASSERT_NE(v.volume, nullptr) << last_message();
    hfs_error_clear();
    char path[256];
    EXPECT_EQ(hfs_get_filesystem_path(v.volume, file, path, sizeof path), -1);
    EXPECT_EQ(hfs_error_code(), HFS_ERR_INCONSISTENT);
    hfs_error_clear();
}

} // namespace
} // namespace hfs_test

namespace hfs_test {
namespace {

// A walk along a leaf chain that keeps entering nodes after it has seen as
// many as the tree holds is going round a cycle.
TEST(CatalogDamage, WalkGuardStopsAfterAsManyNodesAsTheTreeHolds) {
    const uint32_t cycle[] = {1, 2, 3, 1, 2, 3, 1, 2};
    // Many records of one node count as one node (-1 otherwise).
    EXPECT_EQ(hfs_testing::walk_guard_steps(4, cycle, std::size(cycle)), 5);
}

} // namespace
} // namespace hfs_test

namespace hfs_test {
namespace {

// Finds a file's thread record in the raw image: key length 6, the file's
// CNID, an empty name, then type 4.
size_t find_file_thread(const std::string &image, uint32_t cnid, size_t from) {
    uint8_t pattern[10] = {0, 6, 0, 0, 0, 0, 0, 0, 0, 4};
    hfs_put_be32(pattern + 2, cnid);
    return image.find(std::string(reinterpret_cast<char *>(pattern), sizeof pattern), from);
}

// A thread naming a record that is not there, and a thread whose record is
// of the other kind: the lookup by CNID fails with the error of each.
TEST(CatalogDamage, DanglingThreadAndMismatchedRecordFailTheLookup) {
    struct Case {
        const char *why;
        size_t offset; // from the thread's key; the byte gets `value`
        uint8_t value;
        uint32_t code;
    } cases[] = {
        // The first name unit's low byte: the thread names another file.
        {"dangling thread", 8 + 10 + 1, 'q', HFS_ERR_THREAD_TARGET_NOT_FOUND},
        // A folder thread for a file record.
        {"thread of the other kind", 8 + 1, 3, HFS_ERR_INCONSISTENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        FixtureImage image("small-frag");
        ASSERT_TRUE(image.ok()) << image.error();
        uint32_t cnid = 0;
        {
            Volume v(image.path(), "r", O_RDONLY);
            ASSERT_NE(v.volume, nullptr);
            hfs_catalog_record r;
            ASSERT_EQ(hfs_catalog_get_record(v.volume, kHFSRootFolderID, "docs", &r, false), 0);
            ASSERT_EQ(hfs_catalog_get_record(v.volume, r.folder.folderID, "readme.txt", &r, false),
                      0);
            cnid = r.file.fileID;
        }
        std::string bytes;
        ASSERT_TRUE(read_file(image.path(), &bytes));
        // Every copy (free nodes may hold stale ones) is changed.
        size_t at = find_file_thread(bytes, cnid, 0);
        ASSERT_NE(at, std::string::npos);
        for (; at != std::string::npos; at = find_file_thread(bytes, cnid, at + 1)) {
            ASSERT_EQ(bytes[at + 8 + 10 + 1], 'r'); // the thread names "readme.txt"
            bytes[at + c.offset] = char(c.value);
        }
        {
            std::ofstream out(image.path(), std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), std::streamsize(bytes.size()));
        }
        Volume v(image.path(), "r", O_RDONLY);
        ASSERT_NE(v.volume, nullptr) << last_message();
        hfs_error_clear();
        EXPECT_EQ(hfs_open_with_cnid(v.volume, cnid, "r"), nullptr);
        bool seen = false;
        for (unsigned i = 0; i < HFS_ERROR_STACK_DEPTH; i++) {
            const hfs_error *e = hfs_error_entry(i);
            if (!e) break;
            seen = seen || e->code == c.code;
        }
        EXPECT_TRUE(seen) << last_message();
        hfs_error_clear();
    }
}

TEST(CatalogDamage, RecordSizesMustSuitTheirType) {
    FixtureImage image("small-frag");
    ASSERT_TRUE(image.ok()) << image.error();
    Volume v(image.path(), "r", O_RDONLY);
    ASSERT_NE(v.volume, nullptr);
    struct Case {
        int16_t stored; // the record's type
        uint16_t name_units;
        uint32_t length;
        int16_t wanted;
        bool valid;
    } cases[] = {
        {kHFSPlusFolderRecord, 0, 88, kHFSPlusFolderRecord, true},
        {kHFSPlusFolderRecord, 0, 87, kHFSPlusFolderRecord, false},
        {kHFSPlusFolderRecord, 0, 89, kHFSPlusFolderRecord, false},
        {kHFSPlusFileRecord, 0, 248, kHFSPlusFileRecord, true},
        {kHFSPlusFileRecord, 0, 247, kHFSPlusFileRecord, false},
        {kHFSPlusFileRecord, 0, 250, kHFSPlusFileRecord, false},
        {kHFSPlusFileRecord, 0, 248, kHFSPlusFolderRecord, false},
        {kHFSPlusFolderThreadRecord, 0, 10, kHFSPlusFolderThreadRecord, true},
        {kHFSPlusFolderThreadRecord, 0, 9, kHFSPlusFolderThreadRecord, false},
        {kHFSPlusFileThreadRecord, 255, 520, kHFSPlusFileThreadRecord, true},
        // A name longer than the record holds, or than a name can be.
        {kHFSPlusFileThreadRecord, 3, 14, kHFSPlusFileThreadRecord, false},
        {kHFSPlusFileThreadRecord, 256, 600, kHFSPlusFileThreadRecord, false},
        {7, 0, 88, 7, false},
    };
    uint8_t data[600] = {};
    for (const Case &c : cases) {
        hfs_put_be16(data, uint16_t(c.stored));
        hfs_put_be16(data + 8, c.name_units);
        EXPECT_EQ(hfs_catalog_record_valid(v.volume, data, c.length, c.wanted), c.valid)
            << "type " << c.stored << ", " << c.length << " bytes, wanted " << c.wanted;
    }
}

} // namespace
} // namespace hfs_test

namespace hfs_test {
namespace {

// Two folders that are each other's parent, away from the root: walks up
// the parent chain must stop and call the volume inconsistent.
TEST(CatalogDamage, ParentCycleEndsTheWalksUp) {
    ImageBuilder b(BuilderOptions{});
    // The first folder names the second, made next, as its parent.
    const uint32_t a = b.add_folder(kHFSFirstUserCatalogNodeID + 1, "a");
    const uint32_t c = b.add_folder(a, "c");
    ASSERT_EQ(c, kHFSFirstUserCatalogNodeID + 1);
    const uint32_t file = b.add_file(c, "f", "bytes");
    b.add_folder(ImageBuilder::kRoot, "outside");
    TempDir dir;
    const std::string path = dir.path() + "/cycle.img";
    std::string error;
    ASSERT_TRUE(b.write(path, &error)) << error;
    std::string before;
    ASSERT_TRUE(read_file(path, &before));
    {
        Volume v(path, "r+");
        ASSERT_NE(v.volume, nullptr) << last_message();
        hfs_error_clear();
        char buffer[256];
        EXPECT_EQ(hfs_get_filesystem_path(v.volume, file, buffer, sizeof buffer), -1);
        EXPECT_EQ(hfs_error_code(), HFS_ERR_INCONSISTENT) << last_message();
        hfs_error_clear();
        // Moving a folder into the cycle walks up from the destination.
        EXPECT_EQ(hfs_rename(v.volume, kHFSRootFolderID, "outside", c, "outside"), -1);
        EXPECT_EQ(hfs_error_code(), HFS_ERR_INCONSISTENT) << last_message();
        hfs_error_clear();
    }
    std::string after;
    ASSERT_TRUE(read_file(path, &after));
    // Nothing but the volume header's mount fields changed.
    EXPECT_EQ(after.substr(0, 1024), before.substr(0, 1024));
    EXPECT_EQ(after.substr(1536, after.size() - 1024 - 1536),
              before.substr(1536, before.size() - 1024 - 1536));
}

} // namespace
} // namespace hfs_test
