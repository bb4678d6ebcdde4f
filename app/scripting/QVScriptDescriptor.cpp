/*
 * Converts an engine's options to a script record and back, and builds and reads the typed values
 * inside it. Going out, QVScriptRecordFromOptions finds the code for an option key and
 * descriptorFor picks the descriptor by the value's Qt type. Coming back,
 * QVScriptOptionsFromRecord checks the outer type, finds the key by its code and lets optionFor
 * read the bytes. Entries without a known code are dropped, while a known one that can't be
 * converted throws, so the caller gets a whole result or none.
 */
#include "app/scripting/QVScriptDescriptor.h"

#include "JTApp/JTException.h"

#include <QDebug>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

using QVDescriptorBytes::bytesOf;
using QVDescriptorBytes::valueOf;

[[noreturn]] void assertionFailure(const QString &description) {
    throw JTException(QStringLiteral("NSInternalInconsistencyException"), description);
}

QString hex8(uint32_t value) {
    return QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0'));
}

// The type code a number reports for itself, as the platform spells it.
QString numberTypeCode(int metaType) {
    switch (metaType) {
    case QMetaType::Char:
    case QMetaType::SChar:
        return QStringLiteral("c");
    case QMetaType::UChar:
        return QStringLiteral("C");
    case QMetaType::Long:
        return QStringLiteral("l");
    case QMetaType::ULong:
        return QStringLiteral("L");
    default:
        return QString::fromLatin1(QMetaType(metaType).name());
    }
}

QString describe(const QVariant &value) {
    QString text;
    // The temporary QDebug ends with this statement, which flushes its output into text before the
    // return.
    QDebug(&text).noquote() << value;
    return text;
}

QVScriptDescriptor descriptorFor(const QVariant &value) {
    const int type = value.typeId();
    switch (type) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
        return QVScriptDescriptor::null();
    case QMetaType::QString:
        return QVScriptDescriptor::text(value.toString());
    case QMetaType::Bool:
        return QVScriptDescriptor::boolean(value.toBool());
    case QMetaType::Int:
    case QMetaType::LongLong:
        // The int value: a 64-bit number keeps its low 32 bits.
        return QVScriptDescriptor::int32(int32_t(value.toLongLong()));
    case QMetaType::UInt:
    case QMetaType::UShort:
        // A 16-bit unsigned value is widened here, so it comes back from a record as a 32-bit one.
        return QVScriptDescriptor::uint32(value.toUInt());
    case QMetaType::Short:
        return QVScriptDescriptor::int16(int16_t(value.toInt()));
    case QMetaType::ULongLong:
        // The cast keeps all 64 bits but not the sign: 2^64 - 1 is stored as -1 and optionFor
        // reads it back as -1.
        return QVScriptDescriptor::int64(int64_t(value.toULongLong()));
    case QMetaType::Float:
        return QVScriptDescriptor::float32(value.toFloat());
    case QMetaType::Double:
        return QVScriptDescriptor::float64(value.toDouble());
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Long:
    case QMetaType::ULong:
        assertionFailure(QStringLiteral("Cannot convert numbers of type '%1\" to an Apple Event "
                                        "Descriptor.")
                             .arg(numberTypeCode(type)));
    default:
        assertionFailure(
            QStringLiteral("Cannot convert %1 to an Apple Event Descriptor.").arg(describe(value)));
    }
}

QVariant optionFor(const QVScriptDescriptor &item) {
    const uint32_t type = item.descriptorType();
    if (item.isTextType()) return item.stringValue();
    const QByteArray &data = item.data();
    // One byte decides, and anything but zero is true. With no data valueOf gives 0, hence false.
    // The next two types carry their value in the type code, so their data is not looked at.
    if (type == QVFourCharCode("bool")) return bool(valueOf<uint8_t>(data));
    if (type == QVFourCharCode("true")) return true;
    if (type == QVFourCharCode("fals")) return false;
    if (type == QVFourCharCode("long")) return QVariant::fromValue(valueOf<int32_t>(data));
    if (type == QVFourCharCode("shor")) return QVariant::fromValue(valueOf<int16_t>(data));
    if (type == QVFourCharCode("magn")) return QVariant::fromValue(valueOf<uint32_t>(data));
    // The cast fixes the variant's type as LongLong, which descriptorFor accepts. On 64-bit Linux
    // int64_t is a plain long, a type descriptorFor refuses.
    if (type == QVFourCharCode("comp"))
        return QVariant::fromValue(qlonglong(valueOf<int64_t>(data)));
    if (type == QVFourCharCode("sing")) return QVariant::fromValue(valueOf<float>(data));
    if (type == QVFourCharCode("doub")) return QVariant::fromValue(valueOf<double>(data));
    if (type == QVFourCharCode("null")) return QVariant::fromValue(nullptr);
    // Nested records and lists end up here too, so an option can only be a single value.
    assertionFailure(QStringLiteral("Unknown Apple Event Descriptor type %1").arg(hex8(type)));
}

} // namespace

