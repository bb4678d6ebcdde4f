/*
 * Gathers facts about the Linux system into one property list and returns it as XML: kernel,
 * distribution, processors, memory and disks. The first four are parsed from text files under
 * /proc and /etc, the disks from the JSON that lsblk prints. Helpers return raw libplist nodes
 * that the caller owns until they are put into a container, which then frees them along with
 * itself. A source that cannot be read leaves an empty value, except the disks, whose key is left
 * out and the reason logged.
 */
#include "JTMail/JTSystemProfile.h"

#include "JTApp/JTLog.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <cmath>
#include <memory>
#include <plist/plist.h>

namespace {

// Larger than any real listing; more is garbage.
constexpr qint64 maximumListing = 16 * 1024 * 1024;

// Freeing a libplist node frees its children too, so only the root of the profile needs an owner.
struct PlistDeleter {
    void operator()(plist_t p) const { plist_free(p); }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

// libplist copies the characters, so the temporary UTF-8 bytes may go away after the call.
plist_t stringNode(const QString &s) {
    return plist_new_string(s.toUtf8().constData());
}

// An unreadable file gives empty bytes, the same as an empty file. Content beyond 4 MiB is cut
// off.
QByteArray readSmallFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.read(4 * 1024 * 1024);
}

// "key<sep>value" lines into a dictionary; blank lines end a record when
// records are wanted (cpuinfo), and the array of records is answered.
plist_t keyValueRecords(const QByteArray &text, char separator, bool records) {
    plist_t array = plist_new_array();
    plist_t dict = plist_new_dict();
    // Hands the current record to the array, which owns it from then on, and starts another.
    // Skipping empty records lets several blank lines in a row count as one break.
    const auto flush = [&] {
        if (plist_dict_get_size(dict) == 0) return;
        plist_array_append_item(array, dict);
        dict = plist_new_dict();
    };
    for (const QByteArray &line : text.split('\n')) {
        if (line.trimmed().isEmpty()) {
            if (records) flush();
            continue;
        }
        const qsizetype at = line.indexOf(separator);
        // Drops lines without a separator and lines with an empty key. Only the first separator
        // counts, so a value may contain more of them.
        if (at <= 0) continue;
        QString value = QString::fromUtf8(line.mid(at + 1)).trimmed();
        // Removes one pair of enclosing quotes, as in os-release: NAME="Some Linux" gives Some
        // Linux. The size test keeps a lone quote mark from counting as both ends.
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) &&
            value.endsWith(QLatin1Char('"')))
            value = value.mid(1, value.size() - 2);
        plist_dict_set_item(dict, QString::fromUtf8(line.left(at)).trimmed().toUtf8().constData(),
                            stringNode(value));
    }
    // The last record may have no blank line after it. This leaves `dict` empty and outside the
    // array, so it is freed separately.
    flush();
    plist_free(dict);
    if (records) return array;
    // Without records there is at most one item. It belongs to the array and would be freed with
    // it, hence the copy; text without usable lines gives an empty dictionary.
    plist_t only =
        plist_array_get_size(array) ? plist_copy(plist_array_get_item(array, 0)) : plist_new_dict();
    plist_free(array);
    return only;
}

// JSON into a property list; nulls (which property lists cannot hold) are
// left out.
plist_t fromJson(const QJsonValue &value) {
    switch (value.type()) {
    case QJsonValue::Bool:
        return plist_new_bool(value.toBool());
    case QJsonValue::Double: {
        const double d = value.toDouble();
        // JSON has one number type, so whole numbers are picked out by value: 512 becomes an
        // integer, while 0.5 and -1 become reals. The bound lies just under 2^53, up to which a
        // double holds whole numbers exactly.
        if (std::floor(d) == d && d >= 0 && d < 9.0e15) return plist_new_uint(uint64_t(d));
        return plist_new_real(d);
    }
    case QJsonValue::String:
        return stringNode(value.toString());
    case QJsonValue::Array: {
        // Skipped nulls close the gap: [1, null, 2] gives two items.
        plist_t array = plist_new_array();
        for (const QJsonValue &item : value.toArray())
            if (plist_t node = fromJson(item)) plist_array_append_item(array, node);
        return array;
    }
    case QJsonValue::Object: {
        plist_t dict = plist_new_dict();
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            if (plist_t node = fromJson(it.value()))
                plist_dict_set_item(dict, it.key().toUtf8().constData(), node);
        return dict;
    }
    default:
        return nullptr;
    }
}

