/*
 * Checks error reporting from push to read-back, together with the trace and option flags and the
 * assertion hook. HFS_ERROR puts an entry on the calling thread's ring and, unless a flag prevents
 * it, sends a line to the log handler; the tests read the entry through the query functions and
 * the line through g_logged. The fixture empties the stack and the captured lines before a test
 * and clears the flags after it, so the tests do not depend on their order. Failed assertions
 * abort the process, so they run as death tests in a child.
 */
#include "libhfs/hfs_error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

// HFS_ERROR picks this constant up by name where it is used and stores it as the entry's file, so
// the tests expect libhfs/test and not the path of this source.
constexpr const char *hfs_error_module = "libhfs/test";

// Has no lock: the test that pushes from several threads at once uses HFS_ERROR_FLAG_NOLOG, which
// keeps capture_log from running concurrently.
std::vector<std::string> g_logged;
void capture_log(const char *line) {
    g_logged.emplace_back(line);
}

class HfsErrorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        hfs_error_clear();
        g_logged.clear();
        previous_ = hfs_set_log_handler(capture_log);
    }
    // The trace and option tests end with a bit still set, and the option test begins by expecting
    // 0, so both sets are cleared here and not left to the next test.
    void TearDown() override {
        hfs_set_log_handler(previous_);
        hfs_error_clear();
        hfs_clear_trace_flags(~0u);
        hfs_clear_options(~0u);
    }
    hfs_log_handler previous_ = nullptr;
};

// The message comes back as a heap string that the caller owns, so it is copied and then freed.
std::string newest_message() {
    char *m = hfs_error_message();
    std::string s = m;
    std::free(m);
    return s;
}

TEST_F(HfsErrorTest, EmptyStackAnswersNothing) {
    // A new thread starts with a stack nobody has pushed to or cleared, whereas SetUp has already
    // called hfs_error_clear on the main thread's.
    std::thread([] {
        EXPECT_EQ(hfs_error_code(), 0u);
        EXPECT_EQ(hfs_error_detail(), 0u);
        EXPECT_EQ(hfs_error_file(), nullptr);
        EXPECT_EQ(hfs_error_line(), 0u);
        EXPECT_EQ(hfs_error_caller(), nullptr);
        EXPECT_EQ(newest_message(), "No error");
        EXPECT_EQ(hfs_error_entry(0), nullptr);
        EXPECT_EQ(hfs_error_first_code(), 0u);
        hfs_error_stack *stack = hfs_get_error_stack();
        ASSERT_NE(stack, nullptr);
        EXPECT_EQ(stack->newest, &stack->entries[0]);
    }).join();
}

TEST_F(HfsErrorTest, PushFillsTheEntryAndLogsIt) {
    time_t before = std::time(nullptr);
    // HFS_ERROR must stay on the very next line, or the recorded line number no longer matches.
    int line = __LINE__ + 1;
    int r = HFS_ERROR(HFS_ERR_BAD_BLOCK_SIZE, 0, "Bad block size (%u)", 1000u);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(hfs_error_code(), 164u);
    // The detail is taken from the first format argument, here the block size 1000.
    EXPECT_EQ(hfs_error_detail(), 1000u);
    EXPECT_STREQ(hfs_error_file(), "libhfs/test");
    EXPECT_EQ(hfs_error_line(), uint32_t(line));
    EXPECT_NE(hfs_error_caller(), nullptr);
    EXPECT_EQ(newest_message(), "Bad block size (1000)");
    const hfs_error *e = hfs_error_entry(0);
    ASSERT_NE(e, nullptr);
    // The clock counts whole seconds, so the bounds are inclusive: the push usually falls in the
    // same second as both readings.
    EXPECT_GE(e->time, before);
    EXPECT_LE(e->time, std::time(nullptr));
    EXPECT_EQ(e->flags, 0u);

    ASSERT_EQ(g_logged.size(), 1u);
    char expected[256];
    std::snprintf(expected, sizeof expected,
                  "libhfs/test:%d (from %p): (164) Bad block size (1000)", line,
                  hfs_error_caller());
    EXPECT_EQ(g_logged[0], expected);
}

