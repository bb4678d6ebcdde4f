/*
 * Encodes text for MIME messages byte by byte within a line limit: header text as encoded words,
 * parameters as plain, quoted or percent-escaped values, and bodies as quoted-printable. Each
 * encoder tracks the length of the current line and breaks it before a byte that would not fit.
 * Header folds are a bare LF while quotedPrintable writes CRLF, so a caller that joins them must
 * convert the folds. Nothing is kept between calls.
 */
#include "JTMail/Mime.h"

#include "JTApp/JTException.h"

#include <cstring>

namespace Mime {

namespace {

const char hexDigits[] = "0123456789ABCDEF";

void appendHex(QByteArray &out, char prefix, unsigned char byte) {
    out += prefix;
    out += hexDigits[byte >> 4];
    out += hexDigits[byte & 15];
}

// Bytes in the UTF-8 sequence that starts with this byte, counting only the
// continuation bytes that really follow.
int sequenceLength(const QByteArray &bytes, qsizetype at) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    int want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    int n = 1;
    while (n < want && at + n < bytes.size() &&
           (static_cast<unsigned char>(bytes[at + n]) & 0xC0) == 0x80)
        ++n;
    return n;
}

bool isParameterSpecial(unsigned char c) {
    // strchr also finds the terminating zero, so without the first test a NUL byte would count as
    // special.
    return c != 0 && std::strchr("()<>@,;:/[]?=", c) != nullptr;
}

// Copied as-is in an extended value; everything else becomes %XX.
bool isExtendedLiteral(unsigned char c) {
    return c >= 33 && c <= 126 && !isParameterSpecial(c) && c != '"' && c != '*' && c != '\'' &&
           c != '%';
}

} // namespace

QString unstructuredMimeHeaderWithFieldName(const QString &text, const QString &fieldName) {
    if (text.isEmpty()) return text;
    const QByteArray bytes = text.toUtf8();
    QByteArray out = fieldName.toLatin1() + ": =?utf-8?q?";
    // The 12 are the colon, the blank and the ten characters of "=?utf-8?q?"; "Subject" starts at
    // column 19.
    qsizetype column = fieldName.size() + 12;
    const auto fold = [&] {
        // Closes the word and opens another on a continuation line. Decoders drop the blank space
        // between adjacent encoded words, so the text gains nothing.
        out += "?=\n =?utf-8?q?";
        column = 11;
    };
    int inCharacter = 0; // continuation bytes still to come of the current character
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // DEL is no printable character either: encoded too.
        if (c == '?' || c == '_' || c == '=' || c < 33 || c >= 127) {
            if (inCharacter > 0) {
                --inCharacter; // never fold inside a character
            } else {
                const int n = sequenceLength(bytes, i);
                inCharacter = n - 1;
                // Reserves room for the whole character. Three bytes at column 59 give 59 + 6 = 65
                // and stay, ending at 68, or 70 with the closing "?="; at column 60 the sum is 66
                // and the line folds first.
                if (column + 3 * (n - 1) >= 66) fold();
            }
            appendHex(out, '=', c);
            column += 3;
        } else {
            inCharacter = 0;
            if (column >= 68) fold();
            out += char(c);
            column += 1;
        }
    }
    out += "?=";
    return QString::fromLatin1(out);
}

