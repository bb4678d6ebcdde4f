// Making new volumes: the parameter rules and their refusals, the default
// sizes, the minimum size, and a matrix of new volumes judged by our check
// and by the independent readers.
#include "fixture_support.h"
#include "libfsutils/testing/memory_device.h"
#include "volume_checks.h"
#include "volume_internals.h"

#include "libfsutils/btree/btree.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_catalog_edit.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_journal.h"
#include "libhfs/hfs_volume.h"
#include "libhfs/hfs_volume_format.h"
#include "libhfs/hfs_wrapper.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using fsu_testing::memory_device;

namespace hfs_test {
namespace {

constexpr uint64_t kMiB = 1ull << 20, kGiB = 1ull << 30;

// The log handler is a plain function without a context argument, so its lines collect in a
// global. Every access to that string takes this mutex.
std::mutex g_log_mutex;
std::string g_log;
void capture(const char *line) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log += line;
}

// Routes the library's log into g_log for the length of a test and puts the former handler back
// afterwards. gtest runs TearDown even after a failed ASSERT in the test body, so the handler does
// not outlive the test that set it.
class VolumeFormat : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = hfs_set_log_handler(capture);
        clear_log();
        hfs_error_clear();
    }
    void TearDown() override { hfs_set_log_handler(previous_); }
    static void clear_log() {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        g_log.clear();
    }
    // Returns a copy made under the lock, so the caller can search it while more lines arrive.
    static std::string log() {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        return g_log;
    }
    std::string path(const std::string &name) const { return dir_.path() + "/" + name; }
    TempDir dir_;
    hfs_log_handler previous_ = nullptr;
};

// Fields left at zero ask the library to choose: initialise_hfs_plus_format_parameters and
// hfs_check_format_parameters write their choices back into the struct. The partition block size
// is set here because a wrapper is refused without it. The name is a string literal, so copies of
// the struct may keep the pointer.
hfs_plus_format_parameters params(uint32_t kind, uint32_t flags = 0, uint32_t block_size = 0) {
    hfs_plus_format_parameters p{};
    p.kind = kind;
    p.flags = flags;
    p.block_size = block_size;
    p.partition_block_size = 512;
    p.volume_name = "Korvane Test";
    return p;
}

// A sparse image of `size` bytes, opened read-write.
cache_ref sparse_image(const std::string &file, uint64_t size) {
    // O_TRUNC followed by ftruncate gives a file that reads as zeros throughout, so tests may
    // reuse one image name without seeing the previous volume.
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return nullptr;
    bool ok = ftruncate(fd, off_t(size)) == 0;
    close(fd);
    return ok ? jt_fd_open(nullptr, file.c_str(), O_RDWR) : nullptr;
}

// Formats `file` and closes the volume; "" or what failed.
std::string format_image(const std::string &file, uint64_t size, hfs_plus_format_parameters p) {
    // The parameters come in by value, so the caller's struct does not receive the values chosen
    // while formatting. Tests that need them call hfs_check_format_parameters on their own copy
    // with the same size.
    cache_ref fd = sparse_image(file, size);
    if (!fd) return "cannot make the image";
    HFSVolume *v = hfs_fs_create(fd, 0, size, &p);
    std::string error = v ? "" : "hfs_fs_create: " + last_message();
    // Closing can fail too and counts as a failed format. The descriptor is released last, after
    // the volume that uses it.
    if (v && hfs_fs_close(v) < 0) error = "close: " + last_message();
    cache_release(fd);
    return error;
}

struct Opened {
    cache_ref fd = nullptr;
    HFSVolume *volume = nullptr;
    Opened(const std::string &file, uint64_t size, const char *mode) {
        // Exactly "r" opens the image read-only; any longer or different mode, "r{" included,
        // opens it read-write. As volume stays null on failure, callers assert on it first.
        fd = jt_fd_open(nullptr, file.c_str(), mode[0] == 'r' && !mode[1] ? O_RDONLY : O_RDWR);
        if (fd) volume = hfs_open(fd, 0, 0, size, mode);
    }
    ~Opened() {
        if (volume) {
            EXPECT_EQ(hfs_fs_close(volume), 0);
        }
        cache_release(fd);
    }
};

