/*
 * Formats byte counts in a table's unit and parses typed text back. Both directions first resolve
 * the unit tag to a table entry, asking the entry's chooser when it is automatic, and then work in
 * integers only, widened to 128 bits where a product could overflow. The editing string is
 * remembered together with its value and unit. Parsing relies on that memory to return unchanged
 * text as the same value and to supply the unit when none is typed, so an editing string should be
 * made before its text is parsed.
 */
#include "InterfaceKit/JTUnitFormatter.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLocale>

#include <algorithm>

namespace {

using uint128 = unsigned __int128;

bool isBlank(QChar c) {
    return c.isSpace();
}

QString formatterText(const char *text) {
    return QCoreApplication::translate("JTUnitFormatter", text);
}

// w in decimal, grouped in threes from the right when a separator is given.
void appendWhole(QString &out, uint64_t w, const QString &separator, bool grouping) {
    // The largest 64-bit value has 20 digits.
    char16_t digits[20];
    int n = 0;
    // Runs at least once, so that zero yields "0".
    do {
        digits[n++] = static_cast<char16_t>(u'0' + w % 10);
        w /= 10;
    } while (w != 0);
    // The digits were stored lowest first, so k is also the number of digits still to come:
    // 1234567 gets separators after k = 6 and k = 3, giving 1,234,567.
    for (int k = n - 1; k >= 0; --k) {
        out.append(QChar(digits[k]));
        if (grouping && k != 0 && k % 3 == 0) out.append(separator);
    }
}

} // namespace

QString plainText(const JTTextRuns &runs) {
    QString text;
    for (const JTTextRun &run : runs) text += run.text;
    return text;
}

QFont scaledFont(const QFont &font, qreal factor) {
    QFont scaled = font;
    // QFont reports -1 for the size kind it was not given, so the test finds which one to scale.
    // Pixel sizes are kept at 1 or more, as QFont refuses 0.
    if (font.pointSizeF() > 0)
        scaled.setPointSizeF(font.pointSizeF() * factor);
    else if (font.pixelSize() > 0)
        scaled.setPixelSize(qMax(1, qRound(font.pixelSize() * factor)));
    return scaled;
}

// A new setting has to be added both here and in the assignment; the cache members are left to
// their initializers.
JTUnitFormatter::JTUnitFormatter(const JTUnitFormatter &other)
    : unitInformation_(other.unitInformation_), decimalPlaces_(other.decimalPlaces_),
      roundingMultiple_(other.roundingMultiple_),
      dividesByRoundingMultiple_(other.dividesByRoundingMultiple_), unit_(other.unit_),
      displaysUnit_(other.displaysUnit_) {}

// As the copy: the settings are taken and the editing cache starts empty.
JTUnitFormatter &JTUnitFormatter::operator=(const JTUnitFormatter &other) {
    if (this == &other) return *this;
    unitInformation_ = other.unitInformation_;
    decimalPlaces_ = other.decimalPlaces_;
    roundingMultiple_ = other.roundingMultiple_;
    dividesByRoundingMultiple_ = other.dividesByRoundingMultiple_;
    unit_ = other.unit_;
    displaysUnit_ = other.displaysUnit_;
    cachedUnit_ = -1;
    cachedObjectValue_ = QVariant();
    cachedStringValue_ = QString();
    return *this;
}

// Reads the value as bytes or, in dividing mode, as a count of multiples: with a multiple of 4096
// a value of 3 is 12288 bytes. Formatting, plural choice and unit mapping all go through here, so
// they agree on the size.
std::optional<uint64_t> JTUnitFormatter::byteCount(const QVariant &value) const {
    std::optional<uint64_t> count = JTNumberWithUnit::unsignedValueOf(value);
    if (!count || !dividesByRoundingMultiple_) return count;
    uint64_t bytes = 0;
    // A count of multiples past 64 bits of bytes has no text.
    if (__builtin_mul_overflow(*count, roundingMultiple_, &bytes)) return std::nullopt;
    return bytes;
}

// Separators must be skipped because their default tag 0 is also the tag of blocks. The pointer
// refers into the formatter's own table and must not be kept once the table is replaced.
const JTUnitInfo *JTUnitFormatter::infoForUnit(int64_t tag) const {
    for (const JTUnitInfo &info : unitInformation_)
        if (!info.isSeparator && info.tag == tag) return &info;
    return nullptr;
}

