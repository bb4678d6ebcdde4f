// Files and directories: 8.3 lookups, shared handles, reads against what
// mtools wrote, writes checked by mtools and fsck.fat, corrupt chains and
// failing writes.
#include "fat_fixture.h"

#include "libfat/fat_file.h"
#include "libfat/fat_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <memory>
#include <random>
#include <sstream>

using namespace fat_test;

namespace {

#define REQUIRE_TOOLS()                                                                            \
    if (!tools_available()) GTEST_SKIP() << "dosfstools, mtools or blkid missing"

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on each
// run, and different seeds keep files from being mistaken for one another.
std::string pattern(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string s(size, '\0');
    for (char &c : s) c = char(random());
    return s;
}

void write_host(const std::string &path, const std::string &bytes) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a tool reads it.
    std::ofstream(path, std::ios::binary) << bytes;
}

// The length comes from the directory entry. A short read fails the check but still returns the
// full length, with zeros where nothing was read.
std::string read_all(fat_file *f) {
    std::string out(fat_file_size(f), '\0');
    int64_t n = fat_file_read(f, 0, out.data(), out.size());
    EXPECT_EQ(n, int64_t(out.size()));
    return out;
}

// The mkfs options, the size of the volume and its byte offset in the image, where 0 means that
// the volume starts the image.
struct Kind {
    const char *mkfs;
    uint64_t bytes, offset;
};

void PrintTo(const Kind &k, std::ostream *os) {
    *os << k.mkfs << " at " << k.offset;
}

// The mtools helpers work on the image file while the library works on the loaded device. A test
// must call load() after the tools change the file and sync() after the library writes, or one
// side sees old data.
class FatFiles : public ::testing::TestWithParam<Kind> {
  protected:
    void SetUp() override {
        // A skip or a failed assertion in SetUp keeps the test body from running, so the bodies
        // can rely on the image and cluster_bytes.
        if (!tools_available()) GTEST_SKIP() << "dosfstools, mtools or blkid missing";
        const Kind &k = GetParam();
        image = std::make_unique<Image>(k.mkfs, k.bytes, k.offset, k.offset ? 8192 : 0);
        ASSERT_TRUE(image->ok()) << image->error();
        // Cluster size from the boot sector, through the library.
        fat_volume *v = image->open("r");
        ASSERT_NE(v, nullptr);
        // Tests size their files from this, so the same cases fall on cluster boundaries whatever
        // the volume type.
        cluster_bytes = fat_fs_info(v)->bytes_per_sector * fat_fs_info(v)->sectors_per_cluster;
        fat_fs_free(v);
    }

    // Puts a file on the image with mcopy; `name` is a path on the volume.
    void put(const std::string &name, const std::string &bytes) {
        // The search starts at 1 to pass the leading slash. "/A/B/MORE.DAT" makes "/A" and then
        // "/A/B". The status of mmd is ignored because the folder may exist from an earlier call.
        for (size_t slash = name.find('/', 1); slash != std::string::npos;
             slash = name.find('/', slash + 1))
            image->mtools("mmd", fat_test::quoted("::" + name.substr(0, slash)));
        std::string host = image->host_file("put.tmp");
        write_host(host, bytes);
        CommandResult r = image->mtools("mcopy", "-o " + fat_test::quoted(host) + " " +
                                                     fat_test::quoted("::" + name));
        // A failed assertion returns from this helper only; the calling test goes on, without the
        // file in contents.
        ASSERT_EQ(r.status, 0) << r.output;
        contents[name] = bytes;
    }

    std::string mtype(const std::string &name) {
        return image->mtools("mtype", fat_test::quoted("::" + name)).output;
    }

    // Checks only the exit status, so messages from fsck.fat that leave it at 0 are accepted.
    void expect_clean() {
        CommandResult r = image->fsck();
        EXPECT_EQ(r.status, 0) << r.output;
    }

    std::unique_ptr<Image> image;
    uint64_t cluster_bytes = 0;
    // What each file should hold, by its path on the volume. A test that deletes a file it will
    // later look for here must erase the entry itself.
    std::map<std::string, std::string> contents;
};