// Every refusal of the parameter rules, with its log line or error.
TEST_F(VolumeFormat, ParameterRulesRefuseWithTheirMessages) {
    // One refusal: parameters, size and the expected report. With a nonzero code the error code
    // and message must match exactly; with 0 the text only has to occur in the log. A null message
    // marks the row whose name is built in the loop below.
    struct Case {
        const char *what;
        hfs_plus_format_parameters p;
        uint64_t size;
        const char *message; // a log line, or the error message
        uint32_t code;       // 0: a log line
    };
    // Works on its own copy, so each row starts from the same base and changes just the field it
    // is about.
    auto with = [](hfs_plus_format_parameters p, auto change) {
        change(p);
        return p;
    };
    const auto plus = params(HFS_FORMAT_HFS_PLUS);
    const Case cases[] = {
        {"kind", with(plus, [](auto &p) { p.kind = 3; }), 64 * kMiB,
         "bad filesystem type 3 in hfs_fs_create()", 0},
        {"wrapped legacy", params(HFS_FORMAT_LEGACY, HFS_FORMAT_WRAPPER), 64 * kMiB,
         "unable to wrap legacy HFS filesystems", 0},
        {"case-sensitive HFS+", params(HFS_FORMAT_HFS_PLUS, HFS_FORMAT_CASE_SENSITIVE), 64 * kMiB,
         "case sensitive filesystems must use HFSX", 0},
        {"wrapped HFSX", params(HFS_FORMAT_HFSX, HFS_FORMAT_WRAPPER), 64 * kMiB,
         "HFSX filesystems never have a wrapper", 0},
        {"wrapper without partition block size",
         with(params(HFS_FORMAT_HFS_PLUS, HFS_FORMAT_WRAPPER),
              [](auto &p) { p.partition_block_size = 0; }),
         64 * kMiB, "need partition block size to create wrapper", 0},
        {"journaled legacy", params(HFS_FORMAT_LEGACY, HFS_FORMAT_JOURNAL), 64 * kMiB,
         "unable to journal legacy HFS filesystems", 0},
        {"600 MB journal",
         with(params(HFS_FORMAT_HFS_PLUS, HFS_FORMAT_JOURNAL),
              [](auto &p) { p.journal_size = 600000000; }),
         8 * kGiB, "journal size too large (>512MB)", 0},
        {"long name", with(plus, [](auto &p) { p.volume_name = nullptr; }), 0, nullptr, 0},
        {"legacy long name",
         with(params(HFS_FORMAT_LEGACY),
              [](auto &p) { p.volume_name = "abcdefghijklmnopqrstuvwxyz01"; }),
         64 * kMiB,
         "volume names for legacy HFS filesystems must be 27 characters or less in length", 0},
        {"legacy over 256 GiB", params(HFS_FORMAT_LEGACY), 0x4000000000ull + 512,
         "legacy HFS filesystems must be <= 256GB in size", 0},
        {"legacy name outside Mac Roman",
         with(params(HFS_FORMAT_LEGACY), [](auto &p) { p.volume_name = "\xe4\xb8\xad"; }),
         64 * kMiB, "cannot be held in text encoding 0", 0},
        {"first CNID", with(plus, [](auto &p) { p.first_cnid = 15; }), 64 * kMiB,
         "first catalog node ID must be > 15", 0},
        {"encoding", with(plus, [](auto &p) { p.text_encoding = 48; }), 64 * kMiB,
         "string encoding value 48 out of range; must be below 48, 152 or 140", 0},
        {"catalog clump",
         with(plus,
              [](auto &p) {
                  // Clumps are counted in allocation blocks: 3 blocks of 512 bytes are 1536 bytes,
                  // which is no multiple of the 4096-byte node.
                  p.block_size = 512;
                  p.catalog_clump = 3;
              }),
         64 * kMiB,
         "Catalog file clump size must be a multiple of node size (clump size 3, node size 4096)",
         57},
        {"extents clump",
         with(plus,
              [](auto &p) {
                  // 9 blocks of 512 bytes are 4608 bytes, one block more than a node.
                  p.block_size = 512;
                  p.extents_clump = 9;
              }),
         64 * kMiB,
         "Extents file clump size must be a multiple of node size (clump size 9, node size 4096)",
         58},
        {"attributes clump",
         with(plus,
              [](auto &p) {
                  // 2 blocks of 1024 bytes are 2048 bytes, half a node.
                  p.block_size = 1024;
                  p.attributes_clump = 2;
              }),
         64 * kMiB,
         "Attribute file clump size must be a multiple of node size (clump size 2, node size "
         "4096)",
         59},
        {"allocation clump",
         with(plus,
              [](auto &p) {
                  // 64 MiB in 512-byte blocks is 131072 blocks, so the bitmap needs 131072 / 8 =
                  // 16384 bytes, the 32 blocks named in the message.
                  p.block_size = 512;
                  p.allocation_clump = 1;
              }),
         64 * kMiB,
         "Allocation bitmap clump size too small (clump size 1 blocks, minimum 32 blocks)", 60},
        // Nodes that cannot hold two of their tree's largest keys.
        {"catalog nodes", with(plus, [](auto &p) { p.catalog_node_size = 1024; }), 64 * kMiB,
         "bad B-tree node size 1024", 0},
        {"attributes nodes", with(plus, [](auto &p) { p.attributes_node_size = 512; }), 64 * kMiB,
         "bad B-tree node size 512", 0},
        {"too small", plus, 64 * 1024, "not enough space for the filesystem", 0},
    };
    // Declared outside the loop because the row keeps only a pointer to it.
    std::string long_name(256, 'n');
    // Each row is copied, since the null-message row is filled in here and the check may write
    // into the parameters.
    for (Case c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.message) { // 256 bytes of name
            c.p.volume_name = long_name.c_str();
            c.size = 64 * kMiB;
            c.message = "volume names for HFS filesystems must be 255 characters or less in length";
        }
        // Both channels are emptied for each row, so a message from an earlier row cannot satisfy
        // this one.
        clear_log();
        hfs_error_clear();
        EXPECT_EQ(hfs_check_format_parameters(c.size, &c.p), 0);
        if (c.code) {
            EXPECT_EQ(hfs_error_code(), c.code);
            EXPECT_EQ(last_message(), c.message);
        } else {
            EXPECT_NE(log().find(c.message), std::string::npos) << log();
        }
    }
    // The largest journal is taken; null arguments are refused, not crashed on.
    auto big = params(HFS_FORMAT_HFS_PLUS, HFS_FORMAT_JOURNAL);
    // 512 MiB is 536870912 bytes, exactly the limit, where the 600000000 in the table is over it.
    // The size must come back unchanged.
    big.journal_size = 512 * kMiB;
    EXPECT_EQ(hfs_check_format_parameters(8 * kGiB, &big), 1) << log();
    EXPECT_EQ(big.journal_size, 512 * kMiB);
    clear_log();
    EXPECT_EQ(hfs_fs_compute_format_size(0, nullptr), -1);
    EXPECT_NE(log().find("null argument to hfs_fs_compute_format_size ()"), std::string::npos);
    EXPECT_EQ(hfs_fs_create(nullptr, 0, kMiB, &big), nullptr);
    EXPECT_NE(log().find("null arguments to hfs_fs_create()"), std::string::npos);
}

TEST_F(VolumeFormat, DefaultsFollowTheVolumeSize) {
    // 0xFFFFFC00 is the largest block count this default allows. One more 4096-byte block pushes
    // the size over it, and the block size doubles.
    EXPECT_EQ(hfs_default_block_size(0xFFFFFC00ull * 4096), 4096u);
    EXPECT_EQ(hfs_default_block_size(0xFFFFFC00ull * 4096 + 4096), 8192u);
    EXPECT_EQ(hfs_default_block_size(kMiB), 4096u);

    // Catalog and extents clumps in MiB: size / 128 below 1 GiB, then the table.
    struct Row {
        uint64_t size;
        uint32_t catalog, extents;
    } rows[] = {{512 * kMiB, 4, 4},     {kGiB, 4, 4},           {2 * kGiB, 6, 4},
                {4 * kGiB, 8, 4},       {8 * kGiB, 11, 5},      {16 * kGiB, 14, 5},
                {32 * kGiB, 19, 6},     {64 * kGiB, 25, 7},     {128 * kGiB, 34, 8},
                {256 * kGiB, 45, 9},    {512 * kGiB, 60, 11},   {1024 * kGiB, 80, 14},
                {2048 * kGiB, 107, 16}, {4096 * kGiB, 144, 20}, {8192 * kGiB, 192, 25},
                {16384 * kGiB, 256, 32}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.size);
        auto p = params(HFS_FORMAT_HFS_PLUS);
        ASSERT_EQ(initialise_hfs_plus_format_parameters(r.size, &p, 0), 1) << log();
        // Compared in bytes, since the clump fields count blocks and the block size is not the
        // same in every row: 16384 GiB would need 2^32 blocks of 4096 bytes, so that row gets
        // 8192. For the first row, 512 MiB / 128 is 4 MiB.
        EXPECT_EQ(uint64_t(p.catalog_clump) * p.block_size, r.catalog * kMiB);
        EXPECT_EQ(uint64_t(p.extents_clump) * p.block_size, r.extents * kMiB);
        EXPECT_EQ(p.catalog_node_size, r.size < kGiB ? 4096u : 8192u);
        EXPECT_EQ(p.extents_node_size, 4096u);
        EXPECT_EQ(uint64_t(p.data_clump) * p.block_size, 65536u);
        EXPECT_EQ(p.first_cnid, 16u);
        EXPECT_STREQ(p.volume_name, "Korvane Test");
        // One bit per block, rounded up to bytes and then to blocks. 512 MiB at 4096 bytes is
        // 131072 blocks, 16384 bytes of bitmap and so 4 blocks.
        EXPECT_EQ(p.allocation_clump,
                  ((uint64_t(p.total_blocks) + 7) / 8 + p.block_size - 1) / p.block_size);
    }
    // Small sizes keep at least eight nodes; the journal takes its default.
    auto p = params(HFS_FORMAT_HFS_PLUS, HFS_FORMAT_JOURNAL);
    p.volume_name = "";
    ASSERT_EQ(initialise_hfs_plus_format_parameters(2 * kMiB, &p, 0), 1);
    // 2 MiB / 128 would be 16384 bytes, four nodes of 4096, so the floor of eight nodes applies
    // and gives 32768.
    EXPECT_EQ(p.catalog_clump * 4096ull, 32768u);
    EXPECT_EQ(p.journal_size, hfs_journal_default_size(2 * kMiB, 4096, 512));
    EXPECT_STREQ(p.volume_name, "untitled");
}