void appendMimeParameterValueForName(QString &header, const QString &value, const QString &name) {
    const QByteArray bytes = value.toUtf8();
    // Without a newline lastIndexOf gives -1, and the whole header counts as the current line.
    const qsizetype lastNewline = header.lastIndexOf(QLatin1Char('\n'));
    qsizetype lineLength = header.size() - (lastNewline + 1);

    bool needsExtended = false;
    bool needsQuotes = false;
    qsizetype plainCount = 0;
    qsizetype extendedCount = 0;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 128 || c == '\r' || c == '\n') needsExtended = true;
        if (c == '"' || c == '\\') {
            plainCount += 2;
            needsQuotes = true;
        } else {
            plainCount += 1;
            if (c <= 32 || isParameterSpecial(c)) needsQuotes = true;
        }
        extendedCount += isExtendedLiteral(c) ? 1 : 3;
    }

    // Each text passed in begins with a blank, which is what makes a folded line a continuation of
    // the header.
    const auto append = [&](const QString &text, bool newLine) {
        if (!newLine && lineLength + 1 + text.size() < 70) {
            header += QLatin1Char(';') + text;
            lineLength += 1 + text.size();
        } else {
            header += QStringLiteral(";\n") + text;
            lineLength = text.size();
        }
    };

    if (!needsExtended) {
        // Counts the blank, the "=", any quotes and one character to spare: report.txt as filename
        // gives 10 + 8 + 3 = 21 for a text of 20.
        const qsizetype plainLength = plainCount + name.size() + (needsQuotes ? 5 : 3);
        if (plainLength <= 70) {
            QString text = QLatin1Char(' ') + name + QLatin1Char('=');
            if (needsQuotes) {
                QByteArray quoted = "\"";
                for (const char c : bytes) {
                    if (c == '"' || c == '\\') quoted += '\\';
                    quoted += c;
                }
                quoted += '"';
                text += QString::fromLatin1(quoted);
            } else {
                text += QString::fromLatin1(bytes);
            }
            append(text, false);
            return;
        }
    }

    // The 10 are the leading blank and "*=utf-8''". For "é.txt" as filename the sum is 6 + 4 + 8 +
    // 10 = 28, the exact length of the text.
    if (extendedCount + name.size() + 10 < 70) {
        QByteArray encoded;
        for (const char ch : bytes) {
            const auto c = static_cast<unsigned char>(ch);
            if (isExtendedLiteral(c))
                encoded += ch;
            else
                appendHex(encoded, '%', c);
        }
        const QString text =
            QLatin1Char(' ') + name + QStringLiteral("*=utf-8''") + QString::fromLatin1(encoded);
        JT_ASSERT(text.size() < 70,
                  QStringLiteral("Too many characters to fit in single-line MIME header"));
        append(text, false);
        return;
    }

    // Numbered sections, each on a line of its own but for the first. Every
    // section takes at least one byte, so even a name too long for any line
    // ends.
    qsizetype at = 0;
    for (unsigned section = 0; at < bytes.size(); ++section) {
        QByteArray text = " " + name.toUtf8() + "*" + QByteArray::number(section) + "*=";
        if (section == 0) text += "utf-8''";
        const qsizetype start = at;
        while (at < bytes.size()) {
            const auto c = static_cast<unsigned char>(bytes[at]);
            const bool literal = isExtendedLiteral(c);
            // An escape needs three characters and a literal one, so either way a section ends at
            // 69 at most and the ";" after it still fits. A %XX is never split.
            if (at > start && text.size() > (literal ? 68 : 66)) break;
            if (literal)
                text += char(c);
            else
                appendHex(text, '%', c);
            ++at;
        }
        append(QString::fromUtf8(text), section > 0);
    }
}

QByteArray quotedPrintable(const QByteArray &bytes) {
    QByteArray out;
    out.reserve(bytes.size() + bytes.size() / 8 + 16);
    // Held back until the line ends, so that a trailing blank can still be replaced.
    QByteArray line;
    const auto softBreak = [&] {
        out += line;
        out += "=\r\n";
        line.clear();
    };
    // A space or tab ending a line would be stripped by decoders: encode it,
    // after a soft break when the line has no room for the escape.
    const auto protectTrailingBlank = [&] {
        if (line.isEmpty() || (line.back() != ' ' && line.back() != '\t')) return;
        const char blank = line.back();
        // At 68 characters the escape just fits, 67 + 3 = 70. At 69 the blank moves to a new line
        // as "=20".
        const bool full = line.size() >= 69;
        line.chop(1);
        if (full) softBreak();
        line += blank == ' ' ? "=20" : "=09";
    };
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r' || c == '\n') {
            protectTrailingBlank();
            out += line;
            out += "\r\n";
            line.clear();
            // CRLF is one break, so its LF is skipped; "\n\r" counts as two.
            if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        } else if (c == '\t' || (c >= 32 && c <= 126 && c != '=')) {
            if (line.size() >= 69) softBreak();
            line += char(c);
        } else {
            // At most 66 + 3 = 69 characters, which leaves room for the "=" of a soft break.
            if (line.size() >= 67) softBreak();
            appendHex(line, '=', c);
        }
    }
    // The last line gets no line break of its own, but "abc " still has to end as "abc=20".
    protectTrailingBlank();
    out += line;
    return out;
}

} // namespace Mime
