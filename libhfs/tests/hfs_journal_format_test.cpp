// The journal's structures in the format module: every byte survives a
// decode and encode, decoded values survive an encode and decode, and the
// journal header lies exactly as written out by hand, checksum included.
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

// The fixed seed makes a failing case repeat with the same bytes on each run. One generator draw
// is spent per byte and its low eight bits are kept.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = uint8_t(rng());
    return v;
}

// Starting from raw bytes rather than values exposes a field that decode drops, or that encode
// leaves out or puts elsewhere. It also requires each on-disk byte to belong to some field,
// padding and reserved areas included.
TEST(JournalFormat, StructuresRoundTripEveryByteInBothOrders) {
    struct {
        const char *name;
        size_t size;
        std::function<void(const uint8_t *, bool, uint8_t *)> round_trip;
    } cases[] = {
        {"JournalInfoBlock", kJournalInfoBlockSize,
         [](const uint8_t *in, bool, uint8_t *out) {
             // The info block's codec takes no byte-order argument, so the table's flag is ignored
             // here and the swapped pass repeats the plain one.
             JournalInfoBlock j;
             hfs_decode_journal_info_block(in, &j);
             hfs_encode_journal_info_block(&j, out);
         }},
        {"journal_header", kJournalHeaderSize,
         [](const uint8_t *in, bool swapped, uint8_t *out) {
             // The same flag goes to both directions. Random input seldom holds a valid magic or
             // checksum, so the decoder has to convert fields without judging them.
             journal_header h;
             hfs_decode_journal_header(in, swapped, &h);
             hfs_encode_journal_header(&h, swapped, out);
         }},
        {"block_list_header", kBlockListHeaderSize,
         [](const uint8_t *in, bool swapped, uint8_t *out) {
             block_list_header b;
             hfs_decode_block_list_header(in, swapped, &b);
             hfs_encode_block_list_header(&b, swapped, out);
         }},
        {"block_info", kBlockInfoSize,
         [](const uint8_t *in, bool swapped, uint8_t *out) {
             block_info b;
             hfs_decode_block_info(in, swapped, &b);
             hfs_encode_block_info(&b, swapped, out);
         }},
    };
    for (const auto &c : cases) {
        for (bool swapped : {false, true}) {
            for (uint32_t seed = 1; seed <= 3; ++seed) {
                SCOPED_TRACE(std::string(c.name) + (swapped ? " swapped" : ""));
                std::vector<uint8_t> in = random_bytes(c.size, seed);
                // The eight spare bytes keep a small overrun inside the vector, where the check
                // below can see it. The fill also shows up a byte the encoder skips, unless the
                // input happens to hold 0xA5 there; three seeds make such a coincidence unlikely
                // to hide it.
                std::vector<uint8_t> out(c.size + 8, 0xA5);
                c.round_trip(in.data(), swapped, out.data());
                EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
                EXPECT_EQ(out[c.size], 0xA5) << "wrote past the structure";
            }
        }
    }
}

