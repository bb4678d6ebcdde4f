// Resizing volumes that mkntfs made and ntfs-3g filled: a shrink moves only
// the runs past the new end (the mirror and fragmented files among them), a
// grow moves nothing and gains free space; ntfs-3g's tools, sleuthkit and our
// check accept the result and every file reads back unchanged.
#include "libntfs/ntfs.h"
#include "ntfs_test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <unistd.h>

using namespace ntfs_testing;

namespace {

// Shrinks and grows NTFS volumes with ntfs_resize and checks that file contents, table positions
// and outside tools still agree. For larger volumes, read_sums hashes the files before the resize,
// and expect_accepted hashes them again afterwards and runs the tools. The small fixture keeps the
// expected bytes in memory and compares them through an open volume, in several tests on a memory
// device that counts writes and notices those outside a guarded range. Where an image file is
// used, the tests cut or extend it themselves, after the cache is released. Most target sizes are
// whole clusters plus one sector, which holds the backup boot sector.
struct progress_log {
    std::vector<std::pair<uint32_t, uint32_t>> steps;
    // Static, so that it can be passed to ntfs_resize as a plain function. The context must point
    // to the progress_log that collects the steps.
    static void record(uint32_t phase, uint32_t value, void *context) {
        static_cast<progress_log *>(context)->steps.push_back({phase, value});
    }
};

// Files of `clusters` clusters each; every other one is cut to nothing, then
// a file as large as the holes fills them in several runs, and one file
// gets a named stream.
std::map<std::string, std::string> fill_fragmented(const scratch_dir &dir, const std::string &path,
                                                   uint32_t cluster_size, int files,
                                                   uint64_t clusters) {
    // The commands are gathered into one script. With set -e the first ntfscp or ntfstruncate that
    // fails ends it, so one status check covers them.
    std::string script = "set -e\n";
    // The 100 bytes less leave the last cluster partly filled without changing the cluster count:
    // 175 clusters of 4096 give 716700 bytes, which still need 175. The product must be above 100,
    // or the subtraction wraps.
    uint64_t bytes = clusters * cluster_size - 100;
    for (int i = 0; i < files; ++i) {
        std::string host = dir.file("h" + std::to_string(i));
        EXPECT_TRUE(write_file(host, pattern_bytes(bytes, uint32_t(i))));
        script += "ntfscp -f -q " + quote(path) + " " + quote(host) + " /f" + std::to_string(i) +
                  " >/dev/null 2>&1\n";
    }
    // ntfstruncate wants a record number, not a path, so awk picks it from the ntfsls listing by
    // exact name.
    for (int i = 0; i < files; i += 2)
        script += "ntfstruncate -f -q " + quote(path) + " $(ntfsls -f -i " + quote(path) +
                  " | awk '$2==\"f" + std::to_string(i) + "\"{print $1}') 0 >/dev/null 2>&1\n";
    std::string frag = dir.file("frag");
    // With 20 files this is the size of five of them, more than one hole holds, so the file has to
    // be spread over several.
    EXPECT_TRUE(write_file(frag, pattern_bytes(bytes * (files / 4), 999)));
    script += "ntfscp -f -q " + quote(path) + " " + quote(frag) + " /frag >/dev/null 2>&1\n";
    std::string side = dir.file("side");
    EXPECT_TRUE(write_file(side, pattern_bytes(3 * cluster_size + 7, 555)));
    tool_result r = run_tool(script);
    EXPECT_EQ(r.status, 0) << r.out;
    // /f1 has an odd number and so was not emptied. The stream is added after the script has
    // finished with the image.
    EXPECT_TRUE(ntfs_copy_in(path, side, "/f1", "side"));
    // Only the names are set here, and read_sums fills in the hashes. The emptied files are left
    // out.
    std::map<std::string, std::string> sums;
    for (int i = 1; i < files; i += 2) sums["/f" + std::to_string(i)] = "";
    sums["/frag"] = "";
    sums["/f1:side"] = "";
    return sums;
}

// Replaces each hash in the map and keeps its names, so the same map shape serves before and after
// a resize. A name such as "/f1:side" is split at the colon into the file "/f1" and its stream
// "side".
void read_sums(const std::string &path, std::map<std::string, std::string> *sums) {
    for (auto &[name, sum] : *sums) {
        std::vector<uint8_t> bytes;
        size_t colon = name.find(':');
        bool ok = colon == std::string::npos
                      ? ntfs_cat(path, name, &bytes)
                      : ntfs_cat(path, name.substr(0, colon), &bytes, name.substr(colon + 1));
        EXPECT_TRUE(ok) << name;
        sum = sha256_hex(bytes);
    }
}

// What every reader must say of a resized volume.
void expect_accepted(const std::string &path, uint64_t size,
                     const std::map<std::string, std::string> &sums) {
    struct tool_case {
        const char *what;
        std::string command;
    };
    // ntfsfix and ntfsresize get their no-action options, so the image stays as the resize left it
    // for the readers that follow.
    const tool_case tools[] = {
        {"ntfsfix", "ntfsfix -n " + quote(path)},
        {"ntfsresize", "ntfsresize -f --info --no-action " + quote(path)},
        {"ntfsls", "ntfsls -f -R -a " + quote(path)},
        {"fsstat", "fsstat -f ntfs " + quote(path)},
    };
    for (const tool_case &t : tools) {
        tool_result r = run_tool(t.command + " 2>&1");
        EXPECT_EQ(r.status, 0) << t.what << "\n" << r.out;
    }
    // The copy supplies the names to read, and its hashes are overwritten before the comparison
    // with the old ones.
    std::map<std::string, std::string> now = sums;
    read_sums(path, &now);
    EXPECT_EQ(now, sums);
    cache_ref cache = open_image_cache(path, true);
    ntfs_volume *v = ntfs_volume_alloc();
    // A failed assertion here leaves only this helper, and the calling test goes on.
    ASSERT_EQ(ntfs_open(v, cache, 0, size, "r"), 0) << ntfs_last_error(v);
    EXPECT_EQ(ntfs_check(v, false), 0);
    ntfs_free(v);
    cache_release(cache);
}

// Reads a file in the root directory through an open volume. A missing name, a stream that does
// not open and a short read all give an empty vector, which cannot equal the non-empty contents
// the tests expect.
std::vector<uint8_t> read_all(ntfs_volume *v, const std::string &name) {
    uint64_t ref = ntfs_lookup_name(v, NTFS_FILE_ROOT, name.c_str());
    if (ref == ~0ull) return {};
    ntfs_stream *s = ntfs_open_stream(v, ref & NTFS_RECORD_NUMBER_MASK, NTFS_AT_DATA, nullptr);
    if (!s) return {};
    std::vector<uint8_t> bytes(ntfs_stream_size(s));
    if (ntfs_read_stream(s, 0, bytes.data(), bytes.size()) != int64_t(bytes.size())) bytes.clear();
    ntfs_close_stream(s);
    return bytes;
}

class NtfsResizeSmall : public ::testing::Test {
  protected:
    scratch_dir dir;
    std::string path;
    uint64_t size = 8ull << 20;
    // Expected bytes by file number: contents[i] belongs to /g followed by i.
    std::vector<std::vector<uint8_t>> contents;
    void SetUp() override {
        if (!have_tool("mkntfs")) GTEST_SKIP() << "ntfs-3g missing";
        path = dir.file("v.img");
        ASSERT_TRUE(make_volume(path, size, 512, 4096, "Small"));
    }
    // Works on the image file by path, so it runs before the test opens the volume or copies the
    // image. Numbering starts at 0 on each call while contents grows, so one call per test keeps
    // the two in step.
    void put_files(int count, uint64_t bytes) {
        for (int i = 0; i < count; ++i) {
            contents.push_back(pattern_bytes(bytes, uint32_t(40 + i)));
            ASSERT_TRUE(ntfs_put(dir, path, "/g" + std::to_string(i), contents.back()));
        }
    }
    void expect_files(ntfs_volume *v) {
        for (size_t i = 0; i < contents.size(); ++i)
            EXPECT_EQ(read_all(v, "g" + std::to_string(i)), contents[i]) << i;
    }
};

// To 1000 clusters: $Bitmap is 128 bytes with the bits past the end set.
TEST_F(NtfsResizeSmall, ToAThousandClustersTheBitmapTailIsSet) {
    put_files(4, 300000);
    cache_ref cache = open_image_cache(path, true);
    ntfs_volume *v = ntfs_volume_alloc();
    ASSERT_EQ(ntfs_open(v, cache, 0, size, "w"), 0);
    // One sector is taken off before dividing: (1000 * 4096 + 512 - 512) / 4096 = 1000 clusters.
    ASSERT_EQ(ntfs_resize(v, 1000 * 4096 + 512, nullptr, nullptr), 0) << ntfs_last_error(v);
    EXPECT_EQ(ntfs_cluster_count(v), 1000u);
    ntfs_stream *bitmap = ntfs_open_stream(v, NTFS_FILE_BITMAP, NTFS_AT_DATA, nullptr);
    // 1000 bits need 125 bytes, and the bitmap is rounded up to a multiple of 8, giving 128 bytes
    // or 1024 bits.
    ASSERT_EQ(ntfs_stream_size(bitmap), 128u);
    std::vector<uint8_t> bits(128);
    ASSERT_EQ(ntfs_read_stream(bitmap, 0, bits.data(), 128), 128);
    ntfs_close_stream(bitmap);
    // The 24 spare bits must read as used, or clusters past the end could be handed out. Cluster
    // 1000 is bit 0 of byte 125.
    for (uint32_t c = 1000; c < 1024; ++c) EXPECT_TRUE(bits[c / 8] & (1u << (c % 8))) << c;
    EXPECT_EQ(ntfs_check(v, false), 0);
    expect_files(v);
    EXPECT_EQ(ntfs_close(v), 0);
    cache_release(cache);
    // The cut puts the backup boot sector in the last sector of the file, where tools look for it.
    ASSERT_EQ(truncate(path.c_str(), 1000 * 4096 + 512), 0);
    tool_result fix = run_tool("ntfsfix -n " + quote(path) + " 2>&1");
    EXPECT_EQ(fix.status, 0) << fix.out;
}

// No room below the new end: 10, the old size, and a volume every reader
// still accepts. Sizes out of range: 12 before any write.
TEST_F(NtfsResizeSmall, NoRoomOrABadSizeLeavesTheVolumeAsItWas) {
    // A 5 MiB file in an 8 MiB volume cannot fit below a 4 MiB end.
    put_files(1, 5ull << 20);
    memory_device device;
    device.bytes = read_file(path);
    device.guard_end = size;
    cache_ref cache = memory_cache_create(&device);
    ntfs_volume *v = ntfs_volume_alloc();
    ASSERT_EQ(ntfs_open(v, cache, 0, size, "w"), 0);
    uint64_t clusters = ntfs_cluster_count(v);
    struct size_case {
        uint64_t bytes;
        uint32_t error;
    };
    // The layout errors are sizes that make no volume or exceed the opened range, with UINT64_MAX
    // to catch overflow in the arithmetic. The other two are possible sizes, but too small for
    // what is in use.
    const size_case cases[] = {
        {0, NTFS_ERR_BAD_LAYOUT},          {512, NTFS_ERR_BAD_LAYOUT},
        {20 * 4096, NTFS_ERR_FRAGMENTED},  {size + 4096, NTFS_ERR_BAD_LAYOUT},
        {UINT64_MAX, NTFS_ERR_BAD_LAYOUT}, {4ull << 20, NTFS_ERR_FRAGMENTED},
    };
    // All sizes are tried on the same open volume, so each call also shows that the refusal before
    // it left the volume usable.
    for (const size_case &c : cases) {
        // The write count must not move at all, even when the size is valid and only the search
        // for room fails.
        uint64_t writes = device.writes;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ntfs_resize(v, c.bytes, nullptr, nullptr), -1) << c.bytes;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(ntfs_last_error(v), c.error) << c.bytes;
        EXPECT_EQ(ntfs_cluster_count(v), clusters);
        EXPECT_EQ(device.writes, writes) << c.bytes;
    }
    EXPECT_EQ(ntfs_check(v, false), 0);
    expect_files(v);
    EXPECT_EQ(ntfs_close(v), 0);
    cache_release(cache);
    EXPECT_EQ(device.guard_violations, 0u);
    // The tools need a file, so the device's bytes are written out once the cache has been
    // released.
    ASSERT_TRUE(write_file(path, device.bytes));
    tool_result fix = run_tool("ntfsfix -n " + quote(path) + " 2>&1");
    EXPECT_EQ(fix.status, 0) << fix.out;
    std::vector<uint8_t> back;
    ASSERT_TRUE(ntfs_cat(path, "/g0", &back));
    EXPECT_EQ(back, contents[0]);
}