// The parameters of every kind, at several block sizes.
std::vector<hfs_plus_format_parameters> kinds_for_sizes() {
    // Five HFS+ and HFSX variants at each of three block sizes, then two legacy ones, 17 in all.
    // The legacy volume with block size 0 leaves the choice to the library.
    std::vector<hfs_plus_format_parameters> out;
    for (uint32_t bs : {512u, 4096u, 65536u}) {
        out.push_back(params(HFS_FORMAT_HFS_PLUS, 0, bs));
        out.push_back(params(HFS_FORMAT_HFSX, HFS_FORMAT_CASE_SENSITIVE, bs));
        out.push_back(params(HFS_FORMAT_HFS_PLUS, HFS_FORMAT_JOURNAL, bs));
        out.push_back(params(HFS_FORMAT_HFS_PLUS, HFS_FORMAT_WRAPPER, bs));
        out.push_back(params(HFS_FORMAT_HFS_PLUS, HFS_FORMAT_WRAPPER | HFS_FORMAT_JOURNAL, bs));
    }
    out.push_back(params(HFS_FORMAT_LEGACY));
    out.push_back(params(HFS_FORMAT_LEGACY, 0, 2048));
    return out;
}

TEST_F(VolumeFormat, MinimumSizeIsAFixedPoint) {
    for (const auto &base : kinds_for_sizes()) {
        SCOPED_TRACE(testing::Message()
                     << base.kind << " flags " << base.flags << " block " << base.block_size);
        // A minimum m must satisfy three things: the parameters derived for m need exactly m
        // bytes, m is accepted, and one 512-byte sector less is refused. p is reset from base
        // before each step, because the calls fill it in and values from one size would otherwise
        // steer the next.
        const int64_t minimum = hfs_fs_compute_minimum_format_size(&base);
        ASSERT_GT(minimum, 0) << log();
        auto p = base;
        ASSERT_EQ(initialise_hfs_plus_format_parameters(uint64_t(minimum), &p, 0), 1);
        EXPECT_EQ(hfs_fs_compute_format_size(uint64_t(minimum), &p), minimum);
        p = base;
        EXPECT_EQ(hfs_check_format_parameters(uint64_t(minimum), &p), 1) << log();
        p = base;
        EXPECT_EQ(hfs_check_format_parameters(uint64_t(minimum) - 512, &p), 0);
    }
}

// Returns the rest of the line after the first occurrence of the label. A missing label gives an
// empty string, which then fails the comparison at the caller.
std::string field(const std::string &text, const std::string &name) {
    size_t at = text.find(name);
    if (at == std::string::npos) return "";
    at += name.size();
    return text.substr(at, text.find('\n', at) - at);
}

// The names of the root's non-system files as fls lists them.
std::vector<std::string> fls_user_files(const std::string &image) {
    std::vector<std::string> names;
    ToolResult r = run_tool({"fls", "-r", image});
    size_t at = 0;
    while (at < r.out.size()) {
        size_t end = r.out.find('\n', at);
        std::string line = r.out.substr(at, end - at);
        // A last line without a newline still counts, and setting at to the size ends the loop.
        at = end == std::string::npos ? r.out.size() : end + 1;
        size_t tab = line.find('\t');
        // fls puts a tab before the name, and the names it lists for the volume's own structures
        // begin with '$'. Indexing one past a trailing tab is allowed: std::string yields a null
        // character there.
        if (tab != std::string::npos && line[tab + 1] != '$') names.push_back(line.substr(tab + 1));
    }
    return names;
}

// hfsutils' view of a legacy volume or wrapper: "" or what differs.
std::string check_with_hfsutils(const std::string &image, bool wrapper, const TempDir &dir) {
    std::string problems;
    // hmount makes the image the current volume for the h* commands that follow, so their order
    // matters and humount must come last. If the mount fails there is nothing to unmount, hence
    // the early return.
    ToolResult mount = run_tool({"hmount", image});
    if (mount.status != 0) return "hmount refuses the volume: " + mount.err;
    ToolResult ls = run_tool({"hls", "-a"});
    if (ls.status != 0) problems += "hls fails\n";
    if (wrapper) {
        for (const char *name : {"Desktop DB", "Desktop DF", "Finder", "ReadMe", "System"})
            if (ls.out.find(name) == std::string::npos)
                problems += std::string("no ") + name + "\n";
        // The two wrapper files are copied out and compared byte for byte with the arrays the
        // wrapper is built from. A failed copy reports the same problem as different bytes.
        const std::string readme = dir.path() + "/readme.txt", system = dir.path() + "/system.bin";
        std::string bytes;
        if (run_tool({"hcopy", "-r", ":ReadMe", readme}).status != 0 ||
            !read_file(readme, &bytes) ||
            bytes != std::string(reinterpret_cast<const char *>(hfs_wrapper_readme),
                                 HFS_WRAPPER_README_SIZE))
            problems += "ReadMe differs\n";
        // MacBinary: a 128-byte header, no data fork, then the resource fork.
        if (run_tool({"hcopy", "-m", ":System", system}).status != 0 ||
            !read_file(system, &bytes) || bytes.size() < 128 + HFS_WRAPPER_SYSTEM_RSRC_SIZE ||
            bytes.compare(128, HFS_WRAPPER_SYSTEM_RSRC_SIZE,
                          std::string(reinterpret_cast<const char *>(hfs_wrapper_system_rsrc),
                                      HFS_WRAPPER_SYSTEM_RSRC_SIZE)) != 0)
            problems += "System's resource fork differs\n";
    }
    run_tool({"humount"});
    return problems;
}

