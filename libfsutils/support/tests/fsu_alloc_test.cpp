/*
 * Tests the allocation wrappers by what callers can observe: zeroed bytes, page alignment,
 * contents kept when a block grows, and null passed through the string calls.
 */
#include "libfsutils/fsu_alloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <unistd.h>

namespace {

TEST(FsuAlloc, BlocksHaveTheirPromisedProperties) {
    auto *zeroed = static_cast<uint8_t *>(fsu_calloc(1000));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 1000; i++) ASSERT_EQ(zeroed[i], 0);
    fsu_free(zeroed, 1000);

    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Five bytes past three pages, so the size is no multiple of the page and alignment cannot
    // come from a round size.
    void *aligned = fsu_valloc(3 * page + 5);
    ASSERT_NE(aligned, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % page, 0u);
    memset(aligned, 1, 3 * page + 5);
    fsu_free(aligned, 3 * page + 5);

    auto *p = static_cast<char *>(fsu_malloc(4));
    ASSERT_NE(p, nullptr);
    // Four bytes include the terminator, which the string comparison after the realloc relies on.
    memcpy(p, "abc", 4);
    p = static_cast<char *>(fsu_realloc(p, 4, 1 << 20));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abc");
    fsu_free(p, 1 << 20);
}

TEST(FsuAlloc, StringsCopyAndNullIsNull) {
    char *s = fsu_strdup("volume");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "volume");
    fsu_free_string(s);
    EXPECT_EQ(fsu_strdup(nullptr), nullptr);
    // Freeing null must do nothing, as with free itself.
    fsu_free_string(nullptr);
}

TEST(FsuAllocDeathTest, FatalPrintsAndAborts) {
    // The message goes to standard output; send that to the captured stderr.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            fsu_fatal("bad node %d in %s\n", 7, "catalog");
        },
        testing::KilledBySignal(SIGABRT), "bad node 7 in catalog");
}

} // namespace
