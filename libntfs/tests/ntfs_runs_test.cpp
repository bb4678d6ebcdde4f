// Mapping pairs: the published vectors, malformed headers, random run lists
// through the run builder, and LZNT1 chunks.
#include "libntfs/ntfs.h"
#include "ntfs_test_support.h"

#include <gtest/gtest.h>

#include <random>

using namespace ntfs_testing;

namespace {

// Checks the run codec on single pairs with fixed bytes, then on random run lists that pass
// through the run builder and come back through an attribute iterator. LZNT1 chunks and attribute
// headers are tested on buffers built by hand. Only the random list test opens a volume, because
// the builder is created from one. Failure looks different in each decoder: a run decodes to
// length 0, while LZNT1 gives -1 and keeps 0 for the end marker.
struct pair_case {
    std::vector<uint8_t> bytes;
    uint64_t count;
    int64_t delta;
};

TEST(NtfsRuns, DecodesThePublishedVectors) {
    // The header's low nibble counts the length bytes and its high nibble the delta bytes, both
    // stored little-endian. So 21 18 34 56 is one length byte, 0x18 = 24, and two delta bytes,
    // 0x5634. Deltas are signed, hence 0x80 is -128.
    std::vector<pair_case> cases = {
        {{0x21, 0x18, 0x34, 0x56}, 24, 0x5634},
        {{0x11, 0x30, 0x60}, 48, 96},
        {{0x11, 0x10, 0x80}, 16, -128},
        {{0x01, 0x10}, 16, 0}, // sparse
    };
    for (const pair_case &c : cases) {
        ntfs_run run{};
        // Starts at 1 so that the sparse case, which expects 0, proves the decoder stored a delta.
        int64_t delta = 1;
        EXPECT_EQ(ntfs_decode_run(c.bytes.data(), c.bytes.size(), &run, &delta), c.bytes.size());
        EXPECT_EQ(run.count, c.count);
        EXPECT_EQ(delta, c.delta);
    }
    ntfs_run run{};
    const uint8_t sparse[] = {0x01, 0x10};
    // The delta pointer may be null. A pair without delta bytes is reported as NTFS_SPARSE_LCN,
    // not as cluster 0.
    ntfs_decode_run(sparse, 2, &run, nullptr);
    EXPECT_EQ(run.offset, NTFS_SPARSE_LCN);
}

TEST(NtfsRuns, MalformedPairsEndTheWalk) {
    // High nibble 9 asks for nine delta bytes, more than a 64-bit number holds.
    const uint8_t bad[] = {0x91, 0x01, 0x02};
    ntfs_run run{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(ntfs_decode_run(bad, sizeof bad, &run, nullptr), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ntfs: bad offset/size in run (91)\n");
    // A pair that runs past the attribute's end is not read.
    const uint8_t cut[] = {0x33, 0x01, 0x02, 0x03, 0x04};
    // Header 0x33 needs 1 + 3 + 3 = 7 bytes, and the buffer has 5.
    EXPECT_EQ(ntfs_decode_run(cut, sizeof cut, &run, nullptr), 0u);
    const uint8_t zero_length[] = {0x11, 0x00, 0x05};
    EXPECT_EQ(ntfs_decode_run(zero_length, sizeof zero_length, &run, nullptr), 0u);
    // A zero header byte ends a run list, so it gives 0 just as a malformed pair does.
    const uint8_t end[] = {0x00};
    EXPECT_EQ(ntfs_decode_run(end, 1, &run, nullptr), 0u);
}

TEST(NtfsRuns, EncodesCountsAndDeltasAsSignedNumbers) {
    uint8_t out[16];
    // With the previous cluster at 1000 the delta is 0, yet it takes a byte, since a pair without
    // delta bytes would mean a hole. The length 128 takes two bytes because 0x80 alone would read
    // as -128.
    ntfs_run run{1000, 128};
    size_t n = ntfs_encode_run(&run, out, sizeof out, 1000);
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(out[0], 0x12); // two length bytes, one delta byte
    EXPECT_EQ(out[1], 0x80);
    EXPECT_EQ(out[2], 0x00);
    EXPECT_EQ(out[3], 0x00);
    run = {872, 16}; // delta -128
    n = ntfs_encode_run(&run, out, sizeof out, 1000);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{0x11, 0x10, 0x80}));
    run = {NTFS_SPARSE_LCN, 16};
    // A hole stores no delta, so the previous cluster 5 leaves no trace and the pair is one header
    // and one length byte.
    EXPECT_EQ(ntfs_encode_run(&run, out, sizeof out, 5), 2u);
    EXPECT_EQ(out[0], 0x01);
    // The pair is two bytes long, but a buffer of exactly two is refused: the capacity must exceed
    // the encoded length.
    EXPECT_EQ(ntfs_encode_run(&run, out, 2, 5), 0u);
}

// Random run lists round-trip: builder encodes, an attribute iterator decodes.
TEST(NtfsRuns, RandomRunListsRoundTripThroughTheBuilder) {
    if (!have_tool("mkntfs")) GTEST_SKIP() << "mkntfs missing";
    scratch_dir dir;
    std::string path = dir.file("v.img");
    ASSERT_TRUE(make_volume(path, 8 << 20, 512, 4096, ""));
    cache_ref cache = open_image_cache(path, false);
    ntfs_volume *v = ntfs_volume_alloc();
    ASSERT_EQ(ntfs_open(v, cache, 0, 8 << 20, "r"), 0);
    // A record image of our own: header, one non-resident attribute, end.
    std::mt19937_64 random(42);
    for (int round = 0; round < 200; ++round) {
        ntfs_run_builder *builder = ntfs_run_builder_new(v);
        ASSERT_TRUE(builder);
        std::vector<ntfs_run> runs;
        uint64_t lcn = random() % 1000;
        int count = 1 + int(random() % 12);
        for (int i = 0; i < count; ++i) {
            ntfs_run r;
            // Lengths and deltas of 1 to 8 bytes, some negative, some holes.
            int width = 1 + int(random() % 7);
            // The bound keeps the count positive as a signed number of that width: width 1 gives 1
            // to 64, width 7 up to 2^54.
            r.count = 1 + random() % (uint64_t(1) << (8 * width - 2));
            if (random() % 4 == 0) {
                r.offset = NTFS_SPARSE_LCN;
            } else {
                int dwidth = 1 + int(random() % 7);
                int64_t delta = int64_t(random() % (uint64_t(1) << (8 * dwidth - 2)));
                // A delta turns negative only if the cluster number stays at or above zero. The
                // unsigned addition below then wraps round to a subtraction.
                if (random() % 2 && uint64_t(delta) <= lcn) delta = -delta;
                lcn += uint64_t(delta);
                if (!runs.empty() && runs.back().offset != NTFS_SPARSE_LCN &&
                    runs.back().offset + runs.back().count == lcn)
                    ++lcn; // keep runs apart so the builder does not merge them
                r.offset = lcn;
            }
            // A second hole in a row is dropped before it reaches either list, so the comparison
            // does not depend on whether the builder joins holes.
            if (!runs.empty() && runs.back().offset == NTFS_SPARSE_LCN &&
                r.offset == NTFS_SPARSE_LCN)
                continue;
            runs.push_back(r);
            ASSERT_EQ(ntfs_run_builder_add(builder, &r), 0);
        }
        // The pairs are fetched only after the flush, which lets the builder finish the runs it
        // was given.
        ASSERT_EQ(ntfs_run_builder_flush(builder), 0);
        uint32_t length = 0;
        const uint8_t *pairs = ntfs_run_builder_pairs(builder, &length);
        // The pairs follow a 64-byte header. The length leaves out the terminating zero byte, so
        // one is added before rounding up to 8: a length of 10 gives 16 bytes, 80 in all.
        std::vector<uint8_t> attr(64 + ((length + 1 + 7) & ~7u), 0);
        // Byte 8 marks the attribute non-resident; the fields below give its length and where the
        // pairs start.
        attr[8] = 1;
        ntfs_put32(attr.data() + 4, uint32_t(attr.size()));
        ntfs_put16(attr.data() + 0x20, 64);
        std::memcpy(attr.data() + 64, pairs, length + 1);
        ntfs_run_iterator *it =
            ntfs_runs_of_attr(reinterpret_cast<ntfs_attr_record *>(attr.data()));
        for (const ntfs_run &want : runs) {
            const ntfs_run *got = ntfs_next_run(it);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->count, want.count);
            EXPECT_EQ(got->offset, want.offset);
        }
        // Null ends the walk both at the terminator and on a bad pair, so the failed flag has to
        // be checked as well.
        EXPECT_EQ(ntfs_next_run(it), nullptr);
        EXPECT_FALSE(ntfs_run_iterator_failed(it));
        ntfs_free_run_iterator(it);
        ntfs_run_builder_free(builder);
    }
    ntfs_free(v);
    cache_release(cache);
}

