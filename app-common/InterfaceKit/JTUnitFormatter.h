// Turns byte counts into text in a unit of a unit table ("1.50 KB",
// "3 blocks", "8,191 bytes") and typed text back into byte counts. A value
// may instead count rounding multiples (dividesByRoundingMultiple), in which
// case value × roundingMultiple is the byte count.
#pragma once

#include "InterfaceKit/JTNumberWithUnit.h"
#include "InterfaceKit/JTUnitChooser.h"

#include <QColor>
#include <QFont>
#include <QList>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <optional>

// Text attributes of a run: its font (none: the system font) and colour
// (invalid: the painter's).
struct JTTextAttributes {
    std::optional<QFont> font;
    QColor color;
};

struct JTTextRun {
    QString text;
    JTTextAttributes attributes;
};

// Text in runs of different attributes.
using JTTextRuns = QList<JTTextRun>;
QString plainText(const JTTextRuns &runs);
// The font at a fraction of its size (point or pixel size, as it is given).
QFont scaledFont(const QFont &font, qreal factor);

class JTUnitFormatter {
  public:
    JTUnitFormatter() = default;
    // Copies the settings and shares the unit table; the copy starts with an
    // empty editing cache.
    JTUnitFormatter(const JTUnitFormatter &other);
    JTUnitFormatter &operator=(const JTUnitFormatter &other);

    const JTUnitInformation &unitInformation() const { return unitInformation_; }
    void setUnitInformation(const JTUnitInformation &table) { unitInformation_ = table; }
    // Digits after the decimal separator, at most 9.
    uint32_t decimalPlaces() const { return decimalPlaces_; }
    void setDecimalPlaces(uint32_t places) { decimalPlaces_ = places > 9 ? 9 : places; }
    uint64_t roundingMultiple() const { return roundingMultiple_; }
    void setRoundingMultiple(uint64_t multiple) { roundingMultiple_ = multiple; }
    bool dividesByRoundingMultiple() const { return dividesByRoundingMultiple_; }
    void setDividesByRoundingMultiple(bool divides) { dividesByRoundingMultiple_ = divides; }
    int64_t unit() const { return unit_; }
    void setUnit(int64_t unit) { unit_ = unit; }
    bool displaysUnit() const { return displaysUnit_; }
    void setDisplaysUnit(bool displays) { displaysUnit_ = displays; }

    // The first unit entry with the tag, separators skipped; null for none.
    const JTUnitInfo *infoForUnit(int64_t tag) const;
    // The entry of the tag or, for an automatic entry, the entry its chooser
    // picks for the value (*wasMapped then true); null when the value is not
    // a number or no entry fits.
    const JTUnitInfo *mappedInfoForUnitObjectValueWasMapped(int64_t tag, const QVariant &value,
                                                            bool *wasMapped = nullptr) const;
    uint64_t scaleFactorForUnit(int64_t tag) const;
    // True unless the value's byte count is exactly one unit of the entry.
    bool objectValueIsPluralWithUnitInfo(const QVariant &value, const JTUnitInfo &info) const;
    static QString unitNameFromInfoPlural(const JTUnitInfo &info, bool plural);
    // The name with the attributes; its last "UnitSubscriptSuffixLen"
    // characters in a font of 0.7 times the size.
    static JTTextRuns attributedUnitNameFromUnitInfoDefaultAttributesPlural(
        const JTUnitInfo &info, const JTTextAttributes &attributes, bool plural);

    // The core formatting: grouping, fraction and unit name as asked; none
    // when the unit cannot be resolved.
    std::optional<QString>
    stringForObjectValueWithThousandsSeparatorDecimalsUnit(const QVariant &value, bool grouping,
                                                           bool decimals, bool withUnit) const;
    // "" for a value that is not a number.
    QString stringForObjectValue(const QVariant &value) const;
    // Ungrouped with the unit name ("1536 bytes"); cached with the value and
    // the unit, so that unchanged text parses back to the very same value.
    QString editingStringForObjectValue(const QVariant &value);
    // True with a JTNumberWithUnit in *value, or false with a message.
    bool getObjectValueForStringErrorDescription(QVariant *value, const QString &text,
                                                 QString *error = nullptr) const;
    std::optional<JTTextRuns> attributedStringForObjectValueWithNumberAttributesUnitAttributes(
        const QVariant &value, const JTTextAttributes &numberAttributes,
        const JTTextAttributes &unitAttributes) const;
    std::optional<JTTextRuns>
    attributedStringForObjectValueWithDefaultAttributes(const QVariant &value,
                                                        const JTTextAttributes &attributes) const {
        return attributedStringForObjectValueWithNumberAttributesUnitAttributes(value, attributes,
                                                                                attributes);
    }

    // The editing cache, for tests and the field's selection.
    int64_t cachedUnit() const { return cachedUnit_; }

  private:
    std::optional<uint64_t> byteCount(const QVariant &value) const;

    JTUnitInformation unitInformation_;
    uint32_t decimalPlaces_ = 2;
    uint64_t roundingMultiple_ = 1;
    bool dividesByRoundingMultiple_ = false;
    int64_t unit_ = 0;
    int64_t cachedUnit_ = -1;
    QVariant cachedObjectValue_;
    std::optional<QString> cachedStringValue_;
    bool displaysUnit_ = true;
};
