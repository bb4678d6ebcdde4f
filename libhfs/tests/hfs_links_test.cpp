// Hard-link chains, attribute iteration, reads and the tree printers on a
// shared image.
#include "fixture_support.h"

#include "libfsutils/fsu_log.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_attributes.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_links.h"
#include "libhfs/hfs_printers.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>

namespace hfs_test {
namespace {

// Checks links, attributes, reads and printers against one fixture image that is opened read-only
// once for the whole suite. The tests share the static volume handle, so none of them may close
// it. They start from a name, turn it into a CNID with cnid_of and go on from there to records,
// iterators and file handles. Printer output is caught by swapping the log handler around a few
// calls. The library's last error outlives the call that set it, so the tests clear it around the
// calls they expect to fail.
class SmallFrag : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        image_ = new FixtureImage("small-frag");
        ASSERT_TRUE(image_->ok()) << image_->error();
        fd_ = jt_fd_open(nullptr, image_->path().c_str(), O_RDONLY);
        ASSERT_NE(fd_, nullptr);
        struct stat st {};
        stat(image_->path().c_str(), &st);
        volume_ = hfs_open(fd_, 0, 0, uint64_t(st.st_size), "r");
        ASSERT_NE(volume_, nullptr);
    }
    // The volume is closed before the cache it reads through is released, and the image object
    // goes last because the cache was opened on its path.
    static void TearDownTestSuite() {
        EXPECT_EQ(hfs_fs_close(volume_), 0);
        cache_release(fd_);
        delete image_;
        hfs_error_clear();
    }
    // Returns 0 when the lookup fails, so a caller that needs the entry must compare the result
    // with 0 first.
    static uint32_t cnid_of(uint32_t parent, const char *name) {
        hfs_catalog_record r;
        if (hfs_catalog_get_record(volume_, parent, name, &r, false) < 0) return 0;
        return hfs_catalog_record_cnid(&r);
    }
    static FixtureImage *image_;
    static cache_ref fd_;
    static HFSVolume *volume_;
};
FixtureImage *SmallFrag::image_;
cache_ref SmallFrag::fd_;
HFSVolume *SmallFrag::volume_;