// A volume inside a larger image: the shrink writes nothing outside its range.
TEST_F(NtfsResizeSmall, InsideALargerImageNothingOutsideIsTouched) {
    put_files(4, 300000);
    // The 8 MiB volume lies from 2 MiB to 10 MiB, with 2 MiB of filler on either side.
    uint64_t offset = 2ull << 20, image = 12ull << 20;
    memory_device device;
    device.bytes.assign(image, 0x5C);
    std::vector<uint8_t> volume = read_file(path);
    std::copy(volume.begin(), volume.end(), device.bytes.begin() + long(offset));
    device.guard_start = offset;
    // The guard ends at the old size, since the shrink may still write to the part it gives up.
    device.guard_end = offset + size;
    cache_ref cache = memory_cache_create(&device);
    ntfs_volume *v = ntfs_volume_alloc();
    ASSERT_EQ(ntfs_open(v, cache, offset, size, "w"), 0);
    // The new size counts from the start of the volume, not from the start of the image.
    ASSERT_EQ(ntfs_resize(v, (6ull << 20) + 512, nullptr, nullptr), 0) << ntfs_last_error(v);
    EXPECT_EQ(ntfs_check(v, false), 0);
    expect_files(v);
    EXPECT_EQ(ntfs_close(v), 0);
    cache_release(cache);
    EXPECT_EQ(device.guard_violations, 0u);
    // ASSERT stops at the first changed byte, where EXPECT could print a line for each of
    // millions.
    for (uint64_t i = 0; i < offset; ++i) ASSERT_EQ(device.bytes[i], 0x5C) << i;
    for (uint64_t i = offset + size; i < image; ++i) ASSERT_EQ(device.bytes[i], 0x5C) << i;
    // Only the shrunken volume is written out, because ntfsfix expects the boot sector at the
    // start of the file.
    ASSERT_TRUE(write_file(path, std::vector<uint8_t>(device.bytes.begin() + long(offset),
                                                      device.bytes.begin() + long(offset) +
                                                          long((6ull << 20) + 512))));
    tool_result fix = run_tool("ntfsfix -n " + quote(path) + " 2>&1");
    EXPECT_EQ(fix.status, 0) << fix.out;
}

