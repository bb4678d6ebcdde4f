/*
 * Checks that a cache kind behaves like a plain byte array. Each test starts with a fresh cache
 * and a model, `expected`, holding the same pseudo-random bytes; tests that change the cache make
 * the same change to the model and compare the two. Several then flush, invalidate and compare
 * again, so the answer should no longer rest on what the cache held in memory.
 */
#include "libfsutils/testing/cache_conformance.h"

#include <algorithm>
#include <cstring>

namespace fsu_testing {

std::vector<uint8_t> conformance_pattern(uint64_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    // The + 1 keeps seed 0 from starting at x = 0, a state the shifts and xors below can never
    // leave.
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    return out;
}

// The instantiating macro calls this, and that reference makes the linker take this object from a
// static library, along with the test registrations in it.
int cache_conformance_linked() {
    return 1;
}

// gtest needs these names to be unique within one instantiation.
std::string cache_kind_name(const ::testing::TestParamInfo<cache_kind_case> &info) {
    return info.param.name;
}

void CacheConformance::SetUp() {
    expected = conformance_pattern(GetParam().size, 7);
    cache = GetParam().make(expected);
    // A failure here skips the test body but still runs TearDown, which therefore checks for a
    // null cache.
    ASSERT_NE(cache, nullptr) << GetParam().name;
}

void CacheConformance::TearDown() {
    if (cache) cache_release(cache);
    if (GetParam().cleanup) GetParam().cleanup();
}

std::vector<uint8_t> CacheConformance::read(uint64_t offset, uint64_t length) {
    std::vector<uint8_t> out(length);
    // A failed read gives an empty vector, which differs from any non-empty expectation; for
    // length 0, success and failure look the same.
    if (cache_read(cache, offset, out.data(), length) != 0) return {};
    return out;
}

namespace {

std::vector<uint8_t> slice(const std::vector<uint8_t> &bytes, uint64_t offset, uint64_t length) {
    return {bytes.begin() + long(offset), bytes.begin() + long(offset + length)};
}

// Ranges that start and end inside chunks, on their edges and at the end.
std::vector<std::pair<uint64_t, uint64_t>> ranges(uint64_t size) {
    // With the default size of 42194, {size - 1234, 1234} starts at 40960, the edge of the short
    // last chunk. {8191, 8194} takes the last byte of one chunk, a whole chunk and the first byte
    // of the next. The fixed entries need a size of at least 32768.
    return {{0, 1},       {0, 512},      {511, 2},      {4095, 4098},
            {8191, 8194}, {1000, 20000}, {size - 1, 1}, {size - 1234, 1234},
            {0, size},    {size, 0},     {12345, 0},    {3 * 8192, 8192}};
}

} // namespace

TEST_P(CacheConformance, AnswersItsSizeAndABlockSize) {
    uint64_t size = 0;
    uint32_t block_size = 0;
    ASSERT_EQ(cache_get_geometry(cache, &size, &block_size), 0);
    EXPECT_EQ(size, expected.size());
    EXPECT_GT(block_size, 0u);
    EXPECT_EQ(cache_size(cache), expected.size());
    EXPECT_GT(cache_block_size(cache), 0u);
}

TEST_P(CacheConformance, ReadsWhatItHolds) {
    for (auto [offset, length] : ranges(expected.size())) {
        SCOPED_TRACE(::testing::Message() << "read " << offset << "+" << length);
        std::vector<uint8_t> got(length);
        // Called directly rather than through read(), so the result is checked for the empty
        // ranges too.
        ASSERT_EQ(cache_read(cache, offset, got.data(), length), 0);
        EXPECT_TRUE(got == slice(expected, offset, length));
    }
}

TEST_P(CacheConformance, RefusesAReadPastItsEnd) {
    std::vector<uint8_t> got(8);
    // Half of this read lies inside the cache; it must fail outright, not come back short.
    EXPECT_EQ(cache_read(cache, expected.size() - 4, got.data(), got.size()), -1);
    EXPECT_EQ(cache_read(cache, expected.size() + 4096, got.data(), got.size()), -1);
}

TEST_P(CacheConformance, WritesReachTheStorageThroughFlushAndInvalidate) {
    const uint64_t size = expected.size();
    uint32_t seed = 100;
    for (auto [offset, length] : ranges(size)) {
        // A new seed for each range makes stale bytes show where ranges overlap.
        std::vector<uint8_t> data = conformance_pattern(length, seed++);
        ASSERT_EQ(cache_write(cache, offset, data.data(), length), 0) << offset << "+" << length;
        std::copy(data.begin(), data.end(), expected.begin() + long(offset));
        ASSERT_TRUE(read(offset, length) == data) << offset << "+" << length;
    }
    EXPECT_TRUE(read(0, size) == expected);
    ASSERT_EQ(cache_flush(cache), 0);
    cache_invalidate(cache);
    EXPECT_TRUE(read(0, size) == expected);
    // A region flush and a region invalidate keep the bytes too.
    std::vector<uint8_t> data = conformance_pattern(3000, 99);
    ASSERT_EQ(cache_write(cache, 9000, data.data(), data.size()), 0);
    std::copy(data.begin(), data.end(), expected.begin() + 9000);
    // The region 8192 to 16384 covers the whole write, 9000 to 12000, so nothing unflushed is left
    // for the invalidate to lose.
    ASSERT_EQ(cache_flush_region(cache, 8192, 8192), 0);
    cache_invalidate_region(cache, 8192, 8192);
    EXPECT_TRUE(read(0, size) == expected);
}

TEST_P(CacheConformance, RefusesAWritePastItsEnd) {
    if (GetParam().grows) GTEST_SKIP() << "a write past the end grows this kind";
    std::vector<uint8_t> data(8, 0xee);
    EXPECT_EQ(cache_write(cache, expected.size() + 4096, data.data(), data.size()), -1);
    EXPECT_TRUE(read(0, expected.size()) == expected);
}

TEST_P(CacheConformance, ZeroesARangeAndNothingElse) {
    const struct {
        uint64_t offset, length;
    } cases[] = {{100, 1}, {4000, 9000}, {expected.size() - 700, 700}};
    for (auto c : cases) {
        ASSERT_EQ(cache_zero_range(cache, c.offset, c.length), 0) << c.offset;
        // Zeroes add up in the model, and comparing the full contents catches a byte cleared
        // outside the range.
        std::fill_n(expected.begin() + long(c.offset), c.length, 0);
        EXPECT_TRUE(read(0, expected.size()) == expected) << c.offset;
    }
    ASSERT_EQ(cache_flush(cache), 0);
    cache_invalidate(cache);
    EXPECT_TRUE(read(0, expected.size()) == expected);
}

TEST_P(CacheConformance, MovesLikeMemmoveBothWays) {
    // The first and last moves overlap with the destination above the source, so copying upwards
    // piece by piece would overwrite bytes not yet read. The second, 8192 to 3072, overlaps the
    // other way, and the third does not overlap.
    const struct {
        uint64_t source, destination, length;
    } cases[] = {{0, 4096, 10240}, {8192, 3072, 9216}, {512, 20480, 512}, {512, 1024, 8192}};
    for (auto c : cases) {
        SCOPED_TRACE(::testing::Message() << c.source << " -> " << c.destination);
        ASSERT_EQ(cache_move(cache, c.source, c.destination, c.length, nullptr), 0);
        std::memmove(expected.data() + c.destination, expected.data() + c.source, c.length);
        EXPECT_TRUE(read(0, expected.size()) == expected);
    }
    ASSERT_EQ(cache_flush(cache), 0);
    cache_invalidate(cache);
    EXPECT_TRUE(read(0, expected.size()) == expected);
}

TEST_P(CacheConformance, MapsRangesOntoAProviderThatHoldsTheSameBytes) {
    for (auto [offset, length] : ranges(expected.size())) {
        if (length == 0) continue;
        SCOPED_TRACE(::testing::Message() << "map " << offset << "+" << length);
        // Both are updated by the call: `at` becomes the offset in the provider, and `mapped` may
        // shrink to a prefix of the range. A map that stops at 4096-byte slices answers 4095+4098
        // with 1 byte.
        uint64_t at = offset, mapped = length;
        cache_ref provider = cache_map_provider(cache, &at, &mapped, false);
        ASSERT_NE(provider, nullptr);
        ASSERT_GT(mapped, 0u);
        ASSERT_LE(mapped, length);
        std::vector<uint8_t> got(mapped);
        if (at == CACHE_SPARSE_OFFSET)
            std::fill(got.begin(), got.end(), 0);
        else
            ASSERT_EQ(cache_read(provider, at, got.data(), mapped), 0);
        EXPECT_TRUE(got == slice(expected, offset, mapped));
    }
}

TEST_P(CacheConformance, FlushesAndSyncsWhenClean) {
    EXPECT_EQ(cache_flush(cache), 0);
    EXPECT_EQ(cache_flush_region(cache, 0, expected.size()), 0);
    EXPECT_EQ(cache_sync(cache), 0);
    EXPECT_TRUE(read(0, expected.size()) == expected);
}

} // namespace fsu_testing
