// Path resolution: folders, symbolic links (relative, "..", chains, absolute
// targets), missing last components, and the sizes of compressed files.
#include "fixture_support.h"
#include "image_builder.h"
#include "volume_internals.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_paths.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace hfs_test {
namespace {

// Builds a small volume for every test, opens it writable and checks how paths become CNIDs,
// parent folders and open files. SetUp keeps the CNIDs that the builder hands out, and the tests
// compare the library's answers with them. Links are added through the library's own open and
// write calls, so they exist only in the test that makes them. The volume must be closed before
// its cache is released.
class Paths : public ::testing::Test {
  protected:
    void SetUp() override {
        BuilderOptions o;
        o.size = 8 << 20;
        ImageBuilder b(o);
        docs_ = b.add_folder(ImageBuilder::kRoot, "docs");
        sub_ = b.add_folder(docs_, "sub");
        note_ = b.add_file(sub_, "note.txt", "note");
        packed_data_ = std::string(1000, 'z');
        packed_ = b.add_compressed_file(ImageBuilder::kRoot, "packed", packed_data_);
        path_ = dir_.path() + "/v.img";
        std::string error;
        ASSERT_TRUE(b.write(path_, &error)) << error;
        fd_ = jt_fd_open(nullptr, path_.c_str(), O_RDWR);
        struct stat st {};
        stat(path_.c_str(), &st);
        v_ = hfs_open(fd_, 0, 0, uint64_t(st.st_size), "r+");
        ASSERT_NE(v_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs after a failed ASSERT in SetUp, when the volume may never have been
        // opened.
        if (v_) {
            EXPECT_EQ(hfs_fs_close(v_), 0);
        }
        cache_release(fd_);
        hfs_error_clear();
    }
    // A symbolic link (parent, name) -> target.
    void link(uint32_t parent, const char *name, const std::string &target) {
        HFSFile *f = hfs_open_with_name(v_, parent, name, "w", 0x736C6E6Bu, 0x72686170u, 0);
        ASSERT_NE(f, nullptr);
        hfs_testing::set_file_mode(f, 0xA1ED);
        // The target is the link's file data, stored without a terminating zero, so its length is
        // the fork's size.
        ASSERT_EQ(hfs_write(f, HFSDataFork, 0, target.data(), target.size()),
                  int64_t(target.size()));
        hfs_close(f);
    }

    // Destroyed with the fixture object, after TearDown has closed the volume inside it.
    TempDir dir_;
    std::string path_;
    cache_ref fd_ = nullptr;
    HFSVolume *v_ = nullptr;
    uint32_t docs_ = 0, sub_ = 0, note_ = 0, packed_ = 0;
    std::string packed_data_;
};

TEST_F(Paths, ResolvesFoldersLinksAndMissingLastComponents) {
    link(kHFSRootFolderID, "to-note", "docs/sub/note.txt");
    // Relative targets start at the folder that holds the link: from /docs/sub, two steps up reach
    // the root, then docs and sub lead back to /docs/sub.
    link(sub_, "up", "../../docs/./sub");
    link(kHFSRootFolderID, "abs", "/etc");
    link(kHFSRootFolderID, "past-root", "../docs");
    // A chain of 65 links: one too many.
    for (int i = 0; i < 65; i++)
        link(kHFSRootFolderID, ("chain" + std::to_string(i)).c_str(),
             i == 64 ? "docs" : "chain" + std::to_string(i + 1));
    // The last link, chain64, points at docs, so chain1 passes through 64 links and chain0 through
    // 65; together the two rows pin the limit.
    struct Case {
        std::string path;
        uint32_t cnid; // 0: fails or missing
    } cases[] = {
        {"", kHFSRootFolderID},
        {"/", kHFSRootFolderID},
        {"//docs///sub/", sub_},
        {"/docs/sub/note.txt", note_},
        {"/to-note", note_},
        {"/docs/sub/up/note.txt", note_},
        {"/abs", 0},
        {"/past-root", 0},
        {"/chain1", docs_}, // 64 links
        {"/chain0", 0},     // 65 links
        {"/docs/sub/note.txt/more", 0},
        {"/nothing/here", 0},
        {"/" + std::string(1024, 'a'), 0},
    };
    for (const Case &c : cases) {
        // Cut to 40 characters because the longest path has over a thousand.
        SCOPED_TRACE(c.path.substr(0, 40));
        EXPECT_EQ(hfs_cnid_for_path(v_, c.path.c_str()), c.cnid);
    }
    // A missing last component: its folder and a pointer at its name.
    const char *path = "/docs/sub/new.txt";
    uint32_t parent = 0;
    const char *name = nullptr;
    bt_iterator *it = nullptr;
    // A missing last name still counts as resolved; the null iterator is what tells it from an
    // existing entry.
    ASSERT_TRUE(hfs_resolve_path(v_, path, &parent, &name, &it));
    EXPECT_EQ(it, nullptr);
    EXPECT_EQ(parent, sub_);
    // The name points into the caller's string, just past the 10 characters of "/docs/sub/", so
    // that string must outlive it.
    EXPECT_EQ(name, path + 10);
    HFSFile *f = hfs_open_with_path(v_, path, "w", 0u, 0u, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(hfs_file_parent(f), sub_);
    hfs_close(f);
    EXPECT_NE(hfs_cnid_for_path(v_, path), 0u);
    f = hfs_open_with_path(v_, "/to-note", "r");
    ASSERT_NE(f, nullptr);
    // Opening by path follows the link, so the handle is the note's and not the link's.
    EXPECT_EQ(hfs_file_cnid(f), note_);
    hfs_close(f);
}

TEST_F(Paths, CompressedSizeComesFromTheDecmpfsAttribute) {
    uint64_t full = 0, stored = 0;
    ASSERT_EQ(hfs_compressed_size(v_, packed_, &full, &stored), 0);
    // This is the size before compression, 1000 bytes here.
    EXPECT_EQ(full, packed_data_.size());
    // Key (12 + 2 x 17 name units), record header, decmpfs header, 4.
    EXPECT_GT(stored, 46u + 16u + 16u + 4u);
    hfs_error_clear();
    // A file without compressed data is an error, not a size of 0.
    EXPECT_EQ(hfs_compressed_size(v_, note_, &full, &stored), -1);
    EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_COMPRESSED_CORRUPT));
}

} // namespace
} // namespace hfs_test