// Failing every write from the Nth on in a small shrink, for every N until it succeeds:
// -1 with 5, nothing written outside the volume, and every file reads back
// unchanged, from the old volume or the new.
TEST_F(NtfsResizeSmall, AFailedWriteLeavesEveryFileReadable) {
    put_files(6, 400000);
    std::vector<uint8_t> pristine = read_file(path);
    uint64_t target = (6ull << 20) + 512;
    bool succeeded = false;
    int failures = 0;
    for (uint64_t n = 1; n < 2000 && !succeeded; ++n) {
        memory_device device;
        // Each round starts from the same bytes, so the Nth write is counted along the same path
        // every time.
        device.bytes = pristine;
        device.guard_end = size;
        cache_ref cache = memory_cache_create(&device);
        ntfs_volume *v = ntfs_volume_alloc();
        ASSERT_EQ(ntfs_open(v, cache, 0, size, "w"), 0);
        // Reset after the open, so that write 1 is the first one made by the resize or the close.
        device.writes = 0;
        device.fail_write_at = n;
        device.fail_after = true; // the device is gone from there on (the mover retries once)
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int r = ntfs_resize(v, target, nullptr, nullptr);
        // Read before ntfs_close, as the volume cannot be asked afterwards.
        uint32_t error = ntfs_last_error(v);
        int closed = ntfs_close(v);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        cache_release(cache);
        // The failing write was never reached, so this round ran in full. If the work takes 50
        // writes, n = 51 is the first to end here.
        if (device.writes < n) {
            EXPECT_EQ(r, 0) << error;
            EXPECT_EQ(closed, 0);
            succeeded = true;
        } else {
            ++failures;
            // Writes can be held in the cache until the close, so the failure may show up in
            // either result.
            EXPECT_TRUE(r == -1 || closed == -1)
                << n << " at " << device.log[n - 1].offset << "+" << device.log[n - 1].length;
            if (r == -1) {
                EXPECT_EQ(error, uint32_t(NTFS_ERR_IO)) << n;
            }
        }
        EXPECT_EQ(device.guard_violations, 0u);
        device.fail_write_at = 0;
        device.fail_after = false;
        // A new cache on the same bytes makes the files come from the device and not from blocks
        // the old cache held. The device works again by now.
        cache = memory_cache_create(&device);
        v = ntfs_volume_alloc();
        // The old size is passed whichever of the two volumes the failure left behind.
        ASSERT_EQ(ntfs_open(v, cache, 0, size, "r!"), 0) << n << " " << ntfs_last_error(v);
        expect_files(v);
        ntfs_free(v);
        cache_release(cache);
        // The rounds after a first failure would mostly repeat it, so the loop stops there.
        if (HasFailure()) break;
    }
    EXPECT_TRUE(succeeded);
    // Guards against a resize that hardly writes, which would pass without testing much.
    EXPECT_GT(failures, 10);
}

