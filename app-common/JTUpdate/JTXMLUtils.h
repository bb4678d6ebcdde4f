// Entity escaping and replacement for XML text.
#pragma once

#include <QHash>
#include <QString>

namespace JTXMLUtils {

// Writes the five markup characters < > & ' " as their standard entities.
QString stringByEscapingEntitiesForXML(const QString &string);

// Replaces lt, gt, amp, apos, quot and character references.
QString stringByReplacingStandardXMLEntities(const QString &string);

// Replaces "&name;" by its replacement text and "&#N;" / "&#xH;" by the
// character. A bad digit, a value above U+10FFFF or an unknown name is logged
// and stays as written; a lone "&" is dropped.
QString stringByReplacingXMLEntitiesFromDictionary(const QString &string,
                                                   const QHash<QString, QString> &entities);

} // namespace JTXMLUtils