// Every file mcopy put in nested folders reads as mtype shows it.
TEST_P(FatFiles, ReadsEqualMtype) {
    uint64_t c = cluster_bytes;
    ASSERT_EQ(image->mtools("mmd", "::/EMPTYDIR").status, 0);
    put("/ZERO.BIN", "");
    put("/ONE", pattern(1, 1));
    // One byte under a cluster, exactly one and one byte over are the sizes where an error in
    // rounding would show.
    put("/A/LESS.DAT", pattern(c - 1, 2));
    put("/A/EXACT.DAT", pattern(c, 3));
    put("/A/B/MORE.DAT", pattern(c + 1, 4));
    put("/A/B/C/MANY.BIN", pattern(37 * c + 11, 5));
    // A hole left by a deleted file splits the next file's chain.
    put("/F1", pattern(2 * c, 6));
    // Written between two neighbours, so deleting it frees two clusters with used ones behind
    // them.
    put("/F2", pattern(2 * c, 7));
    put("/F3", pattern(c, 8));
    ASSERT_EQ(image->mtools("mdel", "::/F2").status, 0);
    contents.erase("/F2");
    {
        // mtools fills FAT32 from FSInfo's next-free hint: point it at the hole.
        fat_volume *v = image->open("r");
        ASSERT_NE(v, nullptr);
        const fat_info *i = fat_fs_info(v);
        if (fat_fs_type(v) == FAT32) {
            std::fstream file(image->path(), std::ios::in | std::ios::out | std::ios::binary);
            // The next-free hint is the four little-endian bytes at 492 of the FSInfo sector.
            // Setting it to 2, the first data cluster, makes the search start before the hole.
            file.seekp(std::streamoff(image->offset() +
                                      uint64_t(i->fsinfo_sector) * i->bytes_per_sector + 492));
            const char hint[4] = {2, 0, 0, 0};
            file.write(hint, 4);
        }
        fat_fs_free(v);
    }
    put("/A/B/FRAG.TXT", pattern(5 * c + 3, 9));
    image->load();

    fat_volume *v = image->open("r");
    ASSERT_NE(v, nullptr);
    for (auto &[name, bytes] : contents) {
        fat_file *f = fat_file_open(v, name.c_str(), "r");
        ASSERT_NE(f, nullptr) << name;
        EXPECT_EQ(fat_file_size(f), bytes.size()) << name;
        std::string read = read_all(f);
        EXPECT_TRUE(read == bytes) << name;
        EXPECT_TRUE(read == mtype(name)) << name;
        // Reads at odd offsets and lengths.
        if (bytes.size() > 3 * c) {
            // The slice runs from c - 3 to 2c + 2, so it takes the last 3 bytes of one cluster, a
            // whole cluster and 2 bytes of a third.
            std::string slice(c + 5, '\0');
            EXPECT_EQ(fat_file_read(f, c - 3, slice.data(), slice.size()), int64_t(slice.size()));
            EXPECT_TRUE(slice == bytes.substr(c - 3, c + 5)) << name;
        }
        char byte;
        // Reading at the very end is not an error: it returns 0 bytes.
        EXPECT_EQ(fat_file_read(f, bytes.size(), &byte, 1), 0);
        EXPECT_EQ(fat_file_close(f), 0);
    }
    // The fragmented file really is in two runs.
    fat_dir *d = fat_opendir(v, "/A/B", nullptr);
    ASSERT_NE(d, nullptr);
    fat_dir_record r;
    ASSERT_EQ(fat_dir_find(d, "FRAG.TXT", &r), 0);
    uint32_t next;
    // fat_chain_run returns the contiguous clusters from the start and sets next to what follows
    // them. 5c + 3 bytes take six clusters, so a run shorter than six whose next is not an end
    // mark proves the split.
    uint64_t run = fat_chain_run(fat_fs_table(v), r.first_cluster, &next);
    EXPECT_LT(fat_run_length(run), 6u);
    EXPECT_FALSE(fat_is_end(next));
    // Walking the folder shows its entries.
    std::vector<std::string> names;
    // A first name byte of 0 marks the end of the directory, so the walk stops there as well as on
    // an error.
    for (uint32_t i = 0; fat_readdir(d, i, &r) == 0 && r.raw_name[0]; i++) names.push_back(r.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "MORE.DAT"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "C"), names.end());
    fat_closedir(d);
    EXPECT_EQ(fat_fs_close(v), 0);
}