TEST_F(HfsErrorTest, NoLogFlagKeepsTheEntryOutOfTheLog) {
    EXPECT_EQ(HFS_ERROR(HFS_ERR_CATALOG_ENTRY_NOT_FOUND, HFS_ERROR_FLAG_NOLOG,
                        "Unable to find the catalog entry for file with parent %1$u", 2u),
              -1);
    EXPECT_EQ(hfs_error_code(), 106u);
    EXPECT_EQ(hfs_error_detail(), 2u);
    EXPECT_TRUE(g_logged.empty());
}

TEST_F(HfsErrorTest, RingKeepsTheNewest64Entries) {
    // One push more than the ring holds. Entry n counts back from the newest, so entry 0 has code
    // 65 and entry 63 has code 65 - 63 = 2; code 1 is gone.
    for (uint32_t i = 1; i <= 65; ++i) HFS_ERROR(i, HFS_ERROR_FLAG_NOLOG, "entry %u", i);
    EXPECT_EQ(hfs_error_code(), 65u);
    for (unsigned n = 0; n < 64; ++n) {
        const hfs_error *e = hfs_error_entry(n);
        ASSERT_NE(e, nullptr) << n;
        EXPECT_EQ(e->code, 65u - n);
        EXPECT_EQ(std::string(e->message), "entry " + std::to_string(65 - n));
    }
    // The first push was overwritten: entry 63 is the second push.
    EXPECT_EQ(hfs_error_entry(63)->code, 2u);
    EXPECT_EQ(hfs_error_entry(64), nullptr);
    EXPECT_EQ(hfs_error_entry(1000), nullptr);

    hfs_error_clear();
    EXPECT_EQ(hfs_error_code(), 0u);
    EXPECT_EQ(hfs_error_entry(0), nullptr);
    // Clearing also rewinds the ring to its first slot and leaves no stale message pointer in any
    // slot.
    hfs_error_stack *stack = hfs_get_error_stack();
    EXPECT_EQ(stack->newest, &stack->entries[0]);
    for (const hfs_error &e : stack->entries) {
        EXPECT_EQ(e.code, 0u);
        EXPECT_EQ(e.message, nullptr);
    }
}

// With the BTREE or ITERATOR flag an entry is dropped when the low 16 bits of its detail are 1 or
// 2: 0x10002 gives 2 and 0x30001 gives 1, while 0x10000 gives 0 and is recorded. Without either
// flag the same details are kept.
TEST_F(HfsErrorTest, BTreeDetailsOneAndTwoAreDropped) {
    struct {
        uint32_t flags;
        uint32_t detail;
        bool recorded;
    } cases[] = {
        {HFS_ERROR_FLAG_BTREE, 0x10002, false},
        {HFS_ERROR_FLAG_BTREE, 1, false},
        {HFS_ERROR_FLAG_ITERATOR, 2, false},
        {HFS_ERROR_FLAG_ITERATOR, 0x30001, false},
        {HFS_ERROR_FLAG_BTREE, 3, true},
        {HFS_ERROR_FLAG_ITERATOR, 0x10000, true},
        {0, 2, true},
        {HFS_ERROR_FLAG_NOLOG, 1, true},
    };
    for (const auto &c : cases) {
        // Each case needs an empty stack, since a dropped entry is recognised by the code still
        // being 0.
        hfs_error_clear();
        int r = HFS_ERROR(HFS_ERR_BTREE, c.flags, "BTree error (%d)", int(c.detail));
        // A dropped entry still fails its caller.
        EXPECT_EQ(r, -1) << c.flags << " " << c.detail;
        EXPECT_EQ(hfs_error_code(), c.recorded ? 174u : 0u) << c.flags << " " << c.detail;
    }
}

