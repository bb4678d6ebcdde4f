// Keys, certificates and ciphertext into the crypto layer. Byte 0 picks
// where the key goes (a certificate, a public key, a private key or a
// symmetric key) and, with bit 2, whether an initialisation vector follows
// it; byte 1 the cipher, byte 2 the mode and byte 3 the padding; bytes 4-5
// (little-endian) the key's length, then the key, then 8 bytes of vector
// when asked, then the data. The data is decrypted and encrypted; whatever
// encrypts with a symmetric key must decrypt to the data again. Base64 text
// is decoded on the way.
#include "JTApp/JTCrypto.h"

#include <QVariantMap>

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 6) return 0;
    const char *bytes = reinterpret_cast<const char *>(data);
    const size_t keyLength = std::min<size_t>(data[4] | size_t(data[5]) << 8, size - 6);
    const QByteArray key(bytes + 6, qsizetype(keyLength));
    size_t at = 6 + keyLength;
    static const QString where[] = {JTCertificateKey, JTPublicKeyKey, JTPrivateKeyKey,
                                    JTSymmetricKeyKey};
    QVariantMap options{{where[data[0] & 3], key}, {JTPaddingModeKey, int(data[3] % 6)}};
    if ((data[0] & 4) && size - at >= 8) {
        options.insert(JTInitializationVectorKey, QByteArray(bytes + at, 8));
        at += 8;
    }
    const QByteArray text(bytes + at, qsizetype(size - at));
    const int cipher = data[1] % 9, mode = data[2] % 6;
    (void)JTCrypto::dataDecryptedWithCipherModeOptions(text, cipher, mode, options);
    const auto sealed = JTCrypto::dataEncryptedWithCipherModeOptions(text, cipher, mode, options);
    if (sealed && (data[0] & 3) == 3) {
        const auto opened =
            JTCrypto::dataDecryptedWithCipherModeOptions(*sealed, cipher, mode, options);
        if (!opened || *opened != text) __builtin_trap();
    }
    (void)JTCrypto::dataWithBase64(bytes + at, size - at);
    return 0;
}
