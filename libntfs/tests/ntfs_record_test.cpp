// MFT records: update-sequence numbers, torn and foreign records, the mirror
// of the first four records, and the file-entry cache.
#include "libfsutils/testing/log_capture.h"
#include "libntfs/ntfs.h"
#include "ntfs_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using namespace ntfs_testing;

namespace {

// Formats a small NTFS image for each test, damages or rewrites MFT records in it, and checks what
// the library makes of them. SetUp only builds the image, so a test can patch raw bytes in the
// file before open() attaches a cache and a volume to it. raw_record reads the image file and not
// the cache, so tests that write through the library call close() before they compare bytes.
// TearDown calls close() once more, which does nothing for handles that are already null.
class NtfsRecords : public ::testing::Test {
  protected:
    scratch_dir dir;
    std::string path;
    uint64_t size = 8ull << 20;
    cache_ref cache = nullptr;
    ntfs_volume *v = nullptr;
    void SetUp() override {
        if (!have_tool("mkntfs")) GTEST_SKIP() << "mkntfs missing";
        path = dir.file("v.img");
        ASSERT_TRUE(make_volume(path, size, 512, 4096, "Rec"));
    }
    void TearDown() override { close(); }
    void open(const char *mode = "w") {
        cache = open_image_cache(path, true);
        v = ntfs_volume_alloc();
        ASSERT_EQ(ntfs_open(v, cache, 0, size, mode), 0) << ntfs_last_error(v);
    }
    // Closes the volume before releasing the cache it was opened on, and returns the result of
    // ntfs_close, or 0 if no volume is open. Clearing both handles lets TearDown run it again
    // after a test has closed or freed the volume itself.
    int close() {
        int r = 0;
        if (v) r = ntfs_close(v);
        v = nullptr;
        if (cache) cache_release(cache);
        cache = nullptr;
        return r;
    }
    // Returns the record as it is stored, with the update sequence number still in the last word
    // of each sector. Records here are 1024 bytes, so two 512-byte sectors.
    std::vector<uint8_t> raw_record(uint64_t number) {
        uint64_t at = 0;
        EXPECT_TRUE(record_offset(path, 0, number, &at));
        std::vector<uint8_t> image = read_file(path);
        return std::vector<uint8_t>(image.begin() + at, image.begin() + at + 1024);
    }
};

TEST_F(NtfsRecords, UpdateSequenceNumberCyclesFrom65534ToOne) {
    std::vector<uint8_t> record = raw_record(2);
    // The stored record carries the sequence number at its sector ends. The real words have to go
    // back first, because ntfs_prepare_fixup protects a plain record.
    ASSERT_TRUE(unprotect_record(record));
    // The header word at 4 gives the offset of the update sequence array, whose first word is the
    // number itself. The same number must appear at 510 and 1022, the ends of the two sectors.
    uint16_t usa = ntfs_le16(record.data() + 4);
    ntfs_put16(record.data() + usa, 65533);
    ASSERT_EQ(ntfs_prepare_fixup(nullptr, record.data(), 1024), 0);
    EXPECT_EQ(ntfs_le16(record.data() + usa), 65534);
    EXPECT_EQ(ntfs_le16(record.data() + 510), 65534);
    // From 65534 the next value would be 65535, which is skipped along with 0, so the number
    // restarts at 1.
    ASSERT_EQ(ntfs_prepare_fixup(nullptr, record.data(), 1024), 0);
    EXPECT_EQ(ntfs_le16(record.data() + usa), 1);
    EXPECT_EQ(ntfs_le16(record.data() + 1022), 1);
    // The same through the record writer, on disk.
    ASSERT_TRUE(patch_record(path, 0, 2, [](std::vector<uint8_t> &r) {
        // With 65534 on disk, the single write below has to wrap to 1.
        ntfs_put16(r.data() + ntfs_le16(r.data() + 4), 65534);
    }));
    open();
    ntfs_file_record *entry = ntfs_file(v, 2);
    ASSERT_TRUE(entry);
    ASSERT_EQ(ntfs_write_file_entry(entry), 0);
    ntfs_release_file(entry);
    // The file is read directly next, so the volume and its cache must be closed for the write to
    // have reached it.
    ASSERT_EQ(close(), 0);
    std::vector<uint8_t> after = raw_record(2);
    EXPECT_EQ(ntfs_le16(after.data() + usa), 1);
    EXPECT_EQ(ntfs_le16(after.data() + 510), 1);
}

TEST_F(NtfsRecords, TornForeignAndStaleRecordsAreRefused) {
    uint64_t at = 0;
    ASSERT_TRUE(record_offset(path, 0, 5, &at));
    // A torn second sector: its last word no longer holds the sequence number.
    ASSERT_TRUE(patch_bytes(path, at + 1022, {0x12, 0x34}));
    // Changing the first letter of the "FILE" signature makes the record foreign although its
    // sectors are whole.
    ASSERT_TRUE(patch_record(path, 0, 4, [](std::vector<uint8_t> &r) { r[0] = 'B'; }));
    ASSERT_TRUE(patch_record(path, 0, 9, [](std::vector<uint8_t> &r) {
        ntfs_put16(r.data() + 0x10, 77); // sequence number
    }));
    open("r");
    EXPECT_EQ(ntfs_file(v, 5), nullptr);
    EXPECT_EQ(ntfs_last_error(v), 7u);
    EXPECT_EQ(ntfs_file(v, 4), nullptr);
    EXPECT_EQ(ntfs_last_error(v), 8u);
    // A file reference has the record number in its low 48 bits and the sequence number in the top
    // 16. This one asks for sequence 9 while the record now holds 77, so it is stale.
    EXPECT_EQ(ntfs_file(v, 9 | (uint64_t(9) << 48)), nullptr);
    EXPECT_EQ(ntfs_last_error(v), 8u);
    // With zero in the top 16 bits the sequence number is not compared, so the same record is
    // found.
    ntfs_file_record *any = ntfs_file(v, 9);
    ASSERT_TRUE(any);
    EXPECT_EQ(ntfs_file_reference(any), 9 | (uint64_t(77) << 48));
    ntfs_file_record *exact = ntfs_file(v, 9 | (uint64_t(77) << 48));
    // The second lookup yields the same cached entry with another reference on it, hence two
    // releases.
    EXPECT_EQ(exact, any);
    ntfs_release_file(exact);
    ntfs_release_file(any);
}

TEST_F(NtfsRecords, FirstFourRecordsAreMirrored) {
    image_geometry g;
    ASSERT_TRUE(read_geometry(path, 0, &g));
    // Reads the file afresh on each call, so it is used only before open() and after close().
    auto mirror = [&] {
        std::vector<uint8_t> image = read_file(path);
        uint64_t at = g.mftmirr_lcn * g.cluster_size;
        return std::vector<uint8_t>(image.begin() + at, image.begin() + at + 4 * 1024);
    };
    std::vector<uint8_t> before = mirror();
    open();
    // Record 2 is inside the mirrored range 0 to 3, and record 4 is the first one outside it.
    for (uint64_t n : {2, 4}) {
        ntfs_file_record *entry = ntfs_file(v, n);
        ASSERT_TRUE(entry);
        ASSERT_EQ(ntfs_write_file_entry(entry), 0);
        ntfs_release_file(entry);
    }
    ASSERT_EQ(close(), 0);
    std::vector<uint8_t> after = mirror();
    std::vector<uint8_t> record2 = raw_record(2);
    // Slot 2 of the mirror starts at 2 * 1024 = 2048 and must match the main copy byte for byte,
    // sequence number included.
    EXPECT_TRUE(std::equal(record2.begin(), record2.end(), after.begin() + 2048));
    // The entry was not edited, but each write advances the update sequence number, so the bytes
    // differ from the earlier mirror.
    EXPECT_FALSE(std::equal(record2.begin(), record2.end(), before.begin() + 2048));
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 2048, before.begin()));
    EXPECT_NE(raw_record(4), std::vector<uint8_t>(before.begin(), before.begin() + 1024));
}

