// The full check: clean volumes pass with the used count of $Bitmap; crafted
// faults each print their line and are repaired where that is safe, after
// which ntfsfix agrees; the used-cluster bitmap is $Bitmap bit-reversed.
#include "libfsutils/fsu_alloc.h"
#include "libntfs/ntfs.h"
#include "ntfs_test_support.h"

#include <gtest/gtest.h>

#include <functional>

using namespace ntfs_testing;

namespace {

// Makes volumes with outside tools, plants faults in them and compares what the check returns,
// prints and repairs. Helpers that change the image file run while no volume is open; open, check
// and close then work on the one cache and volume that the fixture holds. Helpers that need the
// library for a moment open and close it themselves, so they too must be called with nothing open.
// After a repair the check runs once more, and ntfsfix gives a second opinion on the closed image.
// The index faults are different: they are written through a stream of the open volume.
uint8_t reversed(uint8_t b) {
    uint8_t r = 0;
    // Bit i moves to bit 7 - i, so 0x01 becomes 0x80 and 0x13 becomes 0xC8.
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i)) r |= uint8_t(0x80u >> i);
    return r;
}

class NtfsCheck : public ::testing::Test {
  protected:
    scratch_dir dir;
    std::string path;
    uint64_t size = 16ull << 20;
    cache_ref cache = nullptr;
    // Null whenever nothing is open, as is cache; close relies on it.
    ntfs_volume *v = nullptr;
    void SetUp() override {
        if (!have_tool("ntfscp")) GTEST_SKIP() << "ntfs-3g missing";
        path = dir.file("v.img");
    }
    // Closes what a test has left open, also when an assertion ended it early. A close that fails
    // here still fails the test.
    void TearDown() override { close(); }
    // Writes a new volume over the same path, so tests that loop over cases must have closed the
    // previous one.
    void make(uint32_t sector = 512, uint32_t cluster = 4096) {
        ASSERT_TRUE(make_volume(path, size, sector, cluster, "Check"));
    }
    // Opens for writing even where a test only checks, so the same volume can be repaired
    // afterwards. It overwrites v and cache, so an open volume must be closed first.
    void open() {
        cache = open_image_cache(path, true);
        v = ntfs_volume_alloc();
        ASSERT_EQ(ntfs_open(v, cache, 0, size, "w"), 0) << ntfs_last_error(v);
    }
    // Can be called again without harm, because both pointers are cleared. The volume goes first,
    // since it still writes through the cache while closing.
    void close() {
        if (v) {
            EXPECT_EQ(ntfs_close(v), 0);
        }
        v = nullptr;
        if (cache) cache_release(cache);
        cache = nullptr;
    }
    // Runs the check; answers its result and what it printed on stderr.
    int check(bool repair, std::string *out) {
        ::testing::internal::CaptureStderr();
        int r = ntfs_check(v, repair);
        *out = ::testing::internal::GetCapturedStderr();
        return r;
    }
    std::vector<uint8_t> bitmap() {
        ntfs_stream *s = ntfs_open_stream(v, NTFS_FILE_BITMAP, NTFS_AT_DATA, nullptr);
        std::vector<uint8_t> bytes(ntfs_stream_size(s));
        EXPECT_EQ(ntfs_read_stream(s, 0, bytes.data(), bytes.size()), int64_t(bytes.size()));
        ntfs_close_stream(s);
        return bytes;
    }
    // Counts clusters 0 to n - 1, lowest bit first: cluster 10 is bit 2 of byte 1. The limit
    // matters because $Bitmap can have bits set past the last cluster that stand for no cluster.
    uint64_t set_bits_below(const std::vector<uint8_t> &bits, uint64_t n) {
        uint64_t count = 0;
        for (uint64_t i = 0; i < n; ++i) count += (bits[i / 8] >> (i % 8)) & 1;
        return count;
    }
    uint64_t record_of(const std::string &name) {
        uint64_t ref = ntfs_lookup_name(v, NTFS_FILE_ROOT, name.c_str());
        EXPECT_NE(ref, UINT64_MAX) << name;
        return ref & NTFS_RECORD_NUMBER_MASK;
    }
    // With -n ntfsfix changes nothing. It reads the image file, so the volume has to be closed
    // before this.
    void expect_ntfsfix_clean() {
        tool_result fix = run_tool("ntfsfix -n " + quote(path));
        EXPECT_NE(fix.out.find("was processed successfully"), std::string::npos) << fix.out;
    }
    // Puts files of 8 KiB each; answers their record numbers.
    std::vector<uint64_t> put_files(int count) {
        std::string host = dir.file("host");
        // 8 192 bytes are too many to stay inside a 1 024-byte record, so the files have runs to
        // patch. With 4 KiB clusters each file takes two, VCN 0 and 1.
        EXPECT_TRUE(write_file(host, pattern_bytes(8192, 7)));
        // One shell script does all the copies; it stops at the first that fails, so a single
        // status covers them.
        std::string script;
        for (int i = 0; i < count; ++i)
            script += "ntfscp -f " + quote(path) + " " + quote(host) + " /f" + std::to_string(i) +
                      " >/dev/null 2>&1 || exit 1; ";
        EXPECT_EQ(run_tool(script).status, 0);
        // Opened only to turn names into record numbers, and closed again so that callers can
        // patch the file.
        open();
        std::vector<uint64_t> records;
        for (int i = 0; i < count; ++i) records.push_back(record_of("f" + std::to_string(i)));
        close();
        return records;
    }
    // Edits the mapping pairs and header of a record's unnamed $DATA.
    void patch_data(uint64_t number,
                    const std::function<void(std::vector<uint8_t> &, uint32_t)> &edit) {
        // Changes the image file directly, so it belongs between close and open.
        ASSERT_TRUE(patch_record(path, 0, number, [&](std::vector<uint8_t> &r) {
            uint32_t at = find_attribute(r, NTFS_AT_DATA);
            ASSERT_NE(at, 0u);
            edit(r, at);
        }));
    }
    // Replaces the run list of a non-resident attribute without changing the attribute's length.
    // The pairs start at the offset stored at 0x20 and may use the space up to the attribute's
    // end.
    void put_pairs(std::vector<uint8_t> &r, uint32_t at, const std::vector<ntfs_run> &runs) {
        uint32_t pairs = ntfs_le16(&r[at + 0x20]);
        uint32_t room = ntfs_le32(&r[at + 4]) - pairs;
        // Starts as zeros, so what the new runs do not fill, down to the last byte of the old
        // pairs, reads as the end of the list.
        std::vector<uint8_t> bytes(room, 0);
        size_t used = 0;
        uint64_t previous = 0;
        for (const ntfs_run &run : runs) {
            used += ntfs_encode_run(&run, bytes.data() + used, room - used, previous);
            // A run's cluster is stored as the distance from the last run that has one. A sparse
            // run has none and must not move the base: in {sparse, 1}, {b + 1, 1} the second run
            // is stored as b + 1 from 0.
            if (run.offset != NTFS_SPARSE_LCN) previous = run.offset;
        }
        // Strictly less, so that at least one zero byte remains to end the list.
        ASSERT_LT(used, room);
        std::copy(bytes.begin(), bytes.end(), r.begin() + at + pairs);
    }
    uint64_t first_lcn(uint64_t number) {
        open();
        ntfs_stream *s = ntfs_open_stream(v, number, NTFS_AT_DATA, nullptr);
        ntfs_run_iterator *it = ntfs_runs_of_stream(s, 0);
        // The file must have at least one run, as those from put_files do.
        uint64_t lcn = ntfs_next_run(it)->offset;
        ntfs_free_run_iterator(it);
        ntfs_close_stream(s);
        close();
        return lcn;
    }
};

