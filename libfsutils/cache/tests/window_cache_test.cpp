// The window kind: every access lands on the parent shifted by the window's
// start, and nothing outside the window reaches the parent.
#include "libfsutils/window_cache.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/testing/memory_device.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace fsu_testing;

namespace {

// Puts windows over in-memory devices that log the calls they receive, then compares the log, the
// raw bytes and errno with the expected result. The fixture's window covers 64 KiB starting 1 MiB
// into a 2 MiB parent, so there are parent bytes on both sides to check for stray writes. The
// final test replaces the logging parent with a descriptor on a temporary file, reached directly
// or through a layer that only maps.
constexpr uint64_t START = 1048576;
constexpr uint64_t LENGTH = 65536;

std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> v(size);
    // Multiplying by 31 alone repeats every 256 bytes; adding i >> 10 changes the values from one
    // 1024-byte block to the next, so v[0] is 0 and v[1024] is 1. A byte depends only on its
    // index, so a test can recompute any untouched byte.
    for (size_t i = 0; i < size; ++i) v[i] = uint8_t(i * 31 + (i >> 10));
    return v;
}

class WindowCache : public ::testing::Test {
  protected:
    void SetUp() override {
        // With no map slot the parent is where mapping stops, which is why the map and base
        // lookups below expect parent_ itself.
        parent_ =
            memory_cache_create(ALL_SLOTS & ~(SLOT_MAP | SLOT_ZERO_RANGE), 2 * START, &state_);
        state_->data = pattern(2 * START);
        state_->block_size = 4096;
        window_ = window_cache_create(parent_, START, LENGTH);
        ASSERT_NE(window_, nullptr);
        // The tests compare complete call lists, so the log has to start empty.
        state_->clear_calls();
    }
    void TearDown() override {
        cache_release(window_);
        // The window holds its own reference to the parent, so the fixture still has to drop the
        // one it got at creation.
        cache_release(parent_);
    }
    cache_ref parent_ = nullptr, window_ = nullptr;
    // Shared with the parent device: tests look at its bytes and call log here without going
    // through a cache call.
    std::shared_ptr<memory_state> state_;
};

TEST_F(WindowCache, ReadsWritesAndMapsLandAtTheShiftedOffsets) {
    EXPECT_STREQ(cache_class_name(window_), "window_cache");
    EXPECT_EQ(cache_get_window_start(window_), START);
    EXPECT_EQ(cache_get_window_len(window_), LENGTH);

    std::vector<uint8_t> buffer(1000);
    ASSERT_EQ(cache_read(window_, 100, buffer.data(), buffer.size()), 0);
    EXPECT_EQ(state_->calls, (std::vector<call>{{"read", START + 100, 1000}}));
    EXPECT_EQ(0, std::memcmp(buffer.data(), state_->data.data() + START + 100, 1000));

    std::vector<uint8_t> fresh(LENGTH, 0x5a);
    ASSERT_EQ(cache_write(window_, 0, fresh.data(), fresh.size()), 0); // the whole window
    EXPECT_EQ(state_->calls_of("write"), (std::vector<call>{{"write", START, LENGTH}}));
    // The neighbours on either side, 1048575 and 1114112, must keep their pattern while the first
    // and last window bytes, 1048576 and 1114111, change.
    EXPECT_EQ(state_->data[START - 1], pattern(START)[START - 1]);
    EXPECT_EQ(state_->data[START], 0x5a);
    EXPECT_EQ(state_->data[START + LENGTH - 1], 0x5a);
    EXPECT_EQ(state_->data[START + LENGTH], pattern(2 * START)[START + LENGTH]);
    EXPECT_EQ(cache_read(window_, LENGTH, buffer.data(), 0), 0); // empty, at the end

    // map clamps to the window and shifts; without an offset it names the parent.
    uint64_t offset = 100, length = 1 << 30;
    // Both arguments are read and then overwritten: 100 and 1 GiB come back as 1048676 and 65436.
    EXPECT_EQ(cache_map_provider(window_, &offset, &length, true), parent_);
    EXPECT_EQ(offset, START + 100);
    EXPECT_EQ(length, LENGTH - 100);
    EXPECT_EQ(cache_base_provider(window_), parent_);
    // The previous call changed both values, so they are set again. With no byte left to map, the
    // call fails instead of returning a length of zero.
    offset = LENGTH;
    length = 1;
    errno = 0;
    EXPECT_EQ(cache_map_provider(window_, &offset, &length, true), nullptr);
    EXPECT_EQ(errno, EINVAL);

    // Moves shift both offsets.
    state_->clear_calls();
    // Window offsets 0 and 8192 become 1048576 and 1056768 in the parent.
    ASSERT_EQ(cache_move(window_, 0, 8192, 4096, nullptr), 0);
    EXPECT_EQ(state_->calls, (std::vector<call>{{"move", START, START + 8192, 4096}}));
    EXPECT_EQ(state_->data[START + 8192], 0x5a);
}

