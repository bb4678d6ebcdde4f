// The one error ring of the volume libraries: entries keep their module, the
// description lists the newest first, and a log line goes through the hook.
#include "libfsutils/fsu_error.h"
#include "libfsutils/fsu_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> g_lines;
void keep_line(const char *line) {
    g_lines.push_back(line);
}

TEST(FsuError, EntriesOfSeveralLibrariesShareTheRingAndKeepTheirModule) {
    fsu_error_clear();
    EXPECT_EQ(fsu_error_describe(), "None");
    g_lines.clear();
    fsu_log_handler previous = fsu_set_log_handler(keep_line);
    EXPECT_EQ(fsu_error_push(2, 0, 10, "libfat", nullptr, "Bad chain at cluster %u", 7u), -1);
    EXPECT_EQ(fsu_error_push(5, FSU_ERROR_FLAG_NOLOG, 20, "libntfs", nullptr, "I/O"), -1);
    EXPECT_EQ(fsu_error_push(17, 0, 30, "libhfs/hfs_file", nullptr, "Write failed (%d)", 5), -1);
    fsu_set_log_handler(previous);

    // Two lines logged: the entry with the no-log flag is only kept.
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], "libfat:10 (from (nil)): (2) Bad chain at cluster 7");
    EXPECT_EQ(g_lines[1], "libhfs/hfs_file:30 (from (nil)): (17) Write failed (5)");

    const fsu_error *newest = fsu_error_entry(0);
    ASSERT_NE(newest, nullptr);
    EXPECT_STREQ(newest->file, "libhfs/hfs_file");
    EXPECT_EQ(newest->detail, 5u);
    EXPECT_STREQ(fsu_error_entry(2)->file, "libfat");
    EXPECT_EQ(fsu_error_entry(2)->detail, 7u);
    EXPECT_EQ(fsu_error_entry(3), nullptr);

    EXPECT_EQ(fsu_error_describe(2), "libhfs/hfs_file:30 (from (nil)):\n(17) Write failed (5)\n"
                                     "libntfs:20 (from (nil)):\n(5) I/O\n");
    fsu_error_clear();
    EXPECT_EQ(fsu_error_entry(0), nullptr);
}

} // namespace
