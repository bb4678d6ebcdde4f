/*
 * Offers Base64 helpers that differ in alphabet, line width and line ending, and leaves the actual
 * work to JTCrypto.
 */
#include "JTMail/Base64.h"

#include "JTApp/JTCrypto.h"

namespace Base64 {

namespace {
// Base64 text is plain ASCII, so fromLatin1 converts it without loss. The line ending travels as a
// C string, so it ends at its first zero byte.
QString encode(const QByteArray &data, const char *alphabet, std::uint32_t width,
               const QByteArray &lineEnding) {
    return QString::fromLatin1(JTCrypto::encodeData(data.constData(), std::size_t(data.size()),
                                                    alphabet, width, lineEnding.constData(), true));
}
} // namespace

QByteArray dataWithBase64(const QString &string) {
    return JTCrypto::dataWithBase64(string);
}

QString base64(const QByteArray &data) {
    return encode(data, JTCrypto::standardAlphabet, 72, "\n");
}

QString urlSafeBase64(const QByteArray &data) {
    return encode(data, JTCrypto::urlSafeAlphabet, 72, "\n");
}

QString base64WithMaximumWidth(const QByteArray &data, std::uint32_t width) {
    return encode(data, JTCrypto::standardAlphabet, width, "\n");
}

QString base64WithMaximumWidthLineEnding(const QByteArray &data, std::uint32_t width,
                                         const QString &lineEnding) {
    // The temporary from toUtf8 lives until encode returns, which keeps the pointer taken inside
    // it valid.
    return encode(data, JTCrypto::standardAlphabet, width, lineEnding.toUtf8());
}

QString urlSafeBase64WithMaximumWidth(const QByteArray &data, std::uint32_t width) {
    return encode(data, JTCrypto::urlSafeAlphabet, width, "\n");
}

// Hands back the encoder's bytes without the detour through QString.
QByteArray base64Bytes(const QByteArray &data, std::uint32_t width, const char *lineEnding) {
    return JTCrypto::encodeData(data.constData(), std::size_t(data.size()),
                                JTCrypto::standardAlphabet, width, lineEnding, true);
}

} // namespace Base64