struct MatrixCase {
    uint32_t kind, flags, block_size;
    uint64_t size; // 0: the minimum
};

// Formats, closes and judges one volume: our check, the allocation map and
// every independent reader that knows the format.
void judge(const MatrixCase &c, const std::string &image, const TempDir &dir, uint64_t *size_out) {
    // p serves first to compute the minimum size and later to hold the values the format chose.
    // format_image gets a copy, so the check after it is what fills in block_size and total_blocks
    // for the comparisons below.
    auto p = params(c.kind, c.flags, c.block_size);
    uint64_t size = c.size;
    if (!size) size = uint64_t(hfs_fs_compute_minimum_format_size(&p));
    if (size_out) *size_out = size;
    ASSERT_EQ(format_image(image, size, p), "");
    ASSERT_EQ(hfs_check_format_parameters(size, &p), 1);
    const bool wrapped = c.flags & HFS_FORMAT_WRAPPER, legacy = c.kind == HFS_FORMAT_LEGACY;
    {
        // The volume lives in this block so that it is closed before the outside tools read the
        // image. A wrapped image is opened at its embedded volume, the one the name and the checks
        // refer to.
        Opened o(image, size, wrapped ? "r{" : "r");
        ASSERT_NE(o.volume, nullptr) << last_message();
        EXPECT_EQ(hfs_check_volume(o.volume, 0, 0), 0) << last_message();
        if (!legacy) {
            EXPECT_EQ(check_allocation(o.volume), "");
        }
        char name[64] = {};
        EXPECT_GT(hfs_get_volume_name(o.volume, name, sizeof name), 0);
        EXPECT_STREQ(name, "Korvane Test");
    }
    ToolResult b = run_tool({"blkid", "-p", image});
    EXPECT_NE(b.out.find(legacy ? "TYPE=\"hfs\"" : "TYPE=\"hfsplus\""), std::string::npos) << b.out;
    // blkid reads the label from the node at the first leaf's block, not
    // the node itself, so it finds no label when blocks exceed nodes.
    if (legacy || p.block_size <= p.catalog_node_size) {
        EXPECT_NE(b.out.find("LABEL=\"Korvane Test\""), std::string::npos) << b.out;
    }
    // hfsutils refuses volumes under 800 KiB.
    if ((legacy || wrapped) && size >= 800 * 1024) {
        EXPECT_EQ(check_with_hfsutils(image, wrapped, dir), "");
    }
    // The remaining readers are asked about HFS+ volumes only.
    if (legacy) return;
    ToolResult f = run_tool({"fsstat", image});
    EXPECT_EQ(field(f.out, "Allocation Block Size: "), std::to_string(p.block_size)) << f.out;
    // fsstat prints the last block number, one less than the count.
    EXPECT_EQ(field(f.out, "Block Range: 0 - "), std::to_string(p.total_blocks - 1));
    EXPECT_EQ(field(f.out, "Volume Name: "), "Korvane Test");
    std::vector<std::string> journal_files;
    // The journal adds two files to the root, listed in this order; without one the list must be
    // empty.
    if (c.flags & HFS_FORMAT_JOURNAL) journal_files = {".journal", ".journal_info_block"};
    EXPECT_EQ(fls_user_files(image), journal_files);
    EXPECT_EQ(run_tool({"7zz", "l", image}).status, 0);
    if (!wrapped) {
        EXPECT_EQ(run_tool({"fshfsinfo", image}).status, 0);
    }
}

TEST_F(VolumeFormat, MatrixOfFormatsPassesEveryReader) {
    for (const char *tool : {"blkid", "fsstat", "fls", "7zz", "fshfsinfo", "hmount"})
        HFS_REQUIRE_TOOL(tool);
    const uint32_t plus = HFS_FORMAT_HFS_PLUS, hfsx = HFS_FORMAT_HFSX, legacy = HFS_FORMAT_LEGACY;
    const uint32_t wrap = HFS_FORMAT_WRAPPER, journal = HFS_FORMAT_JOURNAL;
    const MatrixCase cases[] = {
        {plus, 0, 512, 0},
        {plus, 0, 4096, 0},
        {plus, 0, 0, 64 * kMiB},
        {plus, 0, 65536, 300 * kMiB},
        {hfsx, HFS_FORMAT_CASE_SENSITIVE, 8192, 200 * kMiB},
        {hfsx, 0, 1024, 0},
        {plus, journal, 4096, 0},
        {plus, journal, 2048, 100 * kMiB},
        {plus, journal, 0, 100 * kGiB},
        {plus, wrap, 512, 0},
        {plus, wrap, 4096, 0},
        {plus, wrap, 0, 64 * kMiB},
        {plus, wrap | journal, 2048, 300 * kMiB},
        {plus, wrap | journal, 4096, 0},
        {legacy, 0, 0, 0},
        {legacy, 0, 0, 20 * kMiB},
        {legacy, 0, 1024, 60 * kMiB},
    };
    // A failed ASSERT inside judge returns from judge alone, so the remaining cases still run.
    // Each case rewrites the same image file from zeros.
    for (const MatrixCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " flags " << c.flags << " block "
                                        << c.block_size << " size " << c.size);
        judge(c, path("matrix.img"), dir_, nullptr);
    }
}

// Reads from the image file itself, past the library. A failed open or a short read gives an empty
// string, so callers check the size before decoding a structure from it.
std::string read_bytes(const std::string &image, uint64_t offset, size_t n) {
    std::string bytes(n, '\0');
    int fd = open(image.c_str(), O_RDONLY);
    if (fd < 0 || pread(fd, bytes.data(), n, off_t(offset)) != ssize_t(n)) bytes.clear();
    if (fd >= 0) close(fd);
    return bytes;
}

const uint8_t *u8(const std::string &s) {
    return reinterpret_cast<const uint8_t *>(s.data());
}

