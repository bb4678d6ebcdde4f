// Damaged structures read from disk give errors, never loops or crashes:
// attribute lists with short entries, entries naming the wrong record,
// attributes of length 0, and failing writes at close.
#include "libntfs/ntfs.h"
#include "ntfs_test_support.h"

#include <gtest/gtest.h>

using namespace ntfs_testing;

namespace {

// Each test works on a scratch copy of a volume, changes a few chosen bytes and compares the
// library's answer with an expected error. The fixture learns where the attribute list lies while
// the image is still whole, since the library could no longer be asked once the list is damaged.
// Every look at the damage goes through a new cache and a new volume, so the changed bytes are
// read from the file. The later tests make their own volumes: one lets the device refuse writes at
// close, the others put impossible values into attribute headers and compare image hashes around
// the refusal.
const std::string data_dir = std::string(KORVANE_SOURCE_DIR) + "/libntfs/tests/data";

class NtfsBadInput : public ::testing::Test {
  protected:
    scratch_dir dir;
    std::string path;
    uint64_t size = 0;
    uint64_t streams = 0; // /streams.bin's record
    uint64_t list_at = 0; // byte offset of its attribute list in the image
    // The intact list value. Offsets found in this copy are added to list_at to reach the image,
    // which is right only for the part of the list that lies in its first run.
    std::vector<uint8_t> list;
    // Finds streams, list_at and list through the library, then lets go of the volume and cache so
    // that a test can rewrite the file. If an assertion fails here, gtest does not run the test
    // body.
    void SetUp() override {
        if (!have_tool("zstd")) GTEST_SKIP() << "zstd missing";
        path = dir.file("r.img");
        ASSERT_EQ(
            run_tool("zstd -q -d -f " + quote(data_dir + "/reading.img.zst") + " -o " + quote(path))
                .status,
            0);
        size = read_file(path).size();
        cache_ref cache = open_image_cache(path, false);
        ntfs_volume *v = ntfs_volume_alloc();
        ASSERT_EQ(ntfs_open(v, cache, 0, size, "r"), 0);
        // The lookup answers a file reference with a sequence number in its top 16 bits; the mask
        // leaves the bare record number.
        streams = ntfs_lookup_name(v, NTFS_FILE_ROOT, "streams.bin") & NTFS_RECORD_NUMBER_MASK;
        ntfs_file_record *base = ntfs_file(v, streams);
        ASSERT_TRUE(base);
        ntfs_attr_record *a =
            ntfs_find_attr(base, NTFS_AT_ATTRIBUTE_LIST, nullptr, -1, -1, 0, nullptr);
        ASSERT_TRUE(a);
        ntfs_stream *s = ntfs_stream_from_attr(base, a);
        ASSERT_TRUE(s);
        list.resize(ntfs_stream_size(s));
        ASSERT_EQ(ntfs_read_stream(s, 0, list.data(), list.size()), int64_t(list.size()));
        ntfs_run_iterator *it = ntfs_runs_of_stream(s, 0);
        const ntfs_run *r = ntfs_next_run(it);
        ASSERT_TRUE(r);
        // The volume starts at byte 0 of the image, so the cluster number times the cluster size
        // is the image offset: cluster 100 of 4 096 bytes would be byte 409 600.
        list_at = r->offset * ntfs_cluster_size(v);
        ntfs_free_run_iterator(it);
        ntfs_close_stream(s);
        ntfs_release_file(base);
        ntfs_free(v);
        cache_release(cache);
    }
    // Offset in the list of the entry for the named $DATA stream.
    size_t entry_of(const char *name) {
        size_t n = std::strlen(name);
        // An entry has 26 bytes of fixed fields, so this bound keeps the header reads below inside
        // the list. Entries vary in length, hence the step at the end of the body.
        for (size_t pos = 0; pos + 26 <= list.size();) {
            uint16_t length = ntfs_le16(list.data() + pos + 4);
            // An entry holds its type at 0, its length at 4, its name length in 16-bit units at 6
            // and the offset of its name at 7. For "s24" the length must be 3, and units are
            // compared at 0, 2 and 4 bytes from the name.
            if (ntfs_le32(list.data() + pos) == NTFS_AT_DATA && list[pos + 6] == n) {
                bool same = true;
                for (size_t i = 0; i < n; ++i)
                    same &=
                        ntfs_le16(list.data() + pos + list[pos + 7] + 2 * i) == uint16_t(name[i]);
                if (same) return pos;
            }
            // A length of 0 would leave pos where it is and the loop would not end.
            if (length == 0) break;
            pos += length;
        }
        // This marks the test as failed but does not leave it, so a value is still needed. The 0
        // is also the offset of the first entry, not a mark of failure.
        ADD_FAILURE() << "no entry for " << name;
        return 0;
    }
    // Answers 0 if the whole stream could be read, otherwise the volume's last error, whether the
    // open or the read failed. The error is fetched before ntfs_free because it is kept in the
    // volume.
    uint32_t read_error(const char *name) {
        cache_ref cache = open_image_cache(path, false);
        ntfs_volume *v = ntfs_volume_alloc();
        EXPECT_EQ(ntfs_open(v, cache, 0, size, "r"), 0);
        uint32_t error = 0;
        ntfs_stream *s = ntfs_open_stream(v, streams, NTFS_AT_DATA, name);
        if (s) {
            std::vector<uint8_t> bytes(ntfs_stream_size(s));
            if (ntfs_read_stream(s, 0, bytes.data(), bytes.size()) != int64_t(bytes.size()))
                error = ntfs_last_error(v);
            ntfs_close_stream(s);
        } else {
            error = ntfs_last_error(v);
        }
        ntfs_free(v);
        cache_release(cache);
        return error;
    }
};

TEST_F(NtfsBadInput, AttributeListEntriesAreChecked) {
    size_t at = entry_of("s24");
    // The sequence bits are already masked off, so the reference written from this has sequence 0.
    uint64_t own = streams;
    struct list_case {
        const char *what;
        uint32_t field; // offset inside the entry
        std::vector<uint8_t> bytes;
        uint32_t error;
    };
    std::vector<uint8_t> own_ref(8), other_ref(8);
    ntfs_put64(own_ref.data(), own);
    ntfs_put64(other_ref.data(), NTFS_FILE_ROOT);
    // Values are little-endian. {10, 0} is a length of 10, under the minimum of 26; {0xF0, 0xFF}
    // is 65 520, which is a multiple of 8 and wrong only in reaching past the list. Offset 16 is
    // the reference to the record that holds the attribute.
    std::vector<list_case> cases = {
        {"entry shorter than 26 bytes", 4, {10, 0}, 9},
        {"entry longer than the list", 4, {0xF0, 0xFF}, 9},
        {"entry naming its own base record", 16, own_ref, 13},
        {"entry naming another file", 16, other_ref, 9},
    };
    std::vector<uint8_t> pristine = read_file(path);
    for (const list_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without a fresh image the bad length from one case would still be there in the next and
        // hide the error it expects.
        ASSERT_TRUE(write_file(path, pristine));
        // The list value is plain stream data without update sequence numbers, so its bytes can be
        // patched in place.
        ASSERT_TRUE(patch_bytes(path, list_at + at + c.field, c.bytes));
        EXPECT_EQ(read_error("s24"), c.error);
    }
    // Streams in the base record are found without the list.
    ASSERT_TRUE(write_file(path, pristine));
    // This is the length of the list's first entry. At 4 it is below 26, so a search through the
    // list would fail as in the first case above.
    ASSERT_TRUE(patch_bytes(path, list_at + 4, {4, 0}));
    EXPECT_EQ(read_error(nullptr), 0u);
}

TEST_F(NtfsBadInput, AttributeOfLengthZeroEndsTheWalk) {
    ASSERT_TRUE(patch_record(path, 0, streams, [](std::vector<uint8_t> &r) {
        uint32_t a = find_attribute(r, 0x50); // security descriptor, before the $DATA
        ASSERT_NE(a, 0u);
        // Offset 4 of an attribute header is its length. With 0 there, the next attribute would be
        // this same one again.
        ntfs_put32(r.data() + a + 4, 0);
    }));
    // The unnamed $DATA lies behind the damaged attribute, so it can no longer be reached.
    EXPECT_EQ(read_error(nullptr), 13u);
    cache_ref cache = open_image_cache(path, false);
    ntfs_volume *v = ntfs_volume_alloc();
    ASSERT_EQ(ntfs_open(v, cache, 0, size, "r"), 0);
    ntfs_file_record *record = ntfs_file(v, streams);
    ASSERT_TRUE(record);
    // Starts as true so that a false after the loop must have been set by the walk.
    bool at_end = true;
    int walked = 0;
    for (ntfs_attr_record *a = ntfs_first_attr(record, &at_end); a;
         a = ntfs_next_attr(record, a, &at_end))
        ++walked;
    EXPECT_FALSE(at_end);
    // Attributes are sorted by type. One each of standard information, attribute list and file
    // name before the damaged 0x50 makes three.
    EXPECT_LE(walked, 3);
    ntfs_release_file(record);
    ntfs_free(v);
    cache_release(cache);
}

// The first round has a log reset due, the second does not. Looking for each message in turn shows
// that close goes on to the next write after one has failed.
TEST(NtfsClose, FailedLogResetOrBootWriteIsReported) {
    if (!have_tool("mkntfs")) GTEST_SKIP() << "mkntfs missing";
    scratch_dir dir;
    std::string path = dir.file("v.img");
    uint64_t size = 4ull << 20;
    ASSERT_TRUE(make_volume(path, size, 512, 4096, ""));
    ASSERT_TRUE(write_log_pages(path, log_pages()));
    memory_device device;
    device.bytes = read_file(path);
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which);
        // Clears the limit left by the previous round, so that the open and the record write below
        // can succeed.
        device.fail_write_at = 0;
        cache_ref cache = memory_cache_create(&device);
        ntfs_volume *v = ntfs_volume_alloc();
        ASSERT_EQ(ntfs_open(v, cache, 0, size, "w"), 0);
        ntfs_set_hidden_sectors(v, 63 + which);
        if (which == 0) {
            ntfs_file_record *r = ntfs_file(v, NTFS_FILE_VOLUME);
            ASSERT_EQ(ntfs_write_file_entry(r), 0); // makes a log reset due
            ntfs_release_file(r);
        }
        // Every write from now on fails: the log reset (if due) and both boot sectors.
        device.fail_write_at = device.writes + 1;
        // Extends the failure from that one write to those after it; otherwise only the first
        // write of close would fail and the later messages would be missing.
        device.fail_after = true;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(ntfs_close(v), -1);
        testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("ntfs: failed to write boot file"), std::string::npos);
        EXPECT_NE(err.find("ntfs: failed to write backup boot file"), std::string::npos);
        if (which == 0) {
            EXPECT_NE(err.find("ntfs: failed to reset log file"), std::string::npos);
        }
        cache_release(cache);
    }
}

} // namespace

