// Used ranges of a volume's used-block bitmap.
#include "JTApp/testing/JTTestSupport.h"
#include "libfsutils/fsu_alloc.h"
#include "libpart/JTUsedBitmap.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

std::shared_ptr<JTUsedBitmap> bitmapOf(const std::vector<bool> &bits, uint32_t blockSize,
                                       uint64_t offset = 0, uint32_t sectorSize = 512) {
    auto b = JTUsedBitmap::create();
    used_bitmap *r = b->usedBitmap();
    r->offset = offset;
    r->sectorSize = sectorSize;
    r->blockSize = blockSize;
    r->length = bits.size();
    r->bitmap_bytes = (bits.size() + 7) / 8 + 1;
    r->bitmap = static_cast<uint8_t *>(fsu_calloc(r->bitmap_bytes));
    for (size_t i = 0; i < bits.size(); i++)
        if (bits[i]) r->bitmap[i / 8] |= uint8_t(0x80 >> (i % 8));
    return b;
}

Ranges drain(JTUsedBitmapIterator it) {
    Ranges out;
    while (auto r = it.nextObject()) {
        out.push_back({r->offset(), r->length()});
        if (out.size() > 1000000) break;
    }
    return out;
}

TEST(UsedBitmapTest, ThePartsExample) {
    const std::vector<bool> bits{1, 1, 0, 0, 1, 1, 0, 1};
    auto b = bitmapOf(bits, 4096);
    EXPECT_EQ(drain(b->iterator()), (Ranges{{0, 8192}, {16384, 8192}, {28672, 4096}}));
    EXPECT_EQ(drain(b->iteratorCoalescingGapsOfSizeMaximumChunkSize(4096, 0)),
              (Ranges{{0, 8192}, {16384, 16384}}));
    EXPECT_EQ(drain(b->iteratorCoalescingGapsOfSizeMaximumChunkSize(8192, 0)),
              (Ranges{{0, 32768}}));
    EXPECT_EQ(drain(b->iteratorCoalescingGapsOfSizeMaximumChunkSize(0, 4096)),
              (Ranges{{0, 4096}, {4096, 4096}, {16384, 4096}, {20480, 4096}, {28672, 4096}}));
}

// Bytes a volume needs past its last block (a wrapped volume's alternate
// MDB, NTFS's backup boot sector) come after the bitmap's ranges: the part
// the bitmap covers is not given twice, a chunk limit splits them, and an
// unusable bitmap gives nothing at all.
TEST(UsedBitmapTest, BytesPastTheLastBlockComeLast) {
    auto b = bitmapOf({1, 0, 0, 1}, 4096);
    b->addBytesPastTheBitmap(JTLargeRange(16384 + 3072, 1024)); // the last 1 KiB
    b->addBytesPastTheBitmap(JTLargeRange(12288, 8192));        // half inside the bitmap
    EXPECT_EQ(drain(b->iterator()), (Ranges{{0, 4096}, {12288, 4096}, {19456, 1024}}));
    auto later = bitmapOf({1, 0, 0, 1}, 4096);
    later->addBytesPastTheBitmap(JTLargeRange(12288, 12288));
    EXPECT_EQ(drain(later->iterator()), (Ranges{{0, 4096}, {12288, 4096}, {16384, 8192}}));
    EXPECT_EQ(drain(later->iteratorCoalescingGapsOfSizeMaximumChunkSize(0, 4096)),
              (Ranges{{0, 4096}, {12288, 4096}, {16384, 4096}, {20480, 4096}}));
    // Nothing used in the bitmap: the bytes past it are still carried.
    auto empty = bitmapOf({0, 0}, 512);
    empty->addBytesPastTheBitmap(JTLargeRange(1024, 512));
    EXPECT_EQ(drain(empty->iterator()), (Ranges{{1024, 512}}));
    auto broken = bitmapOf({1, 1}, 512);
    broken->usedBitmap()->blockSize = 0;
    broken->addBytesPastTheBitmap(JTLargeRange(1024, 512));
    EXPECT_TRUE(drain(broken->iterator()).empty());
}

TEST(UsedBitmapTest, TheAreaInFrontOfTheVolumeComesFirst) {
    // The volume starts 3 sectors into the partition; its first block is free.
    auto b = bitmapOf({0, 1, 1, 0}, 1024, 3);
    EXPECT_EQ(drain(b->iterator()), (Ranges{{0, 1536}, {1536 + 1024, 2048}}));
    auto used = bitmapOf({1, 0, 0, 1}, 1024, 3);
    EXPECT_EQ(drain(used->iterator()), (Ranges{{0, 1536 + 1024}, {1536 + 3072, 1024}}));
    // Without a volume offset, leading free blocks are skipped; none used: nothing.
    EXPECT_EQ(drain(bitmapOf({0, 0, 1}, 512)->iterator()), (Ranges{{1024, 512}}));
    EXPECT_TRUE(drain(bitmapOf({0, 0, 0}, 512)->iterator()).empty());
}