TEST_F(VolumeFormat, HeaderFieldsOfAJournaledVolume) {
    const std::string image = path("header.img");
    auto p = params(HFS_FORMAT_HFS_PLUS, HFS_FORMAT_JOURNAL, 4096);
    // Encoding 152 does not fit as a bit number in the 64-bit encodings bitmap; it is recorded as
    // bit 48, next to bit 0, as checked below.
    p.text_encoding = 152;
    // The journal's two files take CNIDs 100 and 101, so the header's next ID must be 102.
    p.first_cnid = 100;
    ASSERT_EQ(format_image(image, 256 * kMiB, p), "");
    // Repeats the parameter computation on this copy, because the clump and journal sizes are used
    // below to derive where everything lies.
    ASSERT_EQ(hfs_check_format_parameters(256 * kMiB, &p), 1);
    const std::string h = read_bytes(image, 1024, 512);
    ASSERT_EQ(h, read_bytes(image, 256 * kMiB - 1024, 512)); // the alternate header
    HFSPlusVolumeHeader v;
    hfs_decode_plus_volume_header(u8(h), &v);
    EXPECT_EQ(v.signature, kHFSPlusSigWord);
    EXPECT_EQ(v.version, 4);
    EXPECT_EQ(v.attributes, 0x80002100u);
    EXPECT_EQ(v.fileCount, 2u);
    EXPECT_EQ(v.folderCount, 0u);
    EXPECT_EQ(v.nextCatalogID, 102u);
    EXPECT_EQ(v.encodingsBitmap, 1ull | 1ull << 48);
    EXPECT_EQ(v.blockSize, 4096u);
    // 256 MiB / 4096 is 65536 blocks.
    EXPECT_EQ(v.totalBlocks, 65536u);
    EXPECT_EQ(v.rsrcClumpSize, 65536u);
    EXPECT_EQ(v.dataClumpSize, 65536u);
    // Layout: header block, bitmap, journal info block, journal, extents,
    // catalog, attributes.
    const uint32_t jib = 1 + p.allocation_clump, journal_blocks = uint32_t(p.journal_size / 4096);
    // The header block is followed by the bitmap, so the info block's place depends on the
    // bitmap's size. 65536 bits are 8192 bytes; with a two-block bitmap jib is 3 and the journal
    // starts at block 4.
    EXPECT_EQ(v.journalInfoBlock, jib);
    EXPECT_EQ(v.allocationFile.extents[0].startBlock, 1u);
    EXPECT_EQ(v.allocationFile.totalBlocks, p.allocation_clump);
    EXPECT_EQ(v.extentsFile.extents[0].startBlock, jib + 1 + journal_blocks);
    EXPECT_EQ(v.extentsFile.clumpSize, p.extents_clump * 4096);
    EXPECT_EQ(v.catalogFile.extents[0].startBlock, jib + 1 + journal_blocks + p.extents_clump);
    EXPECT_EQ(v.catalogFile.logicalSize, uint64_t(p.catalog_clump) * 4096);
    const uint32_t end = v.attributesFile.extents[0].startBlock + p.attributes_clump;
    // end is the first block after the attributes file. The next allocation starts ten catalog
    // clumps further on, which leaves free room directly behind the trees.
    EXPECT_EQ(v.nextAllocation, end + 10 * p.catalog_clump);
    // Everything before end is in use, and the one block subtracted is the last, which holds the
    // alternate header.
    EXPECT_EQ(v.freeBlocks, 65536u - end - 1);
    const std::string info = read_bytes(image, uint64_t(jib) * 4096, kJournalInfoBlockSize);
    ASSERT_EQ(info.size(), size_t(kJournalInfoBlockSize));
    JournalInfoBlock decoded;
    hfs_decode_journal_info_block(u8(info), &decoded);
    EXPECT_EQ(decoded.flags, uint32_t(kJIJournalInFSMask | kJIJournalNeedInitMask));
    // The journal's place is stored in bytes, not in blocks, and follows the info block directly.
    EXPECT_EQ(decoded.offset, uint64_t(jib + 1) * 4096);
    EXPECT_EQ(decoded.size, p.journal_size);

    Opened o(image, 256 * kMiB, "r");
    ASSERT_NE(o.volume, nullptr);
    // The journal and its info block each belong to a file in the root, whose single extent must
    // cover exactly those blocks; otherwise the blocks would be marked used without an owner.
    struct Owner {
        const char *name;
        uint32_t start, blocks;
    } owners[] = {{".journal", jib + 1, journal_blocks}, {".journal_info_block", jib, 1}};
    for (const Owner &w : owners) {
        SCOPED_TRACE(w.name);
        hfs_catalog_record r;
        ASSERT_EQ(hfs_catalog_get_record(o.volume, kHFSRootFolderID, w.name, &r, false), 0);
        EXPECT_EQ(r.file.userInfo.fileType, 0x6A726E6Cu);    // jrnl
        EXPECT_EQ(r.file.userInfo.fileCreator, 0x6866732Bu); // hfs+
        EXPECT_EQ(r.file.userInfo.finderFlags, 0x5000);
        EXPECT_EQ(r.file.dataFork.extents[0].startBlock, w.start);
        EXPECT_EQ(r.file.dataFork.extents[0].blockCount, w.blocks);
        EXPECT_EQ(r.file.dataFork.totalBlocks, w.blocks);
    }
}

