/*
 * Builds shell-quoted command lines from arguments, undoes such escaping, and words byte counts
 * for people. The builders append through appendArgument, which flattens lists and passes each
 * string to the escaping functions. Those end in stringByEscapingCharactersInSetWithMap; the
 * shorter forms just fill in the character set and the letter map. Unescaping reads the same kind
 * of map backwards, so text must be unescaped with the map it was escaped with.
 */
#include "JTApp/JTNSStringExtensions.h"

#include <QCoreApplication>
#include <QLocale>

namespace JTNSStringExtensions {

const QHash<QChar, QChar> &defaultEscapeMap() {
    static const QHash<QChar, QChar> map = {
        {QChar(u'\r'), QChar(u'r')}, {QChar(u'\n'), QChar(u'n')}, {QChar(u'\t'), QChar(u't')}};
    return map;
}

QString stringWithArguments(const QString &first, const QVariantList &more) {
    if (first.isNull()) return QStringLiteral("");
    QString result = stringByEscapingShellCharacters(first);
    for (const QVariant &argument : more) appendArgument(result, argument);
    return result;
}

QString stringWithArgumentArray(const QVariantList &arguments) {
    QString result = QStringLiteral("");
    if (arguments.isEmpty()) return result;
    appendArgument(result, arguments);
    return result;
}

QString stringByAppendingArguments(const QString &receiver, const QVariantList &arguments) {
    QString result = receiver;
    for (const QVariant &argument : arguments) appendArgument(result, argument);
    return result;
}

void appendArgument(QString &receiver, const QVariant &argument) {
    const int type = argument.typeId();
    // Lists recurse, so nested ones come out flat and an empty list adds nothing.
    if (type == QMetaType::QVariantList || type == QMetaType::QStringList) {
        for (const QVariant &element : argument.toList()) appendArgument(receiver, element);
        return;
    }
    const QString s = argument.toString();
    // An empty argument needs visible quotes, or the shell would lose it and the later arguments
    // would move up one place.
    if (s.isEmpty()) {
        receiver += QStringLiteral(" \"\"");
        return;
    }
    if (!receiver.isEmpty()) receiver += u' ';
    receiver += stringByEscapingShellCharacters(s);
}

QString stringByEscapingShellCharacters(const QString &s) {
    // The backslash has to be in the set: unescapedString would otherwise drop a backslash that
    // was part of the text.
    static const QString shellCharacters = QStringLiteral("|&;<>()$`\\\"' \t\n\r*?[#~=%");
    return stringByEscapingCharactersInSet(s, shellCharacters);
}

QString stringByEscapingCharactersInSet(const QString &s, const QString &set) {
    return stringByEscapingCharactersInSetWithMap(s, set, defaultEscapeMap());
}

QString stringByEscapingCharactersInSetWithMap(const QString &s, const QString &set,
                                               const QHash<QChar, QChar> &map) {
    QString result;
    result.reserve(s.size() * 2);
    for (const QChar c : s) {
        if (set.contains(c)) {
            result += u'\\';
            // A tab becomes a backslash and the letter t, while a space has no entry in the map
            // and follows its backslash unchanged.
            result += map.value(c, c);
        } else {
            result += c;
        }
    }
    return result;
}

QString unescapedString(const QString &s) {
    return unescapedStringWithMap(s, defaultEscapeMap());
}

QString unescapedStringWithMap(const QString &s, const QHash<QChar, QChar> &map) {
    QHash<QChar, QChar> reverse;
    // The letters in the map must be distinct, since the reversed map keeps one key for each of
    // them.
    for (auto it = map.begin(); it != map.end(); ++it) reverse.insert(it.value(), it.key());
    QString result;
    result.reserve(s.size());
    for (qsizetype i = 0; i < s.size(); ++i) {
        // A backslash at the very end escapes nothing and is kept as it is.
        if (s[i] == u'\\' && i + 1 < s.size()) {
            const QChar next = s[++i];
            result += reverse.value(next, next);
        } else {
            result += s[i];
        }
    }
    return result;
}

namespace {

// Formats are looked up in the translations with the format itself as the key.
QString localizedFormat(const char *format) {
    return QCoreApplication::translate("JTNSStringExtensions", format);
}

} // namespace

QString sizeStringFromUnsignedLongLong(unsigned long long bytes, int base) {
    if (bytes == 0) return QStringLiteral("0");
    const unsigned long long unit = base == 10 ? 1000 : 1024;
    const QLocale locale;
    if (bytes < unit) {
        return localizedFormat("%1 bytes").arg(locale.toString(bytes));
    }
    static const char *const formats[] = {"%1 KB", "%1 MB", "%1 GB", "%1 TB"};
    // With a unit of 1024, 1536 / 1024 is 1 and stays at KB, while 1048576 / 1024 reaches the unit
    // and moves on to MB.
    unsigned long long divisor = unit;
    int tier = 0;
    // Each tier's bound is its divisor times the unit; TB has none.
    while (tier < 3 && bytes / divisor >= unit) {
        divisor *= unit;
        ++tier;
    }
    const double value = static_cast<double>(bytes) / static_cast<double>(divisor);
    const QString number =
        bytes % divisor ? locale.toString(value, 'f', 1) : locale.toString(bytes / divisor);
    return localizedFormat(formats[tier]).arg(number);
}

} // namespace JTNSStringExtensions