TEST_F(HfsErrorTest, DetailIsTheFirstArgumentWhateverItsConversion) {
    int x = 0;
    void *p = &x;
    // The HFS_ERROR argument is evaluated before the body runs, so the detail read here belongs to
    // that push.
    auto detail_of = [](int pushed) {
        EXPECT_EQ(pushed, -1);
        return hfs_error_detail();
    };
    EXPECT_EQ(detail_of(HFS_ERROR(1, 4, "%% done")), 0u);
    // The doubled percent sign prints one and the d after it is plain text, so no argument is
    // consumed and the detail is 0.
    EXPECT_EQ(detail_of(HFS_ERROR(1, 4, "%%d done")), 0u);
    EXPECT_EQ(detail_of(HFS_ERROR(1, 4, "no conversion")), 0u);
    EXPECT_EQ(detail_of(HFS_ERROR(1, 4, "100%% of %u", 7u)), 7u);
    EXPECT_EQ(detail_of(HFS_ERROR(1, 4, "errno %d", -1)), 0xffffffffu);
    // Wider arguments keep their low 32 bits: 0x100000005 becomes 5, and 0x200000009 below becomes
    // 9.
    EXPECT_EQ(detail_of(HFS_ERROR(1, 4, "offset %llu", 0x100000005ull)), 5u);
    EXPECT_EQ(detail_of(HFS_ERROR(1, 4, "bytes %zu", size_t(0x200000009))), 9u);
    EXPECT_EQ(detail_of(HFS_ERROR(1, 4, "mode '%c'", 'x')), unsigned('x'));
    EXPECT_EQ(detail_of(HFS_ERROR(1, 4, "sig %04x", 0x4244u)), 0x4244u);
    // The star takes its precision from the argument list, so the first argument is the 3 and not
    // the string.
    EXPECT_EQ(detail_of(HFS_ERROR(1, 4, "name %.*s", 3, "abcdef")), 3u);
    EXPECT_EQ(detail_of(HFS_ERROR(1, 4, "buffer %p", p)), uint32_t(reinterpret_cast<uintptr_t>(p)));
    EXPECT_EQ(newest_message().rfind("buffer 0x", 0), 0u);
    // Positional: the first argument, not the first conversion.
    EXPECT_EQ(detail_of(HFS_ERROR(1, 4, "cnid %2$u (btree error %1$x)", 0x300du, 77u)), 0x300du);
}

TEST_F(HfsErrorTest, PositionalMessagesAreFormatted) {
    HFS_ERROR(HFS_ERR_EXTENT_NOT_FOUND, HFS_ERROR_FLAG_ITERATOR,
              "Unable to find the extent for block %2$u of file with CNID %3$u, fork %6$u (tree "
              "error %1$d, total blocks %4$u, extents %5$u)",
              0x30000 | 6, 40u, 23u, 30u, 8u, 255u);
    EXPECT_EQ(hfs_error_code(), 62u);
    // 0x30000 | 6 is 196608 + 6 = 196614, the decimal number in the message. Its low 16 bits are
    // 6, so the ITERATOR flag does not drop the entry.
    EXPECT_EQ(hfs_error_detail(), 0x30006u);
    EXPECT_EQ(newest_message(), "Unable to find the extent for block 40 of file with CNID 23, fork "
                                "255 (tree error 196614, total blocks 30, extents 8)");

    HFS_ERROR(HFS_ERR_THREAD_TARGET_NOT_FOUND, HFS_ERROR_FLAG_ITERATOR,
              "Unable to locate the catalog record for cnid %2$u based on its thread record "
              "(btree error %1$x)",
              0x300du, 19u);
    EXPECT_EQ(newest_message(), "Unable to locate the catalog record for cnid 19 based on its "
                                "thread record (btree error 300d)");
    EXPECT_EQ(hfs_error_detail(), 0x300du);
}

