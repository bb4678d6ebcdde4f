// The fault device fails the calls a test chooses, before they change
// anything, and lets every other call through.
#include "libfsutils/cache.h"
#include "libfsutils/testing/fault_device.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace {

TEST(FaultDevice, FailsChosenCallsBeforeTheyChangeAnything) {
    struct Case {
        char kind;
        int expected_errno;
    };
    for (const Case c : {Case{'r', EIO}, Case{'w', ENOSPC}, Case{'f', EROFS}, Case{'s', EIO}}) {
        SCOPED_TRACE(c.kind);
        fault_device device(8 * fault_device::unit);
        device.enable_page_cache();
        cache_ref cache = fault_cache_create(&device);
        std::vector<uint8_t> ones(fault_device::unit, 1), back(fault_device::unit);
        ASSERT_EQ(cache_write(cache, 0, ones.data(), ones.size()), 0);
        // Only calls of the chosen kind at the second unit fail.
        device.fail_call = [&](char kind, uint64_t offset, uint64_t) {
            return kind == c.kind && (kind == 's' || offset == fault_device::unit);
        };
        device.call_errno = c.expected_errno;
        errno = 0;
        int rc = 0;
        switch (c.kind) {
        case 'r':
            rc = cache_read(cache, fault_device::unit, back.data(), back.size());
            EXPECT_EQ(cache_read(cache, 0, back.data(), back.size()), 0);
            break;
        case 'w':
            rc = cache_write(cache, fault_device::unit, ones.data(), ones.size());
            EXPECT_EQ(device.cached[fault_device::unit], 0) << "a failed write stored bytes";
            break;
        case 'f':
            rc = cache_flush_region(cache, fault_device::unit, fault_device::unit);
            EXPECT_EQ(cache_flush_region(cache, 0, fault_device::unit), 0);
            break;
        case 's':
            rc = cache_sync(cache);
            EXPECT_EQ(device.medium[0], 0) << "a failed sync reached the medium";
            break;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, c.expected_errno);
        device.fail_call = nullptr;
        EXPECT_EQ(cache_sync(cache), 0);
        EXPECT_EQ(device.medium[0], 1);
        cache_release(cache);
    }
}

TEST(FaultDevice, FailsEveryWriteAfterACount) {
    fault_device device(4 * fault_device::unit);
    cache_ref cache = fault_cache_create(&device);
    const std::vector<uint8_t> bytes(fault_device::unit, 7);
    device.fail_writes_after(2);
    EXPECT_EQ(cache_write(cache, 0, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(cache_write(cache, fault_device::unit, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(cache_write(cache, 2 * fault_device::unit, bytes.data(), bytes.size()), -1);
    EXPECT_EQ(cache_write(cache, 0, bytes.data(), bytes.size()), -1);
    EXPECT_EQ(device.medium[2 * fault_device::unit], 0);
    std::vector<uint8_t> back(bytes.size());
    EXPECT_EQ(cache_read(cache, fault_device::unit, back.data(), back.size()), 0);
    EXPECT_EQ(back, bytes);
    cache_release(cache);
}

} // namespace
