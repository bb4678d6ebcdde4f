// A UUID value: 16 bytes in standard (big-endian, RFC 4122) order, with the
// conversion to and from the mixed order GPT structures store on disk.
//
//   standard order   00112233-4455-6677-8899-AABBCCDDEEFF
//   GPT order        33 22 11 00  55 44  77 66  88 99 AA BB CC DD EE FF
//
// The first group is stored reversed, the next two swapped pairwise, the last
// eight bytes as they are. The conversion is its own inverse.
#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

class JTUUID {
  public:
    using Bytes = std::array<uint8_t, 16>;

    // A new random UUID.
    JTUUID();
    explicit JTUUID(const Bytes &bytes) : bytes_(bytes) {}

    static JTUUID uuid() { return JTUUID(); }
    // None when the string is not 36 characters of the 8-4-4-4-12 form.
    static std::optional<JTUUID> uuidFromString(const QString &s);
    static JTUUID uuidFromBytes(const Bytes &bytes) { return JTUUID(bytes); }
    static JTUUID uuidFromBytesPtr(const uint8_t *bytes);
    static JTUUID uuidFromLittleEndianBytes(const Bytes &bytes);
    static JTUUID uuidFromLittleEndianBytesPtr(const uint8_t *bytes);
    // The first 16 bytes in standard order; none when there are fewer.
    static std::optional<JTUUID> uuidFromData(const QByteArray &data);

    Bytes bytes() const { return bytes_; }
    Bytes littleEndianBytes() const { return swapped(bytes_); }
    // Upper-case hexadecimal in groups of 8, 4, 4, 4 and 12.
    QString stringValue() const;
    QString description() const { return stringValue(); }

    bool isEqual(const std::optional<JTUUID> &other) const {
        return other && other->bytes_ == bytes_;
    }
    bool operator==(const JTUUID &other) const { return bytes_ == other.bytes_; }
    size_t hash() const;

  private:
    static Bytes swapped(const Bytes &b);
    Bytes bytes_;
};

inline size_t qHash(const JTUUID &u, size_t seed = 0) {
    return u.hash() ^ seed;
}