const JTUnitInfo *JTUnitFormatter::mappedInfoForUnitObjectValueWasMapped(int64_t tag,
                                                                         const QVariant &value,
                                                                         bool *wasMapped) const {
    if (!JTNumberWithUnit::isNumber(value)) return nullptr;
    const JTUnitInfo *info = infoForUnit(tag);
    if (info && info->chooser) {
        const std::optional<uint64_t> bytes = byteCount(value);
        if (!bytes) return nullptr;
        if (wasMapped) *wasMapped = true;
        // The chosen tag is looked up in this formatter's table, so a table lacking that unit
        // gives null even though *wasMapped is true.
        return infoForUnit(info->chooser->bestUnitForValue(*bytes));
    }
    if (wasMapped) *wasMapped = false;
    return info;
}

uint64_t JTUnitFormatter::scaleFactorForUnit(int64_t tag) const {
    const JTUnitInfo *info = infoForUnit(tag);
    return info ? info->scaleFactor : 0;
}

bool JTUnitFormatter::objectValueIsPluralWithUnitInfo(const QVariant &value,
                                                      const JTUnitInfo &info) const {
    const std::optional<uint64_t> bytes = byteCount(value);
    if (!bytes) return true;
    // One whole unit is anything from one byte up to the unit.
    if (info.wholeUnits) return *bytes == 0 || *bytes > info.scaleFactor;
    return *bytes != info.scaleFactor;
}

QString JTUnitFormatter::unitNameFromInfoPlural(const JTUnitInfo &info, bool plural) {
    if (!plural && info.singularName) return *info.singularName;
    if (plural && info.pluralName) return *info.pluralName;
    return info.name;
}

JTTextRuns JTUnitFormatter::attributedUnitNameFromUnitInfoDefaultAttributesPlural(
    const JTUnitInfo &info, const JTTextAttributes &attributes, bool plural) {
    const QString name = unitNameFromInfoPlural(info, plural);
    // Clamped so that a suffix length beyond a short translated name cannot cut outside it.
    const qsizetype small = std::clamp<qsizetype>(info.subscriptSuffixLen, 0, name.size());
    if (small == 0) return {{name, attributes}};
    JTTextAttributes subscript = attributes;
    subscript.font = scaledFont(attributes.font.value_or(QGuiApplication::font()), 0.7);
    JTTextRuns runs;
    // "KB10" with a suffix of 2 becomes "KB" and a small "10". When the suffix covers the whole
    // name there is no leading run.
    if (small < name.size()) runs.append({name.left(name.size() - small), attributes});
    runs.append({name.right(small), subscript});
    return runs;
}

// Splits the byte count into whole units and a remainder, then scales the remainder to the wanted
// decimals. With two decimals, 1536 bytes in KB give w = 1 and r = 512, then f = (512 + 51200) /
// 1024 = 50, so the text is "1.50 KB". An exact multiple gets no fraction: 1024 bytes read "1 KB".
std::optional<QString> JTUnitFormatter::stringForObjectValueWithThousandsSeparatorDecimalsUnit(
    const QVariant &value, bool grouping, bool decimals, bool withUnit) const {
    const JTUnitInfo *info = mappedInfoForUnitObjectValueWasMapped(unit_, value);
    if (!info) return std::nullopt;
    const uint64_t s = info->scaleFactor;
    // An entry without a factor (an automatic entry that maps to itself, a
    // broken table) has no text rather than a division by zero.
    if (s == 0) return std::nullopt;
    const std::optional<uint64_t> bytes = byteCount(value);
    if (!bytes) return std::nullopt;
    const uint64_t b = *bytes;

    uint64_t w = b / s;
    const uint64_t r = b % s;
    uint64_t f = 0;
    bool fraction = false;
    const uint32_t d = decimalPlaces_;
    uint64_t p = 1;
    if (info->wholeUnits) {
        // The part of a unit counts as one; w + 1 cannot wrap, as s > 1.
        if (r != 0) w += 1;
    } else if (decimals && d > 0 && r != 0) {
        // At most 10^9, since setDecimalPlaces caps the places at 9; the digit buffer below relies
        // on the same cap.
        for (uint32_t k = 0; k < d; ++k) p *= 10;
        // Rounded half up; 128 bits so that tera units with 9 decimals do
        // not wrap.
        f = static_cast<uint64_t>((uint128(s / 2) + uint128(r) * p) / s);
        // Rounding can fill the fraction: 2047 bytes in KB give f = 100 at two decimals, which
        // carries into the whole part and leaves "2.00".
        if (f >= p) {
            w += 1;
            f -= p;
        }
        fraction = true;
    }

    const QLocale locale;
    QString out;
    out.reserve(32);
    appendWhole(out, w, grouping ? locale.groupSeparator() : QString(), grouping);
    // In dividing mode a fraction is shown only for units larger than the multiple: with a
    // multiple of 4096, a count of 1 in units of 1000 bytes reads "4", not "4.10".
    const bool unitFinerThanValue = dividesByRoundingMultiple_ ? s > roundingMultiple_ : s > 1;
    if (fraction && unitFinerThanValue) {
        out += locale.decimalPoint();
        char16_t digits[9];
        // Filled from the right to a fixed width, which keeps leading zeros: f = 5 with two places
        // becomes "05".
        for (uint32_t k = d; k-- > 0; f /= 10) digits[k] = static_cast<char16_t>(u'0' + f % 10);
        out.append(reinterpret_cast<const QChar *>(digits), d);
    }
    if (withUnit) {
        out += u' ';
        out += unitNameFromInfoPlural(*info, objectValueIsPluralWithUnitInfo(value, *info));
    }
    return out;
}

