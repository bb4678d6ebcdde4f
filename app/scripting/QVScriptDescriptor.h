// A script value as it travels between a script and the application: a type
// code with its bytes, a record of keyword-tagged values or a list. Numbers
// are kept in the machine's own byte order. The conversion of an engine's
// options to a record and back (the "parameters" of an algorithm) lives
// here too, with the codes that stand for the option keys.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

// The big-endian value of four characters ("long" -> 0x6c6f6e67).
constexpr uint32_t QVFourCharCode(const char (&code)[5]) {
    return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 |
           uint32_t(uint8_t(code[2])) << 8 | uint32_t(uint8_t(code[3]));
}
QString QVFourCharString(uint32_t code);
// Null unless the text is exactly four Latin-1 characters.
std::optional<uint32_t> QVFourCharCodeFromString(const QString &text);

// A value's bytes as a descriptor holds them (host order), and back; short
// data reads as zero-padded.
namespace QVDescriptorBytes {
template <class T> QByteArray bytesOf(T value) {
    return QByteArray(reinterpret_cast<const char *>(&value), sizeof value);
}
template <class T> T valueOf(const QByteArray &data) {
    T value{};
    std::memcpy(&value, data.constData(), std::min<size_t>(sizeof value, size_t(data.size())));
    return value;
}
} // namespace QVDescriptorBytes

class QVScriptDescriptor {
  public:
    QVScriptDescriptor() : type_(QVFourCharCode("null")) {}
    QVScriptDescriptor(uint32_t type, QByteArray data) : type_(type), data_(std::move(data)) {}

    static QVScriptDescriptor null() { return {}; }
    static QVScriptDescriptor boolean(bool value);
    static QVScriptDescriptor text(const QString &value); // "utxt", UTF-16
    static QVScriptDescriptor int32(int32_t value);       // "long"
    static QVScriptDescriptor uint32(uint32_t value);     // "magn"
    static QVScriptDescriptor int16(int16_t value);       // "shor"
    static QVScriptDescriptor int64(int64_t value);       // "comp"
    static QVScriptDescriptor float32(float value);       // "sing"
    static QVScriptDescriptor float64(double value);      // "doub"
    static QVScriptDescriptor record();                   // an empty "reco"
    static QVScriptDescriptor list(std::vector<QVScriptDescriptor> items = {});

    uint32_t descriptorType() const { return type_; }
    const QByteArray &data() const { return data_; }
    bool isTextType() const;
    // The text of any text type; empty for others.
    QString stringValue() const;

    // Records: items in order, one per keyword (a put replaces).
    const std::vector<std::pair<uint32_t, QVScriptDescriptor>> &recordItems() const {
        return record_;
    }
    void setDescriptorForKeyword(const QVScriptDescriptor &value, uint32_t keyword);
    const QVScriptDescriptor *descriptorForKeyword(uint32_t keyword) const;
    // Lists.
    const std::vector<QVScriptDescriptor> &listItems() const { return list_; }

    bool operator==(const QVScriptDescriptor &other) const = default;

  private:
    uint32_t type_;
    QByteArray data_;
    std::vector<std::pair<uint32_t, QVScriptDescriptor>> record_;
    std::vector<QVScriptDescriptor> list_;
};

// An engine's script options as a record: each option key with a code goes
// in under its code. Raises JTException (an assertion failure) for a value
// that has no descriptor.
QVScriptDescriptor QVScriptRecordFromOptions(const QVariantMap &options);
// A record (or an empty list) as a new option set; items under other codes
// are dropped. Raises JTException for anything else or a value of a type it
// cannot read.
QVariantMap QVScriptOptionsFromRecord(const QVScriptDescriptor &record);
// The two tables: option key -> code, code -> option key.
const std::map<QString, uint32_t> &QVScriptCodesByOptionKey();
const std::map<uint32_t, QString> &QVScriptOptionKeysByCode();
