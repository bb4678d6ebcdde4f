/*
 * Shifts between the 1904 and Unix epochs in whole milliseconds, so finer fractions are rounded
 * away.
 */
#include "volume/HFSDate.h"

#include <QtGlobal>
#include <cmath>

namespace {

// 1904-01-01T00:00:00Z in milliseconds since the Unix epoch.
constexpr qint64 kEpoch1904Msecs = HFSDate::msecsSinceEpochOf1904Seconds(0);

} // namespace

namespace HFSDate {

QDateTime dateWithTimeIntervalSince1904(double seconds) {
    // llround gives the nearest millisecond where a plain cast would cut the product down.
    const qint64 msecs = kEpoch1904Msecs + qint64(std::llround(seconds * 1000.0));
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}

double timeIntervalSince1904(const QDateTime &date) {
    return double(date.toMSecsSinceEpoch() - kEpoch1904Msecs) / 1000.0;
}

} // namespace HFSDate
