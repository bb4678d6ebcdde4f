// Shell quoting of command-line arguments for the privileged helper, its
// reverse, and human-readable byte sizes.
//
// Arguments are QVariants holding a string or a list of arguments (appended
// element by element).
#pragma once

#include <QHash>
#include <QString>
#include <QVariant>
#include <QVariantList>

namespace JTNSStringExtensions {

// The control characters written as letters: carriage return r, newline n,
// tab t.
const QHash<QChar, QChar> &defaultEscapeMap();

// "" for a null first argument; otherwise the first escaped, then each
// further one appended with appendArgument.
QString stringWithArguments(const QString &first, const QVariantList &more = {});
QString stringWithArgumentArray(const QVariantList &arguments);
QString stringByAppendingArguments(const QString &receiver, const QVariantList &arguments);

// An empty string appends ` ""`; another string a space (unless the receiver
// is empty) and the string escaped; a list each of its elements in turn.
void appendArgument(QString &receiver, const QVariant &argument);

// Backslash before every shell special, space, tab, newline, carriage
// return and the characters * ? [ # ~ = %.
QString stringByEscapingShellCharacters(const QString &s);
QString stringByEscapingCharactersInSet(const QString &s, const QString &set);
QString stringByEscapingCharactersInSetWithMap(const QString &s, const QString &set,
                                               const QHash<QChar, QChar> &map);
QString unescapedString(const QString &s);
QString unescapedStringWithMap(const QString &s, const QHash<QChar, QChar> &map);

// "0", "999 bytes", "1.5 KB", "2 KB", ... with units of 1000 for base 10 and
// 1024 for any other base.
QString sizeStringFromUnsignedLongLong(unsigned long long bytes, int base = 1024);

} // namespace JTNSStringExtensions
