// Base64 in the standard and URL-safe alphabets, and encryption with a named
// cipher (OpenSSL, in a library context of our own with the legacy and
// default providers, so DES, RC2, RC4 and CAST are there).
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>
#include <cstddef>
#include <cstdint>
#include <optional>

// Option keys of the cipher calls.
extern const QString JTSymmetricKeyKey;         // key bytes
extern const QString JTPublicKeyKey;            // PEM or DER
extern const QString JTPrivateKeyKey;           // PEM or DER
extern const QString JTCertificateKey;          // X.509, PEM or DER
extern const QString JTInitializationVectorKey; // IV bytes; none means zeros
extern const QString JTPaddingModeKey;          // a JTPaddingMode number

enum JTCipher : int {
    JTCipherDES = 0,
    JTCipherTripleDES = 1,
    JTCipherRC4 = 2,
    JTCipherRC2 = 3,
    JTCipherCAST = 4,
    JTCipherRSA = 5,
    JTCipherEC = 6,
    JTCipherECDSA = 7,
};

enum JTCipherMode : int {
    JTCipherModeDefault = 0, // CBC for block ciphers
    JTCipherModeCBC = 1,
    JTCipherModeECB = 2,
    JTCipherModeCFB = 3, // full-block feedback
    JTCipherModeOFB = 4,
};

enum JTPaddingMode : int {
    JTPaddingPKCS1 = 0, // the default; a block cipher's own standard padding
    JTPaddingNone = 1,
    JTPaddingPKCS1Alternate = 2,
    JTPaddingPKCS5 = 3,
    JTPaddingPKCS7 = 4,
};

namespace JTCrypto {

extern const char standardAlphabet[65];
extern const char urlSafeAlphabet[65];

// Groups of three bytes as four characters, "=" padded. Before a group that
// would pass the width the line ending starts a new line (a width below 4
// puts one before every group). With endLastLine a non-empty last line gets
// the line ending too.
QByteArray encodeData(const char *bytes, std::size_t length, const char *alphabet,
                      std::uint32_t width, const char *lineEnding, bool endLastLine);
// The same written into a buffer of encodedLength bytes; answers its end.
std::size_t encodedLength(std::size_t length, std::uint32_t width, std::size_t lineEndingLength,
                          bool endLastLine);
char *encodeDataInto(char *out, const char *bytes, std::size_t length, const char *alphabet,
                     std::uint32_t width, const char *lineEnding, bool endLastLine);

// Skips everything outside both alphabets (blanks, line ends, "="): every
// four characters give three bytes, a tail of two or three one or two.
QByteArray dataWithBase64(const QString &string);
QByteArray dataWithBase64(const char *ascii, std::size_t length);

QString base64(const QByteArray &data);        // standard, 72 a line, "\n"
QString urlSafeBase64(const QByteArray &data); // URL-safe, 72, "\n"
QString base64WithMaximumWidth(const QByteArray &data, std::uint32_t width);
QString urlSafeBase64WithMaximumWidth(const QByteArray &data, std::uint32_t width);
QString mimeBase64(const QByteArray &data); // standard, 70, "\r\n"

// Nothing on any failure: unknown cipher or mode, bad key or IV length, a
// key that does not import, input a padding-less mode cannot take.
std::optional<QByteArray> dataEncryptedWithCipherModeOptions(const QByteArray &data, int cipher,
                                                             int mode, const QVariantMap &options);
std::optional<QByteArray> dataDecryptedWithCipherModeOptions(const QByteArray &data, int cipher,
                                                             int mode, const QVariantMap &options);

} // namespace JTCrypto