// $MFT sizes the volume cannot hold are refused at open, in either mode,
// before anything walks its records or allocates by their count (a $Bitmap
// too large is the check's to refuse).
TEST(NtfsBadSizes, OversizedMftIsRefusedAtOpen) {
    if (!have_tool("mkntfs")) GTEST_SKIP() << "mkntfs missing";
    scratch_dir dir;
    std::string path = dir.file("s.img");
    const uint64_t size = 8 << 20; // 2 047 clusters of 4 KiB
    ASSERT_TRUE(make_volume(path, size, 512, 4096, "SIZES"));
    std::vector<uint8_t> pristine = read_file(path);
    // The first size is the volume's 2 047 clusters, 8 384 512 bytes, plus one record of 1 024: 8
    // 385 536. The last, 2^62, is still positive as a signed 64-bit number.
    struct size_case {
        const char *what;
        uint64_t record;
        uint64_t data_size;
    } cases[] = {
        {"$MFT one record past the volume", NTFS_FILE_MFT, size - 4096 + 1024},
        {"$MFT of 10^9 records", NTFS_FILE_MFT, 1000000000ull * 1024},
        {"$MFT of 2^62 bytes", NTFS_FILE_MFT, 1ull << 62},
    };
    for (const size_case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(write_file(path, pristine));
        ASSERT_TRUE(patch_record(path, 0, c.record, [&](std::vector<uint8_t> &r) {
            uint32_t a = find_attribute(r, NTFS_AT_DATA);
            ASSERT_NE(a, 0u);
            ASSERT_EQ(r[a + 8], 1); // non-resident
            // Allocated, data and initialized size get the same value, so they do not contradict
            // each other. They exist only in a non-resident header, which the line above makes
            // sure of.
            for (uint32_t field : {0x28u, 0x30u, 0x38u})
                ntfs_put64(r.data() + a + field, c.data_size);
        }));
        std::string damaged = sha256_hex(read_file(path));
        for (const char *mode : {"r", "w"}) {
            // In mode w the cache can write too, so a stray write would reach the file and change
            // the hash compared below.
            cache_ref cache = open_image_cache(path, mode[0] == 'w');
            ntfs_volume *v = ntfs_volume_alloc();
            EXPECT_EQ(ntfs_open(v, cache, 0, size, mode), -1) << mode;
            EXPECT_EQ(ntfs_last_error(v), NTFS_ERR_BAD_LAYOUT) << mode;
            ntfs_free(v);
            cache_release(cache);
        }
        EXPECT_EQ(sha256_hex(read_file(path)), damaged); // a refused open writes nothing
    }
    // The volume as made opens, and its check agrees.
    ASSERT_TRUE(write_file(path, pristine));
    cache_ref cache = open_image_cache(path, false);
    ntfs_volume *v = ntfs_volume_alloc();
    ASSERT_EQ(ntfs_open(v, cache, 0, size, "r"), 0);
    EXPECT_EQ(ntfs_check(v, false), 0);
    ntfs_free(v);
    cache_release(cache);
}