TEST_F(HfsErrorTest, LongMessagesAreCutAt4095Characters) {
    std::string long_text(5000, 'a');
    HFS_ERROR(1, 0, "%s", long_text.c_str());
    EXPECT_EQ(newest_message(), std::string(4095, 'a'));
    ASSERT_EQ(g_logged.size(), 1u);
    // The logged line is the prefix up to the code, the 6 characters of the searched text, then
    // the cut message. Searching for the offset keeps the check independent of how long the line
    // number and caller address print.
    EXPECT_EQ(g_logged[0].size(), g_logged[0].find(": (1) ") + 6 + 4095);
}

TEST_F(HfsErrorTest, FirstCodeSkipsInformationalEntries) {
    HFS_ERROR(HFS_ERR_CNID_NOT_FOUND, HFS_ERROR_FLAG_INFO,
              "Couldn't find the specified file (cnid %u)", 40u);
    EXPECT_EQ(hfs_error_code(), 102u);
    EXPECT_EQ(hfs_error_first_code(), 0u);

    HFS_ERROR(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
    HFS_ERROR(HFS_ERR_THREAD_NOT_FOUND, HFS_ERROR_FLAG_INFO,
              "Unable to locate thread record for cnid %u", 40u);
    HFS_ERROR(HFS_ERR_CNID_NOT_FOUND, HFS_ERROR_FLAG_INFO,
              "Couldn't find the specified file (cnid %u)", 40u);
    // The two newest entries are informational, so the search passes over them to the
    // inconsistency, code 29.
    EXPECT_EQ(hfs_error_first_code(), 29u);

    // A full ring of informational entries has no code to answer.
    for (int i = 0; i < 64; ++i) HFS_ERROR(102, HFS_ERROR_FLAG_INFO | HFS_ERROR_FLAG_NOLOG, "x");
    // The 64 pushes have also overwritten the entry with code 29, so there is nothing left to
    // find.
    EXPECT_EQ(hfs_error_first_code(), 0u);
}

TEST_F(HfsErrorTest, EachThreadHasItsOwnStack) {
    HFS_ERROR(HFS_ERR_INCONSISTENT, HFS_ERROR_FLAG_NOLOG, "main thread");
    hfs_error_stack *mine = hfs_get_error_stack();
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([t, mine] {
            // The main thread's stack is alive throughout, so its address cannot be reused for
            // this thread's.
            EXPECT_NE(hfs_get_error_stack(), mine);
            EXPECT_EQ(hfs_error_code(), 0u);
            // 100 pushes go past the 64 slots, so each thread also wraps its own ring while the
            // others push.
            for (uint32_t i = 0; i < 100; ++i)
                HFS_ERROR(1000 + t, HFS_ERROR_FLAG_NOLOG, "thread %u push %u", t, i);
            EXPECT_EQ(hfs_error_code(), 1000 + t);
            EXPECT_EQ(newest_message(), "thread " + std::to_string(t) + " push 99");
            // The stack and its messages are freed when the thread ends.
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(hfs_error_code(), 29u);
    EXPECT_EQ(newest_message(), "main thread");
}

TEST_F(HfsErrorTest, ErrorLogFormatsAnEntry) {
    hfs_error e{};
    e.code = 31;
    e.file = "libhfs/hfs";
    e.line = 1234;
    e.caller = nullptr;
    char message[] = "Unable to write volume header";
    e.message = message;
    // Logs an entry built by hand, without a push. The message is a local array, so it must not be
    // freed as a pushed entry's would be.
    hfs_error_log(&e);
    ASSERT_EQ(g_logged.size(), 1u);
    char expected[256];
    // The null caller goes through the same %p conversion, because its printed form differs
    // between C libraries.
    std::snprintf(expected, sizeof expected, "libhfs/hfs:1234 (from %p): (31) %s", nullptr,
                  message);
    EXPECT_EQ(g_logged[0], expected);
}

TEST_F(HfsErrorTest, TraceLogsOnlyTheBitsThatAreSet) {
    hfs_trace(HFS_TRACE_COLLAPSE, "collapse: %u", 1u);
    EXPECT_TRUE(g_logged.empty());
    hfs_set_trace_flags(HFS_TRACE_MOVE);
    hfs_set_trace_flags(HFS_TRACE_COLLAPSE);
    // Setting adds to the bits already there: the move and collapse bits together make 3.
    EXPECT_EQ(hfs_get_trace_flags(), 3u);
    hfs_clear_trace_flags(HFS_TRACE_COLLAPSE);
    EXPECT_EQ(hfs_get_trace_flags(), uint32_t(HFS_TRACE_MOVE));
    hfs_trace(HFS_TRACE_COLLAPSE, "collapse: %u", 2u);
    hfs_trace(HFS_TRACE_MOVE,
              "hfs_move_extent (<file %u: %s>, %s, <extent %u, %u>, <extent %u, %u>)", 20u, "a",
              "data", 1u, 2u, 3u, 4u);
    // One matching bit is enough: collapse is cleared but move is still set, so this is logged.
    // The trailing newline is stripped from the captured line.
    hfs_trace(HFS_TRACE_MOVE | HFS_TRACE_COLLAPSE, "move: done\n");
    ASSERT_EQ(g_logged.size(), 2u);
    EXPECT_EQ(g_logged[0], "hfs_move_extent (<file 20: a>, data, <extent 1, 2>, <extent 3, 4>)");
    EXPECT_EQ(g_logged[1], "move: done");
}

TEST_F(HfsErrorTest, OptionsAreSetAndCleared) {
    EXPECT_EQ(hfs_get_options(), 0u);
    hfs_set_options(HFS_OPTION_TEST_MODE);
    hfs_set_options(HFS_OPTION_UNCAPPED_WRAPPER);
    // Both option bits together make 6; clearing one must leave the other.
    EXPECT_EQ(hfs_get_options(), 6u);
    hfs_clear_options(HFS_OPTION_UNCAPPED_WRAPPER);
    EXPECT_EQ(hfs_get_options(), uint32_t(HFS_OPTION_TEST_MODE));
}

// Returns instead of aborting, so the death in the test below shows that hfs_assertion_failure
// itself aborts after the hook.
void custom_hook(const char *expression, const char *function, unsigned line, const char *file) {
    std::fprintf(stderr, "custom hook <%s> <%s> <%u> <%s>\n", expression, function, line, file);
}

TEST(HfsAssertionDeathTest, DefaultHookReportsAndAborts) {
    // The threadsafe style starts the test binary afresh for the child instead of continuing from
    // a bare fork, which matters because other tests here start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(HFS_ASSERT(1 + 1 == 3),
                 "Assertion 1 \\+ 1 == 3 failed in TestBody \\(.*hfs_error_test.cpp:[0-9]+\\)");
    // A string literal is a non-null pointer, so its negation is false and the assertion fails
    // with the literal in its text.
    EXPECT_DEATH(HFS_ASSERT_STOP(!"lockcount"), "Assertion !\"lockcount\" failed");
}

TEST(HfsAssertionDeathTest, InstalledHookIsCalledThenAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The hook is installed inside the statement, hence in the child process; the parent keeps its
    // default hook.
    EXPECT_DEATH(
        {
            hfs_set_assertion_hook(custom_hook);
            hfs_assertion_failure("volume->lockcount", "hfs_fs_unlock_real", 42, "libhfs/hfs");
        },
        "custom hook <volume->lockcount> <hfs_fs_unlock_real> <42> <libhfs/hfs>");
    int evaluated = 0;
    HFS_ASSERT(++evaluated == 1); // a true assertion returns and evaluates once
    EXPECT_EQ(evaluated, 1);
}

} // namespace