TEST(JournalFormat, DecodedValuesSurviveEncoding) {
    JournalInfoBlock j{};
    j.flags = kJIJournalInFSMask | kJIJournalNeedInitMask;
    // Each word gets its own value, from 0x01020304 up to 0x08101820 for i = 7, so exchanged or
    // repeated words are noticed.
    for (unsigned i = 0; i < 8; i++) j.device_signature[i] = 0x01020304u * (i + 1);
    // This needs 33 bits; a codec that cut it to 32 would return 0x23456789.
    j.offset = 0x123456789ull;
    j.size = 0x800000;
    // 36 characters and the terminating zero make 37 bytes, which fill the field exactly.
    std::memcpy(j.ext_jnl_uuid, "01234567-89AB-CDEF-0123-456789ABCDEF", 37);
    std::memcpy(j.machine_serial_num, "serial", 7);
    // The last reserved byte: the area starts at byte 137 of the block, so index 42 lands at 137 +
    // 42 = 179.
    j.reserved[42] = 'r';
    uint8_t b[kJournalInfoBlockSize];
    hfs_encode_journal_info_block(&j, b);
    // Left uninitialised, so the values compared below have to come from the decoder.
    JournalInfoBlock d;
    hfs_decode_journal_info_block(b, &d);
    EXPECT_EQ(d.flags, j.flags);
    EXPECT_EQ(std::memcmp(d.device_signature, j.device_signature, sizeof j.device_signature), 0);
    EXPECT_EQ(d.offset, j.offset);
    EXPECT_EQ(d.size, j.size);
    EXPECT_EQ(std::memcmp(d.ext_jnl_uuid, j.ext_jnl_uuid, sizeof j.ext_jnl_uuid), 0);
    EXPECT_EQ(std::memcmp(d.machine_serial_num, j.machine_serial_num, sizeof j.machine_serial_num),
              0);
    EXPECT_EQ(std::memcmp(d.reserved, j.reserved, sizeof j.reserved), 0);

    for (bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "swapped" : "host order");
        // The initialisers follow the order of the struct's declaration. The checksum is an
        // arbitrary number: encode and decode must carry it as it is, neither computing nor
        // verifying it.
        const journal_header h{
            kJournalHeaderMagic, kJournalEndian, 0x1000, 0x3200, 0x800000, 0x1000,
            0xCAFEF00D,          0x200};
        uint8_t hb[kJournalHeaderSize];
        hfs_encode_journal_header(&h, swapped, hb);
        journal_header hd;
        hfs_decode_journal_header(hb, swapped, &hd);
        EXPECT_EQ(hd.magic, h.magic);
        EXPECT_EQ(hd.endian, h.endian);
        EXPECT_EQ(hd.start, h.start);
        EXPECT_EQ(hd.end, h.end);
        EXPECT_EQ(hd.size, h.size);
        EXPECT_EQ(hd.blhdr_size, h.blhdr_size);
        EXPECT_EQ(hd.checksum, h.checksum);
        EXPECT_EQ(hd.jhdr_size, h.jhdr_size);

        const block_list_header l{0x7F, 3, 0x5000, 0x12345678, 0};
        uint8_t lb[kBlockListHeaderSize];
        hfs_encode_block_list_header(&l, swapped, lb);
        block_list_header ld;
        hfs_decode_block_list_header(lb, swapped, &ld);
        EXPECT_EQ(ld.max_blocks, l.max_blocks);
        EXPECT_EQ(ld.num_blocks, l.num_blocks);
        EXPECT_EQ(ld.bytes_used, l.bytes_used);
        EXPECT_EQ(ld.checksum, l.checksum);
        EXPECT_EQ(ld.pad, l.pad);

        // All ones in bnum checks that the full 64 bits are kept. It reads the same in both byte
        // orders, so bsize and next are the fields that show a wrong swap.
        const block_info e{~uint64_t(0), 4096, 7};
        uint8_t eb[kBlockInfoSize];
        hfs_encode_block_info(&e, swapped, eb);
        block_info ed;
        hfs_decode_block_info(eb, swapped, &ed);
        EXPECT_EQ(ed.bnum, e.bnum);
        EXPECT_EQ(ed.bsize, e.bsize);
        EXPECT_EQ(ed.next, e.next);
    }
}

