// HFS dates: seconds since 1904-01-01 00:00:00 UTC, exact both ways.
#pragma once

#include <QDateTime>
#include <cstdint>

namespace HFSDate {

QDateTime dateWithTimeIntervalSince1904(double seconds);
// The milliseconds since 1970 of a whole-second HFS date, the value
// dateWithTimeIntervalSince1904 gives, without making the date.
constexpr qint64 msecsSinceEpochOf1904Seconds(uint32_t seconds) {
    return -2082844800LL * 1000 + qint64(seconds) * 1000;
}
double timeIntervalSince1904(const QDateTime &date);

} // namespace HFSDate
