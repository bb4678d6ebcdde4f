/*
 * Formats, hashes and unwraps byte counts, with unsignedValueOf accepting both plain numbers and
 * numbers with a unit.
 */
#include "InterfaceKit/JTNumberWithUnit.h"

#include <QHash>

QString JTNumberWithUnit::description() const {
    return QStringLiteral("%1 (unit: %2)").arg(number_).arg(unit_);
}

std::optional<uint64_t> JTNumberWithUnit::unsignedValueOf(const QVariant &value) {
    // The type is matched before converting, so a bool or a string such as "12" yields none
    // although QVariant could convert it.
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toULongLong();
    default:
        break;
    }
    if (value.metaType() == QMetaType::fromType<JTNumberWithUnit>())
        return value.value<JTNumberWithUnit>().number();
    return std::nullopt;
}

size_t qHash(const JTNumberWithUnit &value, size_t seed) {
    // Built from the two fields operator== compares, so equal values hash alike.
    return ::qHash(value.number(), seed) ^ (static_cast<size_t>(value.unit()) << 24);
}