TEST_P(FatFiles, NamesAndHandles) {
    // Eight characters for the folder and 8.3 for the file are the longest names accepted; the bad
    // paths below go over in the base name, the extension and the folder name in turn.
    put("/DIR12345/ABCDEFGH.TXT", pattern(100, 1));
    put("/EMPTY1", "");
    put("/EMPTY2", "");
    image->load();
    fat_volume *v = image->open("r");
    ASSERT_NE(v, nullptr);
    fat_file *f = fat_file_open(v, "/DIR12345/ABCDEFGH.TXT", "r");
    ASSERT_NE(f, nullptr);
    for (const char *bad :
         {"/DIR12345/ABCDEFGHI.TXT", "/DIR12345/ABCDEFGH.TEXT", "/DIRECTORY/ABCDEFGH.TXT"}) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(fat_file_open(v, bad, "r"), nullptr) << bad;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "FAT: long names unsupported!\n");
        EXPECT_EQ(fat_last_error(), FAT_ERR_INTERNAL);
    }
    // A second open shares the handle.
    fat_file *again = fat_file_open(v, "DIR12345//ABCDEFGH.TXT", "r");
    EXPECT_EQ(again, f);
    EXPECT_EQ(fat_file_refcount(f), 2);
    EXPECT_EQ(fat_file_close(again), 0);
    EXPECT_EQ(fat_file_refcount(f), 1);
    EXPECT_EQ(fat_file_close(f), 0);

    // Files without clusters and the fixed root share cluster 0, not handles.
    fat_file *e1 = fat_file_open(v, "/EMPTY1", "r");
    fat_file *e2 = fat_file_open(v, "/EMPTY2", "r");
    ASSERT_NE(e1, nullptr);
    ASSERT_NE(e2, nullptr);
    EXPECT_EQ(fat_file_record(e1)->first_cluster, 0u);
    EXPECT_NE(e1, e2);
    fat_dir *root = fat_opendir(v, "", nullptr);
    ASSERT_NE(root, nullptr);
    EXPECT_NE(fat_dir_file(root), e1);
    // Both empty files are open with cluster 0, so getting e1 back shows that the lookup uses more
    // than the first cluster.
    fat_file *e1again = fat_file_open(v, "EMPTY1", "r");
    EXPECT_EQ(e1again, e1);
    EXPECT_EQ(fat_file_refcount(e1), 2);
    EXPECT_EQ(fat_file_close(e1again), 0);
    EXPECT_EQ(fat_file_close(e1), 0);
    EXPECT_EQ(fat_file_close(e2), 0);
    fat_closedir(root);

    // Folders and the label are not files.
    EXPECT_EQ(fat_file_open(v, "/DIR12345", "r"), nullptr);
    // Each image is made with this volume label, which is stored as a directory entry and must be
    // skipped when files are looked up.
    EXPECT_EQ(fat_file_open(v, "/VOLNAME", "r"), nullptr);
    EXPECT_EQ(fat_file_open(v, "/MISSING", "r"), nullptr);
    EXPECT_EQ(fat_opendir(v, "/DIR12345/ABCDEFGH.TXT", nullptr), nullptr);
    EXPECT_EQ(fat_fs_close(v), 0);
}

