#include "libfsutils/bit_runs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// A bitmap in a heap block of exactly its size, one byte off alignment, so
// that the sanitizer sees any read past its end and word loads are unaligned.
struct test_bitmap {
    explicit test_bitmap(size_t bytes) : block(new uint8_t[bytes + 1]), size(bytes) {}
    uint8_t *data() { return block.get() + 1; }
    std::unique_ptr<uint8_t[]> block;
    size_t size;
};

// The naive model: a vector of bits.
std::vector<bool> model_of(const uint8_t *bitmap, uint64_t bits) {
    std::vector<bool> m(bits);
    for (uint64_t i = 0; i < bits; i++) m[i] = (bitmap[i / 8] >> (7 - i % 8)) & 1;
    return m;
}

// Random contents with long runs of ones and zeros, so that whole bytes and
// words are skipped and runs cross word boundaries.
void fill_random(uint8_t *bitmap, size_t bytes, std::mt19937 &rng) {
    uint64_t bits = bytes * 8;
    uint64_t i = 0;
    int density = rng() % 4;
    while (i < bits) {
        bool set = density == 0 ? rng() % 2 : rng() % 8 != 0;
        uint64_t run = rng() % 4 == 0 ? rng() % 200 : rng() % 5;
        for (uint64_t k = 0; k <= run && i < bits; k++, i++) {
            uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
            bitmap[i / 8] = set ? (bitmap[i / 8] | mask) : (bitmap[i / 8] & ~mask);
        }
    }
}

TEST(BitRuns, SearchesAgreeWithNaiveModel) {
    std::mt19937 rng(2024);
    for (int round = 0; round < 300; round++) {
        size_t bytes = 1 + rng() % 80;
        test_bitmap bm(bytes);
        fill_random(bm.data(), bytes, rng);
        uint64_t bits = bytes * 8 - rng() % 8; // the last byte may be partial
        std::vector<bool> m = model_of(bm.data(), bits);
        for (int q = 0; q < 40; q++) {
            uint64_t a = rng() % (bits + 1), b = rng() % (bits + 1);
            if (q % 4 == 0) b = bits;
            uint64_t cap = rng() % 3 == 0 ? rng() % 100 : 0;
            SCOPED_TRACE(testing::Message()
                         << "bits " << bits << " a " << a << " b " << b << " cap " << cap);

            // First clear bit in [a, b).
            int64_t want = -1;
            for (uint64_t i = a; i < b; i++)
                if (!m[i]) {
                    want = static_cast<int64_t>(i);
                    break;
                }
            uint64_t got = 12345;
            int rc = bitmap_find_clear(bm.data(), a, b, &got);
            ASSERT_EQ(rc, want < 0 ? -1 : 0);
            if (want >= 0) {
                ASSERT_EQ(got, static_cast<uint64_t>(want));
            }

            // Last clear bit in [a, b) searching down from b.
            want = -1;
            for (uint64_t i = b; i > a; i--)
                if (!m[i - 1]) {
                    want = static_cast<int64_t>(i - 1);
                    break;
                }
            rc = bitmap_find_clear_backward(bm.data(), b, a, &got);
            ASSERT_EQ(rc, want < 0 ? -1 : 0);
            if (want >= 0) {
                ASSERT_EQ(got, static_cast<uint64_t>(want));
            }

            // Clear runs both ways, and the set count.
            uint64_t run = 0;
            for (uint64_t i = a; i < b && !m[i] && (cap == 0 || run < cap); i++) run++;
            ASSERT_EQ(bitmap_clear_run_length(bm.data(), a, b, cap), run);
            run = 0;
            for (uint64_t i = b; i > a && !m[i - 1] && (cap == 0 || run < cap); i--) run++;
            ASSERT_EQ(bitmap_clear_run_length_backward(bm.data(), b, a, cap), run);
            uint64_t set = 0;
            for (uint64_t i = a; i < b; i++) set += m[i];
            ASSERT_EQ(bitmap_count_set(bm.data(), a, b), set);
        }
    }
}