TEST_F(WindowCache, OutOfWindowAccessFailsWithoutTouchingTheParent) {
    std::vector<uint8_t> buffer(100);
    struct range_case {
        uint64_t offset, length;
    };
    // The first range ends at 65541, five bytes too far. An empty range passes at LENGTH but not
    // at LENGTH + 1. The last two sums wrap to 1 and 4, which would look like ends inside the
    // window if only the sum were compared.
    const range_case outside[] = {
        {LENGTH - 5, 10}, {LENGTH + 1, 0},      {LENGTH, 1},
        {UINT64_MAX, 2},  {10, UINT64_MAX - 5}, // offset + length wraps
    };
    for (const auto &rc : outside) {
        // Cleared before each call, or the EINVAL of the previous one could satisfy the check.
        errno = 0;
        // The buffer has 100 bytes while one length is close to 2^64, so the refusal must come
        // before anything is copied.
        EXPECT_EQ(cache_read(window_, rc.offset, buffer.data(), rc.length), -1) << rc.offset;
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(cache_write(window_, rc.offset, buffer.data(), rc.length), -1) << rc.offset;
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(cache_flush_region(window_, rc.offset, rc.length), -1) << rc.offset;
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(cache_write_back_region(window_, rc.offset, rc.length), -1) << rc.offset;
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        // The bad offset is the destination here and the source in the next move, so both ends get
        // checked.
        EXPECT_EQ(cache_move(window_, 0, rc.offset, rc.length, nullptr), -1) << rc.offset;
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(cache_move(window_, rc.offset, 0, rc.length, nullptr), -1) << rc.offset;
        EXPECT_EQ(errno, EINVAL);
    }
    // Invalidation clamps where the other calls fail; this range shrinks to nothing, and the
    // parent must not be called.
    cache_invalidate_region(window_, LENGTH, 10); // at the end: nothing
    EXPECT_TRUE(state_->calls.empty());

    // A window whose end lies beyond 64 bits refuses rather than wrapping.
    cache_ref high = window_cache_create(parent_, UINT64_MAX - 10, LENGTH);
    errno = 0;
    // Offset 100 is well inside this window's length, but adding the start would wrap to 89, a
    // valid parent offset holding the wrong bytes.
    EXPECT_EQ(cache_read(high, 100, buffer.data(), 10), -1);
    EXPECT_EQ(errno, EINVAL);
    uint64_t offset = 100, length = 10;
    EXPECT_EQ(cache_map_provider(high, &offset, &length, true), nullptr);
    cache_release(high);
    EXPECT_TRUE(state_->calls.empty());
}

