/*
 * Converts script records to D-Bus dictionaries and back, turns names into object path elements,
 * and prepares and checks the per-user folder of the private socket. Outgoing values pass through
 * busFromRecord and busFromDescriptor, incoming ones through recordFromBus and descriptorFromBus;
 * the two directions must mirror each other, or a value would change type on a round trip. Types
 * without a D-Bus counterpart travel as TaggedDescriptor through the stream operators at the end,
 * which need registerTypes to have run. makePrivateFolder and openInPrivateFolder share one set of
 * folder checks and report a fault as text.
 */
#include "app/scripting/QVScriptingBus.h"

#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace QVScriptingBus {

namespace {

using QVDescriptorBytes::bytesOf;
using QVDescriptorBytes::valueOf;

// Not a four-character code of any descriptor: the reader refuses it.
constexpr uint32_t kNoDescriptor = 0;

} // namespace

QString runtimeFolder() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) return QString::fromLocal8Bit(runtime) + QStringLiteral("/korvane");
    // /tmp is shared by all users, so the uid keeps their folders apart: uid 1000 gets
    // /tmp/korvane-1000.
    return QStringLiteral("/tmp/korvane-%1").arg(getuid());
}

QString peerAddress() {
    return QStringLiteral("unix:path=") + runtimeFolder() + QStringLiteral("/scripting");
}

namespace {

QString ownerName(uid_t uid) {
    const struct passwd *user = getpwuid(uid);
    return user ? QStringLiteral("%1 (uid %2)").arg(QString::fromLocal8Bit(user->pw_name)).arg(uid)
                : QStringLiteral("uid %1").arg(uid);
}

QString errnoText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

// What is wrong with a folder of these attributes; empty when nothing.
QString privateFolderFault(const QString &folder, const struct stat &st) {
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("%1 is a symbolic link owned by %2, not a folder: remove it")
            .arg(folder, ownerName(st.st_uid));
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("%1 is not a folder (owned by %2): remove it")
            .arg(folder, ownerName(st.st_uid));
    if (st.st_uid != geteuid())
        return QStringLiteral("%1 belongs to %2, not to %3: remove it")
            .arg(folder, ownerName(st.st_uid), ownerName(geteuid()));
    // All twelve mode bits count, so 02700 (setgid) is refused just as 0755 is. The message prints
    // them in octal, padded to four digits.
    if ((st.st_mode & 07777) != 0700)
        return QStringLiteral("%1 (owned by %2) is open to other users (mode %3): remove it")
            .arg(folder, ownerName(st.st_uid))
            .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return {};
}

} // namespace

QString makePrivateFolder(const QString &folder) {
    const QByteArray path = QFile::encodeName(folder);
    // An existing folder (EEXIST) is no failure here: it falls through to the same check as a new
    // one.
    if (mkdir(path.constData(), 0700) == 0) {
        // Ours alone whatever the umask; nobody else can replace it between
        // the two calls (its parent is ours or sticky).
        if (chmod(path.constData(), 0700) != 0)
            return QStringLiteral("cannot make %1 private: %2").arg(folder, errnoText());
    } else if (errno != EEXIST) {
        return QStringLiteral("cannot make %1: %2").arg(folder, errnoText());
    }
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and hide the case that
    // privateFolderFault tests first.
    if (lstat(path.constData(), &st) != 0)
        return QStringLiteral("cannot examine %1: %2").arg(folder, errnoText());
    return privateFolderFault(folder, st);
}

