// The recording device rebuilds the disk as it stood at each flush, which
// the crash tests rely on.
#include "libfsutils/testing/recording_device.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Writes, flushes, overwrites, moves and syncs a 4096-byte device, then replays its recording over
// a zeroed image up to each flush point.
TEST(RecordingDevice, RebuildsTheDiskAtEachFlush) {
    cache_ref device = recording_provider_create(4096);
    recording_provider_state &s = recording_provider(device);
    s.keep_write_data = true;
    const std::vector<uint8_t> initial(4096, 0);
    std::vector<uint8_t> a(100, 0xaa), b(100, 0xbb);
    ASSERT_EQ(cache_write(device, 0, a.data(), a.size()), 0);
    ASSERT_EQ(cache_flush(device), 0);
    ASSERT_EQ(cache_write(device, 50, b.data(), b.size()), 0);
    ASSERT_EQ(cache_move(device, 0, 1000, 200, nullptr), 0);
    ASSERT_EQ(cache_sync(device), 0);
    // The sync counts as a flush point too, next to the explicit flush.
    ASSERT_EQ(s.flush_points.size(), 2u);

    std::vector<uint8_t> first = s.image_at(s.flush_points[0], initial);
    EXPECT_EQ(first[0], 0xaa);
    EXPECT_EQ(first[149], 0);
    EXPECT_EQ(first[1000], 0);
    std::vector<uint8_t> second = s.image_at(s.flush_points[1], initial);
    EXPECT_EQ(second, s.snapshot_image());
    // The move took bytes 0 to 199, so 1049 comes from 49, still 0xaa, and 1050 from 50, where the
    // second write begins.
    EXPECT_EQ(second[1049], 0xaa);
    EXPECT_EQ(second[1050], 0xbb);
    cache_release(device);
}

} // namespace
