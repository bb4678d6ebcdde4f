/*
 * Converts text to and from XML entity notation, each function building a new string in one
 * left-to-right pass. Escaping maps five markup characters one at a time. Decoding goes through a
 * single scanner: the standard decoder calls it with a fixed table of five names, and the scanner
 * hands names that start with "#" to a numeric parser. Replacement text is not scanned again, so
 * "&amp;lt;" becomes "&lt;" and one call undoes one level of escaping.
 */
#include "JTXMLUtils.h"

#include <QtGlobal>
#include <optional>

namespace JTXMLUtils {

QString stringByEscapingEntitiesForXML(const QString &string) {
    QString out;
    out.reserve(string.size());
    for (const QChar c : string) {
        switch (c.unicode()) {
        case '<':
            out += QLatin1String("&lt;");
            break;
        case '>':
            out += QLatin1String("&gt;");
            break;
        case '&':
            out += QLatin1String("&amp;");
            break;
        case '\'':
            out += QLatin1String("&apos;");
            break;
        case '"':
            out += QLatin1String("&quot;");
            break;
        default:
            out += c;
        }
    }
    return out;
}

QString stringByReplacingStandardXMLEntities(const QString &string) {
    static const QHash<QString, QString> standard{
        {QStringLiteral("lt"), QStringLiteral("<")},
        {QStringLiteral("gt"), QStringLiteral(">")},
        {QStringLiteral("amp"), QStringLiteral("&")},
        {QStringLiteral("apos"), QStringLiteral("'")},
        {QStringLiteral("quot"), QStringLiteral("\"")},
    };
    return stringByReplacingXMLEntitiesFromDictionary(string, standard);
}

namespace {

// The code point of "#123" or "#x7B"; no digits give 0. No value for a bad
// digit or a value past the last code point (which also stops overflow).
std::optional<char32_t> characterReference(const QString &name) {
    // Only a lowercase "x" selects base 16; "#X41" is read as decimal and refused at the "X".
    const bool hex = name.startsWith(QLatin1String("#x"));
    const qsizetype start = hex ? 2 : 1;
    const char32_t base = hex ? 16 : 10;
    char32_t value = 0;
    for (qsizetype i = start; i < name.size(); ++i) {
        const char16_t c = name[i].unicode();
        char32_t digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * base + digit;
        // Tested after each digit, so the value entering a step is at most 0x10FFFF and the
        // largest result, 0x10FFFF * 16 + 15 = 0x10FFFFFF, still fits 32 bits.
        if (value > 0x10FFFF) return std::nullopt;
    }
    return value;
}

} // namespace

QString stringByReplacingXMLEntitiesFromDictionary(const QString &string,
                                                   const QHash<QString, QString> &entities) {
    QString out;
    out.reserve(string.size());
    qsizetype pos = 0;
    const qsizetype length = string.size();
    while (pos < length) {
        const qsizetype amp = string.indexOf(QLatin1Char('&'), pos);
        if (amp < 0) {
            out += QStringView(string).mid(pos);
            break;
        }
        out += QStringView(string).mid(pos, amp - pos);
        pos = amp + 1;
        // The name runs to the next ";", or to the end of the text when none follows, so a final
        // "&lt" still decodes to "<".
        qsizetype semicolon = string.indexOf(QLatin1Char(';'), pos);
        const bool terminated = semicolon >= 0;
        if (!terminated) semicolon = length;
        const QString name = string.mid(pos, semicolon - pos);
        pos = terminated ? semicolon + 1 : length;
        // Empty for "&;" and for "&" as the last character; both leave nothing in the output.
        if (name.isEmpty()) continue;

        if (name.startsWith(QLatin1Char('#'))) {
            if (const std::optional<char32_t> code = characterReference(name)) {
                // A QChar holds one UTF-16 unit, so a higher code point has to become a surrogate
                // pair: U+1F600 is appended as D83D DE00.
                if (*code > 0xFFFF) {
                    const char32_t c = *code;
                    out += QString::fromUcs4(&c, 1);
                } else {
                    out += QChar(char16_t(*code));
                }
                continue;
            }
        } else if (const auto it = entities.constFind(name); it != entities.constEnd()) {
            out += *it;
            continue;
        }
        // Reached by unknown names and by bad numeric references, which are not looked up in the
        // dictionary.
        qWarning("Unknown or malformed entity \"&%s\";", qUtf8Printable(name));
        out += QLatin1Char('&') + name;
        if (terminated) out += QLatin1Char(';');
    }
    return out;
}

} // namespace JTXMLUtils
