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

#include <optional>
#include <sys/types.h>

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

// Makes `folder` (mode 0700) when it is missing, then checks what is there:
// a folder, not a link, owned by this user and closed to everyone else.
// Another user may have made it first (in /tmp anyone can): anything else
// is refused. Empty when the folder is fit; else why not, naming the folder
// and its owner.
QString makePrivateFolder(const QString &folder);
// Opens `name` inside a private folder for writing (created 0600,
// truncated) without following a link; -1 with the reason in *error.
int openInPrivateFolder(const QString &folder, const QString &name, QString *error);
// The user the process listening on the socket at `path` runs as (as the
// kernel knows it, not as it says); none when nothing answers there.
std::optional<uid_t> socketPeerUid(const QString &path);
// Whether a peer running as `uid` may be trusted with this user's
// requests: this user, or root.
bool trustedPeerUid(uid_t uid);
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
