// A byte count together with the tag of the unit it is shown in. Immutable;
// carried in QVariant as the object value of unit fields and cells.
#pragma once

#include <QMetaType>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <optional>

class JTNumberWithUnit {
  public:
    JTNumberWithUnit() = default;
    JTNumberWithUnit(uint64_t number, int64_t unit) : number_(number), unit_(unit) {}
    static QVariant numberUnit(uint64_t number, int64_t unit) {
        return QVariant::fromValue(JTNumberWithUnit(number, unit));
    }

    uint64_t number() const { return number_; }
    int64_t unit() const { return unit_; }
    int64_t longLongValue() const { return static_cast<int64_t>(number_); }
    uint64_t unsignedLongLongValue() const { return number_; }

    // "<number> (unit: <tag>)".
    QString description() const;

    // Equal only to another number with unit of the same number and tag: a
    // plain number never equals one.
    friend bool operator==(const JTNumberWithUnit &a, const JTNumberWithUnit &b) {
        return a.number_ == b.number_ && a.unit_ == b.unit_;
    }

    // The unsigned byte count of an object value: a number with unit or a
    // plain number; none for anything else.
    static std::optional<uint64_t> unsignedValueOf(const QVariant &value);
    static bool isNumber(const QVariant &value) { return unsignedValueOf(value).has_value(); }

  private:
    uint64_t number_ = 0;
    int64_t unit_ = 0;
};

size_t qHash(const JTNumberWithUnit &value, size_t seed = 0);

Q_DECLARE_METATYPE(JTNumberWithUnit)
