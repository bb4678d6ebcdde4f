/*
 * Creates, parses, prints and hashes 16-byte UUID values. Every way in ends with the bytes in
 * standard order, so comparing, printing and hashing need no knowledge of where a value came from.
 * Only the little-endian entry points go through the swap.
 */
#include "InterfaceKit/JTUUID.h"

#include <QUuid>

#include <cstring>

JTUUID::JTUUID() {
    // The RFC 4122 form is already in standard order, so no swap is needed.
    QByteArray raw = QUuid::createUuid().toRfc4122();
    memcpy(bytes_.data(), raw.constData(), 16);
}

JTUUID::Bytes JTUUID::swapped(const Bytes &b) {
    Bytes out = b;
    out[0] = b[3];
    out[1] = b[2];
    out[2] = b[1];
    out[3] = b[0];
    out[4] = b[5];
    out[5] = b[4];
    out[6] = b[7];
    out[7] = b[6];
    return out;
}

// The pointer must have 16 readable bytes; they are copied.
JTUUID JTUUID::uuidFromBytesPtr(const uint8_t *bytes) {
    Bytes b;
    memcpy(b.data(), bytes, 16);
    return JTUUID(b);
}

JTUUID JTUUID::uuidFromLittleEndianBytes(const Bytes &bytes) {
    return JTUUID(swapped(bytes));
}

JTUUID JTUUID::uuidFromLittleEndianBytesPtr(const uint8_t *bytes) {
    return uuidFromLittleEndianBytes(uuidFromBytesPtr(bytes).bytes_);
}

std::optional<JTUUID> JTUUID::uuidFromData(const QByteArray &data) {
    // Longer data is accepted and its tail ignored.
    if (data.size() < 16) return std::nullopt;
    return uuidFromBytesPtr(reinterpret_cast<const uint8_t *>(data.constData()));
}

std::optional<JTUUID> JTUUID::uuidFromString(const QString &s) {
    // This check also keeps every index below in range: 36 characters less 4 dashes leave 32
    // digits, two for each byte.
    if (s.size() != 36) return std::nullopt;
    Bytes b{};
    int n = 0;
    for (int i = 0; i < 36; i++) {
        QChar c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != u'-') return std::nullopt;
            continue;
        }
        int v;
        if (c >= u'0' && c <= u'9')
            v = c.unicode() - u'0';
        else if (c >= u'a' && c <= u'f')
            v = c.unicode() - u'a' + 10;
        else if (c >= u'A' && c <= u'F')
            v = c.unicode() - u'A' + 10;
        else
            return std::nullopt;
        // The high digit comes first: "3F" gives 3, then 3 << 4 | 15 = 63.
        b[n / 2] = static_cast<uint8_t>(b[n / 2] << 4 | v);
        n++;
    }
    return JTUUID(b);
}

QString JTUUID::stringValue() const {
    static const char hex[] = "0123456789ABCDEF";
    QString out;
    out.reserve(36);
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += u'-';
        out += QLatin1Char(hex[bytes_[i] >> 4]);
        out += QLatin1Char(hex[bytes_[i] & 15]);
    }
    return out;
}

size_t JTUUID::hash() const {
    // FNV-1a over the bytes: equal values hash equally.
    uint64_t h = 1469598103934665603ull;
    // Multiplying after each byte makes the result depend on byte order.
    for (uint8_t b : bytes_) h = (h ^ b) * 1099511628211ull;
    return static_cast<size_t>(h);
}
