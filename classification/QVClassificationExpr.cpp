/*
 * Builds the nodes of a rule's condition tree and turns each literal into its final form while the
 * node is made: patterns are compiled, date texts become UTC times and four-character codes become
 * numbers. A literal that does not fit raises no error to the caller; the node comes back marked
 * invalid or, for dates, with a null value. Nodes own their arguments and their compiled pattern,
 * and description prints a tree recursively with the operator first.
 */
#include "classification/QVClassificationExpr.h"

#include "JTApp/JTLog.h"

#include <QTimeZone>
#include <mutex>
#include <oniguruma.h>

namespace {

// Oniguruma wants its encodings set up before the first pattern is compiled; the once flag lets
// compilePattern call this each time, from several threads too.
void initialiseOniguruma() {
    static std::once_flag once;
    std::call_once(once, [] {
        OnigEncoding encodings[] = {ONIG_ENCODING_UTF16_LE};
        onig_initialize(encodings, 1);
    });
}

// Patterns and subjects are UTF-16LE, as QString holds them on this machine.
static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN);

// Returns null on failure, with Oniguruma's code in ERROR; otherwise the caller owns the result
// and must free it with onig_free.
re_pattern_buffer *compilePattern(const QString &pattern, int *error) {
    initialiseOniguruma();
    OnigRegex regex = nullptr;
    OnigErrorInfo info;
    const auto *start = reinterpret_cast<const OnigUChar *>(pattern.utf16());
    // Oniguruma takes byte addresses and QString counts 16-bit units, so a pattern of 3 units ends
    // 6 bytes after its start.
    const auto *end = start + pattern.size() * 2;
    *error = onig_new(&regex, start, end, ONIG_OPTION_NONE, ONIG_ENCODING_UTF16_LE,
                      ONIG_SYNTAX_DEFAULT, &info);
    if (*error != ONIG_NORMAL) {
        if (regex) onig_free(regex);
        return nullptr;
    }
    return regex;
}

// Clears OK on a failure but never sets it, so several calls can share one flag that starts out
// true and is checked once. Running past the end of the text is a failure too.
int digitsValue(const QString &text, qsizetype from, qsizetype count, bool *ok) {
    int value = 0;
    for (qsizetype i = from; i < from + count; ++i) {
        // isDigit also accepts the digits of other scripts; the comparison with '9' leaves only 0
        // to 9.
        if (i >= text.size() || !text[i].isDigit() || text[i].unicode() > '9') {
            *ok = false;
            return 0;
        }
        value = value * 10 + (text[i].unicode() - '0');
    }
    return value;
}

// Dates are printed in UTC whatever zone they were written in, and the null value left by an
// unreadable date falls to "(null)".
QString valueDescription(const QVariant &value) {
    switch (value.typeId()) {
    case QMetaType::LongLong:
        return QString::number(value.toLongLong());
    case QMetaType::QString:
        return value.toString();
    case QMetaType::QDateTime:
        return value.toDateTime().toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
               QStringLiteral(" +0000");
    default:
        return QStringLiteral("(null)");
    }
}

// The table is indexed by the type's distance from equal, so its words must stay in the order of
// the enum from equal to invalid. Null means a type outside the known ones.
const char *operatorWord(int type) {
    static const char *const words[] = {"=",
                                        "!=",
                                        ">",
                                        "<",
                                        ">=",
                                        "<=",
                                        "match",
                                        "!match",
                                        "within",
                                        "!within",
                                        "test",
                                        "!test",
                                        "<bad expression>"};
    switch (type) {
    case QVClassificationExpr::notExpr:
        return "not";
    case QVClassificationExpr::andExpr:
        return "and";
    case QVClassificationExpr::orExpr:
        return "or";
    default:
        if (type >= QVClassificationExpr::equal && type <= QVClassificationExpr::invalid)
            return words[type - QVClassificationExpr::equal];
        return nullptr;
    }
}

} // namespace

QDateTime QVClassificationDateFromString(const QString &text) {
    // yyyy-MM-dd HH:mm:ss, then one blank and the zone.
    bool ok = true;
    const QString t = text.trimmed();
    // 21 is the 19 characters of date and time, the blank and at least one character of zone, such
    // as "Z". Testing the size first keeps the indexes below in range.
    if (t.size() < 21 || t[4] != QLatin1Char('-') || t[7] != QLatin1Char('-') ||
        t[10] != QLatin1Char(' ') || t[13] != QLatin1Char(':') || t[16] != QLatin1Char(':') ||
        t[19] != QLatin1Char(' '))
        return QDateTime();
    const int year = digitsValue(t, 0, 4, &ok), month = digitsValue(t, 5, 2, &ok),
              day = digitsValue(t, 8, 2, &ok), hour = digitsValue(t, 11, 2, &ok),
              minute = digitsValue(t, 14, 2, &ok), second = digitsValue(t, 17, 2, &ok);
    if (!ok) return QDateTime();
    const QString zone = t.mid(20);
    int offset = 0;
    if (zone == QLatin1String("GMT") || zone == QLatin1String("UTC") ||
        zone == QLatin1String("Z")) {
        offset = 0;
    } else if ((zone.size() == 5 || (zone.size() == 6 && zone[3] == QLatin1Char(':'))) &&
               (zone[0] == QLatin1Char('+') || zone[0] == QLatin1Char('-'))) {
        const int hours = digitsValue(zone, 1, 2, &ok);
        // Counted from the end, so that "+0530" and "+05:30" both give 30.
        const int minutes = digitsValue(zone, zone.size() - 2, 2, &ok);
        if (!ok || hours > 23 || minutes > 59) return QDateTime();
        // Seconds east of UTC: "+0530" gives (5 * 60 + 30) * 60 = 19800, "-0800" gives -28800.
        offset = (hours * 60 + minutes) * 60 * (zone[0] == QLatin1Char('-') ? -1 : 1);
    } else {
        return QDateTime();
    }
    // Lenient as the formatter is: fields past their range roll over.
    const QDate firstOfMonth(year, 1, 1);
    // Only zero months and days and an invalid year are refused. Counting on from 1 January does
    // the rolling over: 2021-02-30 is 1 February plus 29 days, 2 March.
    if (!firstOfMonth.isValid() || month < 1 || day < 1) return QDateTime();
    const QDateTime start(firstOfMonth.addMonths(month - 1).addDays(day - 1), QTime(0, 0),
                          QTimeZone::utc());
    // The offset is subtracted to reach UTC: 12:00:00 +0100 becomes 11:00:00.
    return start.addSecs(qint64(hour) * 3600 + minute * 60 + second - offset);
}