TEST(UsedBitmapTest, UnusableRecordsYieldNothing) {
    LogRecorder log;
    auto tooLong = bitmapOf({1, 1, 1}, 512);
    tooLong->usedBitmap()->length = tooLong->usedBitmap()->bitmap_bytes * 8 + 1;
    EXPECT_TRUE(drain(tooLong->iterator()).empty());
    auto noBlock = bitmapOf({1}, 0);
    EXPECT_TRUE(drain(noBlock->iterator()).empty());
    auto noSector = bitmapOf({1}, 512, 0, 0);
    EXPECT_TRUE(drain(noSector->iterator()).empty());
    EXPECT_EQ(log.recorded().size(), 3);
}

TEST(UsedBitmapTest, LargeRanges) {
    EXPECT_EQ(JTLargeRange(5000, 100).rangeAlignedTo(4096), JTLargeRange(4096, 4096));
    EXPECT_EQ(JTLargeRange(4096, 4097).rangeAlignedTo(4096), JTLargeRange(4096, 8192));
    EXPECT_EQ(JTLargeRange(7, 3).end(), 10u);
    EXPECT_EQ(JTLargeRange(7, 3).description(), QStringLiteral("<7 3>"));
}

// The iterator's rules, one bit at a time.
Ranges reference(const std::vector<bool> &bits, uint64_t base, uint64_t B, uint64_t coalesce,
                 uint64_t limit, bool hasOffset) {
    Ranges out;
    const uint64_t n = bits.size();
    uint64_t position;
    if (hasOffset) {
        position = 0;
    } else {
        uint64_t k = 0;
        while (k < n && !bits[k]) k++;
        if (k == n) return out;
        position = base + k * B;
    }
    for (;;) {
        const uint64_t block = position < base ? 0 : (position - base) / B;
        if (block >= n) return out;
        if (limit && position < base) {
            out.push_back({position, limit});
            position += limit;
            continue;
        }
        const uint64_t searchEnd = limit ? std::min(n, (position + limit - base + B - 1) / B) : n;
        uint64_t current = block, unused, next;
        for (;;) {
            unused = current;
            while (unused < searchEnd && bits[unused]) unused++;
            next = unused;
            while (next < n && !bits[next]) next++;
            const uint64_t gap = next - unused;
            if (gap > coalesce / B || next >= n || unused >= n ||
                (limit && base + next * B >= position + limit))
                break;
            current = next;
        }
        const uint64_t endByte = base + unused * B;
        if (endByte <= position) {
            position = base + next * B;
            continue;
        }
        if (limit && endByte - position > limit) {
            out.push_back({position, limit});
            position += limit;
            continue;
        }
        out.push_back({position, endByte - position});
        position = base + next * B;
    }
}

TEST(UsedBitmapTest, PropertyTheIteratorAgreesWithAPerBitReference) {
    std::mt19937_64 random(20261215);
    // Every fourth round decodes word by word even where vectors would serve.
    for (int round = 0; round < 400; round++) {
        JTUsedBitmapIterator::setWideDecodingForTesting(round % 4 != 1);
        // Half of the bitmaps are long enough that the iterator decodes them
        // in several chunks.
        const uint64_t n = 1 + random() % (round % 4 < 2 ? 40000 : 700);
        const double density = (random() % 100) / 100.0;
        std::vector<bool> bits(n);
        // Runs rather than independent bits, so that gaps of every length occur.
        bool on = random() % 2;
        for (uint64_t i = 0; i < n;) {
            uint64_t run = 1 + random() % 40;
            for (uint64_t j = 0; j < run && i < n; j++, i++) bits[i] = on;
            on = (random() % 100) / 100.0 < density;
        }
        const uint32_t blockSizes[] = {512, 1024, 4096};
        const uint32_t B = blockSizes[random() % 3];
        const uint64_t offset = random() % 3 == 0 ? random() % 17 : 0;
        const uint32_t coalesce = uint32_t(random() % 6) * B / 2;
        const uint32_t limits[] = {0, 512, 4096, 3 * 4096, 65536};
        const uint32_t limit = limits[random() % 5];
        auto b = bitmapOf(bits, B, offset);
        // Bits in memory past the length are not the volume's.
        if (round % 3) {
            used_bitmap *r = b->usedBitmap();
            r->bitmap[n / 8] |= uint8_t(0xFF >> (n % 8));
            std::fill(r->bitmap + n / 8 + 1, r->bitmap + r->bitmap_bytes, 0xFF);
        }
        const Ranges got = drain(b->iteratorCoalescingGapsOfSizeMaximumChunkSize(coalesce, limit));
        const Ranges want = reference(bits, offset * 512, B, coalesce, limit, offset != 0);
        ASSERT_EQ(got, want) << "round " << round << " n " << n << " B " << B << " offset "
                             << offset << " coalesce " << coalesce << " limit " << limit;
        // Without coalescing every used block is covered exactly once.
        if (coalesce == 0 && limit == 0 && offset == 0) {
            uint64_t covered = 0;
            for (const auto &r : got) covered += r.second / B;
            EXPECT_EQ(covered, uint64_t(std::count(bits.begin(), bits.end(), true)));
        }
    }
    JTUsedBitmapIterator::setWideDecodingForTesting(true);
}

} // namespace
