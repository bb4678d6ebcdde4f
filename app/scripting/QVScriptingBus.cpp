#include "app/scripting/QVScriptingBus.h"

#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDir>

#include <cstring>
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
    return QStringLiteral("/tmp/korvane-%1").arg(getuid());
}

QString peerAddress() {
    return QStringLiteral("unix:path=") + runtimeFolder() + QStringLiteral("/scripting");
}

bool haveSessionBus() {
    return !qgetenv("DBUS_SESSION_BUS_ADDRESS").isEmpty();
}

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

QString nameFromPathElement(const QString &element) {
    if (element == QLatin1String("_")) return {};
    QByteArray bytes;
    for (qsizetype i = 0; i < element.size(); ++i) {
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
    if (type == QVFourCharCode("comp"))
        return QVariant::fromValue(qlonglong(valueOf<int64_t>(data)));
    if (type == QVFourCharCode("doub")) return valueOf<double>(data);
    if (type == QVFourCharCode("utxt")) return value.stringValue();
    return QVariant::fromValue(TaggedDescriptor{QVFourCharString(type), data});
}

QVScriptDescriptor descriptorFromBus(const QVariant &value) {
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
        if (value.userType() == qMetaTypeId<QDBusVariant>())
            value = value.value<QDBusVariant>().variant();
        record.setDescriptorForKeyword(descriptorFromBus(value), *code);
    }
    return record;
}

void registerTypes() {
    static const bool registered = [] {
        qDBusRegisterMetaType<TaggedDescriptor>();
        return true;
    }();
    (void)registered;
}

} // namespace QVScriptingBus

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