TEST_F(NtfsRecords, CacheKeepsAtMost64UnreferencedEntriesAndReportsLeaks) {
    // The first user file lies beyond record 64, so the MFT has grown past it.
    ASSERT_TRUE(ntfs_put(dir, path, "/grow", pattern_bytes(100, 1)));
    ASSERT_TRUE(ntfs_put(dir, path, "/grow2", pattern_bytes(100, 2)));
    open("r");
    uint64_t records = ntfs_mft_record_count(v);
    ASSERT_GE(records, 64u);
    std::vector<ntfs_file_record *> held;
    // The last record is left out on purpose, so that fetching it later is a miss and triggers the
    // purge. Records that cannot be opened give null and are skipped.
    for (uint64_t n = 0; n + 1 < records; ++n) {
        ntfs_file_record *r = ntfs_file(v, n);
        if (r) held.push_back(r);
    }
    // The purge needs more than 64 entries to have something to drop.
    ASSERT_GE(held.size(), 65u);
    // All referenced: nothing may be purged.
    EXPECT_EQ(ntfs_file_entry_count(v), held.size());
    for (ntfs_file_record *r : held) ntfs_release_file(r);
    // A miss with 65 cached purges unreferenced entries down to 64.
    ntfs_file_record *last = ntfs_file(v, records - 1);
    ASSERT_TRUE(last);
    ntfs_release_file(last);
    EXPECT_LE(ntfs_file_entry_count(v), 64u);
    // This reference is never released, so that ntfs_free has a leak to report.
    ntfs_file_record *leaked = ntfs_file(v, 5);
    ASSERT_TRUE(leaked);
    testing::internal::CaptureStderr();
    ntfs_free(v);
    // With v null, TearDown releases only the cache and does not close the freed volume.
    v = nullptr;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ntfs: warning: file entry leaked (ndx 5)\n");
}