TEST_F(NtfsCheck, CleanVolumesPassWithTheUsedCountOfTheirBitmap) {
    struct {
        uint32_t sector, cluster;
    } cases[] = {{512, 512}, {512, 4096}, {4096, 4096}, {512, 65536}};
    for (auto c : cases) {
        SCOPED_TRACE(std::to_string(c.sector) + "/" + std::to_string(c.cluster));
        make(c.sector, c.cluster);
        put_files(3);
        open();
        std::string out;
        EXPECT_EQ(check(false, &out), 0) << out;
        EXPECT_EQ(out, "");
        std::vector<uint8_t> bits = bitmap();
        uint64_t n = ntfs_cluster_count(v);
        EXPECT_EQ(ntfs_used_cluster_count(v), set_bits_below(bits, n));
        used_bitmap ub;
        ASSERT_EQ(ntfs_used_bitmap(v, &ub), 0);
        EXPECT_EQ(ub.length, n);
        EXPECT_EQ(ub.blockSize, c.cluster);
        EXPECT_EQ(ub.sectorSize, c.sector);
        // The size is rounded up to whole bytes and then to a multiple of 8: 100 clusters need 13
        // bytes and get 16.
        EXPECT_EQ(ub.bitmap_bytes, ((n + 7) / 8 + 7) / 8 * 8);
        EXPECT_EQ(ub.free, n - set_bits_below(bits, n));
        // Whole bytes are compared, so bits past the last cluster in the final byte have to agree
        // as well. The assertion stops at the first difference instead of printing one line for
        // each byte.
        for (uint64_t i = 0; i < (n + 7) / 8; ++i) ASSERT_EQ(ub.bitmap[i], reversed(bits[i])) << i;
        fsu_free(ub.bitmap, ub.bitmap_bytes);
        close();
    }
}