// A compression unit no stream has is refused when the stream opens, whether
// or not the stream is compressed: neither a read nor a write is sized by it.
TEST(NtfsBadSizes, CompressionUnitOutOfRangeIsRefused) {
    if (!have_tool("ntfscp")) GTEST_SKIP() << "ntfs-3g missing";
    scratch_dir dir;
    std::string path = dir.file("u.img");
    const uint64_t size = 8 << 20;
    ASSERT_TRUE(make_volume(path, size, 512, 4096, "UNITS"));
    // 40 000 bytes do not fit in a 1 024-byte record, so the attribute is non-resident and has a
    // compression unit field.
    ASSERT_TRUE(ntfs_put(dir, path, "/plain.bin", pattern_bytes(40000, 1)));
    cache_ref cache = open_image_cache(path, false);
    ntfs_volume *v = ntfs_volume_alloc();
    ASSERT_EQ(ntfs_open(v, cache, 0, size, "r"), 0);
    uint64_t number = ntfs_lookup_name(v, NTFS_FILE_ROOT, "plain.bin") & NTFS_RECORD_NUMBER_MASK;
    ntfs_free(v);
    cache_release(cache);
    std::vector<uint8_t> pristine = read_file(path);
    // The unit is an exponent of two, counted in clusters. 17 would mean 131 072 clusters, or 512
    // MiB at 4 KiB each; 63 leaves 64 bits once multiplied by the cluster size; 128 and 255 are
    // beyond a 64-bit shift.
    for (uint8_t unit : {uint8_t(17), uint8_t(63), uint8_t(128), uint8_t(255)}) {
        SCOPED_TRACE(int(unit));
        ASSERT_TRUE(write_file(path, pristine));
        ASSERT_TRUE(patch_record(path, 0, number, [&](std::vector<uint8_t> &r) {
            uint32_t a = find_attribute(r, NTFS_AT_DATA);
            ASSERT_NE(a, 0u);
            r[a + 0x22] = unit;
        }));
        std::string damaged = sha256_hex(read_file(path));
        cache = open_image_cache(path, true);
        v = ntfs_volume_alloc();
        // The volume itself has to open: the damage is in one file's record and is met only when
        // that stream is opened.
        ASSERT_EQ(ntfs_open(v, cache, 0, size, "w"), 0);
        EXPECT_EQ(ntfs_open_stream(v, number, NTFS_AT_DATA, ""), nullptr);
        EXPECT_EQ(ntfs_last_error(v), NTFS_ERR_MALFORMED);
        ntfs_free(v);
        cache_release(cache);
        EXPECT_EQ(sha256_hex(read_file(path)), damaged);
    }
}