TEST_F(SmallFrag, HardLinkChainLeadsFromTheInodeToEveryLink) {
    HFSVolume *v = volume_;
    ASSERT_NE(hfs_file_link_folder(v), 0u);
    hfs_catalog_record link;
    ASSERT_EQ(hfs_catalog_get_record(v, kHFSRootFolderID, "hardlink-to-f000.bin", &link, false), 0);
    ASSERT_TRUE(hfs_is_file_hard_link(&link));
    EXPECT_FALSE(hfs_is_directory_hard_link(&link));
    const uint32_t d0 = cnid_of(kHFSRootFolderID, "d0");
    // The file has two names, and both are link records with CNIDs of their own; fileID here is
    // the link's, not the inode's.
    const std::set<uint32_t> names = {link.file.fileID, cnid_of(d0, "f000.bin")};

    // The inode the link names, in the hidden folder.
    const std::string inode = "iNode" + std::to_string(link.file.permissions.special);
    // The link record carries the inode number in permissions.special: a value of 25 gives the
    // name iNode25.
    int found = 0;
    bt_iterator *it = hfs_catalog_lookup(v, hfs_file_link_folder(v), inode.c_str(), false, &found);
    ASSERT_TRUE(it && found) << inode;
    EXPECT_TRUE(hfs_in_file_link_folder(v, it));
    EXPECT_FALSE(hfs_in_dir_link_folder(v, it));
    // The driver that wrote this image keeps no link chain: the inode has
    // no first link, and so no path of its own.
    uint32_t dl = 0;
    const auto *inode_record = static_cast<const uint8_t *>(bti_data(it, &dl));
    ASSERT_NE(inode_record, nullptr);
    // The record's own flag picks the branch below, so the test also holds for an image whose
    // inode does carry a chain.
    const bool chained = hfs_read_record_flags(inode_record, dl) & kHFSHasLinkChainMask;
    const uint32_t first = hfs_file_inode_first_link(v, it);
    char inode_path[256], first_path[256];
    if (!chained) {
        EXPECT_EQ(first, 0u);
        hfs_error_clear();
        EXPECT_EQ(hfs_get_filesystem_path_internal(v, it, inode_path, sizeof inode_path), -1);
        EXPECT_EQ(hfs_error_code(), HFS_ERR_PRIVATE_FOLDER_PATH);
    } else {
        // A set drops the order, so the chain may begin with either of the two names.
        std::set<uint32_t> chain;
        for (uint32_t c = first; c && chain.size() < 10; c = hfs_next_hard_link_file(v, c))
            chain.insert(c);
        EXPECT_EQ(chain, names);
        EXPECT_EQ(hfs_get_filesystem_path_internal(v, it, inode_path, sizeof inode_path), 0);
        // With a chain, the inode answers with the path of its first link, so the two strings must
        // match.
        EXPECT_EQ(hfs_get_filesystem_path(v, first, first_path, sizeof first_path), 0);
        EXPECT_STREQ(inode_path, first_path);
    }
    bti_release(it);
    // Each name of the file is a link record that names the same inode.
    for (uint32_t c : names) {
        uint8_t raw[HFS_CATALOG_RECORD_MAX];
        // The lookup fills raw with the record, which is why the decoding below can follow the
        // release of the iterator.
        bt_iterator *li = hfs_catalog_lookup_cnid(v, c, raw, false);
        ASSERT_NE(li, nullptr);
        bti_release(li);
        HFSPlusCatalogFile record;
        ASSERT_TRUE(hfs_decode_catalog_file(raw, kHFSPlusFileRecordSize, &record));
        EXPECT_EQ(record.userInfo.fileType, kHardLinkFileType);
        EXPECT_EQ(record.permissions.special, link.file.permissions.special);
        char path[256];
        EXPECT_EQ(hfs_get_filesystem_path(v, c, path, sizeof path), 0);
    }

    // Opening the link with '&' reads the inode's data; the plain link
    // record has none.
    HFSFile *data = hfs_open_with_name(v, kHFSRootFolderID, "hardlink-to-f000.bin", "r&");
    ASSERT_NE(data, nullptr);
    EXPECT_GT(hfs_file_fork(data, HFSDataFork)->logicalSize, 0u);
    // The link record lies in the root folder, so this parent shows that the handle stands for the
    // inode instead.
    EXPECT_EQ(hfs_file_parent(data), hfs_file_link_folder(v));
    hfs_close(data);
    // A plain file is no link and has no next link.
    const uint32_t plain = cnid_of(d0, "f008.bin");
    ASSERT_NE(plain, 0u);
    EXPECT_EQ(hfs_next_hard_link_file(v, plain), 0u);
    hfs_error_clear();
}