TEST_F(NtfsCheck, AStrayBitFailsWithItsLineAndRepairRewritesIt) {
    make();
    put_files(1);
    open();
    std::vector<uint8_t> before = bitmap();
    // A cluster near the end that no file holds.
    uint64_t lcn = ntfs_cluster_count(v) - 20;
    ASSERT_FALSE(before[lcn / 8] & (1u << (lcn % 8)));
    ntfs_run run{lcn, 1};
    // Sets the bit in $Bitmap while no file has a run there, which is the fault under test.
    ASSERT_EQ(ntfs_allocate_clusters(v, &run), 0);
    std::string out;
    EXPECT_EQ(check(false, &out), -1);
    char line[128];
    // The offset is in bytes of the bitmap. With 4 095 clusters, lcn is 4 075, which is bit 3 of
    // byte 509; if that byte was 00, the line says it is 08 and should be 00.
    std::snprintf(
        line, sizeof line, "ntfs: bitmap inconsistent at offset %llu, is %02x, should be %02x",
        (unsigned long long)(lcn / 8), before[lcn / 8] | (1u << (lcn % 8)), before[lcn / 8]);
    EXPECT_NE(out.find(line), std::string::npos) << out;
    // A repairing check still answers -1 for the fault it found. Only the next check, which must
    // answer 0, shows that the repair worked.
    EXPECT_EQ(check(true, &out), -1);
    EXPECT_EQ(bitmap(), before);
    EXPECT_EQ(check(false, &out), 0) << out;
    close();
    expect_ntfsfix_clean();
}

TEST_F(NtfsCheck, AWrongSequenceOnRecordThreeIsPrintedOnly) {
    make();
    // Offset 0x10 is the record's sequence number. For the system files it normally equals the
    // record number, so 3 is usual here.
    ASSERT_TRUE(patch_record(path, 0, NTFS_FILE_VOLUME,
                             [](std::vector<uint8_t> &r) { ntfs_put16(&r[0x10], 9); }));
    open();
    std::string out;
    EXPECT_EQ(check(false, &out), 0) << out;
    EXPECT_NE(out.find("ntfs: unexpected sequence number (9) for 3"), std::string::npos) << out;
}

TEST_F(NtfsCheck, SixtyFaultyRecordsPrintFiftyLinesAndTheRestCounted) {
    make();
    std::vector<uint64_t> records = put_files(60);
    for (uint64_t n : records)
        ASSERT_TRUE(patch_record(path, 0, n, [&](std::vector<uint8_t> &r) {
            // Offset 0x1C is the record's allocated size, which should be the full record; for 1
            // 024 bytes this writes 1 016.
            ntfs_put32(&r[0x1C], uint32_t(r.size() - 8));
        }));
    open();
    std::string out;
    EXPECT_EQ(check(false, &out), -1);
    size_t lines = 0;
    // Stepping one past the start of a match keeps find from answering the same place forever.
    for (size_t at = 0; (at = out.find("allocated size is unexpected", at)) != std::string::npos;
         ++at)
        ++lines;
    EXPECT_EQ(lines, 50u);
    EXPECT_NE(out.find("ntfs: there were an additional 10 messages that have not been reported"),
              std::string::npos)
        << out;
}

