// Resizing volumes that mkfs.fat made and mcopy filled: fsck.fat, every
// file's SHA-256 and minfo after each resize, the refusals, progress, the
// minimum and maximum sizes, corrupt volumes and failed writes.
#include "fat_crafted.h"
#include "fat_fixture.h"
#include "fat_format.h"
#include "fat_internal.h"

#include "libfat/fat_resize.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace fat_test;

namespace {

// A macro rather than a function because GTEST_SKIP returns from the function it stands in. It
// belongs in the test body, ahead of the first call to an outside tool.
#define REQUIRE_TOOLS()                                                                            \
    if (!tools_available()) GTEST_SKIP() << "dosfstools, mtools or blkid missing"

constexpr uint64_t MiB = 1ull << 20;

// Counting newlines catches what the exit status misses. A run that ends with 0 but prints one
// warning has three lines instead of two and fails here.
void expect_silent_fsck(const CommandResult &r) {
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 2) << r.output;
}

// Picks one value out of minfo's text. The newline in front of the key means that it matches only
// at the start of a line, and never on the first line. The search for ':' or '=' begins after the
// key, and the value runs to the end of that line without its leading spaces. So "big size: 81920
// sectors" under the key "big size" gives "81920 sectors", and an absent key gives an empty
// string.
std::string minfo_value(const std::string &out, const std::string &key) {
    size_t at = out.find("\n" + key);
    if (at == std::string::npos) return "";
    at = out.find_first_of(":=", at + 1 + key.size());
    size_t end = out.find('\n', at);
    std::string v = out.substr(at + 1, end - at - 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
}

// SHA-256 of every file below a host folder, by relative path.
std::string manifest(const std::string &dir) {
    // Relative paths in a fixed byte order let two folders be compared as plain strings. With -r
    // an empty folder gives an empty manifest instead of a checksum of empty standard input.
    return run("cd " + fat_test::quoted(dir) +
               " && find . -type f | LC_ALL=C sort | xargs -r sha256sum")
        .output;
}

// A volume whose used clusters lie at both ends: fillers, then root files
// and a nested tree with a fragmented file high up, then most fillers gone.
struct Filled {
    std::unique_ptr<Image> image;
    // Taken from the host's copy, so it doesn't depend on the library or on the image.
    std::string want; // manifest of the files put in
    std::string host;

    // Builds the volume in an order that matters: fillers first, then the files that must survive,
    // and only then the removal of most fillers. If the image could not be made the constructor
    // returns early with want empty, so tests check image->ok() before using the rest.
    Filled(const std::string &mkfs, uint64_t bytes, uint64_t tail) {
        image = std::make_unique<Image>(mkfs, bytes, 0, tail);
        if (!image->ok()) return;
        host = image->host_file("in");
        // The 34 fillers F10 to F43 take 34/40 of the volume, or 85 percent. For 8 MiB a chunk is
        // 209715 bytes and the fillers come to about 7.1 million, which leaves room for the tables
        // and the files that follow.
        uint64_t chunk = bytes / 40;
        std::string fill = image->host_file("fill");
        std::string cmd = "mkdir -p " + fill + " " + host + "/DIR1/DIR2/DIR3 && cd " + fill +
                          " && for i in $(seq -w 10 43); do head -c " + std::to_string(chunk) +
                          " /dev/urandom > F$i.BIN; done";
        run(cmd);
        image->mtools("mcopy", fill + "/F*.BIN ::");
        // Opens two separate holes of one chunk each. FRAG.BIN below is three chunks long, so the
        // holes together can't hold it and part of it must go elsewhere.
        image->mtools("mdel", "::F11.BIN ::F13.BIN");
        run("cd " + host + " && for i in $(seq -w 0 79); do echo root $i > R$i.TXT; done" +
            " && head -c " + std::to_string(3 * chunk) + " /dev/urandom > DIR1/FRAG.BIN" +
            " && echo deep > DIR1/DIR2/DIR3/DEEP.TXT && head -c 5000 /dev/urandom > "
            "DIR1/DIR2/B.BIN");
        image->mtools("mcopy", "-s " + host + "/* ::");
        std::string gone;
        // F12, F20 and F30 are kept, and so is F10, which lies below the loop's range. F13 is
        // already deleted and gets an empty string, so that mdel isn't asked for a file that no
        // longer exists.
        for (int i = 12; i <= 43; i++)
            if (i != 12 && i != 20 && i != 30)
                gone += (i == 13 || i == 11) ? "" : " ::F" + std::to_string(i) + ".BIN";
        image->mtools("mdel", gone);
        // The four surviving fillers join the host folder only now, after the recursive mcopy, so
        // they are part of the manifest without being copied to the volume a second time.
        run("mkdir -p " + host + " && cp " + fill + "/F12.BIN " + fill + "/F20.BIN " + fill +
            "/F30.BIN " + host + "/ && cp " + fill + "/F10.BIN " + host + "/");
        want = manifest(host);
        // mcopy and mdel worked on the image file, so loading comes after the last of them.
        image->load();
    }

    // Every file read back by mcopy against what was put in.
    std::string contents(uint64_t offset) {
        // A new folder for each call keeps files of an earlier extraction out of the manifest,
        // where they could hide a file that the resize lost.
        std::string out = image->host_file("out" + std::to_string(rand()));
        run("mkdir -p " + out);
        // This reads the image file and not the open volume, so after a change through the library
        // the caller has to close the volume and call sync() first.
        mtools("mcopy", image->path(), offset, "-s -n \"::*\" " + fat_test::quoted(out));
        return manifest(out);
    }
};

// Collects what the resize reports. record() is static to fit the plain function pointer and gets
// its object back through the context, so the Progress must outlive the resize call.
struct Progress {
    std::vector<std::pair<int, uint32_t>> calls;
    static void record(int phase, uint32_t value, void *context) {
        static_cast<Progress *>(context)->calls.push_back({phase, value});
    }
    // Each phase starts at 0 and never goes back; values within 0..10000.
    void check() const {
        // No phase is -1, so the first call counts as a phase change and has to report 0.
        int phase = -1;
        uint32_t last = 0;
        for (auto [p, v] : calls) {
            EXPECT_LE(v, 10000u);
            if (p != phase) {
                EXPECT_EQ(v, 0u) << "phase " << p << " announced with " << v;
                phase = p;
            } else {
                EXPECT_GE(v, last) << "phase " << p;
            }
            last = v;
        }
    }
    // Merges only neighbouring calls of the same phase. A phase that came back later would be
    // listed twice, so comparing with a fixed list also proves that phases don't interleave.
    std::vector<int> phases() const {
        std::vector<int> out;
        for (auto [p, v] : calls)
            if (out.empty() || out.back() != p) out.push_back(p);
        return out;
    }
};

// Moves a FAT32 root folder's chain near the volume's end (mkfs.fat always
// puts it at cluster 2), so that a shrink must give it a new first cluster.
void move_root_high(fat_volume *v) {
    // Works on the open volume and leaves it to the caller to close it. The ASSERTs here end only
    // this function, not the test that called it.
    fatbuf *b = fat_fs_table(v);
    std::vector<uint32_t> chain;
    for (uint32_t c = v->info.root_cluster; !fat_is_end(c); c = fatbuf_get_locked(b, c))
        chain.push_back(c);
    // Allocates as many clusters as the old chain has, with the search pointed at the last 64 or
    // so. The old chain stays allocated meanwhile, so the two can't overlap.
    uint32_t high = fat_alloc_chain(b, v->info.cluster_count - 64, uint32_t(chain.size()), 0);
    ASSERT_NE(high, FAT_END);
    uint64_t bytes = uint64_t(v->info.bytes_per_sector) * v->info.sectors_per_cluster;
    std::vector<uint8_t> data(bytes);
    uint32_t to = high;
    for (uint32_t from : chain) {
        // Data clusters are numbered from 2, hence the subtraction. With 512-byte clusters,
        // cluster 2 lies at base and cluster 100 at base + 98 * 512 = base + 50176.
        uint64_t base = v->offset + fat_fs_data_offset(v);
        ASSERT_EQ(cache_read(v->cache, base + (from - 2) * bytes, data.data(), bytes), 0);
        ASSERT_EQ(cache_write(v->cache, base + (to - 2) * bytes, data.data(), bytes), 0);
        to = fatbuf_get_locked(b, to);
    }
    // Freed only after every cluster has been copied. The new root number and the dirty flag
    // follow, so that closing the volume stores the number in the boot sector; otherwise the disk
    // would still name the freed chain.
    ASSERT_EQ(fat_free_chain(b, chain[0]), 0);
    v->info.root_cluster = high;
    v->boot_dirty = true;
}

enum Target { MINIMUM, BETWEEN, GROW };

// One parameter set: the mkfs.fat options, the volume's size before the resize, the FAT type
// expected from them and the kind of size to go to.
struct ResizeCase {
    const char *name;
    const char *mkfs;
    uint64_t bytes;
    int type;
    Target target;
};

// GoogleTest finds this by overload and prints the case's name in failures instead of the struct's
// raw bytes.
void PrintTo(const ResizeCase &c, std::ostream *os) {
    *os << c.name;
}

class Resize : public ::testing::TestWithParam<ResizeCase> {};

// Runs the whole path: fill with the tools, resize and close through the library, write the image
// back, then let fsck.fat, mcopy and minfo judge the file independently.
TEST_P(Resize, ToolsFindEveryFileIntact) {
    REQUIRE_TOOLS();
    const ResizeCase &c = GetParam();
    // Growing needs room behind the volume, so the image gets half its size extra: 8 MiB becomes
    // 12 MiB.
    uint64_t tail = c.target == GROW ? c.bytes / 2 : 0;
    Filled f(c.mkfs, c.bytes, tail);
    ASSERT_TRUE(f.image->ok()) << f.image->error();
    ASSERT_EQ(f.contents(0), f.want);

    fat_volume *v = f.image->open("w");
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(fat_fs_type(v), c.type);
    // The volume is closed, checked by fsck.fat and reopened before the resize, so a mistake in
    // moving the root shows up here and isn't blamed on the resize.
    if (c.type == FAT32 && c.target == MINIMUM) {
        move_root_high(v);
        ASSERT_EQ(fat_fs_close(v), 0);
        f.image->sync();
        expect_silent_fsck(f.image->fsck());
        v = f.image->open("w");
        ASSERT_NE(v, nullptr);
    }
    uint32_t old_root = fat_fs_info(v)->root_cluster;
    uint64_t minimum = fat_fs_compute_minimum_size(v, nullptr, nullptr, nullptr);
    ASSERT_GT(minimum, 0u);
    ASSERT_LT(minimum, c.bytes);
    EXPECT_EQ(fat_fs_compute_maximum_size(v) >= c.bytes, true);
    // The midpoint is rounded down to a whole sector because the new total is compared exactly
    // below. A minimum of 5001 sectors and a volume of 24576 have their middle at 14788.5, which
    // becomes 14788.
    uint64_t size = c.target == MINIMUM   ? minimum
                    : c.target == BETWEEN ? (minimum + c.bytes) / 2 / 512 * 512
                                          : c.bytes + tail;
    Progress progress;
    v = fat_fs_resize(v, size, Progress::record, &progress);
    ASSERT_NE(v, nullptr) << fat_last_error();
    // A copy, because the volume is closed before these values are compared with what the tools
    // report.
    const fat_info info = *fat_fs_info(v);
    EXPECT_EQ(uint64_t(info.total_sectors) * 512, size);
    // The table answers for the new clusters at once: the last one is free.
    if (c.target == GROW) {
        // Cluster numbers run from 2 to cluster_count + 1, so this is the highest valid one.
        EXPECT_EQ(fatbuf_get_locked(fat_fs_table(v), info.cluster_count + 1), FAT_FREE);
    }
    ASSERT_EQ(fat_fs_close(v), 0);
    f.image->sync();
    // Cuts the file to the volume's new size, so a chain or file that still reached past the end
    // would have nothing to read.
    if (c.target != GROW)
        run("truncate -s " + std::to_string(size) + " " + fat_test::quoted(f.image->path()));

    progress.check();
    std::vector<int> phases = progress.phases();
    // The FATs lie in front of the data. Longer tables need the data out of their way first, while
    // a shrink can write the shorter tables and move the data down last.
    if (c.target == GROW)
        EXPECT_EQ(phases, (std::vector<int>{FAT_RESIZE_DATA, FAT_RESIZE_FATS, FAT_RESIZE_ZERO}));
    else
        EXPECT_EQ(phases,
                  (std::vector<int>{FAT_RESIZE_RELOCATE, FAT_RESIZE_FATS, FAT_RESIZE_DATA}));
    // The root was put near the old end, beyond the new size, so it must have a new first cluster,
    // and one within the valid range that ends at cluster_count + 1.
    if (c.type == FAT32 && c.target == MINIMUM) {
        EXPECT_NE(info.root_cluster, old_root);
        EXPECT_LT(info.root_cluster, info.cluster_count + 2);
    }

    expect_silent_fsck(fsck(f.image->path(), 0, size));
    EXPECT_EQ(f.contents(0), f.want);
    std::string m = f.image->mtools("minfo", "::").output;
    // The 16-bit total holds at most 65535 sectors, and FAT32 always uses the 32-bit one. FAT16
    // grown to 12 MiB has 24576 sectors and is read from "small size"; FAT32 is read from "big
    // size".
    std::string total =
        minfo_value(m, info.total_sectors > 0xFFFF || c.type == FAT32 ? "big size" : "small size");
    EXPECT_EQ(total, std::to_string(info.total_sectors) + " sectors") << m;
    EXPECT_EQ(minfo_value(m, c.type == FAT32 ? "Big fatlen" : "sectors per fat"),
              std::to_string(info.sectors_per_fat))
        << m;
    if (c.type == FAT32) {
        EXPECT_EQ(minfo_value(m, "rootCluster"), std::to_string(info.root_cluster)) << m;
    }

    // Still a volume we open (over its new size), and resize back.
    f.image->load();
    v = fat_fs_open(f.image->device(), f.image->offset(), size, "w");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(fat_fs_cluster_count(v), info.cluster_count);
    EXPECT_EQ(fat_fs_close(v), 0);
}

// The sizes keep each volume within its type before the resize. 40 MiB at one sector per cluster
// is 81920 sectors, above the 65541 clusters that FAT32 needs here, and 12 MiB at two sectors
// gives about 12000 clusters, above FAT16's 4101.
INSTANTIATE_TEST_SUITE_P(
    Volumes, Resize,
    ::testing::Values(ResizeCase{"FAT16_minimum", "-F 16 -s 1", 8 * MiB, FAT16, MINIMUM},
                      ResizeCase{"FAT16_between", "-F 16 -s 2", 12 * MiB, FAT16, BETWEEN},
                      ResizeCase{"FAT16_grow", "-F 16 -s 1", 8 * MiB, FAT16, GROW},
                      ResizeCase{"FAT32_minimum", "-F 32 -s 1", 48 * MiB, FAT32, MINIMUM},
                      ResizeCase{"FAT32_between", "-F 32 -s 1", 48 * MiB, FAT32, BETWEEN},
                      ResizeCase{"FAT32_grow", "-F 32 -s 1", 40 * MiB, FAT32, GROW}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

// A FAT16 volume of 8 MiB with small files and a folder at its far end.
struct HighFiles {
    // FILL.BIN goes in first and takes 11719 clusters of 512 bytes, which pushes the small files
    // and D behind it. Deleting it leaves them high above a large hole, so a shrink to the minimum
    // has to move them.
    Image image{"-F 16 -s 1", 8 * MiB, 0, 0};
    HighFiles() {
        std::string in = image.host_file("in");
        run("mkdir -p " + in + "/D && head -c 6000000 /dev/urandom > " + in +
            "/FILL.BIN && head -c 1500 /dev/urandom > " + in +
            "/A.BIN && head -c 700 /dev/urandom > " + in + "/B.BIN && echo x > " + in + "/D/X.TXT");
        image.mtools("mcopy", in + "/FILL.BIN ::");
        image.mtools("mcopy", "-s " + in + "/A.BIN " + in + "/B.BIN " + in + "/D ::");
        image.mtools("mdel", "::FILL.BIN");
        image.load();
    }
};

// Resizes and returns 0 or the library's error, with whatever went to stderr in text. The volume
// is used up either way: on success the result is closed here, on failure nothing is left to
// close. Callers must not touch v afterwards and open a new one for each attempt.
int resize_error(fat_volume *v, uint64_t size, std::string *text = nullptr) {
    testing::internal::CaptureStderr();
    fat_volume *r = fat_fs_resize(v, size, nullptr, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    if (text) *text = err;
    if (r) {
        EXPECT_EQ(fat_fs_close(r), 0);
        return 0;
    }
    return fat_last_error();
}

TEST(ResizeRefusals, ErrorsBeforeAnyWrite) {
    REQUIRE_TOOLS();
    HighFiles h;
    ASSERT_TRUE(h.image.ok());
    // The 1 MiB case has only 2048 sectors, too few for 4101 clusters of one sector. The 9 MiB
    // case passes the end because the image was made without a tail.
    MemoryState &s = memory_state(h.image.device());
    struct {
        const char *name;
        uint64_t size;
        int error;
        const char *text;
    } cases[] = {
        {"below 4101 clusters", 1 * MiB, FAT_ERR_TOO_MANY_CLUSTERS, "Too many clusters!"},
        {"past the disk's end", 9 * MiB, FAT_ERR_INTERNAL, "past the end"},
    };
    std::vector<uint8_t> before = memory_device_bytes(h.image.device(), 0, 8 * MiB);
    for (auto &c : cases) {
        fat_volume *v = h.image.open("w");
        ASSERT_NE(v, nullptr);
        // Cleared after the open, so that the list holds only writes made by the resize.
        s.writes.clear();
        std::string text;
        EXPECT_EQ(resize_error(v, c.size, &text), c.error) << c.name;
        EXPECT_NE(text.find(c.text), std::string::npos) << c.name << ": " << text;
        EXPECT_TRUE(s.writes.empty()) << c.name;
    }
    EXPECT_TRUE(memory_device_bytes(h.image.device(), 0, 8 * MiB) == before);
}

TEST(ResizeRefusals, TooSmallForTheUsedClustersLeavesTheImageAlone) {
    REQUIRE_TOOLS();
    Image image("-F 16 -s 1", 8 * MiB);
    std::string in = image.host_file("big.bin");
    run("head -c 4000000 /dev/urandom > " + in);
    image.mtools("mcopy", in + " ::");
    image.load();
    std::vector<uint8_t> before = memory_device_bytes(image.device(), 0, 8 * MiB);
    fat_volume *v = image.open("w");
    ASSERT_NE(v, nullptr);
    uint64_t minimum = fat_fs_compute_minimum_size(v, nullptr, nullptr, nullptr);
    MemoryState &s = memory_state(image.device());
    s.writes.clear();
    std::string text;
    // The file takes 7813 clusters, well over FAT16's floor of 4101, so the minimum is set by the
    // used clusters. Going 4096 bytes below it therefore runs out of space instead of failing on
    // the cluster count.
    EXPECT_EQ(resize_error(v, minimum - 4096, &text), FAT_ERR_NO_SPACE);
    EXPECT_NE(text.find("resize too small"), std::string::npos) << text;
    EXPECT_TRUE(s.writes.empty());
    EXPECT_TRUE(memory_device_bytes(image.device(), 0, 8 * MiB) == before);
}

TEST(ResizeRefusals, Fat12FreeCountAndFat32Limit) {
    REQUIRE_TOOLS();
    // The 1 MiB tail makes room for the 3 MiB asked for, so the refusal doesn't come from the end
    // of the disk.
    Image fat12("-F 12", 2 * MiB, 0, MiB);
    fat_volume *v = fat12.open("w");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(resize_error(v, 3 * MiB), FAT_ERR_INTERNAL);

    Image fat32("-F 32 -s 1", 40 * MiB);
    v = fat32.open("w");
    ASSERT_NE(v, nullptr);
    // 30 MiB is 61440 sectors, fewer than the 65541 clusters needed at one sector each.
    EXPECT_EQ(resize_error(v, 30 * MiB), FAT_ERR_TOO_MANY_CLUSTERS);

    // FSInfo's free count off by two.
    std::vector<uint8_t> info = memory_device_bytes(fat32.device(), 512, 512);
    // The count is stored little-endian at byte 488 of the FSInfo sector, which is sector 1 here.
    // It is patched on the device before the next open, so that the volume starts with the wrong
    // number.
    uint32_t free = info[488] | info[489] << 8 | info[490] << 16 | uint32_t(info[491]) << 24;
    free -= 2;
    memory_device_put(fat32.device(), 512 + 488, &free, 4);
    v = fat32.open("w");
    ASSERT_NE(v, nullptr);
    std::string text;
    // 36 MiB is 73728 sectors, enough for 65541 clusters and their tables, so the size itself is
    // acceptable and only the count can stop the resize.
    EXPECT_EQ(resize_error(v, 36 * MiB, &text), FAT_ERR_INCONSISTENT);
    EXPECT_NE(text.find("free cluster count mismatch; volume inconsistent (found " +
                        std::to_string(free + 2) + " free but volume indicates " +
                        std::to_string(free) + " free)"),
              std::string::npos)
        << text;
}

TEST(ResizeRefusals, SameClusterCountChangesOnlyTheTotal) {
    REQUIRE_TOOLS();
    TempDir dir;
    // The extra 4096 bytes are eight sectors, room for the up to seven that the total may gain
    // below.
    cache_ref device = memory_device_create(20 * MiB + 4096);
    fat_format_parameters p{};
    p.sectors_per_cluster = 8;
    fat_volume *v = fat_fs_create(device, 0, 20 * MiB, &p);
    ASSERT_NE(v, nullptr);
    uint32_t count = fat_fs_cluster_count(v);
    uint32_t fat = fat_fs_info(v)->sectors_per_fat;
    uint32_t total = fat_fs_info(v)->total_sectors;
    uint32_t k = fat_fs_info(v)->sectors_per_cluster;
    // The fewest or the most sectors that hold the same clusters.
    uint32_t most = fat_fs_info(v)->first_data_sector + count * k + k - 1;
    // Up to k - 1 sectors can trail the last cluster without forming another. With first data
    // sector 100, 5000 clusters and k = 8 the total may be 40100 to 40107. If the volume is
    // already at the top, the bottom is taken, so the total does change.
    if (most == total) most -= k - 1;
    ASSERT_LE(most * 512ull, 20 * MiB + 4096);
    ASSERT_EQ(fat_fs_close(v), 0);
    v = fat_fs_open(device, 0, 20 * MiB, "w");
    ASSERT_NE(v, nullptr);
    v = fat_fs_resize(v, most * 512ull, nullptr, nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(fat_fs_cluster_count(v), count);
    EXPECT_EQ(fat_fs_info(v)->sectors_per_fat, fat);
    EXPECT_EQ(fat_fs_info(v)->total_sectors, most);
    MemoryState &s = memory_state(device);
    // Cleared between the resize and the close, so what is counted is the close alone.
    s.writes.clear();
    ASSERT_EQ(fat_fs_close(v), 0);
    ASSERT_EQ(s.writes.size(), 1u); // the boot sector
    EXPECT_EQ(s.writes[0].first, 0u);
    ASSERT_TRUE(memory_device_save(device, dir.file("disk.img")));
    cache_release(device);
    expect_silent_fsck(fsck(dir.file("disk.img"), 0, most * 512ull));
}

TEST(ResizeSizes, MinimumMaximumAndSkip) {
    REQUIRE_TOOLS();
    Image fat16("-F 16 -s 1", 8 * MiB);
    fat_volume *v = fat16.open("r");
    ASSERT_NE(v, nullptr);
    // Empty: the least FAT16 count, 4101 clusters.
    uint64_t fat_sectors = (4103 * 2 + 511) / 512;
    // 4101 clusters need 4103 table entries, as the first two are reserved. At two bytes each that
    // is 8206 bytes, or 17 sectors per FAT. The 32 is the fixed root folder, which FAT16 keeps
    // outside the clusters.
    EXPECT_EQ(fat_fs_compute_minimum_size(v, nullptr, nullptr, nullptr),
              (4101 + 2 * fat_sectors + 32 + fat_fs_info(v)->reserved_sectors) * 512);
    EXPECT_EQ(fat_fs_compute_maximum_size(v),
              (65508 + 2 * ((65510 * 2 + 511) / 512) + 32 + fat_fs_info(v)->reserved_sectors) *
                  512ull);
    EXPECT_EQ(fat_fs_close(v), 0);

    Image fat32("-F 32 -s 1", 40 * MiB);
    v = fat32.open("r");
    ASSERT_NE(v, nullptr);
    // With the free count unknown, the first call returns 0 and clears skip. The second call,
    // given the cleared flag, returns the real size and fills in the count.
    v->info.free_clusters = FAT_UNKNOWN;
    uint8_t skip = 1;
    EXPECT_EQ(fat_fs_compute_minimum_size(v, &skip, nullptr, nullptr), 0u);
    EXPECT_EQ(skip, 0);
    // 65543 entries of four bytes fill 513 sectors. The sum below has no root folder term because
    // FAT32 keeps the root in ordinary clusters.
    uint64_t fat = (65543ull * 4 + 511) / 512;
    EXPECT_EQ(fat_fs_compute_minimum_size(v, &skip, nullptr, nullptr),
              (65541 + 2 * fat + v->info.reserved_sectors) * 512);
    EXPECT_NE(v->info.free_clusters, FAT_UNKNOWN);
    EXPECT_EQ(fat_fs_close(v), 0);
}

TEST(ResizeCorrupt, BrokenChainsAndLoopsAreErrors) {
    REQUIRE_TOOLS();
    struct {
        const char *name;
        const char *text;
        void (*corrupt)(fat_volume *);
    } cases[] = {
        {"cross-linked", "cross-linked chain",
         [](fat_volume *v) {
             fat_dir *root = fat_opendir(v, "", nullptr);
             fat_dir_record a, b;
             ASSERT_EQ(fat_dir_find(root, "A.BIN", &a), 0);
             ASSERT_EQ(fat_dir_find(root, "B.BIN", &b), 0);
             // Both entries now start at the same cluster, so a walk over all files meets A.BIN's
             // chain twice.
             b.first_cluster = a.first_cluster;
             EXPECT_EQ(fat_dir_write_entry(root, "B.BIN", &b), 0);
             fat_closedir(root);
         }},
        {"out of range", "Found FAT entry OOR",
         [](fat_volume *v) {
             fat_dir *root = fat_opendir(v, "", nullptr);
             fat_dir_record a;
             ASSERT_EQ(fat_dir_find(root, "A.BIN", &a), 0);
             fat_closedir(root);
             // The folder entry still points at this cluster, but its link is now 0, which is
             // neither a data cluster nor an end mark.
             ASSERT_EQ(fatbuf_set_locked(fat_fs_table(v), a.first_cluster, 0), 0);
         }},
        {"folder loop", "cross-linked chain",
         [](fat_volume *v) {
             fat_dir *d = fat_opendir(v, "D", nullptr);
             fat_dir_record x;
             ASSERT_EQ(fat_dir_find(d, "X.TXT", &x), 0);
             x.attributes = FAT_ATTR_DIRECTORY;
             // X.TXT becomes a folder that starts at D's own first cluster, so following it leads
             // back into D. The walk has to notice the cluster it has already seen, or it would
             // never end.
             x.first_cluster = fat_file_record(fat_dir_file(d))->first_cluster;
             x.size = 0;
             EXPECT_EQ(fat_dir_write_entry(d, "X.TXT", &x), 0);
             fat_closedir(d);
         }},
    };
    for (auto &c : cases) {
        HighFiles h;
        ASSERT_TRUE(h.image.ok());
        fat_volume *v = h.image.open("w");
        ASSERT_NE(v, nullptr);
        c.corrupt(v);
        // Closing and reopening makes the resize work from the damage as stored, not from state
        // left in the first volume.
        ASSERT_EQ(fat_fs_close(v), 0);
        v = h.image.open("w");
        ASSERT_NE(v, nullptr);
        uint64_t minimum = fat_fs_compute_minimum_size(v, nullptr, nullptr, nullptr);
        std::string text;
        // Shrinking to the minimum with files lying high requires relocation, and so the look at
        // the chains that finds the damage.
        EXPECT_EQ(resize_error(v, minimum, &text), FAT_ERR_INCONSISTENT) << c.name;
        EXPECT_NE(text.find(c.text), std::string::npos) << c.name << ": " << text;
    }
}

// Each write of a small shrink fails in turn: a null result and nothing
// leaked, unless the block mover's retry got the write through, when the
// volume must be whole.
TEST(ResizeCorrupt, EveryFailedWriteOfAShrink) {
    REQUIRE_TOOLS();
    HighFiles h;
    ASSERT_TRUE(h.image.ok());
    h.image.sync();
    MemoryState &s = memory_state(h.image.device());
    fat_volume *v = h.image.open("w");
    ASSERT_NE(v, nullptr);
    uint64_t minimum = fat_fs_compute_minimum_size(v, nullptr, nullptr, nullptr);
    // A first run without failures counts the writes, which gives the loop below its range.
    s.writes.clear();
    v = fat_fs_resize(v, minimum, nullptr, nullptr);
    ASSERT_NE(v, nullptr);
    long total = long(s.writes.size());
    fat_fs_free(v);
    ASSERT_GT(total, 0);
    for (long n = 0; n < total; n++) {
        h.image.load();
        v = h.image.open("w");
        ASSERT_NE(v, nullptr);
        // Lets n writes pass before the failure, so 0 hits the very first one. It goes back to -1
        // right after the resize, so that the close below isn't hit as well.
        s.writes_until_failure = n;
        testing::internal::CaptureStderr();
        fat_volume *r = fat_fs_resize(v, minimum, nullptr, nullptr);
        testing::internal::GetCapturedStderr();
        s.writes_until_failure = -1;
        if (r) {
            ASSERT_EQ(fat_fs_close(r), 0) << n;
            h.image.sync();
            expect_silent_fsck(fsck(h.image.path(), 0, minimum));
        } else {
            EXPECT_NE(fat_last_error(), 0) << n;
        }
    }
}

} // namespace