TEST_F(WindowCache, WholeWindowCallsAndSize) {
    EXPECT_EQ(cache_flush(window_), 0);
    cache_invalidate(window_);
    cache_invalidate_region(window_, LENGTH - 10, 100); // clamped to the window
    EXPECT_EQ(cache_flush_region(window_, 10, 20), 0);
    // A parent without a write-back of its own flushes and drops the region.
    EXPECT_EQ(cache_write_back_region(window_, 30, 40), 0);
    EXPECT_EQ(cache_sync(window_), 0);
    // Flushing or invalidating the whole window arrives as a region call, leaving the rest of the
    // parent alone, while sync has no range to narrow. The order counts as well: a write-back must
    // flush before it invalidates, or unwritten bytes would be lost.
    EXPECT_EQ(state_->calls, (std::vector<call>{{"flush_region", START, LENGTH},
                                                {"invalidate_region", START, LENGTH},
                                                {"invalidate_region", START + LENGTH - 10, 10},
                                                {"flush_region", START + 10, 20},
                                                {"flush_region", START + 30, 40},
                                                {"invalidate_region", START + 30, 40},
                                                {"sync"}}));

    uint64_t size = 0;
    uint32_t block = 0;
    ASSERT_EQ(cache_get_geometry(window_, &size, &block), 0);
    // The size is the window's own, the block size the parent's.
    EXPECT_EQ(size, LENGTH);
    EXPECT_EQ(block, 4096u);

    // Setting the size changes only the window's length.
    ASSERT_EQ(cache_set_size(window_, 100), 0);
    EXPECT_EQ(cache_get_window_len(window_), 100u);
    EXPECT_EQ(cache_size(window_), 100u);
    EXPECT_EQ(state_->data.size(), 2 * START);
    EXPECT_TRUE(state_->calls_of("set_size").empty());
    cache_set_window(window_, 10, 20);
    EXPECT_EQ(cache_get_window_start(window_), 10u);
    EXPECT_EQ(cache_get_window_len(window_), 20u);

    // The parent's geometry must answer.
    std::shared_ptr<memory_state> bare_state;
    // This device can only read, so the geometry query fails even though the window knows its own
    // length of 50.
    cache_ref bare = memory_cache_create(SLOT_READ, 100, &bare_state);
    cache_ref over_bare = window_cache_create(bare, 0, 50);
    errno = 0;
    EXPECT_EQ(cache_get_geometry(over_bare, &size, &block), -1);
    EXPECT_EQ(errno, ENOSYS);
    cache_release(over_bare);
    cache_release(bare);
}

TEST_F(WindowCache, CreationAndLifetime) {
    errno = 0;
    EXPECT_EQ(window_cache_create(nullptr, 0, 10), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(cache_get_window_start(nullptr), 0u);
    EXPECT_EQ(cache_get_window_len(nullptr), 0u);

    // Compared as a difference, because the fixture's window already holds a reference.
    long before = cache_retain_count(parent_);
    cache_ref w = window_cache_create(parent_, 0, 10);
    EXPECT_EQ(cache_retain_count(parent_), before + 1);
    // A marker value: releasing a window must leave the caller's errno as it was.
    errno = 1234;
    cache_release(w);
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(cache_retain_count(parent_), before);
}

TEST(WindowCacheStack, ReadsAFileThroughAWindowAndFindsTheDescriptorAtTheBottom) {
    std::string path = ::testing::TempDir() + "window_XXXXXX";
    int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    // Three times START, so a window from START to 2 * START lies wholly inside the file.
    auto data = pattern(3 * START);
    ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    cache_ref d = jt_fd_create_with_fd(fd);
    ASSERT_NE(d, nullptr);

    // A mapping cache between the window and the descriptor, as a chunk cache is.
    std::shared_ptr<memory_state> middle_state;
    // This layer has no read slot, so a read through it can succeed only by mapping down to the
    // descriptor.
    cache_ref middle = memory_cache_create(SLOT_MAP, 0, &middle_state);
    middle_state->map_target = d;
    middle_state->map_slice = UINT64_MAX / 2;
    cache_ref w = window_cache_create(middle, START, START);
    EXPECT_EQ(cache_base_provider(w), d);

    std::vector<uint8_t> buffer(5000);
    ASSERT_EQ(cache_read(w, 4000, buffer.data(), buffer.size()), 0);
    EXPECT_EQ(0, std::memcmp(buffer.data(), data.data() + START + 4000, buffer.size()));
    std::vector<uint8_t> fresh(512, 0x77);
    cache_ref direct = window_cache_create(d, START, START);
    ASSERT_EQ(cache_write(direct, 512, fresh.data(), fresh.size()), 0);
    // Read back through the descriptor at 1049088, not through the window, where the same wrong
    // shift in both directions would go unnoticed.
    ASSERT_EQ(cache_read(d, START + 512, buffer.data(), 512), 0);
    EXPECT_EQ(0, std::memcmp(buffer.data(), fresh.data(), 512));

    cache_release(direct);
    cache_release(w);
    // Goes before d, which it still names as its map target.
    cache_release(middle);
    cache_release(d);
    unlink(path.c_str());
}

} // namespace