TEST_F(NtfsCheck, CraftedRunFaultsEachPrintTheirLine) {
    struct fault {
        const char *name;
        const char *line;
        bool repaired;
    };
    // The last field tells whether a repairing check has to leave the volume clean. Two files
    // claiming the same clusters, for example, give no sign of which one is right.
    const fault cases[] = {
        {"end vcn", "ntfs: attribute end vcn inconsistent, should be 1 (is 5)", true},
        {"overlap", "ntfs: overlapping extent", false},
        {"sparse", "has sparse runs but not marked as sparse or compressed", false},
        {"beyond", "ntfs: data beyond end of disk", false},
        {"mirror", "ntfs: MFT mirror inconsistent", true},
    };
    for (const fault &f : cases) {
        SCOPED_TRACE(f.name);
        make();
        std::vector<uint64_t> files = put_files(2);
        uint64_t a = first_lcn(files[0]);
        std::string name = f.name;
        if (name == "end vcn") {
            // Offset 0x18 is the attribute's last VCN. Two clusters end at VCN 1, so 5 disagrees
            // with the run list.
            patch_data(files[1],
                       [](std::vector<uint8_t> &r, uint32_t at) { ntfs_put64(&r[at + 0x18], 5); });
        } else if (name == "overlap") {
            patch_data(files[1], [&](std::vector<uint8_t> &r, uint32_t at) {
                // The second file now claims both clusters of the first.
                put_pairs(r, at, {{a, 2}});
            });
        } else if (name == "sparse") {
            // Asked before the patch, while the record still has its true run.
            uint64_t b = first_lcn(files[1]);
            patch_data(files[1], [&](std::vector<uint8_t> &r, uint32_t at) {
                // The length stays at two clusters, but cluster b is no longer held by a run. More
                // lines may be printed for that; the test looks only for its own.
                put_pairs(r, at, {{NTFS_SPARSE_LCN, 1}, {b + 1, 1}});
            });
        } else if (name == "beyond") {
            patch_data(files[1], [&](std::vector<uint8_t> &r, uint32_t at) {
                // 16 MiB / 4 096 + 100 is cluster 4 196, past the end of the volume.
                put_pairs(r, at, {{(size / 4096) + 100, 2}});
            });
        } else {
            // With 1 024-byte records the patched byte is 2 x 1 024 + 0x300 = 2 816 bytes into the
            // mirror. $MFT itself is left alone, so the two copies differ.
            image_geometry g;
            ASSERT_TRUE(read_geometry(path, 0, &g));
            // A byte of record 2's slack in the mirror only.
            ASSERT_TRUE(patch_bytes(
                path, g.mftmirr_lcn * g.cluster_size + 2 * g.record_size + 0x300, {0x5A}));
        }
        open();
        std::string out;
        EXPECT_EQ(check(false, &out), -1);
        EXPECT_NE(out.find(f.line), std::string::npos) << out;
        if (f.repaired) {
            EXPECT_EQ(check(true, &out), -1);
            EXPECT_EQ(check(false, &out), 0) << out;
            close();
            expect_ntfsfix_clean();
        }
        // Needed for the cases that are not repaired, as the next round writes a new volume to the
        // same path.
        close();
    }
}

TEST_F(NtfsCheck, AnUnreadableRecordInUseFailsAndKeepsItsBits) {
    make();
    std::vector<uint64_t> files = put_files(1);
    uint64_t lcn = first_lcn(files[0]);
    // Breaks the record's signature, so its run list can no longer be used to tell which clusters
    // the file holds.
    ASSERT_TRUE(patch_record(path, 0, files[0], [](std::vector<uint8_t> &r) { r[0] = 'X'; }));
    open();
    std::vector<uint8_t> before = bitmap();
    // The file's bit must be set beforehand, or the comparison at the end would not show that it
    // was kept.
    ASSERT_TRUE(before[lcn / 8] & (1u << (lcn % 8)));
    std::string out;
    // Run with repair on: clusters of a record that cannot be read look unclaimed, and clearing
    // their bits would let them be given to other files.
    EXPECT_EQ(check(true, &out), -1);
    EXPECT_NE(out.find("in use but unreadable"), std::string::npos) << out;
    EXPECT_EQ(bitmap(), before);
}

} // namespace