TEST(NtfsLznt1, DecompressesWhatTheTestCompressorMakes) {
    std::vector<uint8_t> text;
    for (int i = 0; i < 2000; ++i) {
        std::string line = "line " + std::to_string(i % 37) + " of a compressible file\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    // Three full chunks and one of 100 bytes, so the loop also meets a short last chunk.
    text.resize(3 * 4096 + 100);
    std::vector<uint8_t> packed = lznt1_compress(text.data(), text.size());
    ASSERT_LT(packed.size(), text.size() / 2);
    std::vector<uint8_t> out(4096);
    const uint8_t *in = packed.data();
    size_t done = 0;
    while (done < text.size()) {
        const uint8_t *next = nullptr;
        int64_t n =
            ntfs_lznt1_decompress(in, packed.data() + packed.size() - in, out.data(), 4096, &next);
        // Requiring progress also keeps the loop from running forever on a 0 result.
        ASSERT_GT(n, 0);
        ASSERT_EQ(std::memcmp(out.data(), text.data() + done, size_t(n)), 0);
        done += size_t(n);
        in = next;
    }
    EXPECT_EQ(done, text.size());
}

TEST(NtfsLznt1, MalformedChunksFail) {
    std::vector<uint8_t> out(4096);
    const uint8_t *next;
    // A back-reference before the start of the output.
    const uint8_t before_start[] = {0x02, 0xB0, 0x01, 0x00, 0x00};
    // Header 0xB002 announces three bytes. The flag byte 0x01 makes the first item a
    // back-reference, when nothing has been output yet.
    EXPECT_EQ(ntfs_lznt1_decompress(before_start, sizeof before_start, out.data(), 4096, &next),
              -1);
    // A size field larger than the input.
    const uint8_t too_long[] = {0x20, 0xB0, 0x00, 'a'};
    EXPECT_EQ(ntfs_lznt1_decompress(too_long, sizeof too_long, out.data(), 4096, &next), -1);
    // A stored chunk must be exactly 4096 bytes.
    std::vector<uint8_t> stored(2 + 100, 'x');
    // The low twelve bits hold the size less one, so 99 matches the 100 bytes present and only the
    // stored length is wrong.
    stored[0] = 99;
    stored[1] = 0x30;
    EXPECT_EQ(ntfs_lznt1_decompress(stored.data(), stored.size(), out.data(), 4096, &next), -1);
    // A token cut in half.
    const uint8_t cut[] = {0x02, 0xB0, 0x02, 'a', 0x01};
    // Flag byte 0x02 means a literal, then a two-byte token, of which one byte is left in the
    // chunk.
    EXPECT_EQ(ntfs_lznt1_decompress(cut, sizeof cut, out.data(), 4096, &next), -1);
    // The end marker gives nothing.
    const uint8_t end[] = {0x00, 0x00};
    EXPECT_EQ(ntfs_lznt1_decompress(end, sizeof end, out.data(), 4096, &next), 0);
}

// Rewriting a non-resident attribute header keeps what lies at 0x40 unless
// the header is the 72-byte form of a compressed or sparse attribute: there
// sit the name of a named stream (as $BadClus's "$Bad") or the pairs.
TEST(NtfsAttrHeader, CompressedSizeIsWrittenOnlyWhereItExists) {
    struct header_case {
        const char *what;
        uint16_t flags;
        uint8_t name_length;
        uint16_t name_offset, pairs_offset;
        bool has_field;
    };
    const header_case cases[] = {
        {"named, plain", 0, 4, 0x40, 0x48, false},
        {"unnamed, plain, 72-byte header", 0, 0, 0, 0x48, false},
        {"unnamed, plain", 0, 0, 0, 0x40, false},
        {"unnamed, sparse", NTFS_ATTR_SPARSE, 0, 0, 0x48, true},
        {"named at 0x40, sparse", NTFS_ATTR_SPARSE, 4, 0x40, 0x48, false},
        {"named at 0x48, sparse", NTFS_ATTR_SPARSE, 4, 0x48, 0x50, true},
        {"unnamed, compressed", NTFS_ATTR_COMPRESSED, 0, 0, 0x48, true},
    };
    for (const header_case &c : cases) {
        std::vector<uint8_t> bytes(0x60, 0xAB);
        ntfs_put32(&bytes[0], NTFS_AT_DATA);
        ntfs_put32(&bytes[4], 0x60);
        bytes[8] = 1;
        bytes[9] = c.name_length;
        ntfs_put16(&bytes[0x0A], c.name_offset);
        ntfs_put16(&bytes[0x0C], c.flags);
        ntfs_put16(&bytes[0x20], c.pairs_offset);
        ntfs_put64(&bytes[0x40], 0x1111);
        ntfs_attr_header h;
        ntfs_decode_attr_header(bytes.data(), &h);
        EXPECT_EQ(h.compressed_size, c.has_field ? 0x1111u : 0u) << c.what;
        // Set in all cases, also where the header has no such field, so the encoder itself must
        // decide to leave 0x40 alone.
        h.compressed_size = 0x2222;
        h.data_size = 5;
        ntfs_encode_attr_header(&h, bytes.data());
        EXPECT_EQ(ntfs_le64(&bytes[0x40]), c.has_field ? 0x2222u : 0x1111u) << c.what;
        // The data size shows that the encoder did write the header in the cases where 0x40 must
        // stay unchanged.
        EXPECT_EQ(ntfs_le64(&bytes[0x30]), 5u) << c.what;
    }
}

} // namespace