TEST_F(NtfsRecords, DumpShowsAttributesAndSecurityDescriptors) {
    open("r");
    fsu_testing::log_capture log;
    ASSERT_EQ(ntfs_dump_info(v, NTFS_FILE_ROOT), 0);
    std::string out = log.take();
    for (const char *part : {"Standard Info:", "Attribute File Name:", "Index Root:",
                             "S-1-5-32-544", "    type: 0, flags: 00, mask: ", "sid: S-1-5-18"})
        EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
    ASSERT_EQ(ntfs_dump_stream(v, NTFS_FILE_VOLUME, NTFS_AT_VOLUME_INFORMATION, nullptr), 0);
    out = log.take();
    // The dump starts at offset zero. This also relies on the first take() having emptied the log.
    EXPECT_EQ(out.substr(0, 9), "00000000 ");
    EXPECT_NE(out.find(" 03 01"), std::string::npos) << out; // version 3.1
    char *name = ntfs_file_name_of(v, NTFS_FILE_VOLUME);
    ASSERT_TRUE(name);
    EXPECT_STREQ(name, "$Volume");
    std::free(name);
}

// A caller that took the volume lock twice finds exactly one hold left after
// each stream, entry or record call, however deeply the call nests others:
// another thread gets the lock only after the caller's own last unlock.
TEST_F(NtfsRecords, EachCallGivesUpOneHoldOfTheVolumeLock) {
    // At 20000 bytes the data cannot fit in a 1024-byte record, so it is non-resident, as the
    // write case requires.
    ASSERT_TRUE(ntfs_put(dir, path, "/lock.bin", pattern_bytes(20000, 3)));
    open();
    uint64_t file = ntfs_lookup_name(v, NTFS_FILE_ROOT, "lock.bin") & NTFS_RECORD_NUMBER_MASK;
    ntfs_stream *stream = ntfs_open_stream(v, file, NTFS_AT_DATA, nullptr);
    ASSERT_NE(stream, nullptr);
    ntfs_stream *second = nullptr;
    ntfs_file_record *entry = nullptr;
    std::vector<uint8_t> buffer(100, 0x5A);
    struct lock_case {
        const char *name;
        std::function<void()> call;
    };
    // The order matters: "open" sets second for "close", and "file entry" sets entry for
    // "release". The calls share one stream and one volume.
    const lock_case cases[] = {
        {"lookup", [&] { EXPECT_NE(ntfs_lookup_name(v, NTFS_FILE_ROOT, "LOCK.BIN"), ~0ull); }},
        {"open", [&] { second = ntfs_open_stream(v, file, NTFS_AT_DATA, nullptr); }},
        {"read", [&] { EXPECT_EQ(ntfs_read_stream(stream, 5, buffer.data(), 100), 100); }},
        {"write", [&] { EXPECT_EQ(ntfs_write_non_resident(stream, 10, buffer.data(), 100), 100); }},
        {"file entry", [&] { entry = ntfs_file(v, file); }},
        {"release", [&] { ntfs_release_file(entry); }},
        {"truncate", [&] { EXPECT_EQ(ntfs_truncate_stream(stream, 70000), 0); }},
        {"record",
         [&] {
             std::vector<uint8_t> record(ntfs_mft_record_size(v));
             EXPECT_EQ(
                 ntfs_read_mft_record(v, file, reinterpret_cast<ntfs_file_record *>(record.data())),
                 0);
         }},
        {"close", [&] { ntfs_close_stream(second); }},
    };
    for (const lock_case &c : cases) {
        ntfs_lock(v);
        ntfs_lock(v);
        c.call();
        std::atomic<bool> got{false};
        std::thread other([&] {
            ntfs_lock(v);
            got = true;
            ntfs_unlock(v);
        });
        // Gives the other thread time to take the lock if the call wrongly gave up both holds.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(got) << c.name << ": both holds were given up";
        ntfs_unlock(v);
        // Polls for up to 200 * 5 ms, about a second, because a plain join would hang if a hold
        // were still left.
        for (int i = 0; i < 200 && !got; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(got) << c.name << ": no hold was given up";
        // The other thread is still blocked here, so one more unlock lets it finish and be joined.
        if (!got) ntfs_unlock(v);
        other.join();
    }
    EXPECT_NE(second, nullptr);
    EXPECT_NE(entry, nullptr);
    ntfs_close_stream(stream);
}

} // namespace