TEST_F(SmallFrag, AttributeIterationStaysWithinItsCnid) {
    HFSVolume *v = volume_;
    const uint32_t docs = cnid_of(kHFSRootFolderID, "docs");
    const uint32_t readme = cnid_of(docs, "readme.txt");
    ASSERT_NE(readme, 0u);
    hfs_attr_iterator *ai = nullptr;
    ASSERT_EQ(hfs_attr_iter(v, readme, &ai), 0);
    std::set<std::string> names;
    bt_iterator *bi = nullptr;
    // The end of the attributes is a return of 0 with a null iterator, not an error, so the loop
    // has to test both.
    while (hfs_attr_iter_next(ai, &bi) == 0 && bi) {
        uint32_t kl = 0;
        const void *k = bti_key(bi, &kl);
        char name[512];
        ASSERT_GE(hfs_attr_key_name(k, kl, name, sizeof name), 0);
        names.insert(name);
    }
    hfs_attr_iter_release(ai);
    // Comparing the whole set catches both a missed attribute and one that belongs to a
    // neighbouring CNID.
    EXPECT_EQ(names, (std::set<std::string>{"com.example.tag", "user.comment"}));

    // A CNID without attributes: the first step hands out nothing.
    ASSERT_EQ(hfs_attr_iter(v, docs, &ai), 0);
    ASSERT_EQ(hfs_attr_iter_next(ai, &bi), 0);
    EXPECT_EQ(bi, nullptr);
    // Reaching the end succeeds, but stepping again after it is an error.
    EXPECT_EQ(hfs_attr_iter_next(ai, &bi), -1);
    EXPECT_EQ(hfs_error_code(), HFS_ERR_INVALID_ARGUMENTS);
    hfs_attr_iter_release(ai);
    // A missing attribute is the plain answer 0, where a hit gives 1, and the iterator argument
    // may be null.
    EXPECT_EQ(hfs_attr_lookup(v, readme, "no.such.attribute", nullptr), 0);
    hfs_error_clear();
}

TEST_F(SmallFrag, ReadsStopAtTheForkEnd) {
    HFSVolume *v = volume_;
    HFSFile *f = hfs_open_with_name(v, cnid_of(kHFSRootFolderID, "docs"), "readme.txt", "r");
    ASSERT_NE(f, nullptr);
    const int64_t size = int64_t(hfs_file_fork(f, HFSDataFork)->logicalSize);
    // The reads below need at least four bytes: one starts at size - 3 and another takes four from
    // the start.
    ASSERT_GT(size, 4);
    char buffer[16];
    EXPECT_EQ(hfs_read(f, HFSDataFork, size, buffer, sizeof buffer), 0);
    // With a size of 100 this asks for 16 bytes at 97 and gets the 3 that are left; only a
    // negative offset is an error.
    EXPECT_EQ(hfs_read(f, HFSDataFork, size - 3, buffer, sizeof buffer), 3);
    EXPECT_EQ(hfs_read(f, HFSDataFork, -1, buffer, 1), -1);
    EXPECT_EQ(hfs_read(f, HFSRsrcFork, 0, buffer, 1), 0);
    // As a cache: a short read fails with EIO.
    uint64_t csize = 0;
    uint32_t cblock = 0;
    ASSERT_EQ(cache_get_geometry(hfs_file_cache(f), &csize, &cblock), 0);
    EXPECT_EQ(csize, uint64_t(size));
    EXPECT_EQ(cblock, hfs_block_size(v));
    EXPECT_EQ(cache_read(hfs_file_cache(f), 0, buffer, 4), 0);
    // Cleared so that an EIO left by an earlier call cannot satisfy the check.
    errno = 0;
    // One byte is left at this offset and four are asked for; hfs_read would return the short
    // count, but the cache interface has no way to report one.
    EXPECT_EQ(cache_read(hfs_file_cache(f), uint64_t(size) - 1, buffer, 4), -1);
    EXPECT_EQ(errno, EIO);
    // Read-only volume: no writable opens, no writes.
    hfs_error_clear();
    EXPECT_EQ(hfs_open_with_cnid(v, hfs_file_cnid(f), "+"), nullptr);
    EXPECT_EQ(hfs_error_code(), HFS_ERR_WRITE_ON_READ_ONLY_VOLUME);
    // The handle itself was opened with "r", so the refusal names the file here, while the open
    // above was refused because of the volume.
    EXPECT_EQ(hfs_write(f, HFSDataFork, 0, "x", 1), -1);
    EXPECT_EQ(hfs_error_code(), HFS_ERR_WRITE_READ_ONLY_FILE);
    EXPECT_EQ(hfs_open_with_cnid(v, hfs_file_cnid(f), "q"), nullptr);
    EXPECT_EQ(hfs_error_code(), HFS_ERR_BAD_MODE);
    EXPECT_EQ(hfs_open_with_cnid(v, 0x7FFFFFF0, "r"), nullptr);
    EXPECT_EQ(hfs_error_code(), HFS_ERR_CNID_NOT_FOUND);
    hfs_close(f);
    hfs_error_clear();
}

} // namespace
} // namespace hfs_test