std::unique_ptr<QVClassificationExpr>
QVClassificationExpr::unaryNotWithArg(std::unique_ptr<QVClassificationExpr> arg) {
    std::unique_ptr<QVClassificationExpr> expr(new QVClassificationExpr);
    expr->type_ = notExpr;
    expr->arg1_ = std::move(arg);
    return expr;
}

// TYPE is not checked; description prints both arguments only for andExpr and orExpr.
std::unique_ptr<QVClassificationExpr>
QVClassificationExpr::binaryExprOfTypeWithArg1AndArg2(int type,
                                                      std::unique_ptr<QVClassificationExpr> arg1,
                                                      std::unique_ptr<QVClassificationExpr> arg2) {
    std::unique_ptr<QVClassificationExpr> expr(new QVClassificationExpr);
    expr->type_ = type;
    expr->arg1_ = std::move(arg1);
    expr->arg2_ = std::move(arg2);
    return expr;
}

// Always returns a node, so callers must look at its type to notice a bad literal. VALUE is stored
// as given unless a branch below converts it.
std::unique_ptr<QVClassificationExpr>
QVClassificationExpr::propertyExprOfTypeWithPropertyAndValue(int type, uint32_t property,
                                                             const QVariant &value) {
    using namespace QVClassificationProperty;
    std::unique_ptr<QVClassificationExpr> expr(new QVClassificationExpr);
    expr->type_ = type;
    expr->property_ = property;
    expr->value_ = value;
    const bool isString = value.typeId() == QMetaType::QString;

    if (property == QVClassificationProperty::name && isString) {
        const QString text = value.toString();
        if (text.isEmpty()) {
            expr->type_ = invalid;
            return expr;
        }
        // A name that starts with a slash is compared as a full path instead, whatever the
        // operator.
        if (text.startsWith(QLatin1Char('/'))) expr->property_ = fullPath;
    }
    if ((type == matches || type == notMatches) && isString &&
        valueType(expr->property_) == stringValue) {
        int error = 0;
        // Only the compiled form goes into regexp_; value_ keeps the pattern's text, which
        // description prints.
        expr->regexp_ = compilePattern(value.toString(), &error);
        if (!expr->regexp_) {
            JTLogString(QStringLiteral("Bad regexp \"%1\"; error %2")
                            .arg(value.toString(), QString::number(error)));
            expr->type_ = invalid;
        }
    } else if (valueType(property) == dateValue) {
        if (isString) {
            const QDateTime date = QVClassificationDateFromString(value.toString());
            // An unreadable date leaves the operator as it is and only empties the value, unlike a
            // bad pattern or code, which makes the node invalid.
            expr->value_ = date.isValid() ? QVariant(date) : QVariant();
        } else if (value.typeId() == QMetaType::LongLong) {
            expr->value_ = QDateTime::fromSecsSinceEpoch(value.toLongLong(), QTimeZone::utc());
        } else {
            expr->value_ = QVariant();
        }
    } else if ((property == creator || property == QVClassificationProperty::type) && isString) {
        const QString code = value.toString();
        if (code.size() != 4) {
            expr->type_ = invalid;
        } else {
            qint64 packed = 0;
            // The first character ends up in the highest byte: "TEXT" becomes 0x54455854. Only the
            // low 8 bits of each character count.
            for (QChar c : code) packed = (packed << 8) | (c.unicode() & 0xFF);
            expr->value_ = packed;
        }
    }
    return expr;
}

QVClassificationExpr::~QVClassificationExpr() {
    if (regexp_) onig_free(regexp_);
}

QString QVClassificationExpr::description() const {
    const char *word = operatorWord(type_);
    // Reached only for types outside the enum's range; a node marked invalid has a word of its
    // own, "<bad expression>".
    if (!word) return QStringLiteral("<invalid %1>").arg(type_);
    const QString op = QString::fromLatin1(word);
    if (type_ == notExpr)
        return QStringLiteral("(%1 %2)").arg(op, arg1_ ? arg1_->description()
                                                       : QStringLiteral("(null)"));
    if (type_ == andExpr || type_ == orExpr)
        return QStringLiteral("(%1 %2 %3)")
            .arg(op, arg1_ ? arg1_->description() : QStringLiteral("(null)"),
                 arg2_ ? arg2_->description() : QStringLiteral("(null)"));
    // Only the low 16 bits of the property are shown, so 0x10005 prints as 5. Passing all three
    // texts in one arg call keeps a "%1" inside a value from being replaced.
    return QStringLiteral("(%1 <property %2> %3)")
        .arg(op, QString::number(property_ & 0xFFFF), valueDescription(value_));
}