TEST_F(VolumeFormat, FreshVolumesTakeFoldersAndFragmentedFiles) {
    HFS_REQUIRE_TOOL("icat");
    HFS_REQUIRE_TOOL("7zz");
    struct Case {
        uint32_t kind, flags, block_size;
    } cases[] = {{HFS_FORMAT_HFS_PLUS, 0, 4096},
                 {HFS_FORMAT_HFSX, HFS_FORMAT_CASE_SENSITIVE, 512},
                 {HFS_FORMAT_HFS_PLUS, HFS_FORMAT_JOURNAL, 2048},
                 {HFS_FORMAT_HFS_PLUS, HFS_FORMAT_WRAPPER, 4096}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " flags " << c.flags);
        const std::string image = path("files.img");
        const uint64_t size = 32 * kMiB;
        ASSERT_EQ(format_image(image, size, params(c.kind, c.flags, c.block_size)), "");
        const bool wrapped = c.flags & HFS_FORMAT_WRAPPER;
        std::string a_bytes, b_bytes;
        {
            // The writable volume is confined to this block, so it is closed and its changes are
            // in the image before the read-only open and the tools look at it.
            Opened o(image, size, wrapped ? "w{" : "w");
            ASSERT_NE(o.volume, nullptr) << last_message();
            uint32_t docs = 0;
            ASSERT_EQ(hfs_mkdir(o.volume, kHFSRootFolderID, "Docs", &docs), 0) << last_message();
            HFSFile *a = hfs_open_with_name(o.volume, docs, "frag.bin", "w", 0u, 0u, 0u);
            HFSFile *b = hfs_open_with_name(o.volume, kHFSRootFolderID, "pad.bin", "w", 0u, 0u, 0u);
            ASSERT_TRUE(a && b) << last_message();
            // Alternate growth of two files leaves each in many extents.
            for (uint32_t i = 0; i < 12; i++) {
                // 70000 is no multiple of any block size used here, so each write ends inside a
                // block and the next one has to continue in it.
                const std::string chunk = pattern(70000, i);
                ASSERT_EQ(
                    hfs_write(a, HFSDataFork, int64_t(a_bytes.size()), chunk.data(), chunk.size()),
                    int64_t(chunk.size()));
                a_bytes += chunk;
                ASSERT_EQ(
                    hfs_write(b, HFSDataFork, int64_t(b_bytes.size()), chunk.data(), chunk.size()),
                    int64_t(chunk.size()));
                b_bytes += chunk;
            }
            // More than eight extents means the file needs the extents overflow tree, which a
            // fresh volume holds empty.
            EXPECT_GT(extents_of(a, HFSDataFork).size(), 8u);
            hfs_close(a);
            hfs_close(b);
        }
        Opened o(image, size, wrapped ? "r{" : "r");
        ASSERT_NE(o.volume, nullptr);
        EXPECT_EQ(hfs_check_volume(o.volume, 0, 0), 0) << last_message();
        EXPECT_EQ(check_allocation(o.volume), "");
        auto tree = read_tree(o.volume);
        ASSERT_EQ(tree.count("/Docs/frag.bin"), 1u);
        EXPECT_EQ(read_data(o.volume, tree["/Docs/frag.bin"].cnid), a_bytes);
        ToolResult icat = run_tool({"icat", image, std::to_string(tree["/Docs/frag.bin"].cnid)});
        EXPECT_TRUE(icat.status == 0 && icat.out == a_bytes) << "icat differs";
        if (!wrapped) {
            EXPECT_EQ(check_with_tools(image, o.volume), "");
        } else {
            // A new directory for each case, so a file extracted in an earlier round cannot stand
            // in for this one.
            TempDir out;
            ToolResult x = run_tool({"7zz", "x", "-y", "-o" + out.path(), image});
            std::string got;
            EXPECT_EQ(x.status, 0) << x.out;
            // The extracted tree may or may not begin with a folder named after the volume, so
            // both places are tried.
            EXPECT_TRUE(read_file(out.path() + "/Korvane Test/Docs/frag.bin", &got) ||
                        read_file(out.path() + "/Docs/frag.bin", &got));
            EXPECT_TRUE(got == a_bytes) << "7zz x differs";
        }
    }
}

// Comparison callback that the tree engine asks for. The tree in the next test is created and
// flushed without a single record inserted, so the order it gives has no effect.
int order_nothing(const void *, uint32_t, const void *, uint32_t, void *) {
    return 0;
}

// An extents file of 512-byte nodes too large for the header's map: it
// opens, passes the check, and its map nodes are the B-tree engine's own.
TEST_F(VolumeFormat, EmptyTreeMapNodesMatchTheEngine) {
    const std::string image = path("map.img");
    auto p = params(HFS_FORMAT_HFS_PLUS, 0, 512);
    p.extents_node_size = 512;
    // The header's 2048 bits leave 3952 nodes to be mapped by the map nodes.
    p.extents_clump = 6000; // 6000 nodes: two map nodes beyond the header's 2048 bits
    const uint64_t size = 16 * kMiB;
    ASSERT_EQ(format_image(image, size, p), "") << log();
    Opened o(image, size, "w");
    ASSERT_NE(o.volume, nullptr) << last_message();
    EXPECT_EQ(hfs_check_volume(o.volume, 0, 0), 0) << last_message();
    // Byte offset of the extents file in the image. The volume has no wrapper, so its block 0 is
    // the start of the image.
    const uint64_t at =
        uint64_t(hfs_file_fork(hfs_system_file(o.volume, HFS_SYS_EXTENTS), HFSDataFork)
                     ->extents[0]
                     .startBlock) *
        512;
    // Four nodes: the header, the two map nodes and the free node after them.
    const std::string ours = read_bytes(image, at, 4 * 512);
    HFSFile *f = hfs_open_with_name(o.volume, kHFSRootFolderID, "tree", "w", 0u, 0u, 0u);
    ASSERT_NE(f, nullptr);
    // Builds the reference tree with the engine inside an ordinary file of the same volume, with
    // the same node size and node count, and reads it back through that file.
    bt_tree *tree = bt_create(&hfs_testing::btree_callbacks(), f, order_nothing, 512, 10, 2, 6000);
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(bt_flush(tree), 0);
    EXPECT_EQ(bt_close(tree), 0);
    std::string engine(4 * 512, '\0');
    EXPECT_EQ(hfs_read(f, HFSDataFork, 0, engine.data(), engine.size()), int64_t(engine.size()));
    hfs_close(f);
    // Descriptor and map record of the header node, then the map nodes
    // whole (the node after them is a free one, zero in both).
    EXPECT_EQ(ours.substr(0, 14), engine.substr(0, 14));
    // Bytes 14 to 247 hold the 106-byte header record and the 128-byte user record and are not
    // compared raw. The node counts from the header record are compared decoded further down.
    EXPECT_EQ(ours.substr(248, 512 - 248), engine.substr(248, 512 - 248));
    EXPECT_EQ(ours.substr(512), engine.substr(512));
    BTHeaderRec a, b;
    bt_decode_header(ours.data() + 14, &a);
    bt_decode_header(engine.data() + 14, &b);
    EXPECT_EQ(a.totalNodes, b.totalNodes);
    EXPECT_EQ(a.freeNodes, b.freeNodes);
    // The header node and the two map nodes are the three in use.
    EXPECT_EQ(a.freeNodes, 6000u - 3);
}

TEST_F(VolumeFormat, BadPlacesAndFailingWritesAreRefused) {
    // Beyond the device: refused before any write.
    const std::string image = path("small.img");
    cache_ref fd = sparse_image(image, 8 * kMiB);
    ASSERT_NE(fd, nullptr);
    auto p = params(HFS_FORMAT_HFS_PLUS);
    hfs_error_clear();
    // The volume would run from 4 MiB to 12 MiB on an 8 MiB device. Reading the whole image back
    // as zeros afterwards shows that nothing was written first.
    EXPECT_EQ(hfs_fs_create(fd, 4 * kMiB, 8 * kMiB, &p), nullptr);
    EXPECT_NE(last_message().find("ends beyond the device"), std::string::npos);
    cache_release(fd);
    EXPECT_EQ(read_bytes(image, 0, 8 * kMiB), std::string(8 * kMiB, '\0'));

    // A device that fails its Nth write: a null result and an error or a
    // log line for every N until the format goes through.
    for (uint32_t kind : {HFS_FORMAT_HFS_PLUS, HFS_FORMAT_LEGACY}) {
        bool done = false;
        for (int n = 0; n < 400 && !done; n++) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << " write " << n);
            // Every attempt starts on an empty medium, so nothing written by the previous attempt
            // can help. The string must outlive the device built on it, which is released at the
            // end of the round.
            std::string medium(2 * kMiB, '\0');
            cache_ref device = memory_device(&medium, 512, n);
            // The HFS+ volume gets a journal so that the writes of its extra structures are among
            // those made to fail.
            auto q =
                params(kind, kind == HFS_FORMAT_LEGACY ? 0u : uint32_t(HFS_FORMAT_JOURNAL), 4096);
            clear_log();
            hfs_error_clear();
            HFSVolume *v = hfs_fs_create(device, 0, medium.size(), &q);
            if (v) {
                // A format that goes through but fails to close is not the end yet: the write that
                // fails then lies in the close, and the next n is tried.
                done = hfs_fs_close(v) == 0;
            } else {
                EXPECT_TRUE(hfs_error_code() != 0 || !log().empty());
            }
            cache_release(device);
        }
        // Also fails if 400 attempts are not enough, so the loop cannot end without one complete
        // format.
        EXPECT_TRUE(done);
    }
}

