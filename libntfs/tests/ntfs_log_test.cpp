// The $LogFile check at open: reset logs, clean and dirty restart pages,
// unknown versions and restart pages that disagree.
#include "libntfs/ntfs.h"
#include "ntfs_test_support.h"

#include <gtest/gtest.h>

using namespace ntfs_testing;

namespace {

// Builds one 8 MiB volume per test; the tests then alter its log on disk and call open_with, which
// opens the image anew each time and so sees the change.
class NtfsLog : public ::testing::Test {
  protected:
    scratch_dir dir;
    std::string path;
    uint64_t size = 8ull << 20;
    void SetUp() override {
        if (!have_tool("mkntfs")) GTEST_SKIP() << "mkntfs missing";
        path = dir.file("v.img");
        ASSERT_TRUE(make_volume(path, size, 512, 4096, "Log"));
    }
    struct outcome {
        int result;
        uint32_t error;
        std::string messages;
        bool already_empty;
    };
    // Opens the image in the given mode and collects what came of it. Error and log state are read
    // before ntfs_free, since they are asked of the volume. It is freed, not closed, because the
    // open may have failed.
    outcome open_with(const char *mode) {
        cache_ref cache = open_image_cache(path, false);
        ntfs_volume *v = ntfs_volume_alloc();
        testing::internal::CaptureStderr();
        outcome o;
        o.result = ntfs_open(v, cache, 0, size, mode);
        o.messages = testing::internal::GetCapturedStderr();
        o.error = ntfs_last_error(v);
        o.already_empty = ntfs_log_already_empty(v);
        ntfs_free(v);
        cache_release(cache);
        return o;
    }
};

TEST_F(NtfsLog, ResetLogIsCleanAndRemembered) {
    outcome o = open_with("r");
    EXPECT_EQ(o.result, 0);
    EXPECT_TRUE(o.already_empty);
    // One page that is not empty makes it dirty.
    uint64_t start, length;
    ASSERT_TRUE(log_file_extent(path, &start, &length));
    // Offset 2048 lies inside the first 4 KiB of the log, so looking only at the start of that
    // page would miss the change.
    ASSERT_TRUE(patch_bytes(path, start + 2048, {'R', 'C', 'R', 'D'}));
    o = open_with("r");
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.error, 11u);
}

TEST_F(NtfsLog, RestartPagesDecide) {
    struct log_case {
        const char *what;
        log_pages pages;
        int result;     // with mode "r"
        uint32_t error; // when it fails
    };
    // The default pages describe a cleanly closed version 1.1 log; the variants below are copies
    // with just the fields under test changed.
    log_pages clean;
    log_pages v20 = clean;
    v20.major = 2;
    v20.minor = 0;
    log_pages v12 = clean;
    v12.minor = 2;
    log_pages v30 = clean;
    v30.major = 3;
    v30.minor = 0;
    log_pages dirty = clean;
    dirty.client_in_use = 0;
    dirty.flags = 0;
    // Compared with the dirty case, the flags keep their default here. That alone lets the volume
    // open, so a log counts as dirty when both signs are against it.
    log_pages in_use_but_clean = clean;
    in_use_but_clean.client_in_use = 0;
    // The pages carry the same state except for this one number in the second page, and the
    // disagreement is enough to refuse with 11.
    log_pages lsn = clean;
    lsn.second_chkdsk_lsn = 0x1234;
    log_pages chkd = clean;
    std::memcpy(chkd.signature, "CHKD", 4);
    log_pages junk = clean;
    std::memcpy(junk.signature, "JUNK", 4);
    std::vector<log_case> cases = {
        {"clean 1.1", clean, 0, 0},
        {"clean 2.0", v20, 0, 0},
        {"version 1.2", v12, -1, 15},
        {"version 3.0", v30, -1, 15},
        {"dirty", dirty, -1, 11},
        {"client in use, clean flag", in_use_but_clean, 0, 0},
        {"check-disk LSN differs", lsn, -1, 11},
        {"CHKD pages", chkd, 0, 0},
        {"unknown signature", junk, -1, 8},
    };
    for (const log_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Pages are written again before each open, so one image serves all the rows and no row
        // depends on the one before.
        ASSERT_TRUE(write_log_pages(path, c.pages));
        outcome o = open_with("r");
        EXPECT_EQ(o.result, c.result);
        if (c.result < 0) {
            EXPECT_EQ(o.error, c.error);
        } else {
            // Valid restart pages make the log clean but not empty, unlike the reset log of the
            // previous test.
            EXPECT_FALSE(o.already_empty);
        }
    }
}

TEST_F(NtfsLog, DirtyVolumeOpensOnlyWhenAccepted) {
    log_pages dirty;
    dirty.client_in_use = 0;
    dirty.flags = 0;
    ASSERT_TRUE(write_log_pages(path, dirty));
    outcome o = open_with("r");
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.error, 11u);
    EXPECT_EQ(o.messages, "ntfs: volume is dirty\n");
    // An exclamation mark or a star in the mode accepts a dirty volume. The warning is still
    // printed, so acceptance changes the result and not the message.
    for (const char *mode : {"r!", "*", "w!", "w*"}) {
        SCOPED_TRACE(mode);
        o = open_with(mode);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.messages, "ntfs: volume is dirty\n");
    }
}

} // namespace