// The disks as lsblk lists them, or null with the reason.
plist_t readDisks(const QString &lsblk, double timeLimit, QString *problem) {
    QProcess process;
    // With no input to read, the program cannot sit waiting for some; its error text is discarded.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(lsblk, {QStringLiteral("-J"), QStringLiteral("-b"), QStringLiteral("-O")});
    // The limit applies to the start and to the run separately, so the whole call can take longer
    // than `timeLimit`.
    const int limitMs = int(timeLimit * 1000);
    if (!process.waitForStarted(limitMs)) {
        *problem = process.errorString();
        return nullptr;
    }
    if (!process.waitForFinished(limitMs)) {
        *problem = QStringLiteral("%1 did not finish within %2 seconds").arg(lsblk).arg(timeLimit);
        process.kill();
        process.waitForFinished(limitMs);
        return nullptr;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *problem = QStringLiteral("%1 failed with status %2").arg(lsblk).arg(process.exitCode());
        return nullptr;
    }
    // One byte beyond the limit is asked for, to tell a listing of exactly the limit from a longer
    // one, which is refused instead of being parsed incomplete.
    const QByteArray listing = process.read(maximumListing + 1);
    if (listing.size() > maximumListing) {
        *problem = QStringLiteral("%1 printed more than %2 bytes").arg(lsblk).arg(maximumListing);
        return nullptr;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(listing, &error);
    // Anything but an object at the top gives an undefined value here, which the array test below
    // rejects.
    const QJsonValue devices = document.object().value(QStringLiteral("blockdevices"));
    if (error.error != QJsonParseError::NoError || !devices.isArray()) {
        *problem = QStringLiteral("%1 printed no disk list (%2)")
                       .arg(lsblk, error.error != QJsonParseError::NoError
                                       ? error.errorString()
                                       : QStringLiteral("no \"blockdevices\""));
        return nullptr;
    }
    // An array converts to a node even when it is empty, so null remains the sign of failure for
    // collect().
    return fromJson(devices);
}

} // namespace

namespace JTSystemProfile {

// Blocks while lsblk runs. The result is still a valid profile when the disks are missing.
QByteArray collect(const QString &lsblkPath, double timeLimitSeconds) {
    Plist root(plist_new_dict());
    plist_dict_set_item(
        root.get(), "kernel",
        stringNode(QString::fromUtf8(readSmallFile(QStringLiteral("/proc/version"))).trimmed()));
    plist_dict_set_item(
        root.get(), "distribution",
        keyValueRecords(readSmallFile(QStringLiteral("/etc/os-release")), '=', false));
    plist_dict_set_item(root.get(), "processors",
                        keyValueRecords(readSmallFile(QStringLiteral("/proc/cpuinfo")), ':', true));
    plist_dict_set_item(
        root.get(), "memory",
        keyValueRecords(readSmallFile(QStringLiteral("/proc/meminfo")), ':', false));
    QString problem;
    if (plist_t disks = readDisks(lsblkPath, timeLimitSeconds, &problem))
        plist_dict_set_item(root.get(), "disks", disks);
    else
        JTLogString(QStringLiteral("Problem reading data from system_profiler: %1").arg(problem));
    char *xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    // Copies the text before libplist's buffer is freed; a null buffer gives empty bytes.
    const QByteArray bytes(xml, xml ? qsizetype(length) : 0);
    plist_to_xml_free(xml);
    return bytes;
}

} // namespace JTSystemProfile
