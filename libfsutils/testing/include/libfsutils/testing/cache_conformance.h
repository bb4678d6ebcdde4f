// One table-driven suite of the generic cache calls (geometry, read, write,
// zero, move, flush and invalidate, map) run against every cache kind. A
// test binary lists its kinds as cache_kind_case rows and instantiates the
// suite with FSU_INSTANTIATE_CACHE_CONFORMANCE.
#pragma once

#include "libfsutils/cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fsu_testing {

struct cache_kind_case {
    std::string name; // letters, digits and underscores
    // A cache over fresh storage that holds `initial` (the cache's size is
    // initial.size()); the cache owns its storage. Null on failure.
    std::function<cache_ref(const std::vector<uint8_t> &initial)> make;
    // Called after the cache is released (closes what make opened).
    std::function<void()> cleanup = nullptr;
    // Bytes the suite's caches hold: a few chunks with an odd tail.
    uint64_t size = 5 * 8192 + 1234;
    // A write past the end grows the cache instead of failing.
    bool grows = false;
};

inline void PrintTo(const cache_kind_case &c, std::ostream *os) {
    *os << c.name;
}

// The deterministic contents the suite fills a cache with.
std::vector<uint8_t> conformance_pattern(uint64_t size, uint32_t seed);

class CacheConformance : public ::testing::TestWithParam<cache_kind_case> {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Reads [offset, offset + length) of the cache; empty on failure.
    std::vector<uint8_t> read(uint64_t offset, uint64_t length);

    std::vector<uint8_t> expected; // what the cache should hold
    cache_ref cache = nullptr;
};

// Pulls the suite's tests into a binary that instantiates it.
int cache_conformance_linked();

std::string cache_kind_name(const ::testing::TestParamInfo<cache_kind_case> &info);

} // namespace fsu_testing

#define FSU_INSTANTIATE_CACHE_CONFORMANCE(prefix, cases)                                           \
    INSTANTIATE_TEST_SUITE_P(prefix, CacheConformance, ::testing::ValuesIn(cases),                 \
                             fsu_testing::cache_kind_name);                                        \
    [[maybe_unused]] static const int prefix##_conformance_linked =                                \
        fsu_testing::cache_conformance_linked()
