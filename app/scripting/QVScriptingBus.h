// What the application and korvanectl agree on for scripting over D-Bus:
// names, where the private socket is, object paths, and how script values
// travel. A record is a{sv} keyed by four-character codes; each value's
// D-Bus type stands for one descriptor type (b bool, n shor, i long, u magn,
// x comp, d doub, s utxt), and the types D-Bus lacks travel tagged as
// (s, ay): the type code and the descriptor's bytes.
#pragma once

#include "app/scripting/QVScriptDescriptor.h"

#include <QDBusArgument>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

namespace QVScriptingBus {

inline const QString kService = QStringLiteral("com.veltrane.Korvane");
inline const QString kInterface = QStringLiteral("com.veltrane.Korvane");
// Script errors: the message is "<number>: <text>".
inline const QString kErrorName = QStringLiteral("com.veltrane.Korvane.Error");
// Asked of the application object: algorithms, class sets, disks, volumes.
inline const QString kApplicationPath = QStringLiteral("/");

// The folder of the private socket: $XDG_RUNTIME_DIR/korvane, else
// /tmp/korvane-<uid>; and the socket's address there.
QString runtimeFolder();
QString peerAddress();
// Whether a session bus is configured for this process.
bool haveSessionBus();

// One path element for a name: letters and digits stay, every other byte
// of its UTF-8 becomes "_" and two hex digits; "_" alone for an empty name.
QString pathElement(const QString &name);
QString nameFromPathElement(const QString &element);

// A descriptor that D-Bus has no type of its own for.
struct TaggedDescriptor {
    QString type;
    QByteArray data;
};

// The record as a{sv}, and back. A value of a D-Bus type without a
// descriptor (an array, a dictionary) gives an invalid descriptor type, which
// the record's reader refuses.
QVariantMap busFromRecord(const QVScriptDescriptor &record);
QVScriptDescriptor recordFromBus(const QVariantMap &map);
QVariant busFromDescriptor(const QVScriptDescriptor &value);
QVScriptDescriptor descriptorFromBus(const QVariant &value);

// Registers the tagged form with the D-Bus type system (once).
void registerTypes();

} // namespace QVScriptingBus

QDBusArgument &operator<<(QDBusArgument &argument, const QVScriptingBus::TaggedDescriptor &value);
const QDBusArgument &operator>>(const QDBusArgument &argument,
                                QVScriptingBus::TaggedDescriptor &value);
Q_DECLARE_METATYPE(QVScriptingBus::TaggedDescriptor)
