// Creating empty files with 'w': the records our reader and the independent
// tools find afterwards, the refusals, and a creation undone by a rollback.
#include "fixture_support.h"
#include "image_builder.h"
#include "volume_internals.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_time.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>

namespace hfs_test {
namespace {

// The tests here open an image through the Volume guard, create files with hfs_open_with_name in
// mode 'w', and compare the volume's counters and catalog before and after. build_image or
// fixture_copy supplies the image inside a TempDir, so changes land on a scratch file. Where the
// result must reach the image, the writing volume is closed first and the same path is opened
// again with 'r', so the checks read what was written out rather than state held by the writer.
// folder_valence, thread_of and catalog_bytes read the catalog below the file API for those
// comparisons.
constexpr int64_t kNow = 1700000000;                          // a fixed clock for the dates
constexpr uint32_t kType = 0x54455854, kCreator = 0x74747874; // 'TEXT', 'ttxt'
constexpr uint16_t kFinderFlags = 0x0100;
constexpr uint32_t kType2 = 0x44415441, kCreator2 = 0x6B6F7276; // 'DATA', 'korv'
constexpr uint16_t kFinderFlags2 = 0x0400;

// The message from hfs_error_message belongs to the caller, so it is copied and then freed. A null
// message becomes an empty string, which lets the result be streamed into an assertion
// unconditionally.
std::string last_error() {
    char *m = hfs_error_message();
    std::string s = m ? m : "";
    std::free(m);
    return s;
}

// Owns one opened image: the file descriptor object and the volume on top of it. The constructor
// reports failure by leaving volume null, so a test has to assert on it before use. The mode picks
// the descriptor's access too: a leading 'w' opens read-write, anything else read-only.
struct Volume {
    cache_ref fd = nullptr;
    HFSVolume *volume = nullptr;
    Volume(const std::string &path, const char *mode) {
        fd = jt_fd_open(nullptr, path.c_str(), mode[0] == 'w' ? O_RDWR : O_RDONLY);
        if (!fd) return;
        struct stat st {};
        stat(path.c_str(), &st);
        volume = hfs_open(fd, 0, 0, uint64_t(st.st_size), mode);
    }
    // Lets a test assert on the result of closing and reopen the path while this object is still
    // in scope. Clearing the pointer keeps the destructor from closing the volume a second time.
    int close() {
        int rc = hfs_fs_close(volume);
        volume = nullptr;
        return rc;
    }
    // The volume goes before the descriptor because it was opened over that descriptor and closing
    // it may still need to write. This path also covers a test that leaves early through a failed
    // ASSERT.
    ~Volume() {
        if (volume) {
            EXPECT_EQ(hfs_fs_close(volume), 0);
        }
        cache_release(fd);
    }
};

// Pins the library's clock to kNow for the lifetime of the object, so dates in new records can be
// compared exactly. The destructor sets the override back to 0 to keep the fixed time from
// reaching later tests in the same process.
struct ClockOverride {
    ClockOverride() { hfs_set_time_override(kNow); }
    ~ClockOverride() { hfs_set_time_override(0); }
};

// An image with a folder "Docs" holding one file, and "full.bin" with data.
// `extra` more files make room for a few node splits (the builder sizes its
// trees by their contents).
std::string build_image(const TempDir &dir, bool hfsx, uint32_t *docs, int extra = 0) {
    BuilderOptions o;
    o.hfsx = hfsx;
    o.block_size = 4096;
    ImageBuilder b(o);
    *docs = b.add_folder(ImageBuilder::kRoot, "Docs");
    // The order of these additions matters. Tests rely on consecutive CNIDs: "old.txt" is docs + 1
    // and "full.bin" is docs + 2, so inserting another item before or between them breaks those
    // expectations.
    b.add_file(*docs, "old.txt", "old contents\n");
    // 10000 bytes need three 4096-byte blocks (12288 bytes), which gives the truncation test
    // something to free.
    b.add_file(ImageBuilder::kRoot, "full.bin", std::string(10000, 'x'));
    for (int i = 0; i < extra; i++) b.add_file(ImageBuilder::kRoot, "f" + std::to_string(i), "");
    std::string path = dir.path() + (hfsx ? "/hfsx.img" : "/hfsplus.img"), error;
    EXPECT_TRUE(b.write(path, &error)) << error;
    return path;
}

std::string fixture_copy(const std::string &name, const TempDir &dir) {
    std::string error, path = decompress_fixture(name, dir.path(), &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

// Returns the folder's item count as stored in its catalog record, or ~0u when the record is not
// found or does not decode as a folder. That value cannot be mistaken for a real count in the
// comparisons below. content_mod is written on success only.
uint32_t folder_valence(HFSVolume *v, uint32_t folder, uint32_t *content_mod = nullptr) {
    uint8_t raw[HFS_CATALOG_RECORD_MAX];
    bt_iterator *it = hfs_catalog_lookup_cnid(v, folder, raw, true);
    // The record was copied into raw by the lookup, so the iterator is not needed for decoding;
    // afterwards the pointer is only tested for null.
    bti_release(it);
    if (!it) return ~0u;
    HFSPlusCatalogFolder f;
    if (!hfs_decode_catalog_folder(raw, sizeof raw, &f)) return ~0u;
    if (content_mod) *content_mod = f.contentModDate;
    return f.valence;
}

// The thread record of `cnid`: its parent and name.
bool thread_of(HFSVolume *v, uint32_t cnid, uint32_t *parent, std::string *name) {
    uint8_t key[16];
    uint32_t kl = hfs_make_thread_key(v, key, cnid);
    bt_iterator *it = bti_create(hfs_volume_btree(v, HFS_BTREE_CATALOG));
    bool ok = false;
    if (it && bti_find_key(it, key, kl, nullptr) == 0) {
        uint32_t dl = 0;
        const auto *d = static_cast<const uint8_t *>(bti_data(it, &dl));
        HFSPlusCatalogThread t;
        if (d && hfs_decode_catalog_thread(d, dl, &t) && t.recordType == kHFSPlusFileThreadRecord) {
            *parent = t.parentID;
            // Callers reuse one string for several lookups, so the old name has to go before
            // characters are appended. Each UTF-16 unit is cut to a char, which is exact for the
            // ASCII names used here.
            name->clear();
            for (unsigned i = 0; i < t.nodeName.length; i++)
                name->push_back(char(t.nodeName.unicode[i]));
            ok = true;
        }
    }
    bti_release(it);
    return ok;
}

// Reads the whole catalog file through the open volume, header and unused nodes included.
// Comparing two such strings catches any changed byte, even one that no record lookup would
// reveal.
std::string catalog_bytes(HFSVolume *v) {
    HFSFile *cat = hfs_system_file(v, HFS_SYS_CATALOG);
    std::string bytes(hfs_file_fork(cat, HFSDataFork)->logicalSize, '\0');
    EXPECT_EQ(hfs_read(cat, HFSDataFork, 0, bytes.data(), bytes.size()), int64_t(bytes.size()));
    return bytes;
}

struct Case {
    const char *label;
    const char *fixture; // shared image, or null for a builder image
    // Chooses the builder's format and is ignored when fixture is set, which is why the
    // "hfsx-case" entry can carry false.
    bool hfsx;
};

class CreateFile : public ::testing::TestWithParam<Case> {};

// Creates in a first scope, verifies with the library's reader in a second, then hands the image
// to external tools. Counts are compared relative to values taken before the creation, because the
// shared images already have contents of their own.
TEST_P(CreateFile, RecordsCountsAndIndependentTools) {
    const Case &c = GetParam();
    TempDir dir;
    uint32_t docs = 0;
    std::string path;
    if (c.fixture)
        path = fixture_copy(c.fixture, dir);
    else
        path = build_image(dir, c.hfsx, &docs);
    ASSERT_FALSE(path.empty());
    ClockOverride clock;
    // HFS Plus dates count seconds from 1904 while kNow counts from 1970, so the expected value
    // must be converted before it is compared with the record.
    const uint32_t now = hfs_unix_to_hfs_time(kNow);
    uint32_t root_valence, file_count, cnid, sub_cnid = 0;
    {
        Volume vol(path, "w");
        ASSERT_TRUE(vol.volume) << last_error();
        HFSVolume *v = vol.volume;
        root_valence = folder_valence(v, kHFSRootFolderID);
        file_count = hfs_get_volume_info(v)->fileCount;
        const uint32_t next = hfs_get_volume_info(v)->nextCatalogID;
        HFSFile *f = hfs_open_with_name(v, kHFSRootFolderID, "new file.txt", "w", kType, kCreator,
                                        kFinderFlags);
        ASSERT_TRUE(f) << last_error();
        EXPECT_EQ(hfs_file_cnid(f), next);
        // 0x81B4 is octal 100664: a regular file with rw-rw-r--, the same string that istat is
        // expected to print further down.
        EXPECT_EQ(hfs_testing::file_mode(f), 0x81B4);
        EXPECT_EQ(hfs_file_fork(f, HFSDataFork)->logicalSize, 0u);
        EXPECT_TRUE(hfs_file_is_writable(f));
        cnid = hfs_file_cnid(f);
        // 'w' again: the same empty file, no second record.
        HFSFile *again = hfs_open_with_name(v, kHFSRootFolderID, "new file.txt", "w", 1u, 2u, 3u);
        // Opening a file that is already open yields the same object, yet each successful open
        // still needs its own hfs_close, hence the two closes below.
        EXPECT_EQ(again, f);
        EXPECT_EQ(hfs_get_volume_info(v)->fileCount, file_count + 1);
        hfs_close(again);
        hfs_close(f);
        // And once more after closing: the record takes the new values.
        f = hfs_open_with_name(v, kHFSRootFolderID, "new file.txt", "w", kType2, kCreator2,
                               kFinderFlags2);
        ASSERT_TRUE(f) << last_error();
        EXPECT_EQ(hfs_file_cnid(f), cnid);
        hfs_close(f);
        // docs stays 0 for the shared images, so the subfolder case runs on builder images only. A
        // nonzero sub_cnid then tells the later checks that "inner" exists.
        if (docs) {
            HFSFile *s = hfs_open_with_name(v, docs, "inner", "w", 0u, 0u, 0u);
            ASSERT_TRUE(s) << last_error();
            sub_cnid = hfs_file_cnid(s);
            hfs_close(s);
        }
        // Closing explicitly turns a failed close into a test failure here, before the image is
        // reopened for reading.
        ASSERT_EQ(vol.close(), 0);
    }
    {
        Volume vol(path, "r");
        ASSERT_TRUE(vol.volume) << last_error();
        HFSVolume *v = vol.volume;
        hfs_catalog_record rec;
        ASSERT_EQ(hfs_catalog_get_record(v, kHFSRootFolderID, "new file.txt", &rec, false), 0);
        ASSERT_EQ(rec.recordType, kHFSPlusFileRecord);
        const HFSPlusCatalogFile &file = rec.file;
        EXPECT_EQ(file.fileID, cnid);
        EXPECT_EQ(file.flags, kHFSThreadExistsMask);
        EXPECT_EQ(file.permissions.fileMode, 0x81B4);
        EXPECT_EQ(file.permissions.ownerID, 0u);
        EXPECT_EQ(file.permissions.groupID, 0u);
        EXPECT_EQ(file.createDate, now);
        EXPECT_EQ(file.contentModDate, now);
        EXPECT_EQ(file.attributeModDate, now);
        EXPECT_EQ(file.accessDate, now);
        // The values come from the last 'w' open, not from the one that created the file: kType2
        // and kCreator2 replaced kType and kCreator in the existing record.
        EXPECT_EQ(file.userInfo.fileType, kType2);
        EXPECT_EQ(file.userInfo.fileCreator, kCreator2);
        EXPECT_EQ(file.userInfo.finderFlags, kFinderFlags2);
        EXPECT_EQ(file.dataFork.totalBlocks + file.resourceFork.totalBlocks, 0u);
        uint32_t parent = 0;
        std::string name;
        ASSERT_TRUE(thread_of(v, cnid, &parent, &name));
        EXPECT_EQ(parent, kHFSRootFolderID);
        EXPECT_EQ(name, "new file.txt");
        uint32_t root_mod = 0;
        // "new file.txt" was opened with 'w' three times but adds one to the root's valence.
        // "inner" counts towards "Docs" instead, where it joins "old.txt" to make 2.
        EXPECT_EQ(folder_valence(v, kHFSRootFolderID, &root_mod), root_valence + 1);
        EXPECT_EQ(root_mod, now);
        EXPECT_EQ(hfs_get_volume_info(v)->fileCount, file_count + 1 + (sub_cnid ? 1 : 0));
        HFSFile *f = hfs_open_with_cnid(v, cnid, "r");
        ASSERT_TRUE(f) << last_error();
        EXPECT_EQ(hfs_file_parent(f), kHFSRootFolderID);
        hfs_close(f);
        if (sub_cnid) {
            EXPECT_EQ(folder_valence(v, docs), 2u);
            ASSERT_TRUE(thread_of(v, sub_cnid, &parent, &name));
            EXPECT_EQ(parent, docs);
        }
    }
    // Placed after the reader's checks so that those run even on a machine without the tools.
    // Absent tools are a failure where tools_required() says so and a skip elsewhere.
    if (find_tool("fls").empty() || find_tool("7zz").empty()) {
        ASSERT_FALSE(tools_required()) << "missing tool: fls or 7zz";
        GTEST_SKIP() << "sleuthkit or 7-Zip missing";
    }
    ToolResult fls = run_tool({"fls", "-r", "-p", path});
    ASSERT_EQ(fls.status, 0) << fls.err;
    // The CNID is matched together with the name, so the tool must agree on both. With -p, fls
    // prints full paths, which is what makes "Docs/inner" searchable below.
    EXPECT_NE(fls.out.find(std::to_string(cnid) + ":\tnew file.txt\n"), std::string::npos)
        << fls.out;
    if (sub_cnid) {
        EXPECT_NE(fls.out.find("Docs/inner\n"), std::string::npos) << fls.out;
    }
    ToolResult istat = run_tool({"istat", path, std::to_string(cnid)});
    ASSERT_EQ(istat.status, 0) << istat.err;
    EXPECT_NE(istat.out.find("Size:\t0\n"), std::string::npos) << istat.out;
    EXPECT_NE(istat.out.find("rw-rw-r--"), std::string::npos) << istat.out;
    EXPECT_NE(istat.out.find("DATA"), std::string::npos) << istat.out;
    ToolResult list = run_tool({"7zz", "l", path});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("new file.txt"), std::string::npos) << list.out;
    if (sub_cnid) {
        EXPECT_NE(list.out.find("Docs/inner"), std::string::npos) << list.out;
    }
}

// The labels become part of the test names, where GoogleTest does not accept a hyphen; hence
// "hfsx_case" beside the fixture name "hfsx-case".
INSTANTIATE_TEST_SUITE_P(Images, CreateFile,
                         ::testing::Values(Case{"builder_hfsplus", nullptr, false},
                                           Case{"builder_hfsx", nullptr, true},
                                           Case{"hfsx_case", "hfsx-case", false},
                                           Case{"macos_made", "macos-made", false}),
                         [](const auto &info) { return std::string(info.param.label); });

// Each refused creation must give a null file and its own error code, and together they must leave
// the catalog bytes, the file count and the next CNID as they were. The second half then checks
// the 'w' opens that do succeed on existing files.
TEST(CreateFileRefusals, LeaveTheCatalogAlone) {
    TempDir dir;
    uint32_t docs = 0;
    const std::string path = build_image(dir, false, &docs);
    Volume vol(path, "w");
    ASSERT_TRUE(vol.volume) << last_error();
    HFSVolume *v = vol.volume;
    const std::string before = catalog_bytes(v);
    const uint32_t files = hfs_get_volume_info(v)->fileCount,
                   next = hfs_get_volume_info(v)->nextCatalogID;
    // One unit more than the 255 an HFS Plus name can hold. It is a named variable because the
    // table below keeps a pointer into it.
    const std::string long_name(256, 'a');
    struct Refusal {
        uint32_t parent;
        const char *name;
        uint32_t code;
    } refusals[] = {
        {9999, "orphan", HFS_ERR_CREATE_VALENCE},        // no such folder
        {docs + 1, "in a file", HFS_ERR_CREATE_VALENCE}, // "old.txt" is no folder
        {kHFSRootFolderID, "", HFS_ERR_NOT_A_FILE},      // the root's thread record
        {kHFSRootFolderID, long_name.c_str(), HFS_ERR_CATALOG_ENTRY_NOT_FOUND}, // > 255 units
    };
    for (const Refusal &r : refusals) {
        // Clearing first ensures that the code checked afterwards comes from this refusal and not
        // from the previous one.
        hfs_error_clear();
        EXPECT_EQ(hfs_open_with_name(v, r.parent, r.name, "w", 0u, 0u, 0u), nullptr) << r.name;
        EXPECT_EQ(hfs_error_code(), r.code) << r.name;
    }
    EXPECT_EQ(catalog_bytes(v), before);
    EXPECT_EQ(hfs_get_volume_info(v)->fileCount, files);
    EXPECT_EQ(hfs_get_volume_info(v)->nextCatalogID, next + 0u);
    // 'w' on a file with data truncates it, by name and by CNID, and frees
    // its blocks.
    const uint32_t free0 = hfs_free_blocks(v);
    HFSFile *full = hfs_open_with_name(v, kHFSRootFolderID, "full.bin", "w", 0u, 0u, 0u);
    ASSERT_NE(full, nullptr) << last_error();
    EXPECT_EQ(hfs_file_fork(full, HFSDataFork)->logicalSize, 0u);
    EXPECT_EQ(hfs_file_fork(full, HFSDataFork)->totalBlocks, 0u);
    EXPECT_GT(hfs_free_blocks(v), free0);
    // The baseline with "full.bin" empty. Writing three bytes must drop the free count below it,
    // and truncating again by CNID must bring it back to exactly this number, so a leaked or
    // doubly freed block would show.
    const uint32_t free1 = hfs_free_blocks(v);
    ASSERT_EQ(hfs_write(full, HFSDataFork, 0, "abc", 3), 3);
    EXPECT_LT(hfs_free_blocks(v), free1);
    const uint32_t cnid = hfs_file_cnid(full);
    hfs_close(full);
    full = hfs_open_with_cnid(v, cnid, "w");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(hfs_file_fork(full, HFSDataFork)->logicalSize, 0u);
    EXPECT_EQ(hfs_file_fork(full, HFSDataFork)->totalBlocks, 0u);
    hfs_close(full);
    EXPECT_EQ(hfs_free_blocks(v), free1);
}

// The library itself has to refuse with its own error code when the volume was opened with 'r';
// the descriptor beneath is read-only as well.
TEST(CreateFileRefusals, ReadOnlyVolume) {
    TempDir dir;
    uint32_t docs = 0;
    const std::string path = build_image(dir, false, &docs);
    Volume vol(path, "r");
    ASSERT_TRUE(vol.volume);
    hfs_error_clear();
    EXPECT_EQ(hfs_open_with_name(vol.volume, kHFSRootFolderID, "x", "w", 0u, 0u, 0u), nullptr);
    EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_WRITE_ON_READ_ONLY_VOLUME));
}

// A CNID from the counter may already belong to something. With docs = 16, the counter is set to
// 16, the numbers 16, 17 and 18 are taken, "late" receives 19 and the counter ends at 20.
TEST(CreateFileCnid, TakenCnidIsSkipped) {
    TempDir dir;
    uint32_t docs = 0;
    const std::string path = build_image(dir, false, &docs);
    uint32_t cnid;
    {
        Volume vol(path, "w");
        ASSERT_TRUE(vol.volume);
        // As after the counter wrapped: the next CNIDs are those of "Docs"
        // and "old.txt".
        hfs_testing::mutable_info(vol.volume).nextCatalogID = docs;
        HFSFile *f = hfs_open_with_name(vol.volume, kHFSRootFolderID, "late", "w", 0u, 0u, 0u);
        ASSERT_TRUE(f) << last_error();
        cnid = hfs_file_cnid(f);
        EXPECT_EQ(cnid, docs + 3); // past "Docs", "old.txt" and "full.bin"
        EXPECT_EQ(hfs_get_volume_info(vol.volume)->nextCatalogID, cnid + 1);
        hfs_close(f);
        ASSERT_EQ(vol.close(), 0);
    }
    Volume vol(path, "r");
    ASSERT_TRUE(vol.volume);
    uint32_t parent = 0;
    std::string name;
    ASSERT_TRUE(thread_of(vol.volume, cnid, &parent, &name));
    EXPECT_EQ(name, "late");
    // The skipped CNID must still lead to its old owner; reusing it would have put "late" in the
    // thread record of "old.txt".
    ASSERT_TRUE(thread_of(vol.volume, docs + 1, &parent, &name));
    EXPECT_EQ(name, "old.txt");
}

// The state is compared twice: through the open volume right after the rollback, and again from a
// fresh read-only open, which shows that closing did not write any of the undone changes.
TEST(CreateFileTransaction, RollbackLeavesTheCatalogByteIdentical) {
    TempDir dir;
    uint32_t docs = 0;
    const std::string path = build_image(dir, false, &docs, 200);
    std::string before;
    uint32_t files, folders, next, free_blocks;
    {
        Volume vol(path, "w");
        ASSERT_TRUE(vol.volume);
        HFSVolume *v = vol.volume;
        before = catalog_bytes(v);
        files = hfs_get_volume_info(v)->fileCount;
        folders = hfs_get_volume_info(v)->folderCount;
        next = hfs_get_volume_info(v)->nextCatalogID;
        free_blocks = hfs_free_blocks(v);
        // Taken before the transaction so that a later drop proves nodes were really allocated.
        // Without that, the test could pass while undoing simple insertions only.
        const uint32_t free_nodes = bt_header(hfs_volume_btree(v, HFS_BTREE_CATALOG))->freeNodes;
        hfs_begin_transaction(v);
        // Enough files to split catalog nodes.
        for (int i = 0; i < 12; i++) {
            // The padding makes names of 73 or 74 characters. At two bytes per character, and
            // stored in both the file record's key and the thread record, they fill nodes quickly.
            std::string name = "rolled back " + std::to_string(i) + std::string(60, 'n');
            HFSFile *f = hfs_open_with_name(v, docs, name.c_str(), "w", 0u, 0u, 0u);
            ASSERT_TRUE(f) << last_error();
            hfs_close(f);
        }
        // Confirms that the creations took effect inside the transaction, so the rollback has
        // something to undo.
        EXPECT_EQ(hfs_get_volume_info(v)->fileCount, files + 12);
        EXPECT_LT(bt_header(hfs_volume_btree(v, HFS_BTREE_CATALOG))->freeNodes,
                  free_nodes); // splits
        hfs_rollback_transaction(v);
        EXPECT_EQ(catalog_bytes(v), before);
        ASSERT_EQ(vol.close(), 0);
    }
    Volume vol(path, "r");
    ASSERT_TRUE(vol.volume);
    HFSVolume *v = vol.volume;
    EXPECT_EQ(catalog_bytes(v), before);
    EXPECT_EQ(hfs_get_volume_info(v)->fileCount, files);
    EXPECT_EQ(hfs_get_volume_info(v)->folderCount, folders);
    EXPECT_EQ(hfs_get_volume_info(v)->nextCatalogID, next);
    EXPECT_EQ(hfs_free_blocks(v), free_blocks);
    // Only "old.txt" is left in "Docs", so the folder's own count was rolled back along with the
    // records.
    EXPECT_EQ(folder_valence(v, docs), 1u);
    hfs_catalog_record rec;
    // A negative result means the lookup failed. The name is rebuilt exactly as the loop made it
    // for i = 0.
    EXPECT_LT(hfs_catalog_get_record(v, docs, ("rolled back 0" + std::string(60, 'n')).c_str(),
                                     &rec, true),
              0);
}

// Covers plain HFS, whose catalog records differ from those of HFS Plus: hfsutils makes the
// volume, the library adds a file, and hfsutils lists it again.
TEST(CreateFileLegacy, HfsVolumeMadeByHfsutils) {
    HFS_REQUIRE_TOOL("hformat");
    HFS_REQUIRE_TOOL("hls");
    TempDir dir;
    // The hfsutils commands remember the mounted volume in a file under HOME. Pointing HOME at the
    // temporary directory, in front of each command, keeps that state out of the user's home and
    // away from other tests.
    const std::string img = dir.path() + "/legacy.img", env = "HOME='" + dir.path() + "' ";
    // hformat works on an existing file, so a zero-filled one of 1474560 bytes, the size of a 1.44
    // MB floppy, is written first.
    std::ofstream(img, std::ios::binary).write(std::string(1440 * 1024, '\0').data(), 1440 * 1024);
    ToolResult made =
        run_tool({"sh", "-c",
                  env + "hformat -l Legacy '" + img + "' >/dev/null && " + env + "hmount '" + img +
                      "' >/dev/null && " + env + "hmkdir :Sub && " + env + "humount"});
    ASSERT_EQ(made.status, 0) << made.err;
    uint32_t cnid, root_files;
    {
        Volume vol(img, "w");
        ASSERT_TRUE(vol.volume) << last_error();
        HFSVolume *v = vol.volume;
        // Plain HFS keeps a separate count of files directly in the root, so creating one there
        // must raise this number as well as the volume-wide one.
        root_files = hfs_get_volume_info(v)->legacy_root_files;
        HFSFile *f = hfs_open_with_name(v, kHFSRootFolderID, "Made", "w", kType, kCreator, 0u);
        ASSERT_TRUE(f) << last_error();
        cnid = hfs_file_cnid(f);
        hfs_close(f);
        ASSERT_EQ(vol.close(), 0);
    }
    {
        Volume vol(img, "r");
        ASSERT_TRUE(vol.volume) << last_error();
        hfs_catalog_record rec;
        ASSERT_EQ(hfs_catalog_get_record(vol.volume, kHFSRootFolderID, "Made", &rec, false), 0);
        // The plain HFS record type decides which member of the record is valid: hfs_file here,
        // where the HFS Plus tests read file.
        ASSERT_EQ(rec.recordType, kHFSFileRecord);
        EXPECT_EQ(rec.hfs_file.fileID, cnid);
        EXPECT_EQ(rec.hfs_file.userInfo.fileType, kType);
        EXPECT_EQ(hfs_get_volume_info(vol.volume)->legacy_root_files, root_files + 1);
        // The volume held just the folder "Sub" before, so the new file is the first and the total
        // is exactly 1.
        EXPECT_EQ(hfs_get_volume_info(vol.volume)->fileCount, 1u);
    }
    ToolResult listed = run_tool(
        {"sh", "-c",
         env + "hmount '" + img + "' >/dev/null && " + env + "hls -l && " + env + "humount"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // hls prints type and creator as text, so this matches kType and kCreator as they were passed
    // to the creating open.
    EXPECT_NE(listed.out.find("TEXT/ttxt"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(" Made\n"), std::string::npos) << listed.out;
}

} // namespace
} // namespace hfs_test