TEST_F(VolumeFormat, OddSizesPlaceTheAlternateHeaderInTheLastWholeSectorButOne) {
    HFS_REQUIRE_TOOL("fsstat");
    HFS_REQUIRE_TOOL("7zz");
    // 3000000 is 5859 sectors and 192 bytes, 1048577 is one byte over 1 MiB, and 1049088 is 2049
    // whole sectors but no multiple of 4096.
    for (const uint64_t size : {3000000ull, 1048577ull, 1049088ull}) {
        SCOPED_TRACE(size);
        const std::string image = path("odd.img");
        ASSERT_EQ(format_image(image, size, params(HFS_FORMAT_HFS_PLUS)), "");
        const std::string primary = read_bytes(image, 1024, 512);
        // The position counts from the end of the last whole sector: for 3000000 bytes that is
        // 2999808 - 1024 = 2998784.
        const std::string alternate = read_bytes(image, size / 512 * 512 - 1024, 512);
        ASSERT_EQ(primary.size(), 512u);
        EXPECT_EQ(hfs_get_be16(u8(primary)), kHFSPlusSigWord);
        EXPECT_EQ(alternate.substr(0, 64), primary.substr(0, 64));
        // The whole blocks lie inside the whole sectors.
        EXPECT_LE(uint64_t(hfs_get_be32(u8(primary) + 44)) * hfs_get_be32(u8(primary) + 40),
                  size / 512 * 512);
        {
            // Opened over the device's whole length, as a checker does.
            Opened o(image, size, "r");
            ASSERT_NE(o.volume, nullptr) << last_message();
            EXPECT_EQ(hfs_check_volume(o.volume, 0, 0), 0) << last_message() << log();
        }
        {
            // A write through such an open keeps the alternate in its place.
            Opened o(image, size, "w");
            // Opening for writing and closing again is the whole step; the destructor checks the
            // close, and the signature is looked for again below.
            ASSERT_NE(o.volume, nullptr) << last_message();
        }
        EXPECT_EQ(read_bytes(image, size / 512 * 512 - 1024, 2), primary.substr(0, 2));
        const ToolResult stat = run_tool({"fsstat", image});
        EXPECT_EQ(stat.status, 0) << stat.err;
        EXPECT_NE(stat.out.find("HFS+"), std::string::npos) << stat.out;
        EXPECT_EQ(run_tool({"7zz", "l", image}).status, 0);
    }
    // An offset that is not a whole sector is refused before any write.
    const std::string image = path("offset.img");
    cache_ref fd = sparse_image(image, 4 * kMiB);
    ASSERT_NE(fd, nullptr);
    auto p = params(HFS_FORMAT_HFS_PLUS);
    // 100 is no multiple of 512. Comparing the whole image with zeros shows that the refusal came
    // first.
    EXPECT_EQ(hfs_fs_create(fd, 100, 2 * kMiB, &p), nullptr);
    cache_release(fd);
    EXPECT_EQ(read_bytes(image, 0, 4 * kMiB), std::string(4 * kMiB, '\0'));
}

cache_ref g_journal_device = nullptr;
std::string g_asked_uuid;
// Stands in for the lookup of a journal device by its UUID and notes which one was asked for. It
// hands out an extra reference, so the test still holds its own and releases it separately. A null
// global plays the missing device.
cache_ref journal_device(const char *uuid) {
    g_asked_uuid = uuid;
    return g_journal_device ? cache_retain(g_journal_device) : nullptr;
}

TEST_F(VolumeFormat, ExternalJournalDeviceIsClearedOrRefused) {
    const char *uuid = "0F6C2E1A-5D84-4E0B-9B1E-2C7D0A3F4B51";
    auto previous = hfs_set_journal_device_lookup(journal_device);
    // Filled with a nonzero byte so that cleared and untouched ranges can be told apart.
    std::string journal(4 * kMiB, '\x5a');
    g_journal_device = memory_device(&journal);
    auto p = params(HFS_FORMAT_HFS_PLUS, HFS_FORMAT_JOURNAL, 4096);
    std::snprintf(p.journal_device_uuid, sizeof p.journal_device_uuid, "%s", uuid);
    p.journal_size = 4 * kMiB;
    const std::string image = path("ext.img");
    ASSERT_EQ(format_image(image, 64 * kMiB, p), "") << log();
    EXPECT_EQ(g_asked_uuid, uuid);
    // The first and last 512 KiB are zero, the middle untouched.
    EXPECT_EQ(journal.substr(0, 512 * 1024), std::string(512 * 1024, '\0'));
    EXPECT_EQ(journal.substr(journal.size() - 512 * 1024), std::string(512 * 1024, '\0'));
    // 1 MiB lies outside both cleared ends of the 4 MiB device.
    EXPECT_EQ(journal[kMiB], '\x5a');
    // The format worked on a copy of p, so the bitmap size that places the info block is computed
    // again here.
    ASSERT_EQ(hfs_check_format_parameters(64 * kMiB, &p), 1);
    const uint32_t jib = 1 + p.allocation_clump;
    const std::string info = read_bytes(image, uint64_t(jib) * 4096, kJournalInfoBlockSize);
    ASSERT_EQ(info.size(), size_t(kJournalInfoBlockSize));
    JournalInfoBlock decoded;
    hfs_decode_journal_info_block(u8(info), &decoded);
    // The flag for a journal inside the volume must be absent, since the journal lies on another
    // device.
    EXPECT_EQ(decoded.flags, uint32_t(kJIJournalNeedInitMask));
    // The UUID text of 36 characters follows the flags (4 bytes), the device signature (32), the
    // offset (8) and the size (8), which makes byte 52.
    EXPECT_EQ(info.substr(52, 36), uuid);
    cache_release(g_journal_device);

    // No such device: error 162 and no volume.
    g_journal_device = nullptr;
    auto q = params(HFS_FORMAT_HFS_PLUS, HFS_FORMAT_JOURNAL, 4096);
    std::snprintf(q.journal_device_uuid, sizeof q.journal_device_uuid, "%s", uuid);
    cache_ref fd = sparse_image(path("ext2.img"), 64 * kMiB);
    hfs_error_clear();
    EXPECT_EQ(hfs_fs_create(fd, 0, 64 * kMiB, &q), nullptr);
    EXPECT_EQ(hfs_error_code(), 162u);
    EXPECT_EQ(last_message(), "Unable to access journal device");
    cache_release(fd);
    hfs_set_journal_device_lookup(previous);
}