TEST_P(FatFiles, WritesShowInMtoolsAndStayClean) {
    uint64_t c = cluster_bytes;
    put("/SUB/DATA.BIN", pattern(3 * c + 100, 1));
    put("/KEEP.TXT", pattern(c / 2, 2));
    // Clears the archive bit, so the check at the end can tell whether the "w-" handle set it.
    ASSERT_EQ(image->mtools("mattrib", "-a ::/KEEP.TXT").status, 0);
    image->load();
    std::string expected = contents["/SUB/DATA.BIN"];

    // The steps build on each other: each opens the volume anew, changes the file the last step
    // left and makes the same change to the expected string.
    struct Step {
        const char *what;
        std::function<void(fat_file *, std::string &)> act;
    } steps[] = {
        {"overwrite",
         [&](fat_file *f, std::string &e) {
             std::string bytes = pattern(c, 10);
             // Starting half a cluster in, one cluster of data crosses a boundary and leaves the
             // size as it was.
             ASSERT_EQ(fat_file_write(f, c / 2, bytes.data(), bytes.size()), int64_t(c));
             e.replace(c / 2, c, bytes);
         }},
        {"growth",
         [&](fat_file *f, std::string &e) {
             std::string bytes = pattern(4 * c, 11);
             // The write covers the last 10 bytes and goes on past the end, so the size grows from
             // 3c + 100 to 7c + 90.
             ASSERT_EQ(fat_file_write(f, e.size() - 10, bytes.data(), bytes.size()),
                       int64_t(4 * c));
             e.replace(e.size() - 10, 10, bytes);
         }},
        {"shrink",
         [&](fat_file *f, std::string &e) {
             // One byte over a cluster keeps two clusters; the others must be freed, or fsck.fat
             // would find a chain longer than the size.
             ASSERT_EQ(fat_file_set_size(f, c + 1), 0);
             e.resize(c + 1);
         }},
    };
    for (Step &s : steps) {
        fat_volume *v = image->open("w");
        ASSERT_NE(v, nullptr);
        fat_file *f = fat_file_open(v, "/SUB/DATA.BIN", "w");
        ASSERT_NE(f, nullptr);
        s.act(f, expected);
        // Copied while the handle is open, since the times are needed after the close.
        fat_dir_record record = *fat_file_record(f);
        ASSERT_EQ(fat_file_close(f), 0) << s.what;
        ASSERT_EQ(fat_fs_close(v), 0) << s.what;
        image->sync();
        expect_clean();
        EXPECT_TRUE(mtype("/SUB/DATA.BIN") == expected) << s.what;
        std::string dir = image->mtools("mdir", "::/SUB").output;
        char when[32];
        // mdir pads the hour with a space, not a zero ("  0:05").
        std::snprintf(when, sizeof when, "%04d-%02d-%02d  %2d:%02d", (record.mod_date >> 9) + 1980,
                      (record.mod_date >> 5) & 15, record.mod_date & 31, record.mod_time >> 11,
                      (record.mod_time >> 5) & 63);
        std::ostringstream line;
        line << "DATA     BIN " << std::setw(9) << expected.size() << " " << when;
        EXPECT_NE(dir.find(line.str()), std::string::npos) << s.what << "\n" << dir;
        // mattrib shows the archive bit in the third column; a write through "w" must have set it.
        EXPECT_EQ(image->mtools("mattrib", "::/SUB/DATA.BIN").output.substr(0, 3), "  A") << s.what;
    }

    // "w-" keeps the times and the archive bit.
    std::string before = image->mtools("mdir", "::/").output;
    fat_volume *v = image->open("w");
    fat_file *f = fat_file_open(v, "/KEEP.TXT", "w-");
    ASSERT_NE(f, nullptr);
    // A full cluster over a file of half a cluster replaces all the old bytes and grows the file,
    // so the entry has to be rewritten for its size even though its times stay.
    std::string bytes = pattern(c, 12);
    ASSERT_EQ(fat_file_write(f, 0, bytes.data(), bytes.size()), int64_t(c));
    ASSERT_EQ(fat_file_close(f), 0);
    ASSERT_EQ(fat_fs_close(v), 0);
    image->sync();
    expect_clean();
    EXPECT_TRUE(mtype("/KEEP.TXT") == bytes);
    std::string after = image->mtools("mdir", "::/KEEP.TXT").output;
    size_t at = before.find("KEEP     TXT");
    ASSERT_NE(at, std::string::npos);
    // The name takes 12 columns, a space, 9 columns of size and another space, so the date starts
    // at 23. Date, two spaces and time make 17 characters.
    std::string old_when = before.substr(at + 23, 17);
    EXPECT_NE(after.find(old_when), std::string::npos) << before << after;
    EXPECT_EQ(image->mtools("mattrib", "::/KEEP.TXT").output.substr(0, 3), "   ");
}

// A writer joining a reader makes the shared handle rewrite the entry.
TEST_P(FatFiles, WriterJoiningAReaderKeepsTheGrowth) {
    uint64_t c = cluster_bytes;
    put("/SHARED.BIN", pattern(c, 1));
    image->load();
    fat_volume *v = image->open("w");
    fat_file *reader = fat_file_open(v, "/SHARED.BIN", "r");
    fat_file *writer = fat_file_open(v, "/SHARED.BIN", "w");
    ASSERT_EQ(reader, writer);
    std::string more = pattern(2 * c, 2);
    ASSERT_EQ(fat_file_write(writer, c, more.data(), more.size()), int64_t(2 * c));
    // The writer closes first, so the last close comes from the handle's reader, and the new size
    // must still reach the directory entry.
    ASSERT_EQ(fat_file_close(writer), 0);
    ASSERT_EQ(fat_file_close(reader), 0);
    ASSERT_EQ(fat_fs_close(v), 0);
    image->sync();
    expect_clean();
    EXPECT_TRUE(mtype("/SHARED.BIN") == contents["/SHARED.BIN"] + more);

    // A handle opened only for reading does not write.
    image->load();
    // The volume itself is opened for writing, so the refusal below comes from the mode of the
    // file handle.
    v = image->open("w");
    reader = fat_file_open(v, "/SHARED.BIN", "r");
    EXPECT_EQ(fat_file_write(reader, 0, "x", 1), -1);
    EXPECT_EQ(fat_last_error(), FAT_ERR_INTERNAL);
    EXPECT_EQ(fat_file_close(reader), 0);
    EXPECT_EQ(fat_fs_close(v), 0);
}