QString JTUnitFormatter::stringForObjectValue(const QVariant &value) const {
    if (!JTNumberWithUnit::isNumber(value)) return QStringLiteral("");
    return stringForObjectValueWithThousandsSeparatorDecimalsUnit(value, true, true, displaysUnit_)
        .value_or(QString());
}

QString JTUnitFormatter::editingStringForObjectValue(const QVariant &value) {
    // The types are compared as well, because QVariant treats equal numbers of different numeric
    // types as equal, and the cache has to hand back the value in the type it was given.
    if (cachedStringValue_ && cachedUnit_ == unit_ && cachedObjectValue_ == value &&
        cachedObjectValue_.metaType() == value.metaType())
        return *cachedStringValue_;
    // A value that is not a number leaves the cache as it was.
    if (!JTNumberWithUnit::isNumber(value)) return QStringLiteral("");
    const QString text =
        stringForObjectValueWithThousandsSeparatorDecimalsUnit(value, false, true, true)
            .value_or(QString());
    cachedStringValue_ = text;
    cachedObjectValue_ = value;
    cachedUnit_ = unit_;
    return text;
}

// Reads a number, an optional unit name and nothing more, then converts to bytes, applies the
// rounding multiple and decides which unit tag the result carries. *value is written only on
// success and *error only on failure; either pointer may be null.
bool JTUnitFormatter::getObjectValueForStringErrorDescription(QVariant *value, const QString &text,
                                                              QString *error) const {
    auto fail = [error](const char *message) {
        if (error) *error = formatterText(message);
        return false;
    };
    // Text that was not edited returns the original value, not a rounded one: 1537 bytes are shown
    // as "1.50 KB", which would otherwise parse to 1536.
    if (cachedStringValue_ && text == *cachedStringValue_) {
        if (value) *value = cachedObjectValue_;
        return true;
    }

    const QLocale locale;
    const QString group = locale.groupSeparator();
    const QString decimal = locale.decimalPoint();
    const qsizetype length = text.size();
    qsizetype pos = 0;
    while (pos < length && isBlank(text[pos])) ++pos;

    // The number: digits with grouping separators anywhere, then an optional
    // fraction. Fraction digits past the 19th cannot change a byte count of
    // 64 bits by more than the truncation does, and are read but not kept.
    uint64_t whole = 0, numerator = 0, denominator = 1;
    bool wholeTooLarge = false;
    int fractionDigits = 0;
    bool inFraction = false;
    while (pos < length) {
        const QChar c = text[pos];
        if (c >= u'0' && c <= u'9') {
            const uint64_t digit = c.unicode() - u'0';
            if (inFraction) {
                // Nineteen digits are the most for which the denominator, 10^19, still fits in 64
                // bits.
                if (fractionDigits < 19) {
                    numerator = numerator * 10 + digit;
                    denominator *= 10;
                    ++fractionDigits;
                }
            } else if (__builtin_mul_overflow(whole, 10, &whole) ||
                       __builtin_add_overflow(whole, digit, &whole)) {
                // The wrapped number is no longer usable, so the overflow is only noted here and
                // refused once the unit is known.
                wholeTooLarge = true;
            }
            ++pos;
        } else if (!inFraction && !group.isEmpty() &&
                   QStringView(text).mid(pos).startsWith(group)) {
            pos += group.size();
        } else if (!inFraction && !decimal.isEmpty() &&
                   QStringView(text).mid(pos).startsWith(decimal)) {
            pos += decimal.size();
            inFraction = true;
        } else {
            // The first other character ends the number, so "5KB" works without a blank.
            break;
        }
    }

    while (pos < length && isBlank(text[pos])) ++pos;
    // The name runs to the next blank, so a table name containing a blank could not be matched.
    const qsizetype nameStart = pos;
    while (pos < length && !isBlank(text[pos])) ++pos;
    const QStringView name = QStringView(text).mid(nameStart, pos - nameStart);

    // The unit last shown in the editing string. It stands in when no name is typed; with an empty
    // cache there is none and such text fails as a bad unit.
    const JTUnitInfo *shown =
        mappedInfoForUnitObjectValueWasMapped(cachedUnit_, cachedObjectValue_);
    const JTUnitInfo *typed = nullptr;
    if (name.isEmpty()) {
        typed = shown;
    } else {
        // Case is ignored and the first match in table order wins. With untranslated names, "kb"
        // therefore means 1024 bytes in the standard table, but 1000 in the IEC one, where only
        // "kB" fits.
        for (const JTUnitInfo &info : unitInformation_) {
            if (info.isSeparator) continue;
            auto matches = [&](const std::optional<QString> &candidate) {
                return candidate && name.compare(*candidate, Qt::CaseInsensitive) == 0;
            };
            if (matches(info.singularName) || matches(info.pluralName) ||
                name.compare(info.name, Qt::CaseInsensitive) == 0) {
                typed = &info;
                break;
            }
        }
    }
    if (!typed) return fail("Bad unit");

    while (pos < length && isBlank(text[pos])) ++pos;
    if (pos < length) return fail("Unexpected extra characters are unit");

    // Bytes in 128 bits: a typed size past 64 bits is refused, not wrapped.
    const uint64_t s = typed->scaleFactor;
    if (wholeTooLarge && s != 0) return fail("Number too large");
    // The fraction is cut to whole bytes: "1.5 KB" gives 1024 * 5 / 10 + 1024 = 1536. Multiplying
    // before dividing keeps its precision.
    uint128 bytes = uint128(s) * numerator / denominator + uint128(whole) * s;
    const uint64_t m = roundingMultiple_;
    // Sizes are rounded up, never down. With a multiple of 4096, 5000 bytes become a count of 2 in
    // dividing mode and 8192 bytes otherwise. Multiples of 0 and 1 change nothing, and the test
    // keeps 0 away from the divisions.
    if (m >= 2) {
        if (dividesByRoundingMultiple_)
            bytes = (bytes + m - 1) / m;
        else if (bytes % m != 0)
            bytes += m - bytes % m;
    }
    // Checked after rounding, which can itself push the size past 64 bits.
    if (bytes > UINT64_MAX) return fail("Number too large");
    const uint64_t b = static_cast<uint64_t>(bytes);

    // An automatic field stays automatic when the typed unit is the one it
    // showed, or the one it would show for the new value.
    const int64_t t = typed->tag;
    const JTUnitInfo *wouldShow =
        mappedInfoForUnitObjectValueWasMapped(unit_, QVariant::fromValue(b));
    // In an automatic field using 1024-based units without rounding, "3 MB" stays automatic
    // because 3 MB is what it would show. "3000 KB" would show as MB, so it fixes the unit to KB
    // unless KB was already shown.
    const bool keepsUnit = (shown && shown->tag == t) || (wouldShow && wouldShow->tag == t);
    if (value) *value = JTNumberWithUnit::numberUnit(b, keepsUnit ? unit_ : t);
    return true;
}

std::optional<JTTextRuns>
JTUnitFormatter::attributedStringForObjectValueWithNumberAttributesUnitAttributes(
    const QVariant &value, const JTTextAttributes &numberAttributes,
    const JTTextAttributes &unitAttributes) const {
    if (!JTNumberWithUnit::isNumber(value)) return std::nullopt;
    const std::optional<QString> number =
        stringForObjectValueWithThousandsSeparatorDecimalsUnit(value, true, true, false);
    if (!number) return std::nullopt;
    JTTextRuns runs{{*number, numberAttributes}};
    if (displaysUnit_) {
        // Needs no null check: the number text above exists only because the same lookup found an
        // entry.
        const JTUnitInfo *info = mappedInfoForUnitObjectValueWasMapped(unit_, value);
        runs.append({QStringLiteral(" "), unitAttributes});
        runs.append(attributedUnitNameFromUnitInfoDefaultAttributesPlural(
            *info, unitAttributes, objectValueIsPluralWithUnitInfo(value, *info)));
    }
    return runs;
}