namespace {

TEST(NtfsCheckImage, TheReadingImagePassesWithItsBitmapCount) {
    if (!have_tool("zstd")) GTEST_SKIP() << "zstd missing";
    scratch_dir dir;
    std::string path = dir.file("reading.img");
    tool_result r =
        run_tool("zstd -q -d -f " +
                 quote(std::string(KORVANE_SOURCE_DIR) + "/libntfs/tests/data/reading.img.zst") +
                 " -o " + quote(path));
    ASSERT_EQ(r.status, 0) << r.out;
    uint64_t size = read_file(path).size();
    cache_ref cache = open_image_cache(path, false);
    ntfs_volume *v = ntfs_volume_alloc();
    ASSERT_EQ(ntfs_open(v, cache, 0, size, "r"), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ntfs_check(v, false), 0);
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    ntfs_stream *s = ntfs_open_stream(v, NTFS_FILE_BITMAP, NTFS_AT_DATA, nullptr);
    std::vector<uint8_t> bits(ntfs_stream_size(s));
    ASSERT_EQ(ntfs_read_stream(s, 0, bits.data(), bits.size()), int64_t(bits.size()));
    ntfs_close_stream(s);
    uint64_t n = ntfs_cluster_count(v), set = 0;
    for (uint64_t i = 0; i < n; ++i) set += (bits[i / 8] >> (i % 8)) & 1;
    EXPECT_EQ(ntfs_used_cluster_count(v), set);
    EXPECT_EQ(ntfs_close(v), 0);
    cache_release(cache);
}

} // namespace

namespace {

// Index check: the root of a volume with files passes; each crafted fault of
// its INDX block is named.
TEST_F(NtfsCheck, IndexCheckNamesEachFaultOfACraftedBlock) {
    struct fault {
        const char *line;
        // Gets a copy of the good block and changes it in place. In an entry, the length is at 8,
        // the key length at 10, the flags at 12 and the key at 16.
        std::function<void(std::vector<uint8_t> &, uint32_t first, uint32_t last_key)> edit;
    };
    // first: offset of the first entry; last_key: offset of the last named entry.
    const fault cases[] = {
        {"VCN mismatch in index block",
         [](auto &b, uint32_t, uint32_t) { ntfs_put64(&b[0x10], 7); }},
        {"entry length not a multiple of 8",
         [](auto &b, uint32_t f, uint32_t) {
             ntfs_put16(&b[f + 8], uint16_t(ntfs_le16(&b[f + 8]) + 4));
         }},
        {"bad key length (65520) in entry",
         [](auto &b, uint32_t f, uint32_t) { ntfs_put16(&b[f + 10], 0xFFF0); }},
        {"keys out of order",
         [](auto &b, uint32_t, uint32_t k) { ntfs_put16(&b[k + 16 + NTFS_FN_NAME], 'a'); }},
        {"header says we're a small index", [](auto &b, uint32_t f, uint32_t) { b[f + 12] |= 1; }},
        {"Index missing end marker",
         [](auto &b, uint32_t, uint32_t k) {
             // The position just after the last named entry, where the end entry starts. Setting
             // the used length to stop there leaves the end entry outside the node.
             uint32_t end = k + ntfs_le16(&b[k + 8]);
             ntfs_put32(&b[NTFS_INDX_NODE + 4], end - NTFS_INDX_NODE); // cut before the end entry
         }},
        {"VCN mismatch in index block", // a block whose only child is itself
         [](auto &b, uint32_t f, uint32_t) {
             b[NTFS_INDX_NODE + 12] = 1;
             // An end entry with a child is 16 bytes of header and an 8-byte child VCN. Zeros make
             // that VCN 0, which is this block, so a check that simply followed it would go round
             // without end.
             std::fill(b.begin() + f, b.begin() + f + 24, 0);
             ntfs_put16(&b[f + 8], 24);
             ntfs_put16(&b[f + 12], NTFS_INDEX_ENTRY_SUBNODE | NTFS_INDEX_ENTRY_LAST);
             ntfs_put32(&b[NTFS_INDX_NODE + 4], f - NTFS_INDX_NODE + 24);
         }},
        {"invalid file name attribute",
         [](auto &b, uint32_t f, uint32_t) { b[f + 16 + NTFS_FN_NAME_LENGTH] += 1; }},
    };
    make();
    put_files(3);
    open();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ntfs_check_index(v, NTFS_FILE_ROOT, false), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ntfs_stream *s = ntfs_open_stream(v, NTFS_FILE_ROOT, NTFS_AT_INDEX_ALLOCATION, "$I30");
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> good(4096);
    // The last two bytes of each sector on disk hold an update sequence number, so the block is
    // read and written through the multisector calls.
    ASSERT_EQ(ntfs_read_multisector(s, 0, good.data(), 4096, "INDX"), 4096);
    uint32_t first = NTFS_INDX_NODE + ntfs_le32(&good[NTFS_INDX_NODE]);
    // Ends on the last entry before the end entry. If that is f2, changing its first letter to 'a'
    // sorts it before f0 and f1, which gives the case of keys out of order.
    uint32_t last_key = first;
    for (uint32_t at = first; !(good[at + 12] & NTFS_INDEX_ENTRY_LAST);
         at += ntfs_le16(&good[at + 8]))
        last_key = at;
    for (const fault &f : cases) {
        SCOPED_TRACE(f.line);
        // Every case starts from the good block, so faults do not add up.
        std::vector<uint8_t> bad = good;
        f.edit(bad, first, last_key);
        ASSERT_EQ(ntfs_write_multisector(s, 0, bad.data(), 4096), 4096);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ntfs_check_index(v, NTFS_FILE_ROOT, false), -1);
        std::string out = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(out.find(f.line), std::string::npos) << out;
        // The full check walks the folders from the root: it fails too, naming the index.
        EXPECT_EQ(check(false, &out), -1);
        EXPECT_NE(out.find(std::string("ntfs: index of 5: ") + f.line), std::string::npos) << out;
    }
    // A name of no units: a lookup passes over it without copying from it.
    std::vector<uint8_t> empty = good;
    empty[first + 16 + NTFS_FN_NAME_LENGTH] = 0;
    ASSERT_EQ(ntfs_write_multisector(s, 0, empty.data(), 4096), 4096);
    EXPECT_EQ(ntfs_lookup_name(v, NTFS_FILE_ROOT, "zz"), UINT64_MAX);
    // Puts the good block back, or the last index check would fail.
    ASSERT_EQ(ntfs_write_multisector(s, 0, good.data(), 4096), 4096);
    ntfs_close_stream(s);
    EXPECT_EQ(ntfs_check_index(v, NTFS_FILE_ROOT, false), 0);
}