QString QVFourCharString(uint32_t code) {
    // The highest byte comes first, so 0x6c6f6e67 gives "long". Latin-1 maps each byte to one
    // character, which lets QVFourCharCodeFromString turn the text back into the same code.
    const char text[4] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
    return QString::fromLatin1(text, 4);
}

std::optional<uint32_t> QVFourCharCodeFromString(const QString &text) {
    if (text.size() != 4) return std::nullopt;
    uint32_t code = 0;
    for (QChar c : text) {
        // A wider character would spill into the bits of the characters before it.
        if (c.unicode() > 0xff) return std::nullopt;
        // Each step moves the earlier characters up one byte: "bool" grows from 0x62 to 0x626f,
        // 0x626f6f and 0x626f6f6c.
        code = code << 8 | c.unicode();
    }
    return code;
}

QVScriptDescriptor QVScriptDescriptor::boolean(bool value) {
    return {QVFourCharCode("bool"), bytesOf(uint8_t(value))};
}
QVScriptDescriptor QVScriptDescriptor::text(const QString &value) {
    // The size counts UTF-16 units, so it is doubled for bytes: "go" takes 4. Neither a byte order
    // mark nor a terminator is added, and the byte array makes its own copy.
    return {QVFourCharCode("utxt"),
            QByteArray(reinterpret_cast<const char *>(value.utf16()), value.size() * 2)};
}
QVScriptDescriptor QVScriptDescriptor::int32(int32_t value) {
    return {QVFourCharCode("long"), bytesOf(value)};
}
QVScriptDescriptor QVScriptDescriptor::uint32(uint32_t value) {
    return {QVFourCharCode("magn"), bytesOf(value)};
}
QVScriptDescriptor QVScriptDescriptor::int16(int16_t value) {
    return {QVFourCharCode("shor"), bytesOf(value)};
}
QVScriptDescriptor QVScriptDescriptor::int64(int64_t value) {
    return {QVFourCharCode("comp"), bytesOf(value)};
}
QVScriptDescriptor QVScriptDescriptor::float32(float value) {
    return {QVFourCharCode("sing"), bytesOf(value)};
}
QVScriptDescriptor QVScriptDescriptor::float64(double value) {
    return {QVFourCharCode("doub"), bytesOf(value)};
}
QVScriptDescriptor QVScriptDescriptor::record() {
    return {QVFourCharCode("reco"), {}};
}
QVScriptDescriptor QVScriptDescriptor::list(std::vector<QVScriptDescriptor> items) {
    QVScriptDescriptor d(QVFourCharCode("list"), {});
    d.list_ = std::move(items);
    return d;
}

bool QVScriptDescriptor::isTextType() const {
    static constexpr uint32_t kTextTypes[] = {QVFourCharCode("TEXT"), QVFourCharCode("cstr"),
                                              QVFourCharCode("encs"), QVFourCharCode("pstr"),
                                              QVFourCharCode("sutx"), QVFourCharCode("ut16"),
                                              QVFourCharCode("utf8"), QVFourCharCode("utxt")};
    return std::find(std::begin(kTextTypes), std::end(kTextTypes), type_) != std::end(kTextTypes);
}