// Our own format puts $MFT at a third of the volume and the mirror at the
// middle: a shrink to a quarter moves $MFT, its bitmap, the mirror and every
// table above, and the boot sector follows them.
TEST(NtfsResizeOwnFormat, ShrinkMovesTheMftAndItsMirror) {
    if (!have_tool("ntfscp") || !have_tool("fsstat"))
        GTEST_SKIP() << "ntfs-3g or sleuthkit missing";
    scratch_dir dir;
    std::string path = dir.file("o.img");
    uint64_t size = 32ull << 20;
    // Creates an empty 32 MiB file for ntfs_format to fill.
    ASSERT_EQ(run_tool("truncate -s " + std::to_string(size) + " " + quote(path)).status, 0);
    {
        // The block ends with the cache released, so the helpers that open the image by path next
        // see all that was written.
        cache_ref cache = open_image_cache(path, true);
        ntfs_volume *v = ntfs_volume_alloc();
        ASSERT_EQ(ntfs_format(v, cache, 0, size, "Own"), 0);
        EXPECT_EQ(ntfs_close(v), 0);
        cache_release(cache);
    }
    std::map<std::string, std::string> sums;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(
            ntfs_put(dir, path, "/o" + std::to_string(i), pattern_bytes(300000, uint32_t(i))));
        sums["/o" + std::to_string(i)] = "";
    }
    read_sums(path, &sums);
    image_geometry before;
    ASSERT_TRUE(read_geometry(path, 0, &before));
    // 8 MiB is 2048 clusters of 4096 bytes. A third and a half of 32 MiB both lie above that, so
    // $MFT and its mirror have to move.
    uint64_t small = (8ull << 20) + 512;
    {
        cache_ref cache = open_image_cache(path, true);
        ntfs_volume *v = ntfs_volume_alloc();
        ASSERT_EQ(ntfs_open(v, cache, 0, size, "w"), 0);
        ASSERT_EQ(ntfs_resize(v, small, nullptr, nullptr), 0) << ntfs_last_error(v);
        EXPECT_EQ(ntfs_check(v, false), 0);
        EXPECT_EQ(ntfs_close(v), 0);
        cache_release(cache);
    }
    ASSERT_EQ(truncate(path.c_str(), off_t(small)), 0);
    image_geometry after;
    // The positions come from the image itself, which shows that the boot sector names the new
    // places.
    ASSERT_TRUE(read_geometry(path, 0, &after));
    EXPECT_LT(after.mft_lcn, 2048u);
    EXPECT_NE(after.mft_lcn, before.mft_lcn);
    EXPECT_LT(after.mftmirr_lcn, 2048u);
    expect_accepted(path, small, sums);
}

