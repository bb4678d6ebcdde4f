// HFS dates and the library's clock.
//
// HFS dates are unsigned 32-bit seconds since 1904-01-01 00:00:00; HFS+
// keeps them in GMT (except the volume header's createDate), legacy HFS in
// local time. Conversions to and from Unix time are exact over the whole
// 32-bit range.
#pragma once

#include <cstdint>

// Seconds from 1904-01-01 to 1970-01-01.
inline constexpr int64_t HFS_EPOCH_OFFSET = 2082844800;

// Unix time (seconds since 1970) to an HFS date; times outside the HFS range
// are clamped to 0 or 0xFFFFFFFF rather than wrapped.
uint32_t hfs_unix_to_hfs_time(int64_t t);
// An HFS date to Unix time; exact for every value.
int64_t hfs_to_unix_time(uint32_t hfs_date);

// Sets the time the library's clock answers, in seconds since 1970; 0 goes
// back to the system clock.
void hfs_set_time_override(int64_t t);
// Now (or the override) as an HFS+ date (GMT).
uint32_t hfs_current_time();
// Now (or the override) as a legacy HFS date: the local wall-clock time
// counted as if it were GMT.
uint32_t hfs_current_local_time();