QString QVScriptDescriptor::stringValue() const {
    if (!isTextType()) return {};
    const uint32_t t = type_;
    if (t == QVFourCharCode("utxt") || t == QVFourCharCode("ut16") || t == QVFourCharCode("sutx")) {
        // Halving the size drops an odd last byte: 5 bytes are read as 2 units.
        QString s = QString::fromUtf16(reinterpret_cast<const char16_t *>(data_.constData()),
                                       data_.size() / 2);
        // A mark left at the front would make the text differ from the same text sent without one.
        if (s.startsWith(QChar(0xfeff))) s.remove(0, 1);
        return s;
    }
    if (t == QVFourCharCode("pstr")) {
        // The first byte is the length, capped at the bytes that really follow. A length byte of 5
        // with only "ab" behind it gives min(5, 2) = 2, so "ab" is returned. Reading it as
        // unsigned keeps lengths above 127 positive.
        const int length =
            data_.isEmpty() ? 0 : std::min(int(uint8_t(data_[0])), int(data_.size()) - 1);
        return QString::fromUtf8(data_.mid(1, length));
    }
    // The text ends at the first zero byte, or at the end of the data when there is none.
    if (t == QVFourCharCode("cstr"))
        return QString::fromUtf8(data_.constData(), qstrnlen(data_.constData(), data_.size()));
    return QString::fromUtf8(data_);
}

void QVScriptDescriptor::setDescriptorForKeyword(const QVScriptDescriptor &value,
                                                 uint32_t keyword) {
    // A replaced item keeps its place in the order. The order matters to operator==, which finds
    // two records with the same items in a different order unequal.
    for (auto &item : record_)
        if (item.first == keyword) {
            item.second = value;
            return;
        }
    record_.emplace_back(keyword, value);
}

// The pointer leads into the record's own storage, so adding a keyword may leave it dangling. Use
// it before changing the record.
const QVScriptDescriptor *QVScriptDescriptor::descriptorForKeyword(uint32_t keyword) const {
    for (const auto &item : record_)
        if (item.first == keyword) return &item.second;
    return nullptr;
}

const std::map<QString, uint32_t> &QVScriptCodesByOptionKey() {
    static const std::map<QString, uint32_t> table{
        {QStringLiteral("kCompactMetadata"), QVFourCharCode("qvcm")},
        {QStringLiteral("kCompactAllowUnsafeMoves"), QVFourCharCode("qvau")},
        {QStringLiteral("kCompactFully"), QVFourCharCode("qvcf")},
        {QStringLiteral("kCompactBTrees"), QVFourCharCode("qvcb")},
        {QStringLiteral("kCompactRebuildBTrees"), QVFourCharCode("qvrb")},
        {QStringLiteral("kCompactMaintainOrder"), QVFourCharCode("qvmo")},
        {QStringLiteral("kMetadataLimitsAreHard"), QVFourCharCode("qvmh")},
        {QStringLiteral("kOptimizeUsePerClassSort"), QVFourCharCode("qvpc")},
    };
    return table;
}

const std::map<uint32_t, QString> &QVScriptOptionKeysByCode() {
    static const std::map<uint32_t, QString> table = [] {
        std::map<uint32_t, QString> inverse;
        // The codes must stay distinct: if two keys shared one, the later key in map order would
        // win and the other could not be read back.
        for (const auto &[key, code] : QVScriptCodesByOptionKey()) inverse[code] = key;
        return inverse;
    }();
    return table;
}

QVScriptDescriptor QVScriptRecordFromOptions(const QVariantMap &options) {
    QVScriptDescriptor record = QVScriptDescriptor::record();
    const auto &codes = QVScriptCodesByOptionKey();
    for (auto it = options.begin(); it != options.end(); ++it) {
        const auto code = codes.find(it.key());
        // Skipping comes before the conversion, so an option without a code can hold a value of
        // any type and not raise.
        if (code == codes.end()) continue;
        record.setDescriptorForKeyword(descriptorFor(it.value()), code->second);
    }
    return record;
}

QVariantMap QVScriptOptionsFromRecord(const QVScriptDescriptor &record) {
    const uint32_t type = record.descriptorType();
    // A script's {} arrives as an empty list, even when an empty record is meant. It passes the
    // check and yields an empty option set.
    const bool emptyList = type == QVFourCharCode("list") && record.listItems().empty();
    if (type != QVFourCharCode("reco") && !emptyList)
        assertionFailure(
            QStringLiteral("Must use an AppleScript record type (was %1).").arg(hex8(type)));
    QVariantMap options;
    const auto &keys = QVScriptOptionKeysByCode();
    for (const auto &[keyword, item] : record.recordItems()) {
        const auto key = keys.find(keyword);
        if (key == keys.end()) continue;
        // If optionFor throws here, the options gathered so far are discarded and the caller
        // receives no partial set.
        options.insert(key->second, optionFor(item));
    }
    return options;
}
