// The string values of a property-list dictionary file (an app folder's
// Info.plist, the pending-update record).
#pragma once

#include <QString>
#include <QVariantMap>

// Empty when the file is missing, unreadable or not a dictionary.
QVariantMap jtuPlistStrings(const QString &path);