int openInPrivateFolder(const QString &folder, const QString &name, QString *error) {
    // O_NOFOLLOW and O_DIRECTORY make the open itself fail when the last part of the path is a
    // link or not a folder.
    const int dir = open(QFile::encodeName(folder).constData(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        *error = QStringLiteral("cannot open %1: %2").arg(folder, errnoText());
        return -1;
    }
    // The folder opened is the one checked, even if the path changed since.
    struct stat st {};
    QString fault = fstat(dir, &st) != 0 ? errnoText() : privateFolderFault(folder, st);
    int fd = -1;
    const QString path = folder + QLatin1Char('/') + name;
    if (fault.isEmpty()) {
        // The name is looked up relative to the checked descriptor, not through the path again, so
        // swapping the folder on disk meanwhile cannot redirect the open.
        fd = openat(dir, QFile::encodeName(name).constData(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd < 0)
            fault = QStringLiteral("cannot open %1: %2").arg(path, errnoText());
        else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
                 st.st_nlink != 1)
            fault = QStringLiteral("%1 is not a plain file of its own: remove it").arg(path);
    }
    // The file's descriptor does not depend on the folder's, so this one is closed on success and
    // failure alike.
    close(dir);
    if (!fault.isEmpty()) {
        if (fd >= 0) close(fd);
        *error = fault;
        return -1;
    }
    // The caller owns the descriptor and has to close it.
    return fd;
}

std::optional<uid_t> socketPeerUid(const QString &path) {
    const QByteArray name = QFile::encodeName(path);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The path must leave room for a closing zero byte, which the zeroed structure supplies. With
    // Linux's 108-byte sun_path the longest path is 107 bytes; a longer one gives no uid, as if
    // nothing answered.
    if (size_t(name.size()) >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<uid_t> uid;
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    // A socket file left by a dead process still exists but refuses the connection, so uid stays
    // empty. The connection serves only to ask for the credentials and is closed at once.
    if (connect(fd, reinterpret_cast<const struct sockaddr *>(&address), sizeof address) == 0 &&
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0)
        uid = credentials.uid;
    close(fd);
    return uid;
}

bool trustedPeerUid(uid_t uid) {
    return uid == geteuid() || uid == 0;
}

bool haveSessionBus() {
    return !qgetenv("DBUS_SESSION_BUS_ADDRESS").isEmpty();
}

// The underscore is escaped too, as "_5f", so a lone "_" can only mean the empty name and decoding
// stays unambiguous. "Disk 1" becomes "Disk_201": the space is "_20", then comes the plain "1".
QString pathElement(const QString &name) {
    if (name.isEmpty()) return QStringLiteral("_");
    QString element;
    for (char c : name.toUtf8()) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            element += QLatin1Char(c);
        else
            element += QStringLiteral("_%1").arg(uint8_t(c), 2, 16, QLatin1Char('0'));
    }
    return element;
}

// Reverses pathElement. Bytes are gathered first and decoded as UTF-8 at the end, because one
// character may span several escapes: "_c3_a9" is a single "é".
QString nameFromPathElement(const QString &element) {
    if (element == QLatin1String("_")) return {};
    QByteArray bytes;
    for (qsizetype i = 0; i < element.size(); ++i) {
        // An escape needs two characters after the underscore. One that is cut short or is not
        // hexadecimal is kept as it stands instead of failing.
        if (element[i] == QLatin1Char('_') && i + 2 < element.size()) {
            bool ok = false;
            const int byte = element.mid(i + 1, 2).toInt(&ok, 16);
            if (ok) {
                bytes += char(byte);
                i += 2;
                continue;
            }
        }
        bytes += element[i].toLatin1();
    }
    return QString::fromUtf8(bytes);
}

QVariant busFromDescriptor(const QVScriptDescriptor &value) {
    const uint32_t type = value.descriptorType();
    const QByteArray &data = value.data();
    if (type == QVFourCharCode("bool")) return bool(valueOf<uint8_t>(data));
    if (type == QVFourCharCode("shor")) return QVariant::fromValue(valueOf<int16_t>(data));
    if (type == QVFourCharCode("long")) return QVariant::fromValue(valueOf<int32_t>(data));
    if (type == QVFourCharCode("magn")) return QVariant::fromValue(valueOf<uint32_t>(data));
    // On 64-bit Linux int64_t is long, a different metatype from the LongLong that D-Bus's x uses
    // and descriptorFromBus expects, hence the cast.
    if (type == QVFourCharCode("comp"))
        return QVariant::fromValue(qlonglong(valueOf<int64_t>(data)));
    if (type == QVFourCharCode("doub")) return valueOf<double>(data);
    if (type == QVFourCharCode("utxt")) return value.stringValue();
    return QVariant::fromValue(TaggedDescriptor{QVFourCharString(type), data});
}

QVScriptDescriptor descriptorFromBus(const QVariant &value) {
    // The match is on the exact type, without conversion: an unsigned 16-bit value, for instance,
    // finds no case and ends as kNoDescriptor.
    switch (value.typeId()) {
    case QMetaType::Bool:
        return QVScriptDescriptor::boolean(value.toBool());
    case QMetaType::Short:
        return QVScriptDescriptor::int16(value.value<int16_t>());
    case QMetaType::Int:
        return QVScriptDescriptor::int32(value.toInt());
    case QMetaType::UInt:
        return QVScriptDescriptor::uint32(value.toUInt());
    case QMetaType::LongLong:
        return QVScriptDescriptor::int64(value.toLongLong());
    case QMetaType::Double:
        return QVScriptDescriptor::float64(value.toDouble());
    case QMetaType::QString:
        return QVScriptDescriptor::text(value.toString());
    default:
        break;
    }
    if (value.userType() == qMetaTypeId<TaggedDescriptor>()) {
        const auto tagged = value.value<TaggedDescriptor>();
        return {QVFourCharCodeFromString(tagged.type).value_or(kNoDescriptor), tagged.data};
    }
    // A structure inside a variant arrives from the bus still packed as a QDBusArgument. Its
    // signature is compared before it is read, since extraction assumes a string followed by
    // bytes.
    if (value.userType() == qMetaTypeId<QDBusArgument>()) {
        const auto argument = value.value<QDBusArgument>();
        if (argument.currentSignature() == QLatin1String("(say)")) {
            TaggedDescriptor tagged;
            argument >> tagged;
            return {QVFourCharCodeFromString(tagged.type).value_or(kNoDescriptor), tagged.data};
        }
    }
    return {kNoDescriptor, {}};
}

QVariantMap busFromRecord(const QVScriptDescriptor &record) {
    QVariantMap map;
    for (const auto &[keyword, item] : record.recordItems())
        map.insert(QVFourCharString(keyword),
                   QVariant::fromValue(QDBusVariant(busFromDescriptor(item))));
    return map;
}

QVScriptDescriptor recordFromBus(const QVariantMap &map) {
    QVScriptDescriptor record = QVScriptDescriptor::record();
    for (auto it = map.begin(); it != map.end(); ++it) {
        // A key that is not four characters stands for no option: dropped.
        const std::optional<uint32_t> code = QVFourCharCodeFromString(it.key());
        if (!code) continue;
        QVariant value = it.value();
        // busFromRecord wraps each value in a QDBusVariant, while other senders may put the value
        // in the dictionary directly; one layer is taken off if present.
        if (value.userType() == qMetaTypeId<QDBusVariant>())
            value = value.value<QDBusVariant>().variant();
        // A value without a descriptor type is still stored, under kNoDescriptor, so that the
        // reader can refuse it rather than silently miss an option.
        record.setDescriptorForKeyword(descriptorFromBus(value), *code);
    }
    return record;
}

void registerTypes() {
    // The static's initialiser runs once however often this is called, even from several threads.
    static const bool registered = [] {
        qDBusRegisterMetaType<TaggedDescriptor>();
        return true;
    }();
    (void)registered;
}

} // namespace QVScriptingBus

// Writes the signature "(say)", which descriptorFromBus compares literally. The field order here,
// in the reading operator and in that string must change together.
QDBusArgument &operator<<(QDBusArgument &argument, const QVScriptingBus::TaggedDescriptor &value) {
    argument.beginStructure();
    argument << value.type << value.data;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument,
                                QVScriptingBus::TaggedDescriptor &value) {
    argument.beginStructure();
    argument >> value.type >> value.data;
    argument.endStructure();
    return argument;
}