// A journal header as an Intel system writes it (little-endian), and the
// same header as a PowerPC system writes it, each with its checksum over the
// 44 bytes with the checksum field zero.
TEST(JournalFormat, JournalHeaderLiesAsWrittenByHand) {
    // The cases below take "not swapped" to mean little-endian, which holds only on such a host.
    // The skip returns from the test before they run.
    if constexpr (std::endian::native != std::endian::little)
        GTEST_SKIP() << "the hand-written layouts assume a little-endian host";
    const uint8_t little[kJournalHeaderSize] = {
        0x78, 0x4c, 0x4e, 0x4a,                         // magic
        0x78, 0x56, 0x34, 0x12,                         // endian
        0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // start
        0x00, 0x32, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // end
        0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, // size
        0x00, 0x10, 0x00, 0x00,                         // blhdr_size
        0xbb, 0x2a, 0xf9, 0x08,                         // checksum 0x08f92abb
        0x00, 0x02, 0x00, 0x00,                         // jhdr_size
    };
    // Bytes are reversed within each field, while the fields keep their offsets. The checksum is a
    // different number, not the other one reversed, because it is taken over the bytes as they are
    // stored.
    const uint8_t big[kJournalHeaderSize] = {
        0x4a, 0x4e, 0x4c, 0x78,                         // magic
        0x12, 0x34, 0x56, 0x78,                         // endian
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, // start
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x32, 0x00, // end
        0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, // size
        0x00, 0x00, 0x10, 0x00,                         // blhdr_size
        0x86, 0x19, 0x1a, 0xbb,                         // checksum 0x86191abb
        0x00, 0x00, 0x02, 0x00,                         // jhdr_size
    };
    const struct {
        const uint8_t *bytes;
        bool swapped;
        uint32_t checksum;
    } cases[] = {{little, false, 0x08f92abb}, {big, true, 0x86191abb}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.swapped ? "big-endian" : "little-endian");
        journal_header h{
            kJournalHeaderMagic, kJournalEndian, 0x1000, 0x3200, 0x800000, 0x1000, 0, 0x200};
        uint8_t b[kJournalHeaderSize];
        // Encoding happens twice because the checksum covers the encoded bytes with its own field
        // zero. The first pass supplies those bytes, and the second stores the result in the
        // chosen byte order.
        hfs_encode_journal_header(&h, c.swapped, b);
        h.checksum = hfs_journal_checksum(b, sizeof b);
        EXPECT_EQ(h.checksum, c.checksum);
        hfs_encode_journal_header(&h, c.swapped, b);
        EXPECT_EQ(std::memcmp(b, c.bytes, sizeof b), 0);

        journal_header d;
        // Decoding the hand-written bytes rather than b keeps an encoder mistake from being
        // cancelled by a matching one in the decoder.
        hfs_decode_journal_header(c.bytes, c.swapped, &d);
        EXPECT_EQ(d.magic, kJournalHeaderMagic);
        EXPECT_EQ(d.endian, kJournalEndian);
        EXPECT_EQ(d.start, 0x1000u);
        EXPECT_EQ(d.end, 0x3200u);
        EXPECT_EQ(d.size, 0x800000u);
        EXPECT_EQ(d.blhdr_size, 0x1000u);
        EXPECT_EQ(d.checksum, c.checksum);
        EXPECT_EQ(d.jhdr_size, 0x200u);
    }
}

// Fixes the offsets that a round trip alone cannot prove. The flags take bytes 0 to 3 and the
// eight signature words follow, the last at 4 + 7 * 4 = 32. The text fields start at 52, 52 + 37 =
// 89 and 89 + 48 = 137.
TEST(JournalFormat, InfoBlockIsBigEndianAtItsOffsets) {
    JournalInfoBlock j{};
    j.flags = kJIJournalInFSMask;
    j.device_signature[7] = 0xA1A2A3A4;
    j.offset = 0x0102030405060708ull;
    j.size = 0x1112131415161718ull;
    j.ext_jnl_uuid[0] = 'U';
    j.machine_serial_num[0] = 'M';
    j.reserved[0] = 'R';
    uint8_t b[kJournalInfoBlockSize];
    // With this fill, the zero expected at byte 179 must have been written by the encoder and
    // cannot be left over from the buffer.
    std::memset(b, 0xEE, sizeof b);
    hfs_encode_journal_info_block(&j, b);
    EXPECT_EQ(hfs_get_be32(b), 1u);
    EXPECT_EQ(hfs_get_be32(b + 32), 0xA1A2A3A4u);
    EXPECT_EQ(hfs_get_be64(b + 36), 0x0102030405060708ull);
    EXPECT_EQ(hfs_get_be64(b + 44), 0x1112131415161718ull);
    EXPECT_EQ(b[52], 'U');
    EXPECT_EQ(b[89], 'M');
    EXPECT_EQ(b[137], 'R');
    EXPECT_EQ(b[179], 0);
}

} // namespace