namespace hfs_test {
namespace {

// What the printers say through the log hook, the line they leave open
// ended, lines joined by newlines.
std::vector<std::string> *g_said = nullptr;
// The log hook takes a bare function without a context argument, so the target list has to be
// reached through g_said.
void keep_said(const char *line) {
    g_said->push_back(line);
}
// Each begin needs its take before the next begin, or previous would be overwritten with
// keep_said. The object must outlive the capture, since g_said points into it.
struct SaidToLog {
    std::vector<std::string> lines;
    fsu_log_handler previous = nullptr;
    void begin() {
        lines.clear();
        g_said = &lines;
        previous = fsu_set_log_handler(keep_said);
    }
    std::string take() {
        // The newline completes the open line and must come before the old handler is put back, or
        // that last line would go there instead.
        fsu_log_text("\n");
        fsu_set_log_handler(previous);
        std::string text;
        // Separators go between lines only: "a" and "b" become "a\nb", with no newline at the end.
        for (size_t i = 0; i < lines.size(); i++) text += (i ? "\n" : "") + lines[i];
        return text;
    }
};

TEST_F(SmallFrag, TreePrintersDumpKeysAndRecords) {
    HFSVolume *v = volume_;
    SaidToLog said;
    EXPECT_EQ(bt_key_printer(hfs_volume_btree(v, HFS_BTREE_CATALOG)), hfs_print_catalog_key);
    int found = 0;
    bt_iterator *it = hfs_catalog_lookup(v, kHFSRootFolderID, "docs", false, &found);
    ASSERT_TRUE(it && found);
    uint32_t kl = 0, dl = 0;
    const void *key = bti_key(it, &kl);
    const void *data = bti_data(it, &dl);
    said.begin();
    hfs_print_catalog_key(key, kl);
    hfs_print_catalog_record(data, dl);
    // The text is taken before the iterator is released, because key and data were obtained from
    // it.
    std::string out = said.take();
    bti_release(it);
    // A search with rfind at position 0 is a prefix test; the remaining fields depend on the image
    // and are left open.
    EXPECT_EQ(out.rfind("{ parent 2, name \"docs\" }kHFSPlusFolderRecord {\n", 0), 0u) << out;

    // The first two bytes are read as the big-endian type 0x7f01, which no record has, so the
    // printer falls back to a dump of every byte.
    const uint8_t odd[] = {0x7f, 0x01, 0xab};
    said.begin();
    hfs_print_catalog_record(odd, sizeof odd);
    out = said.take();
    EXPECT_EQ(out, "<type 7f01> { 7f 01 ab }");

    // The layout is fork type, a pad byte, then two big-endian 32-bit numbers: 0,0,0,42 is the
    // file ID and 0,0,0,9 the start block.
    uint8_t extent_key[10] = {0xFF, 0, 0, 0, 0, 42, 0, 0, 0, 9};
    uint8_t extent_record[64] = {};
    // Only the first descriptor is given and the other seven are zero; the printer shows all
    // eight, empty ones included.
    const HFSPlusExtentDescriptor extents[8] = {{100, 3}};
    hfs_encode_extent_record(extents, extent_record);
    said.begin();
    hfs_print_extent_key(extent_key, sizeof extent_key);
    hfs_print_extent_record(extent_record, sizeof extent_record);
    out = said.take();
    EXPECT_EQ(out, "{ forkType 0xff, fileID 42, startBlock 9 }{ <100, 3> <0, 0> <0, 0> <0, 0> "
                   "<0, 0> <0, 0> <0, 0> <0, 0> }");

    const uint32_t docs = cnid_of(kHFSRootFolderID, "docs");
    const uint32_t readme = cnid_of(docs, "readme.txt");
    ASSERT_EQ(hfs_attr_lookup(v, readme, "user.comment", &it), 1);
    key = bti_key(it, &kl);
    data = bti_data(it, &dl);
    said.begin();
    hfs_print_attr_key(key, kl);
    hfs_print_attr_record(data, dl);
    out = said.take();
    bti_release(it);
    EXPECT_EQ(out.rfind("{ " + std::to_string(readme) + ", 0, user.comment }", 0), 0u) << out;
    hfs_error_clear();
}

} // namespace
} // namespace hfs_test