// Random valid parameters at small sizes: every volume passes the check and
// the allocation map.
TEST_F(VolumeFormat, RandomParametersMakeSoundVolumes) {
    // A constant seed gives the same twelve volumes on every run, so a failure can be repeated.
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        // A linear congruential step that wraps at 32 bits. The low eight bits are dropped before
        // the modulus because they repeat after short periods.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int round = 0; round < 12; round++) {
        const uint32_t kinds[] = {HFS_FORMAT_HFS_PLUS, HFS_FORMAT_HFSX, HFS_FORMAT_LEGACY};
        const uint32_t kind = kinds[next(3)];
        uint32_t flags = 0;
        if (kind == HFS_FORMAT_HFS_PLUS)
            flags = next(4) & (HFS_FORMAT_WRAPPER | HFS_FORMAT_JOURNAL);
        if (kind == HFS_FORMAT_HFSX)
            flags = next(2) ? uint32_t(HFS_FORMAT_CASE_SENSITIVE) |
                                  (next(2) ? uint32_t(HFS_FORMAT_JOURNAL) : 0u)
                            : 0u;
        // The shift by 0 to 5 gives block sizes from 512 to 16384 bytes; legacy volumes leave the
        // choice to the library.
        const uint32_t block = kind == HFS_FORMAT_LEGACY ? 0 : 512u << next(6);
        auto p = params(kind, flags, block);
        // Gives 16 to 1015. Values up to 15 would be refused.
        p.first_cnid = 16 + next(1000);
        const int64_t minimum = hfs_fs_compute_minimum_format_size(&p);
        ASSERT_GT(minimum, 0);
        // Rounds down to a whole sector and adds one, so the size is a multiple of 512 and cannot
        // fall below the minimum.
        const uint64_t size = (uint64_t(minimum) + next(8 * kMiB)) / 512 * 512 + 512;
        SCOPED_TRACE(testing::Message() << "kind " << kind << " flags " << flags << " block "
                                        << block << " size " << size);
        const std::string image = path("random.img");
        ASSERT_EQ(format_image(image, size, p), "") << log();
        Opened o(image, size, flags & HFS_FORMAT_WRAPPER ? "r{" : "r");
        ASSERT_NE(o.volume, nullptr) << last_message();
        EXPECT_EQ(hfs_check_volume(o.volume, 0, 0), 0) << last_message();
        if (kind != HFS_FORMAT_LEGACY) {
            EXPECT_EQ(check_allocation(o.volume), "");
        }
    }
}

// Every word made only of hex digits and dots becomes "#".
std::string blank_numbers(const std::string &line) {
    // "node 1f, key 3.5" becomes "node #, key #". A word spelled with hex letters alone, such as
    // "bad", turns into "#" too, which does no harm as long as both sides of a comparison pass
    // through here.
    std::string out;
    for (size_t at = 0; at < line.size();) {
        size_t end = at;
        while (end < line.size() && (std::isalnum(uint8_t(line[end])) || line[end] == '.')) end++;
        // A character that belongs to no word is copied as it is. This step and the word step
        // below each move at forward, so the loop ends.
        if (end == at) {
            out += line[at++];
            continue;
        }
        const std::string word = line.substr(at, end - at);
        bool number = true;
        for (char c : word) number = number && (std::isxdigit(uint8_t(c)) || c == '.');
        out += number ? "#" : word;
        at = end;
    }
    return out;
}

// hpfsck's complaints with numbers and the last-mounted version blanked,
// as a set; the "*** Checking ..." headings only show how far it got.
std::set<std::string> hpfsck_lines(const std::string &image) {
    // The time limit of 20 seconds ends a run that hangs. The exit status is not looked at, since
    // just the printed lines are compared.
    ToolResult r = run_tool({"timeout", "20", "hpfsck", image});
    std::set<std::string> lines;
    std::istringstream in(r.out + "\n" + r.err);
    std::string line;
    bool version_line = false;
    while (std::getline(in, line)) {
        // The line after the "last Mounted by" line loses everything before its first tab. Without
        // a tab, min turns npos into the line's size and leaves an empty line, which is dropped
        // below.
        if (version_line) line = line.substr(std::min(line.find('\t'), line.size()));
        version_line = line.find("last Mounted by") != std::string::npos;
        line = blank_numbers(line);
        // Its closing "hpfsck: ..." line varies from run to run on the same
        // image (its errno text is stale): only the checks' lines count.
        if (line.rfind("hpfsck: ", 0) == 0) continue;
        if (!line.empty() && line.rfind("*** Checking", 0) != 0) lines.insert(line);
    }
    return lines;
}

// hpfsck stops early on every image; on ours (bare, wrapped, journaled,
// wrapped and journaled) it may say nothing that it does not say on the
// shared fixtures: macOS's, and for wrappers the wrapped one of another
// HFS+ formatter.
TEST_F(VolumeFormat, HpfsckSaysNothingNewOnOurVolumes) {
    HFS_REQUIRE_TOOL("hpfsck");
    HFS_REQUIRE_TOOL("timeout");
    // The union of the lines from both fixtures. A line counts as known whichever of the two
    // produced it.
    std::set<std::string> known;
    for (const char *name : {"macos-made", "small-frag-wrapped"}) {
        std::string error;
        const std::string image = decompress_fixture(name, dir_.path(), &error);
        ASSERT_FALSE(image.empty()) << error;
        for (const std::string &line : hpfsck_lines(image)) known.insert(line);
    }
    // The four combinations of wrapper and journal, each written over the same image file.
    for (uint32_t flags : {0u, uint32_t(HFS_FORMAT_WRAPPER), uint32_t(HFS_FORMAT_JOURNAL),
                           uint32_t(HFS_FORMAT_WRAPPER | HFS_FORMAT_JOURNAL)}) {
        SCOPED_TRACE(flags);
        const std::string image = path("hpfsck.img");
        ASSERT_EQ(format_image(image, 64 * kMiB, params(HFS_FORMAT_HFS_PLUS, flags)), "");
        for (const std::string &line : hpfsck_lines(image))
            EXPECT_TRUE(known.count(line)) << "hpfsck: " << line;
    }
}
} // namespace
} // namespace hfs_test
