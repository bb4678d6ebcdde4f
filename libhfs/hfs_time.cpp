/*
 * Converts between Unix seconds and 32-bit HFS dates, clamping Unix times that do not fit; the
 * current-time calls share one overridable clock.
 */
#include "libhfs/hfs_time.h"

#include <atomic>
#include <ctime>

namespace {

std::atomic<int64_t> g_time_override{0};

int64_t now() {
    int64_t t = g_time_override.load(std::memory_order_relaxed);
    // Zero means no override, so Unix time 0 cannot be pinned.
    return t ? t : int64_t(std::time(nullptr));
}

} // namespace

uint32_t hfs_unix_to_hfs_time(int64_t t) {
    if (t < -HFS_EPOCH_OFFSET) return 0;
    if (t > int64_t(UINT32_MAX) - HFS_EPOCH_OFFSET) return UINT32_MAX;
    return uint32_t(t + HFS_EPOCH_OFFSET);
}

int64_t hfs_to_unix_time(uint32_t hfs_date) {
    return int64_t(hfs_date) - HFS_EPOCH_OFFSET;
}

void hfs_set_time_override(int64_t t) {
    g_time_override.store(t, std::memory_order_relaxed);
}

uint32_t hfs_current_time() {
    return hfs_unix_to_hfs_time(now());
}

uint32_t hfs_current_local_time() {
    time_t t = time_t(now());
    struct tm local;
    if (!localtime_r(&t, &local)) return hfs_unix_to_hfs_time(t);
    // timegm reads the local fields as UTC, which adds the zone's offset: 10:00 UTC at UTC+2 gives
    // 12:00.
    return hfs_unix_to_hfs_time(int64_t(timegm(&local)));
}
