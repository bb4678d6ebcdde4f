#include "InterfaceKit/JTStringPool.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

TEST(JTStringPool, EdgeCases) {
    JTStringPool pool;
    const char *decmpfs = pool.poolString("com.apple.decmpfs");
    ASSERT_NE(decmpfs, nullptr);
    char buffer[32];
    strcpy(buffer, "com.apple.decmpfs");
    struct Case {
        std::string text;
        bool pooled;
    } cases[] = {
        {"com.apple.decmpfs", true},     {"", true},
        {std::string(8183, 'a'), true},  // fills a fresh page exactly
        {std::string(8184, 'b'), false}, // its zero would not fit a page
        {std::string(8000, 'c'), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.size());
        const char *copy = pool.poolString(c.text.c_str());
        EXPECT_EQ(copy != nullptr, c.pooled);
        if (!copy) continue;
        EXPECT_STREQ(copy, c.text.c_str());
        EXPECT_EQ(pool.poolString(c.text.c_str()), copy); // the same address again
    }
    EXPECT_EQ(pool.poolString(buffer), decmpfs); // from another buffer
    EXPECT_EQ(*pool.poolString(""), '\0');
    // A string that does not fit the rest of the current page starts a new
    // one: the 8183-byte string took a whole page, the 8000-byte one another.
    const char *big = pool.poolString(std::string(8183, 'a').c_str());
    const char *next = pool.poolString(std::string(8000, 'c').c_str());
    const uintptr_t b = reinterpret_cast<uintptr_t>(big), n = reinterpret_cast<uintptr_t>(next);
    EXPECT_TRUE(n < b || n >= b + 8184);
    EXPECT_EQ(pool.count(), 4u);
    // Three pages (the first holds the two short strings) and the set.
    EXPECT_EQ(pool.bytesUsed(), 3 * JTStringPool::kPageSize + 1024 * sizeof(char *));
}

TEST(JTStringPool, HashOfHighBytesIsSignExtendedFnv1a) {
    // "\xE9" worked by hand: each byte widened as signed before the xor.
    uint64_t h = 0xcbf29ce484222325ull;
    h ^= 0xFFFFFFFFFFFFFFE9ull;
    h *= 0x100000001b3ull;
    h ^= 0; // the terminating zero
    h *= 0x100000001b3ull;
    EXPECT_EQ(JTStringPool::hash("\xE9"), h);
    uint64_t a = 0xcbf29ce484222325ull;
    for (unsigned char c : {'a', '\0'}) {
        a ^= c;
        a *= 0x100000001b3ull;
    }
    EXPECT_EQ(JTStringPool::hash("a"), a);
}

TEST(JTStringPool, EveryLengthAndEveryDifferingByteIsItsOwnMember) {
    // Strings of 0 to 40 bytes that differ from one another in a single byte
    // (first, middle, last, or a high byte), pooled across several growths of
    // the set, then asked for again from fresh buffers.
    JTStringPool pool;
    std::vector<std::string> texts;
    std::vector<const char *> copies;
    for (size_t length = 0; length <= 40; length++) {
        const std::string base(length, 'x');
        texts.push_back(base);
        for (size_t at : {size_t(0), length / 2, length ? length - 1 : 0}) {
            if (at >= length) continue;
            for (char c : {'y', '\xE9'}) {
                std::string t = base;
                t[at] = c;
                texts.push_back(t);
            }
        }
    }
    for (int i = 0; i < 3000; i++) texts.push_back("attr." + std::to_string(i));
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    for (const std::string &t : texts) {
        copies.push_back(pool.poolString(t.c_str()));
        ASSERT_NE(copies.back(), nullptr);
        EXPECT_STREQ(copies.back(), t.c_str());
    }
    EXPECT_EQ(pool.count(), texts.size());
    for (size_t i = 0; i < texts.size(); i++) {
        const std::string again = texts[i];
        EXPECT_EQ(pool.poolString(again.c_str()), copies[i]) << texts[i];
    }
    EXPECT_EQ(pool.count(), texts.size());
}
