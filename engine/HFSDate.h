// HFS dates: seconds since 1904-01-01 00:00:00 UTC, exact both ways.
#pragma once

#include <QDateTime>

namespace HFSDate {

QDateTime dateWithTimeIntervalSince1904(double seconds);
double timeIntervalSince1904(const QDateTime &date);

} // namespace HFSDate