namespace hfs_test {
namespace {

TEST_F(SmallFrag, OpenByIteratorFindFileAndExtentReport) {
    HFSVolume *v = volume_;
    const uint32_t heavy = cnid_of(kHFSRootFolderID, "heavy");
    ASSERT_NE(heavy, 0u);
    // Of the heavy files, the one with most extents.
    HFSFile *best = nullptr;
    // Starting at 0 means that a file without extents is never chosen.
    uint32_t most = 0;
    for (int i = 0; i < 10; i++) {
        char name[16];
        std::snprintf(name, sizeof name, "h%02d.dat", i);
        int found = 0;
        bt_iterator *it = hfs_catalog_lookup(v, heavy, name, false, &found);
        if (!it || !found) {
            bti_release(it);
            continue;
        }
        // The handle is used after the iterator is gone, so it must not depend on it.
        HFSFile *f = hfs_open_with_record(v, heavy, name, it, "r");
        bti_release(it);
        ASSERT_NE(f, nullptr) << name;
        EXPECT_STREQ(hfs_file_name(f), name);
        EXPECT_EQ(hfs_file_parent(f), heavy);
        uint32_t n = 0;
        // A null list asks for the count alone.
        ASSERT_EQ(hfs_extents(f, HFSDataFork, nullptr, &n), 0);
        // Whichever file loses is closed at once, so a single handle stays open after the loop; on
        // a tie the earlier file is kept.
        if (n > most) {
            hfs_close(best);
            best = f;
            most = n;
        } else {
            hfs_close(f);
        }
    }
    ASSERT_NE(best, nullptr);
    // A catalog record holds eight extents per fork, so more than eight brings the extents
    // overflow file into the checks below.
    ASSERT_GT(most, 8u);
    // Its record, found again from the handle.
    bt_iterator *it = hfs_catalog_find_file(best);
    ASSERT_NE(it, nullptr);
    uint32_t dl = 0;
    const auto *d = static_cast<const uint8_t *>(bti_data(it, &dl));
    HFSPlusCatalogFile record;
    ASSERT_TRUE(hfs_decode_catalog_file(d, dl, &record));
    EXPECT_EQ(record.fileID, hfs_file_cnid(best));
    bti_release(it);
    // The extent report lists every extent and finds nothing wrong.
    testing::internal::CaptureStderr();
    hfs_verify_file_extents(v, hfs_file_cnid(best));
    std::string out = testing::internal::GetCapturedStderr();
    // The report has one line per extent, so its newlines must equal the count hfs_extents gave:
    // 12 extents, 12 lines.
    EXPECT_EQ(uint32_t(std::count(out.begin(), out.end(), '\n')), most) << out;
    EXPECT_EQ(out.find('!'), std::string::npos) << out;
    hfs_close(best);

    hfs_error_clear();
    // The catalog file has no record in the catalog, so the search is refused and the error detail
    // carries its fixed CNID.
    EXPECT_EQ(hfs_catalog_find_file(hfs_system_file(v, HFS_SYS_CATALOG)), nullptr);
    EXPECT_EQ(hfs_error_code(), HFS_ERR_SPECIAL_FILE);
    EXPECT_EQ(hfs_error_detail(), kHFSCatalogFileID);
    hfs_error_clear();
}

} // namespace
} // namespace hfs_test
