// Property lists (XML or binary, through libplist) as Qt values: dictionaries
// become QVariantMap, arrays QVariantList, strings QString, integers qint64
// (unsigned ones quint64 when they do not fit), reals double, booleans bool,
// dates QDateTime and data QByteArray.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <optional>

namespace JTPropertyList {

// The file's root value; none when the file is missing or not a property list.
std::optional<QVariant> fromFile(const QString &path);
// The root value of property-list bytes (XML or binary); none when they are
// not a property list.
std::optional<QVariant> fromData(const QByteArray &data);
// The root dictionary of the file; empty when there is none.
QVariantMap dictionaryFromFile(const QString &path);
// Only the string values of that dictionary (an app folder's Info.plist, the
// pending-update record).
QVariantMap stringsFromFile(const QString &path);
// One value written as an XML property-list element without the document
// around it ("<true/>", "<integer>3</integer>", "<array>...</array>"); none
// when the text is not such an element.
std::optional<QVariant> fromXMLElement(const QString &text);

} // namespace JTPropertyList