struct resize_geometry {
    uint32_t sector_size, cluster_size;
};

class NtfsResize : public ::testing::TestWithParam<resize_geometry> {};

TEST_P(NtfsResize, ShrinkMovesRunsPastTheEndAndGrowMovesNothing) {
    if (!have_tool("mkntfs") || !have_tool("ntfstruncate") || !have_tool("fsstat"))
        GTEST_SKIP() << "ntfs-3g or sleuthkit missing";
    resize_geometry g = GetParam();
    scratch_dir dir;
    std::string path = dir.file("v.img");
    uint64_t size = 48ull << 20;
    ASSERT_TRUE(make_volume(path, size, g.sector_size, g.cluster_size, "Rsz"));
    // About 14 MiB of files from the data zone up past the middle.
    uint64_t per_file = std::max<uint64_t>(1, (700ull << 10) / g.cluster_size);
    std::map<std::string, std::string> sums =
        fill_fragmented(dir, path, g.cluster_size, 20, per_file);
    read_sums(path, &sums);
    image_geometry before;
    ASSERT_TRUE(read_geometry(path, 0, &before));

    // Shrink to 3/8: the mirror at the middle moves, and the files past it.
    uint64_t small = (size * 3 / 8) / g.cluster_size * g.cluster_size + g.sector_size;
    {
        cache_ref cache = open_image_cache(path, true);
        ntfs_volume *v = ntfs_volume_alloc();
        ASSERT_EQ(ntfs_open(v, cache, 0, size, "w"), 0);
        progress_log log;
        ASSERT_EQ(ntfs_resize(v, small, progress_log::record, &log), 0) << ntfs_last_error(v);
        EXPECT_EQ(ntfs_cluster_count(v), (small - g.sector_size) / g.cluster_size);
        ASSERT_GE(log.steps.size(), 3u);
        // A shrink reports phase 1 with no value yet, then rising values up to 10000, and ends
        // with phase 0.
        EXPECT_EQ(log.steps.front(), std::make_pair(1u, NTFS_PROGRESS_UNKNOWN));
        EXPECT_EQ(log.steps.back(), std::make_pair(0u, NTFS_PROGRESS_UNKNOWN));
        uint32_t last = 0;
        // Leaves out the first and last steps, which carry the unknown marker and would break the
        // rising order.
        for (size_t i = 1; i + 1 < log.steps.size(); ++i) {
            EXPECT_EQ(log.steps[i].first, 1u);
            EXPECT_GE(log.steps[i].second, last);
            last = log.steps[i].second;
        }
        EXPECT_EQ(last, 10000u);
        EXPECT_EQ(ntfs_close(v), 0);
        cache_release(cache);
    }
    ASSERT_EQ(truncate(path.c_str(), off_t(small)), 0);
    image_geometry after;
    ASSERT_TRUE(read_geometry(path, 0, &after));
    EXPECT_NE(after.mftmirr_lcn, before.mftmirr_lcn);
    EXPECT_LT(after.mftmirr_lcn, (small - g.sector_size) / g.cluster_size);
    // The shrink leaves the volume marked dirty, and a tool other than our own has to see the
    // mark.
    tool_result info = run_tool("ntfsinfo -f -m " + quote(path) + " 2>&1");
    EXPECT_NE(info.out.find("DIRTY"), std::string::npos) << info.out;
    expect_accepted(path, small, sums);

    // Grow back: only phase 0, nothing moves, and the gain is free space.
    ASSERT_EQ(truncate(path.c_str(), off_t(size)), 0);
    {
        cache_ref cache = open_image_cache(path, true);
        ntfs_volume *v = ntfs_volume_alloc();
        ASSERT_EQ(ntfs_open(v, cache, 0, size, "w!"), 0);
        ASSERT_EQ(ntfs_check(v, false), 0);
        // Taken before the grow, as the base for the free-space comparison below.
        uint64_t used = ntfs_used_cluster_count(v);
        progress_log log;
        ASSERT_EQ(ntfs_resize(v, size, progress_log::record, &log), 0) << ntfs_last_error(v);
        EXPECT_EQ(log.steps,
                  (std::vector<std::pair<uint32_t, uint32_t>>{{0u, NTFS_PROGRESS_UNKNOWN}}));
        // This size has no extra sector, so one cluster is lost to the backup boot sector: 48 MiB
        // with 4096-byte clusters gives 12287, not 12288.
        EXPECT_EQ(ntfs_cluster_count(v), (size - g.sector_size) / g.cluster_size);
        EXPECT_EQ(ntfs_check(v, false), 0);
        // Only $Bitmap's own growth is new.
        uint64_t bitmap_clusters =
            (size / g.cluster_size / 8 + g.cluster_size - 1) / g.cluster_size;
        EXPECT_LE(ntfs_used_cluster_count(v), used + bitmap_clusters);
        EXPECT_EQ(ntfs_close(v), 0);
        cache_release(cache);
    }
    image_geometry grown;
    ASSERT_TRUE(read_geometry(path, 0, &grown));
    // Growing must leave both tables where the shrink put them, even with room above.
    EXPECT_EQ(grown.mftmirr_lcn, after.mftmirr_lcn);
    EXPECT_EQ(grown.mft_lcn, after.mft_lcn);
    expect_accepted(path, size, sums);
}

// The sizes include clusters smaller than a 1024-byte record, clusters equal to a sector, and 64
// KiB clusters.
INSTANTIATE_TEST_SUITE_P(Geometries, NtfsResize,
                         ::testing::Values(resize_geometry{512, 512}, resize_geometry{512, 4096},
                                           resize_geometry{4096, 4096},
                                           resize_geometry{512, 65536}),
                         [](const auto &info) {
                             // Test names may hold only letters, digits and underscores, so a pair
                             // becomes, for example, s512_c4096.
                             return "s" + std::to_string(info.param.sector_size) + "_c" +
                                    std::to_string(info.param.cluster_size);
                         });

} // namespace
