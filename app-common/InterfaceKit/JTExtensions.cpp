/*
 * Reads one double-quoted string with a local index and moves the caller's position only once the
 * closing quote is found.
 */
#include "JTExtensions.h"

namespace QuotedString {

bool scanQuotedStringIntoString(QStringView text, qsizetype *position, QString *out) {
    *out = QString();
    qsizetype p = *position;
    while (p < text.size() && text[p].isSpace()) ++p;
    if (p >= text.size() || text[p] != u'"') return false;
    for (++p; p < text.size(); ++p) {
        QChar c = text[p];
        if (c == u'"') {
            *position = p + 1;
            return true;
        }
        if (c == u'\\') {
            if (++p >= text.size()) break; // a backslash at the end: unterminated
            c = text[p];
            // Other escaped characters, such as a quote or a backslash, fall through and are
            // appended as themselves.
            if (c == u'n')
                c = u'\n';
            else if (c == u'r')
                c = u'\r';
            else if (c == u't')
                c = u'\t';
        }
        out->append(c);
    }
    return false;
}

} // namespace QuotedString