TEST(BitRuns, RangeChangesAgreeWithNaiveModel) {
    std::mt19937 rng(77);
    for (int round = 0; round < 300; round++) {
        size_t bytes = 1 + rng() % 70;
        test_bitmap bm(bytes);
        fill_random(bm.data(), bytes, rng);
        uint64_t bits = bytes * 8;
        std::vector<bool> m = model_of(bm.data(), bits);
        for (int q = 0; q < 20; q++) {
            uint64_t start = rng() % (bits + 1);
            uint64_t count = rng() % (bits - start + 1);
            SCOPED_TRACE(testing::Message() << "start " << start << " count " << count);
            bool all_clear = true, all_set = true;
            for (uint64_t i = start; i < start + count; i++) {
                all_clear = all_clear && !m[i];
                all_set = all_set && m[i];
            }
            switch (rng() % 4) {
            case 0:
                bitmap_set_range(bm.data(), start, count);
                for (uint64_t i = start; i < start + count; i++) m[i] = true;
                break;
            case 1:
                bitmap_clear_range(bm.data(), start, count);
                for (uint64_t i = start; i < start + count; i++) m[i] = false;
                break;
            case 2:
                ASSERT_EQ(bitmap_allocate_range(bm.data(), start, count), all_clear);
                if (all_clear)
                    for (uint64_t i = start; i < start + count; i++) m[i] = true;
                break;
            default:
                ASSERT_EQ(bitmap_release_range(bm.data(), start, count), all_set ? 1 : 0);
                if (all_set)
                    for (uint64_t i = start; i < start + count; i++) m[i] = false;
                break;
            }
            ASSERT_EQ(model_of(bm.data(), bits), m);
        }
    }
}

TEST(BitRuns, AllOnesHasNoClearBit) {
    test_bitmap bm(64);
    memset(bm.data(), 0xFF, 64);
    uint64_t index = 99;
    EXPECT_EQ(bitmap_find_clear(bm.data(), 0, 512, &index), -1);
    EXPECT_EQ(bitmap_find_clear_backward(bm.data(), 512, 0, &index), -1);
    EXPECT_EQ(index, 99u);
    EXPECT_EQ(bitmap_clear_run_length(bm.data(), 3, 512, 0), 0u);
    EXPECT_EQ(bitmap_count_set(bm.data(), 3, 509), 506u);
    // One clear bit deep inside a word.
    bm.data()[37] = 0xF7;
    EXPECT_EQ(bitmap_find_clear(bm.data(), 0, 512, &index), 0);
    EXPECT_EQ(index, 37u * 8 + 4);
    EXPECT_EQ(bitmap_find_clear_backward(bm.data(), 512, 0, &index), 0);
    EXPECT_EQ(index, 37u * 8 + 4);
    EXPECT_EQ(bitmap_find_clear(bm.data(), 10, 10, &index), -1);
    EXPECT_EQ(bitmap_find_clear(bm.data(), 11, 10, &index), -1);
}

TEST(BitRuns, AllocateOverASetBitChangesNothing) {
    test_bitmap bm(4);
    memset(bm.data(), 0, 4);
    bm.data()[2] = 0x10; // bit 19
    EXPECT_FALSE(bitmap_allocate_range(bm.data(), 4, 20));
    EXPECT_EQ(bitmap_count_set(bm.data(), 0, 32), 1u);
    EXPECT_TRUE(bitmap_allocate_range(bm.data(), 4, 15));
    EXPECT_EQ(bm.data()[0], 0x0F);
    EXPECT_EQ(bm.data()[1], 0xFF);
    EXPECT_EQ(bm.data()[2], 0xF0);
    // Release needs every bit set.
    EXPECT_EQ(bitmap_release_range(bm.data(), 3, 5), 0);
    EXPECT_EQ(bitmap_release_range(bm.data(), 4, 16), 1);
    EXPECT_EQ(bitmap_count_set(bm.data(), 0, 32), 0u);
}

TEST(BitRuns, NullBitmapAndWrappingRangesAreRefused) {
    uint64_t index = 0;
    EXPECT_EQ(bitmap_find_clear(nullptr, 0, 8, &index), -1);
    EXPECT_EQ(bitmap_find_clear_backward(nullptr, 8, 0, &index), -1);
    EXPECT_EQ(bitmap_clear_run_length(nullptr, 0, 8, 0), 0u);
    EXPECT_EQ(bitmap_clear_run_length_backward(nullptr, 8, 0, 0), 0u);
    EXPECT_EQ(bitmap_count_set(nullptr, 0, 8), 0u);
    bitmap_set_range(nullptr, 0, 8);
    bitmap_clear_range(nullptr, 0, 8);
    EXPECT_FALSE(bitmap_allocate_range(nullptr, 0, 8));
    EXPECT_EQ(bitmap_release_range(nullptr, 0, 8), 0);
    uint8_t byte = 0;
    bitmap_set_range(&byte, UINT64_MAX - 2, 8); // wraps: must not touch memory
    EXPECT_FALSE(bitmap_allocate_range(&byte, UINT64_MAX, 2));
    EXPECT_EQ(byte, 0);
}

} // namespace
