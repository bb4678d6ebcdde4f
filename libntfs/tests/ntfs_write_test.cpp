// Writing: overwrites, filling sparse holes, size changes, labels and boot
// fields, the log reset at close, and failing writes at every step. Every
// change is read back by ntfs-3g's tools or sleuthkit after the volume closed.
#include "libntfs/ntfs.h"
#include "ntfs_test_support.h"

#include <gtest/gtest.h>

using namespace ntfs_testing;

namespace {

// Each test puts files on a 16 MiB volume with outside tools, changes them through the library,
// closes, and lets outside tools read the result. The order matters: the tools see the image file,
// so open() and close() bracket the library's part, and checks with them come after close(). The
// fixture holds one volume on one cache, and both pointers are null while nothing is open. The
// derived fixture swaps the file for a device in memory, which logs writes, can fail a chosen one
// and counts those outside the volume.
class NtfsWrite : public ::testing::Test {
  protected:
    scratch_dir dir;
    std::string path;
    uint64_t size = 16ull << 20;
    cache_ref cache = nullptr;
    ntfs_volume *v = nullptr;
    void SetUp() override {
        if (!have_tool("ntfscp")) GTEST_SKIP() << "ntfs-3g missing";
        path = dir.file("v.img");
        ASSERT_TRUE(make_volume(path, size, 512, 4096, "Writes"));
    }
    // Cleans up after a test that stopped early or never closed. The volume goes before the cache
    // it uses, and the null checks skip what close() has already given up.
    void TearDown() override {
        if (v) ntfs_free(v);
        if (cache) cache_release(cache);
    }
    void open() {
        cache = open_image_cache(path, true);
        v = ntfs_volume_alloc();
        ASSERT_EQ(ntfs_open(v, cache, 0, size, "w"), 0) << ntfs_last_error(v);
    }
    // ntfs_close ends the volume's life even if it reports an error, so the pointer is cleared at
    // once and TearDown cannot free it again. The result is returned only after the cache is
    // released.
    int close() {
        int r = ntfs_close(v);
        v = nullptr;
        cache_release(cache);
        cache = nullptr;
        return r;
    }
    uint64_t record_of(const char *name) {
        uint64_t ref = ntfs_lookup_name(v, NTFS_FILE_ROOT, name);
        EXPECT_NE(ref, UINT64_MAX) << name;
        // A file reference carries a sequence number in its top 16 bits; the mask leaves the
        // record number that the other calls take.
        return ref & NTFS_RECORD_NUMBER_MASK;
    }
    // Call it after close(): ntfsfix runs with -n, so it only checks. The log must also consist of
    // nothing but 0xFF bytes, which is its reset state.
    void expect_clean() {
        tool_result fix = run_tool("ntfsfix -n " + quote(path));
        EXPECT_EQ(fix.status, 0) << fix.out;
        EXPECT_NE(fix.out.find("was processed successfully"), std::string::npos) << fix.out;
        std::vector<uint8_t> log;
        ASSERT_TRUE(ntfs_cat(path, "/$LogFile", &log));
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(std::count(log.begin(), log.end(), 0xFF), long(log.size()));
    }
    std::string istat(uint64_t record) {
        return run_tool("istat " + quote(path) + " " + std::to_string(record)).out;
    }
};

TEST_F(NtfsWrite, OverwritesAreSeenByNtfscat) {
    std::vector<uint8_t> data = pattern_bytes(100000, 1);
    ASSERT_TRUE(ntfs_put(dir, path, "/file", data));
    ASSERT_TRUE(ntfs_put(dir, path, "/file", pattern_bytes(40, 2), "note"));
    open();
    ntfs_stream *s = ntfs_open_stream(v, record_of("file"), NTFS_AT_DATA, nullptr);
    ASSERT_TRUE(s);
    std::vector<uint8_t> patch = pattern_bytes(9000, 3);
    // Bytes 3000 to 12000 begin and end inside a cluster, so the old data around them in the first
    // and third clusters must survive.
    ASSERT_EQ(ntfs_write_non_resident(s, 3000, patch.data(), patch.size()), 9000);
    // A write never grows the stream: the part past the end is not written.
    EXPECT_EQ(ntfs_write_non_resident(s, 99990, patch.data(), 100), 10);
    ntfs_close_stream(s);
    s = ntfs_open_stream(v, record_of("file"), NTFS_AT_DATA, "note");
    ASSERT_TRUE(s);
    // The small named stream is clipped in the same way: 13 bytes at 30 in a stream of 40 store
    // 10.
    EXPECT_EQ(ntfs_write_non_resident(s, 30, "0123456789abc", 13), 10);
    ntfs_close_stream(s);
    ASSERT_EQ(close(), 0);
    std::copy(patch.begin(), patch.end(), data.begin() + 3000);
    std::copy(patch.begin(), patch.begin() + 10, data.begin() + 99990);
    std::vector<uint8_t> theirs;
    ASSERT_TRUE(ntfs_cat(path, "/file", &theirs));
    EXPECT_EQ(theirs, data);
    ASSERT_TRUE(ntfs_cat(path, "/file", &theirs, "note"));
    std::vector<uint8_t> note = pattern_bytes(40, 2);
    std::memcpy(note.data() + 30, "0123456789", 10);
    EXPECT_EQ(theirs, note);
    expect_clean();
}

TEST_F(NtfsWrite, WritingPastTheInitializedSizeZeroesTheGap) {
    std::vector<uint8_t> data = pattern_bytes(20000, 12);
    ASSERT_TRUE(ntfs_put(dir, path, "/init", data));
    // The first file put on a fresh volume gets record 64, the second 65; several tests count on
    // that. Offset 0x38 is the initialized size, so bytes from 5000 on now read as zero although
    // the clusters still hold the pattern.
    ASSERT_TRUE(patch_record(path, 0, 64, [](std::vector<uint8_t> &r) {
        ntfs_put64(r.data() + find_attribute(r, 0x80) + 0x38, 5000);
    }));
    open();
    ntfs_stream *s = ntfs_open_stream(v, 64, NTFS_AT_DATA, nullptr);
    ASSERT_TRUE(s);
    // The gap from 5000 to 15000 has to be zeroed on disk. If only the initialized size moved to
    // 15010, the old pattern would show through there.
    ASSERT_EQ(ntfs_write_non_resident(s, 15000, "0123456789", 10), 10);
    ntfs_close_stream(s);
    ASSERT_EQ(close(), 0);
    // Zero is also expected after 15010, where the initialized size still hides the old bytes.
    std::vector<uint8_t> expect(20000, 0);
    std::copy(data.begin(), data.begin() + 5000, expect.begin());
    std::memcpy(expect.data() + 15000, "0123456789", 10);
    std::vector<uint8_t> theirs;
    ASSERT_TRUE(ntfs_cat(path, "/init", &theirs));
    EXPECT_EQ(theirs, expect);
    if (have_tool("istat")) {
        EXPECT_NE(istat(64).find("init_size: 15010"), std::string::npos) << istat(64);
    }
}

TEST_F(NtfsWrite, WritingIntoAHoleAllocatesOneUnit) {
    std::vector<uint8_t> head = pattern_bytes(5000, 4);
    ASSERT_TRUE(ntfs_put(dir, path, "/sparse", head));
    // Growing the file from 5000 to 300000 bytes leaves the tail as a hole.
    tool_result t = run_tool("ntfstruncate -f " + quote(path) + " 64 0x80 '' 300000");
    ASSERT_EQ(t.status, 0) << t.out;
    // A 16-cluster unit whatever ntfs-3g chose for this sparse attribute.
    ASSERT_TRUE(patch_record(path, 0, 64, [](std::vector<uint8_t> &r) {
        uint32_t a = find_attribute(r, 0x80);
        // 0x8000 is the sparse flag. Without it the unit size patched below would have no hole to
        // act on.
        ASSERT_EQ(ntfs_le16(r.data() + a + 0x0C) & 0x8000, 0x8000);
        // The unit is stored as a power of two, so 4 means 16 clusters.
        r[a + 0x22] = 4;
    }));
    // Counts the clusters that take up disk space; holes are part of the run list but have no
    // place on the volume.
    auto real_clusters = [&](ntfs_stream *s) {
        uint64_t n = 0;
        ntfs_run_iterator *it = ntfs_runs_of_stream(s, 0);
        for (const ntfs_run *r; (r = ntfs_next_run(it));)
            if (r->offset != NTFS_SPARSE_LCN) n += r->count;
        ntfs_free_run_iterator(it);
        return n;
    };
    open();
    ntfs_stream *s = ntfs_open_stream(v, 64, NTFS_AT_DATA, nullptr);
    ASSERT_TRUE(s);
    uint64_t before = real_clusters(s);
    std::vector<uint8_t> hundred = pattern_bytes(100, 5);
    // The 5000 bytes of data lie in the first unit, and offset 65546 falls in the second. These
    // 100 bytes must therefore allocate 16 clusters at once.
    ASSERT_EQ(ntfs_write_non_resident(s, 16 * 4096 + 10, hundred.data(), 100), 100);
    EXPECT_EQ(real_clusters(s), before + 16);
    EXPECT_EQ(ntfs_stream_size(s), 300000u);
    ntfs_close_stream(s);
    ASSERT_EQ(close(), 0);
    // The rest of the new unit must read as zeros, not as what the clusters held before.
    std::vector<uint8_t> expect(300000, 0);
    std::copy(head.begin(), head.end(), expect.begin());
    std::copy(hundred.begin(), hundred.end(), expect.begin() + 16 * 4096 + 10);
    std::vector<uint8_t> theirs;
    ASSERT_TRUE(ntfs_cat(path, "/sparse", &theirs));
    EXPECT_EQ(theirs, expect);
    if (have_tool("istat")) {
        EXPECT_NE(istat(64).find("size: 300000"), std::string::npos);
    }
    expect_clean();
}

TEST_F(NtfsWrite, ResizingUpdatesFileNameAndParentIndex) {
    ASSERT_TRUE(ntfs_put(dir, path, "/res", pattern_bytes(300, 6)));
    ASSERT_TRUE(ntfs_put(dir, path, "/nonres", pattern_bytes(20000, 7)));
    open();
    uint64_t res = record_of("res"), nonres = record_of("nonres");
    ntfs_stream *s = ntfs_open_stream(v, res, NTFS_AT_DATA, nullptr);
    ASSERT_TRUE(s);
    ASSERT_EQ(ntfs_truncate_stream(s, 600), 0);
    ntfs_close_stream(s);
    s = ntfs_open_stream(v, nonres, NTFS_AT_DATA, nullptr);
    ASSERT_TRUE(s);
    ntfs_stream *peer = ntfs_open_stream(v, nonres, NTFS_AT_DATA, nullptr);
    ASSERT_TRUE(peer);
    std::vector<uint8_t> probe(30000);
    // Reading through the second handle before the resize gives it the chance to keep the old size
    // and runs, which the checks further down would expose. The request for 30000 bytes stops at
    // the old end.
    ASSERT_EQ(ntfs_read_stream(peer, 0, probe.data(), probe.size()), 20000);
    ASSERT_EQ(ntfs_truncate_stream(s, 50000), 0);
    ntfs_close_stream(s);
    // Another handle on the same attribute sees the new size and runs.
    EXPECT_EQ(ntfs_stream_size(peer), 50000u);
    ASSERT_EQ(ntfs_read_stream(peer, 20000, probe.data(), probe.size()), 30000);
    // The grown part has to read as zeros, whatever its new clusters contained.
    EXPECT_EQ(std::count(probe.begin(), probe.end(), 0), 30000);
    ntfs_close_stream(peer);
    ASSERT_EQ(close(), 0);
    std::vector<uint8_t> expect_res = pattern_bytes(300, 6);
    expect_res.resize(600, 0);
    std::vector<uint8_t> expect_nonres = pattern_bytes(20000, 7);
    expect_nonres.resize(50000, 0);
    std::vector<uint8_t> theirs;
    ASSERT_TRUE(ntfs_cat(path, "/res", &theirs));
    EXPECT_EQ(theirs, expect_res);
    ASSERT_TRUE(ntfs_cat(path, "/nonres", &theirs));
    EXPECT_EQ(theirs, expect_nonres);
    std::string listing = run_tool("ntfsls -l " + quote(path)).out;
    // The spaces around the number keep it from matching inside a longer one.
    EXPECT_NE(listing.find("     600 "), std::string::npos) << listing;
    EXPECT_NE(listing.find("   50000 "), std::string::npos) << listing;
    if (have_tool("istat")) {
        // 50000 bytes need 13 clusters of 4096, which is 53248 allocated.
        EXPECT_NE(istat(nonres).find("Allocated Size: 53248   \tActual Size: 50000"),
                  std::string::npos)
            << istat(nonres);
        EXPECT_NE(istat(res).find("Actual Size: 600"), std::string::npos) << istat(res);
    }
    expect_clean();

    // Shrinking frees the clusters past the end.
    open();
    // The record number from the first session still holds, as closing and reopening does not move
    // the file.
    s = ntfs_open_stream(v, nonres, NTFS_AT_DATA, nullptr);
    ASSERT_TRUE(s);
    ASSERT_EQ(ntfs_truncate_stream(s, 3000), 0);
    ntfs_close_stream(s);
    ASSERT_EQ(close(), 0);
    ASSERT_TRUE(ntfs_cat(path, "/nonres", &theirs));
    EXPECT_EQ(theirs, std::vector<uint8_t>(expect_nonres.begin(), expect_nonres.begin() + 3000));
    listing = run_tool("ntfsls -l " + quote(path)).out;
    EXPECT_NE(listing.find("    3000 "), std::string::npos) << listing;
    expect_clean();
}

TEST(NtfsWriteExtension, StreamsInExtensionRecordsAreWritten) {
    if (!have_tool("zstd") || !have_tool("ntfscat")) GTEST_SKIP() << "zstd or ntfs-3g missing";
    scratch_dir dir;
    std::string path = dir.file("r.img");
    ASSERT_EQ(
        run_tool("zstd -q -d -f " +
                 quote(std::string(KORVANE_SOURCE_DIR) + "/libntfs/tests/data/reading.img.zst") +
                 " -o " + quote(path))
            .status,
        0);
    // The size comes from the unpacked image, as this volume was not made by the test.
    uint64_t size = read_file(path).size();
    std::vector<uint8_t> before;
    ASSERT_TRUE(ntfs_cat(path, "/streams.bin", &before, "s24"));
    // The nine bytes written at offset 3 must lie inside the stream, because a write does not grow
    // it.
    ASSERT_GT(before.size(), 20u);
    cache_ref cache = open_image_cache(path, true);
    ntfs_volume *v = ntfs_volume_alloc();
    ASSERT_EQ(ntfs_open(v, cache, 0, size, "w"), 0);
    uint64_t record = ntfs_lookup_name(v, NTFS_FILE_ROOT, "streams.bin") & NTFS_RECORD_NUMBER_MASK;
    ntfs_stream *s = ntfs_open_stream(v, record, NTFS_AT_DATA, "s24");
    ASSERT_TRUE(s);
    ASSERT_EQ(ntfs_write_non_resident(s, 3, "EXTENSION", 9), 9);
    ntfs_close_stream(s);
    EXPECT_EQ(ntfs_close(v), 0);
    cache_release(cache);
    // The expected content is the old stream with nine bytes replaced, so damage anywhere else in
    // it would show too.
    std::memcpy(before.data() + 3, "EXTENSION", 9);
    std::vector<uint8_t> after;
    ASSERT_TRUE(ntfs_cat(path, "/streams.bin", &after, "s24"));
    EXPECT_EQ(after, before);
    tool_result fix = run_tool("ntfsfix -n " + quote(path));
    EXPECT_EQ(fix.status, 0) << fix.out;
}

TEST_F(NtfsWrite, AddedAttributesAreReadByNtfscat) {
    ASSERT_TRUE(ntfs_put(dir, path, "/host", pattern_bytes(10, 13)));
    open();
    ntfs_file_record *record = ntfs_file(v, 64);
    ASSERT_TRUE(record);
    ASSERT_EQ(ntfs_add_resident_attribute(record, NTFS_AT_DATA, "small", 5, "hello", 0), 0);
    std::vector<uint8_t> data = pattern_bytes(9000, 14);
    // Three clusters hold 12288 bytes, enough for the 9000. The count is checked after the call
    // because a shorter run could not take all the data.
    ntfs_run run{0, 3};
    ASSERT_EQ(ntfs_allocate_run(v, &run), 0);
    ASSERT_EQ(run.count, 3u);
    ASSERT_EQ(ntfs_add_non_resident_attribute(record, NTFS_AT_DATA, "large", &run, data.size(),
                                              data.data()),
              0);
    // No room: the record is left as it was.
    std::vector<uint8_t> huge(2000, 1);
    EXPECT_EQ(ntfs_add_resident_attribute(record, NTFS_AT_DATA, "huge", 2000, huge.data(), 0), -1);
    EXPECT_EQ(ntfs_last_error(v), 14u);
    // The record is written after the refused attribute as well, so anything left behind by the
    // failed call would reach the disk and ntfsfix.
    ASSERT_EQ(ntfs_write_file_entry(record), 0);
    ntfs_release_file(record);
    ASSERT_EQ(close(), 0);
    std::vector<uint8_t> theirs;
    ASSERT_TRUE(ntfs_cat(path, "/host", &theirs, "small"));
    EXPECT_EQ(std::string(theirs.begin(), theirs.end()), "hello");
    ASSERT_TRUE(ntfs_cat(path, "/host", &theirs, "large"));
    EXPECT_EQ(theirs, data);
    ASSERT_TRUE(ntfs_cat(path, "/host", &theirs));
    EXPECT_EQ(theirs, pattern_bytes(10, 13));
    tool_result fix = run_tool("ntfsfix -n " + quote(path));
    EXPECT_EQ(fix.status, 0) << fix.out;
}

TEST_F(NtfsWrite, AttributesInSeveralExtentsAreNotResized) {
    ASSERT_TRUE(ntfs_put(dir, path, "/ext", pattern_bytes(40000, 8)));
    // Claim the first extent maps only part of the allocation.
    ASSERT_TRUE(patch_record(path, 0, 64, [](std::vector<uint8_t> &r) {
        uint32_t a = find_attribute(r, 0x80);
        // Offset 0x18 is the last cluster number this extent maps. 40000 bytes fill ten clusters,
        // 0 to 9, so a 3 makes the attribute look as if it went on in another extent.
        ntfs_put64(r.data() + a + 0x18, 3);
    }));
    open();
    ntfs_stream *s = ntfs_open_stream(v, 64, NTFS_AT_DATA, nullptr);
    ASSERT_TRUE(s);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ntfs_truncate_stream(s, 100000), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ntfs: truncating extended attribute is not supported\n");
    EXPECT_EQ(ntfs_last_error(v), 14u);
    // No close() follows; TearDown frees the volume and the cache.
    ntfs_close_stream(s);
}

TEST_F(NtfsWrite, LabelsReadBackAndAreCutAt128Units) {
    open();
    EXPECT_EQ(ntfs_set_volume_name(v, ""), -1);
    EXPECT_EQ(ntfs_last_error(v), 9u);
    // The letters outside ASCII show that the label is converted from UTF-8 and back, not copied
    // byte by byte.
    ASSERT_EQ(ntfs_set_volume_name(v, "Grüße"), 0);
    ASSERT_EQ(close(), 0);
    EXPECT_EQ(tool_field(run_tool("ntfsinfo -m " + quote(path)).out, "Volume Name"), "Grüße");
    EXPECT_EQ(run_tool("blkid -p -o value -s LABEL " + quote(path)).out, "Grüße\n");
    expect_clean();
    open();
    std::string long_label(200, 'L');
    // A label that is too long is shortened and still counts as success, unlike the empty one.
    ASSERT_EQ(ntfs_set_volume_name(v, long_label.c_str()), 0);
    char back[512];
    ASSERT_EQ(ntfs_get_volume_name(v, back, sizeof back), 0);
    EXPECT_EQ(std::string(back), std::string(128, 'L'));
    char small[8];
    // Eight bytes cannot hold 128 characters and their terminator; reading fails instead of
    // returning a shortened label.
    EXPECT_EQ(ntfs_get_volume_name(v, small, sizeof small), -1);
    EXPECT_EQ(ntfs_last_error(v), 9u);
    ASSERT_EQ(close(), 0);
    EXPECT_EQ(tool_field(run_tool("ntfsinfo -m " + quote(path)).out, "Volume Name"),
              std::string(128, 'L'));
}

TEST_F(NtfsWrite, BootFieldsReachBothBootSectorsAtClose) {
    open();
    ntfs_set_hidden_sectors(v, 2048);
    ntfs_set_geometry(v, 255, 63);
    uint64_t old_serial = ntfs_get_serial(v);
    ntfs_new_serial(v);
    uint64_t serial = ntfs_get_serial(v);
    EXPECT_NE(serial, old_serial);
    // Asked while the volume is open, because the test reads that place in the image after the
    // close.
    uint64_t backup = ntfs_backup_boot_offset(v);
    ASSERT_EQ(close(), 0);
    std::vector<uint8_t> image = read_file(path);
    // Both copies must carry the new values: 0x18 sectors per track, 0x1A heads, 0x1C hidden
    // sectors and 0x48 the serial.
    for (uint64_t at : {uint64_t(0), backup}) {
        SCOPED_TRACE(at);
        EXPECT_EQ(ntfs_le32(image.data() + at + 0x1C), 2048u);
        EXPECT_EQ(ntfs_le16(image.data() + at + 0x1A), 255u);
        EXPECT_EQ(ntfs_le16(image.data() + at + 0x18), 63u);
        EXPECT_EQ(ntfs_le64(image.data() + at + 0x48), serial);
    }
    char uuid[32];
    std::snprintf(uuid, sizeof uuid, "%016llX", (unsigned long long)serial);
    EXPECT_EQ(tool_field(run_tool("blkid -p -o export " + quote(path)).out, "UUID"), uuid);
    tool_result fix = run_tool("ntfsfix -n " + quote(path));
    EXPECT_NE(fix.out.find("Checking the alternate boot sector... OK"), std::string::npos)
        << fix.out;
}

// On a memory device: a log already reset is not written again, nothing is
// written outside the volume, and a failing write is reported.
class NtfsWriteDevice : public NtfsWrite {
  protected:
    // The base constructor has run by now but SetUp has not, so SetUp already builds the image
    // with this smaller size.
    NtfsWriteDevice() { size = 4ull << 20; }
    memory_device device;
    uint64_t log_start = 0, log_end = 0;
    // Copies the image into memory and sets the guard to the volume's range. From here on the file
    // no longer follows the device, so a test that wants the tools' verdict must write the bytes
    // back.
    void load() {
        device.bytes = read_file(path);
        device.guard_start = 0;
        device.guard_end = size;
    }
    // Returns the result instead of asserting, and stores cache and volume in the fixture so that
    // TearDown releases them.
    int open_device(const char *mode = "w") {
        cache = memory_cache_create(&device);
        v = ntfs_volume_alloc();
        return ntfs_open(v, cache, 0, size, mode);
    }
};

TEST_F(NtfsWriteDevice, ALogAlreadyEmptyIsNotRewritten) {
    ASSERT_TRUE(ntfs_put(dir, path, "/f", pattern_bytes(10000, 9)));
    load();
    ASSERT_EQ(open_device(), 0);
    ntfs_stream *log = ntfs_open_stream(v, NTFS_FILE_LOGFILE, NTFS_AT_DATA, nullptr);
    ASSERT_TRUE(log);
    ntfs_run_iterator *it = ntfs_runs_of_stream(log, 0);
    const ntfs_run *r = ntfs_next_run(it);
    ASSERT_TRUE(r);
    // Turns the log's first run into a byte range; the factor is the 4096-byte cluster SetUp asked
    // for.
    log_start = r->offset * 4096;
    log_end = log_start + r->count * 4096;
    ntfs_free_run_iterator(it);
    ntfs_close_stream(log);
    // Asked before the write below, so it tells the state ntfscp left behind.
    bool empty = ntfs_log_already_empty(v);
    ntfs_stream *s = ntfs_open_stream(v, 64, NTFS_AT_DATA, nullptr);
    ASSERT_TRUE(s);
    // Changes the volume, so the close has a reason to deal with the log.
    ASSERT_EQ(ntfs_write_non_resident(s, 0, "abc", 3), 3);
    ntfs_close_stream(s);
    testing::internal::CaptureStderr();
    ASSERT_EQ(ntfs_close(v), 0);
    std::string said = testing::internal::GetCapturedStderr();
    // ntfs_close was called directly to capture its messages, so the pointer is cleared by hand or
    // TearDown would free the volume twice.
    v = nullptr;
    bool log_written = false;
    // Two half-open ranges overlap if each starts before the other ends; a write that stops
    // exactly at log_start does not count.
    for (const auto &w : device.log)
        log_written |= w.offset < log_end && w.offset + w.length > log_start;
    // ntfscp leaves the log reset already.
    EXPECT_TRUE(empty);
    EXPECT_FALSE(log_written);
    EXPECT_EQ(said.find("ntfs: resetting log file"), std::string::npos);
    EXPECT_EQ(device.guard_violations, 0u);
}

TEST_F(NtfsWriteDevice, FreshLogIsResetOnce) {
    // A log with clean restart pages: a write empties it at close.
    ASSERT_TRUE(write_log_pages(path, log_pages()));
    load();
    ASSERT_EQ(open_device(), 0);
    EXPECT_FALSE(ntfs_log_already_empty(v));
    // The label serves as the change that makes the close empty the log.
    ASSERT_EQ(ntfs_set_volume_name(v, "Again"), 0);
    // Said through the log hook, whose default writer is standard error.
    testing::internal::CaptureStderr();
    ASSERT_EQ(ntfs_close(v), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ntfs: resetting log file\n");
    v = nullptr;
    // Brings the device's bytes back to the file, as ntfsfix and ntfscat in the check below read
    // that.
    ASSERT_TRUE(write_file(path, device.bytes));
    expect_clean();
}

// Each change fails at its Nth write for every N until it succeeds: -1 with
// code 5 each time, no crash, no leak, and the device ends readable.
TEST_F(NtfsWriteDevice, EveryFailedWriteIsReported) {
    ASSERT_TRUE(ntfs_put(dir, path, "/t", pattern_bytes(30000, 10)));
    ASSERT_TRUE(ntfs_put(dir, path, "/s", pattern_bytes(5000, 11)));
    // Record 65 is the second file; it grows from 5000 to 200000 bytes and so gets the hole that
    // the sparse case fills.
    ASSERT_EQ(run_tool("ntfstruncate -f " + quote(path) + " 65 0x80 '' 200000").status, 0);
    std::vector<uint8_t> pristine = read_file(path);
    struct change {
        const char *name;
        // Gives 0 on success and -1 on failure. -2 means the stream did not open, which the loop
        // treats as a broken test, not as a reported write error.
        std::function<int(ntfs_volume *)> run;
    };
    std::vector<change> changes = {
        {"label", [](ntfs_volume *vol) { return ntfs_set_volume_name(vol, "Faulty label"); }},
        {"truncate",
         [](ntfs_volume *vol) {
             ntfs_stream *s = ntfs_open_stream(vol, 64, NTFS_AT_DATA, nullptr);
             if (!s) return -2;
             int r = ntfs_truncate_stream(s, 45000);
             ntfs_close_stream(s);
             return r;
         }},
        {"sparse fill",
         [](ntfs_volume *vol) {
             ntfs_stream *s = ntfs_open_stream(vol, 65, NTFS_AT_DATA, nullptr);
             if (!s) return -2;
             // Offset 100000 lies in the hole, so three bytes involve allocation and new runs as
             // well as data. A short count is turned into -1.
             int64_t r = ntfs_write_non_resident(s, 100000, "xyz", 3);
             ntfs_close_stream(s);
             return r == 3 ? 0 : -1;
         }},
    };
    for (const change &c : changes) {
        SCOPED_TRACE(c.name);
        bool succeeded = false;
        // Each round lets one more write through. The limit of 400 ends the loop for a change that
        // never succeeds, and the check after it then fails.
        for (uint64_t n = 1; n < 400 && !succeeded; ++n) {
            // A new device and the untouched image for each round, so a half-finished change
            // cannot influence the next one.
            device = memory_device();
            device.bytes = pristine;
            device.guard_end = size;
            ASSERT_EQ(open_device(), 0);
            // Reset after the open, so that N counts from the first write of the change itself.
            device.writes = 0;
            device.fail_write_at = n;
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            int r = c.run(v);
            ASSERT_NE(r, -2);
            // The code has to be read here, before the close ends the volume.
            if (r == -1) {
                EXPECT_EQ(ntfs_last_error(v), 5u) << n;
            }
            // Closing writes too, so a fault the change did not meet may surface only here; its
            // result counts as a report as well.
            int closed = ntfs_close(v);
            testing::internal::GetCapturedStdout();
            testing::internal::GetCapturedStderr();
            v = nullptr;
            cache_release(cache);
            cache = nullptr;
            // Fewer than N writes happened in the change and the close together, so the fault was
            // never reached and both must have succeeded. With 7 writes in all, rounds 1 to 7 hit
            // the fault and round 8 ends the loop.
            if (device.writes < n) {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(closed, 0);
                succeeded = true;
            } else {
                // The faulty write did happen, so at least one of the two calls must have reported
                // it.
                EXPECT_TRUE(r == -1 || closed == -1)
                    << n << " at " << device.log[n - 1].offset << "+" << device.log[n - 1].length;
            }
            // Holds for failed rounds too: handling an error must not send a write outside the
            // volume.
            EXPECT_EQ(device.guard_violations, 0u);
        }
        EXPECT_TRUE(succeeded);
    }
}

} // namespace
