/*
 * Parses the checker's lines one call at a time and, separately, fills a message's arguments into
 * its format. The parser carries state between calls: a message that announces arguments is parked
 * in pending_ while awaited_ counts the lines still owed, so one parser must see one output, in
 * order.
 */
#include "JTfsckMessages.h"

#include "InterfaceKit/JTExtensions.h"

#include <algorithm>
#include <climits>

namespace {

void skipSpace(const QString &s, qsizetype *p) {
    while (*p < s.size() && s[*p].isSpace()) ++*p;
}

// A decimal integer with an optional sign, after white space; huge values
// are clamped.
bool scanInt(const QString &s, qsizetype *p, long long *value) {
    qsizetype i = *p;
    skipSpace(s, &i);
    bool negative = false;
    if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) negative = s[i++] == u'-';
    const qsizetype digits = i;
    long long v = 0;
    while (i < s.size() && s[i] >= u'0' && s[i] <= u'9') {
        // The clamp runs at each digit, so the product starts from INT_MAX at most and cannot
        // overflow a long long.
        v = std::min<long long>(v * 10 + (s[i].unicode() - u'0'), INT_MAX);
        ++i;
    }
    if (i == digits) return false;
    *value = negative ? -v : v;
    *p = i;
    return true;
}

} // namespace

std::optional<JTfsckMessage> JTfsckMessageParser::parseLine(const QString &line) {
    // While arguments are owed, a line is taken whatever it looks like, so an argument such as
    // "(50)" is not mistaken for progress.
    if (awaited_ > 0) {
        pending_.arguments.append(line);
        if (--awaited_ == 0) return pending_;
        return std::nullopt;
    }
    qsizetype p = 0;
    skipSpace(line, &p);
    if (p >= line.size() || line[p] != u'(') {
        JTfsckMessage other;
        other.text = line;
        return other;
    }
    ++p;
    pending_ = JTfsckMessage();
    long long number;
    // A failed scan leaves p where it was, so the type is then read from just after the
    // parenthesis.
    if (scanInt(line, &p, &number)) {
        JTfsckMessage progress;
        progress.kind = JTfsckMessage::Kind::progress;
        progress.progress = static_cast<int>(std::clamp<long long>(number, INT_MIN, INT_MAX));
        return progress;
    }
    skipSpace(line, &p);
    const qsizetype comma = line.indexOf(u',', p);
    if (comma <= p) return std::nullopt;
    JTfsckMessage message;
    message.kind = JTfsckMessage::Kind::message;
    message.type = line.mid(p, comma - p).trimmed();
    p = comma + 1;
    if (!QuotedString::scanQuotedStringIntoString(line, &p, &message.format)) return std::nullopt;
    skipSpace(line, &p);
    if (p >= line.size() || line[p] != u',') return std::nullopt;
    ++p;
    long long count;
    if (!scanInt(line, &p, &count) || count < 0) return std::nullopt;
    if (count == 0) return message;
    // After (S, "%@ of %@", 2), this call and the next return none; the call after that returns
    // the message with both arguments.
    pending_ = message;
    awaited_ = count;
    return std::nullopt;
}

QString JTfsckExpandFormat(const QString &format, const QStringList &arguments) {
    QString out;
    qsizetype next = 0;
    for (qsizetype i = 0; i < format.size();) {
        const QChar c = format[i++];
        if (c != u'%') {
            out += c;
            continue;
        }
        if (i >= format.size()) {
            out += u'@';
            break;
        }
        const QChar d = format[i];
        if (d.isDigit() && d.unicode() < 128) {
            long long n = 0;
            while (i < format.size() && format[i] >= u'0' && format[i] <= u'9')
                n = std::min<long long>(n * 10 + (format[i++].unicode() - u'0'), INT_MAX);
            // "%2$@" gives n = 2 and takes arguments[1]. It does not move next, so a later "%@"
            // still takes the first argument not yet used in order.
            if (i + 1 < format.size() && format[i] == u'$' && format[i + 1] == u'@') {
                i += 2;
                if (n >= 1 && n <= arguments.size()) out += arguments[n - 1];
            }
        } else if (d == u'@') {
            ++i;
            out += next < arguments.size() ? arguments[next++] : QStringLiteral("@");
        } else if (d == u'%') {
            ++i;
            out += u'%';
        } else {
            out += u'@'; // the character stays for the text that follows
        }
    }
    return out;
}