TEST(NtfsCheckImage, TheManyNameDirectoryPassesTheIndexCheck) {
    if (!have_tool("zstd")) GTEST_SKIP() << "zstd missing";
    scratch_dir dir;
    std::string path = dir.file("reading.img");
    tool_result r =
        run_tool("zstd -q -d -f " +
                 quote(std::string(KORVANE_SOURCE_DIR) + "/libntfs/tests/data/reading.img.zst") +
                 " -o " + quote(path));
    ASSERT_EQ(r.status, 0) << r.out;
    cache_ref cache = open_image_cache(path, false);
    ntfs_volume *v = ntfs_volume_alloc();
    ASSERT_EQ(ntfs_open(v, cache, 0, read_file(path).size(), "r"), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ntfs_check_index(v, NTFS_FILE_ROOT, false), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ntfs_free(v); // opened for reading: nothing to write back
    cache_release(cache);
}

} // namespace

namespace {

TEST_F(NtfsCheck, ABitmapSizeNoVolumeHasIsRefusedBeforeAnyAllocation) {
    make();
    patch_data(NTFS_FILE_BITMAP, [](std::vector<uint8_t> &r, uint32_t at) {
        // 0xF8000000 bytes is 3 968 MiB. A bitmap for 2^32 clusters takes 512 MiB, and this volume
        // of 4 KiB clusters needs about 512 bytes. The open still succeeds; it is the check that
        // refuses, even with repair on.
        for (uint32_t field : {0x28u, 0x30u, 0x38u}) ntfs_put64(&r[at + field], 0xF8000000ull);
    });
    open();
    std::string out;
    EXPECT_EQ(check(true, &out), -1);
    EXPECT_NE(out.find("ntfs: bitmap too big"), std::string::npos) << out;
}

} // namespace