// A write that starts past the size zeroes the gap over reused clusters.
TEST_P(FatFiles, GapBeforeAWritePastTheSizeReadsZero) {
    uint64_t c = cluster_bytes;
    put("/SMALL.BIN", pattern(10, 1));
    // Deleting a file frees its clusters without clearing them, so the 0x5A bytes stay on the disk
    // and would show in the gap if it were not zeroed.
    put("/JUNK.BIN", std::string(6 * c, '\x5A'));
    ASSERT_EQ(image->mtools("mdel", "::/JUNK.BIN").status, 0);
    image->load();
    fat_volume *v = image->open("w");
    fat_file *f = fat_file_open(v, "/SMALL.BIN", "w");
    ASSERT_NE(f, nullptr);
    // The end falls in the fifth cluster, so the write has to add four clusters, and the gap
    // covers both the rest of the first and whole new ones.
    uint64_t at = 4 * c + 7;
    ASSERT_EQ(fat_file_write(f, at, "end", 3), 3);
    ASSERT_EQ(fat_file_close(f), 0);
    ASSERT_EQ(fat_fs_close(v), 0);
    image->sync();
    expect_clean();
    std::string expected = contents["/SMALL.BIN"] + std::string(at - 10, '\0') + "end";
    EXPECT_TRUE(mtype("/SMALL.BIN") == expected);
}

TEST_P(FatFiles, ReadStopsAtTheChainsEndAndTheFixedRootNeverGrows) {
    uint64_t c = cluster_bytes;
    put("/CUT.BIN", pattern(3 * c, 1));
    image->load();
    fat_volume *v = image->open("w");
    fat_file *f = fat_file_open(v, "/CUT.BIN", "r");
    ASSERT_NE(f, nullptr);
    uint32_t first = fat_file_record(f)->first_cluster;
    fatbuf *b = fat_fs_table(v);
    uint32_t second = fatbuf_get_locked(b, first);
    // Only the table changes; the directory entry still gives three clusters, so size and chain
    // disagree.
    ASSERT_EQ(fatbuf_set_locked(b, second, FAT_END), 0); // the chain now ends after 2
    std::string all(3 * c, '\0');
    // The chain wins over the size: the read returns the two clusters it can reach as a short
    // count, and a read that starts beyond them returns 0 rather than an error.
    EXPECT_EQ(fat_file_read(f, 0, all.data(), all.size()), int64_t(2 * c));
    EXPECT_TRUE(all.substr(0, 2 * c) == contents["/CUT.BIN"].substr(0, 2 * c));
    EXPECT_EQ(fat_file_read(f, 2 * c + 5, all.data(), 10), 0);
    EXPECT_EQ(fat_file_close(f), 0);

    fat_dir *root = fat_opendir(v, "", nullptr);
    fat_file *r = fat_dir_file(root);
    const fat_info *i = fat_fs_info(v);
    // On FAT32 the root is an ordinary cluster chain, so these limits apply only to the other
    // types.
    if (fat_fs_type(v) != FAT32) {
        uint64_t area = uint64_t(i->root_dir_sectors) * i->bytes_per_sector;
        uint8_t entry[32] = {};
        // Only 16 of the 32 bytes fit before the end of the area, and the write is cut there
        // because the data clusters begin right after it.
        EXPECT_EQ(fat_file_write(r, area - 16, entry, 32), 16);
        EXPECT_EQ(fat_file_write(r, area, entry, 32), 0);
        EXPECT_EQ(fat_file_read(r, area, entry, 32), 0);
    }
    fat_closedir(root);
    fat_fs_free(v); // nothing written
}

// Between them the images cover 12, 16 and 32-bit table entries, sectors of 1024 bytes, and a
// volume 1 MiB into its image, where a forgotten offset would show.
INSTANTIATE_TEST_SUITE_P(Types, FatFiles,
                         ::testing::Values(Kind{"-F 12 -s 2 -n VOLNAME", 4 << 20, 0},
                                           Kind{"-F 16 -S 1024 -s 1 -n VOLNAME", 20 << 20, 0},
                                           Kind{"-F 32 -s 1 -n VOLNAME", 40 << 20, 1 << 20}));

} // namespace
