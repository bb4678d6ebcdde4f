/*
 * Checks the string buffers through their public functions: creation, growth, shrinking, path
 * joining and the stop on a damaged guard. Handles are reassigned after every call that may move
 * the block, and check_guards is called directly to show that resizing put the guards back.
 */
#include "utils/utils.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

TEST(StringBuf, NewBuffersAreZeroedAndDupKeepsTheLength) {
    char *buf = stringbuf_alloc(10);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(stringbuf_capacity(buf), 10u);
    // Index 10 is the terminator, which lies beyond the capacity of 10.
    for (int i = 0; i <= 10; ++i) EXPECT_EQ(buf[i], 0);
    stringbuf_free(buf);
    buf = stringbuf_dup("hello");
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(stringbuf_capacity(buf), 5u);
    stringbuf_free(buf);
    stringbuf_free(nullptr);
}

TEST(StringBuf, AppendGrowsToExactlyTheLengthNeeded) {
    char *buf = stringbuf_alloc(4);
    // "ab" fits the 4 characters, so the capacity stays; "cdef" then needs 2 + 4 = 6.
    buf = stringbuf_append(buf, "ab");
    EXPECT_EQ(stringbuf_capacity(buf), 4u);
    buf = stringbuf_append(buf, "cdef");
    EXPECT_STREQ(buf, "abcdef");
    EXPECT_EQ(stringbuf_capacity(buf), 6u);
    check_guards(buf);
    buf = stringbuf_expand(buf, 100);
    EXPECT_STREQ(buf, "abcdef");
    EXPECT_EQ(buf[99], 0);
    // A shorter buffer still ends in a zero inside it.
    buf = stringbuf_expand(buf, 3);
    EXPECT_STREQ(buf, "abc");
    check_guards(buf);
    stringbuf_free(buf);
}

TEST(StringBuf, PathComponents) {
    struct Case {
        const char *buffer, *component, *expected;
    } cases[] = {
        {"a", "b", "a/b"},  {"a/", "/b", "a/b"},  {"a/", "b", "a/b"},
        {"a", "/b", "a/b"}, {"a", "//b", "a//b"}, {"", "b", "/b"},
    };
    // For "a" and "//b" one slash is dropped and one added, which gives "a//b".
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.buffer) + " + " + c.component);
        char *buf = stringbuf_dup(c.buffer);
        buf = stringbuf_append_path_component(buf, c.component);
        ASSERT_NE(buf, nullptr);
        EXPECT_STREQ(buf, c.expected);
        check_guards(buf);
        stringbuf_free(buf);
    }
}

TEST(StringBufDeathTest, DamagedGuardStopsWithTheAssertionText) {
    // The text is a regular expression, so brackets and plus signs are escaped and ".*" spans the
    // middle.
    const char *text =
        "buf->guard\\[0\\] == 's' && .*buf->characters\\[buf->capacity \\+ 4\\] == 'b'";
    // The statement runs in a child process, so the abort does not end the test program. With
    // capacity 8 the closing guard starts at index 8 + 1 = 9.
    EXPECT_DEATH(
        {
            char *buf = stringbuf_alloc(8);
            buf[9] = 'X'; // the first closing guard byte
            stringbuf_append(buf, "x");
        },
        text);
    EXPECT_DEATH(
        {
            char *buf = stringbuf_alloc(8);
            buf[-1] = 'b'; // the last opening guard byte
            stringbuf_free(buf);
        },
        text);
}

} // namespace
