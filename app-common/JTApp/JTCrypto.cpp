/*
 * Encodes and decodes Base64, and encrypts or decrypts byte arrays through OpenSSL. Encoding
 * computes the exact size with encodedLength and fills it with encodeDataInto, so both must agree
 * on where lines break; decoding accepts both alphabets and skips other characters. Both cipher
 * entry points lead to transform, which chooses symmetric or rsa by the cipher number. These work
 * with one library context, made on first use and kept for the process, and report failure as an
 * empty optional.
 */
#include "JTApp/JTCrypto.h"

#include <QDebug>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

// Keys of the options map. Key material and the vector are read as byte arrays, the padding mode
// as an int.
const QString JTSymmetricKeyKey = QStringLiteral("JTSymmetricKey");
const QString JTPublicKeyKey = QStringLiteral("JTPublicKey");
const QString JTPrivateKeyKey = QStringLiteral("JTPrivateKey");
const QString JTCertificateKey = QStringLiteral("JTCertificate");
const QString JTInitializationVectorKey = QStringLiteral("JTInitializationVector");
const QString JTPaddingModeKey = QStringLiteral("JTPaddingMode");

namespace JTCrypto {

// 64 characters and the terminating zero.
const char standardAlphabet[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char urlSafeAlphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

namespace {

constexpr std::uint8_t invalid = 0xff;

// Both alphabets in one table, so "+"/"-" and "/"/"_" decode alike.
const std::array<std::uint8_t, 256> &decodingTable() {
    static const std::array<std::uint8_t, 256> table = [] {
        std::array<std::uint8_t, 256> t;
        t.fill(invalid);
        for (std::uint8_t i = 0; i < 64; ++i) {
            t[static_cast<unsigned char>(standardAlphabet[i])] = i;
            t[static_cast<unsigned char>(urlSafeAlphabet[i])] = i;
        }
        return t;
    }();
    return table;
}

// Writes one group of four characters for one to three bytes and reads no byte beyond n. The
// single byte 0x4D gives v = 0x4D0000, hence the values 19 and 16 and the text "TQ==".
inline char *putGroup(char *out, const unsigned char *in, std::size_t n, const char *alphabet) {
    const std::uint32_t v = (std::uint32_t(in[0]) << 16) | (n > 1 ? std::uint32_t(in[1]) << 8 : 0) |
                            (n > 2 ? std::uint32_t(in[2]) : 0);
    out[0] = alphabet[(v >> 18) & 63];
    out[1] = alphabet[(v >> 12) & 63];
    out[2] = n > 1 ? alphabet[(v >> 6) & 63] : '=';
    out[3] = n > 2 ? alphabet[v & 63] : '=';
    return out + 4;
}

template <class Char>
QByteArray decode(const Char *chars, std::size_t length, std::uint32_t limit) {
    const auto &table = decodingTable();
    // An upper bound: four characters give three bytes, and up to three left over give at most
    // two. Seven characters reserve 6 bytes and need no more than 5.
    QByteArray out(qsizetype(length / 4 * 3 + 3), Qt::Uninitialized);
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    std::uint32_t acc = 0;
    int have = 0;
    std::size_t i = 0;
    while (i < length) {
        // Whole groups of four valid characters go at once; anything else
        // (line ends, padding, a group split by them) one by one below.
        if (have == 0) {
            while (i + 4 <= length) {
                const std::uint32_t c0 = chars[i], c1 = chars[i + 1], c2 = chars[i + 2],
                                    c3 = chars[i + 3];
                // The limit is 256, a power of two, so the combined value reaches it just when one
                // of the characters does. This keeps the table indexes in range for UTF-16 input.
                if ((c0 | c1 | c2 | c3) >= limit) break;
                const std::uint32_t v0 = table[c0], v1 = table[c1], v2 = table[c2], v3 = table[c3];
                // Valid values are at most 63 and so is their combination; 0xff therefore means
                // that at least one of the four is invalid.
                if ((v0 | v1 | v2 | v3) == invalid) break;
                // "TWFu" has the values 19, 22, 5 and 46, which make 0x4D616E, the bytes of "Man".
                const std::uint32_t v = (v0 << 18) | (v1 << 12) | (v2 << 6) | v3;
                o[0] = std::uint8_t(v >> 16);
                o[1] = std::uint8_t(v >> 8);
                o[2] = std::uint8_t(v);
                o += 3;
                i += 4;
            }
            // The loop above may have used up the input, and the read below would then go past its
            // end.
            if (i >= length) break;
        }
        const std::uint32_t c = chars[i++];
        if (c >= limit) continue;
        const std::uint8_t v = table[c];
        // Padding is skipped like a line end: it does not finish the decoding, and the bits
        // gathered so far stay in acc.
        if (v == invalid) continue;
        acc = (acc << 6) | v;
        if (++have == 4) {
            *o++ = std::uint8_t(acc >> 16);
            *o++ = std::uint8_t(acc >> 8);
            *o++ = std::uint8_t(acc);
            acc = 0;
            have = 0;
        }
    }
    // Two characters left over hold 12 bits, of which the upper 8 are a byte: "TQ" gives 0x4D0 and
    // then 0x4D. Three hold 18 bits and give two bytes. A single one holds too few and is dropped.
    if (have == 2) {
        *o++ = std::uint8_t(acc >> 4);
    } else if (have == 3) {
        *o++ = std::uint8_t(acc >> 10);
        *o++ = std::uint8_t(acc >> 2);
    }
    out.truncate(o - reinterpret_cast<unsigned char *>(out.data()));
    return out;
}

} // namespace

std::size_t encodedLength(std::size_t length, std::uint32_t width, std::size_t lineEndingLength,
                          bool endLastLine) {
    // Empty data gives no line ending either, even with endLastLine; encodeDataInto does the same.
    if (length == 0) return 0;
    const std::size_t groups = (length + 2) / 3;
    // Groups on a full line; zero means a line ending before every group.
    const std::size_t perLine = width / 4;
    // Subtracting one keeps an exactly full last line from getting a break. At width 72 a line has
    // 18 groups: 54 bytes (18 groups) need no break, 100 bytes (34 groups) need one and take 136
    // characters plus one line ending.
    std::size_t breaks = perLine == 0 ? groups : (groups - 1) / perLine;
    if (endLastLine) ++breaks;
    return groups * 4 + breaks * lineEndingLength;
}

// The caller provides room for encodedLength bytes with the same arguments. Returns the position
// after the last character and writes no terminating zero.
char *encodeDataInto(char *o, const char *bytes, std::size_t length, const char *alphabet,
                     std::uint32_t width, const char *lineEnding, bool endLastLine) {
    if (length == 0) return o;
    const std::size_t endingLength = std::strlen(lineEnding);
    const std::size_t perLine = width / 4;
    const auto *in = reinterpret_cast<const unsigned char *>(bytes);
    std::size_t left = length;
    std::size_t onLine = 0;
    while (left > 0) {
        // The line ending goes before the next group and not after a full line, so the text ends
        // without one unless endLastLine asks for it.
        if (perLine == 0 || onLine == perLine) {
            std::memcpy(o, lineEnding, endingLength);
            o += endingLength;
            onLine = 0;
        }
        // Whole groups up to the end of the line without further checks.
        std::size_t run = perLine == 0 ? 1 : perLine - onLine;
        const std::size_t full = left / 3;
        // The line has room for at least one group at this point, so run becomes 0 only when fewer
        // than three bytes are left.
        if (run > full) run = full;
        for (std::size_t g = 0; g < run; ++g, in += 3) {
            const std::uint32_t v =
                (std::uint32_t(in[0]) << 16) | (std::uint32_t(in[1]) << 8) | std::uint32_t(in[2]);
            // Needs no mask, because v has only 24 bits.
            o[0] = alphabet[v >> 18];
            o[1] = alphabet[(v >> 12) & 63];
            o[2] = alphabet[(v >> 6) & 63];
            o[3] = alphabet[v & 63];
            o += 4;
        }
        left -= run * 3;
        onLine += run;
        if (run == 0) { // the last one or two bytes
            o = putGroup(o, in, left, alphabet);
            left = 0;
            ++onLine;
        }
    }
    if (endLastLine) {
        std::memcpy(o, lineEnding, endingLength);
        o += endingLength;
    }
    return o;
}

QByteArray encodeData(const char *bytes, std::size_t length, const char *alphabet,
                      std::uint32_t width, const char *lineEnding, bool endLastLine) {
    // The array may start uninitialized because its size is exact and encodeDataInto writes each
    // byte of it; the assertion below checks that the two counts agree.
    QByteArray out(qsizetype(encodedLength(length, width, std::strlen(lineEnding), endLastLine)),
                   Qt::Uninitialized);
    [[maybe_unused]] char *end =
        encodeDataInto(out.data(), bytes, length, alphabet, width, lineEnding, endLastLine);
    Q_ASSERT(end == out.data() + out.size());
    return out;
}

// Works on the UTF-16 units directly; those of 256 and above are skipped like other foreign
// characters.
QByteArray dataWithBase64(const QString &string) {
    return decode(reinterpret_cast<const char16_t *>(string.utf16()), std::size_t(string.size()),
                  256);
}

QByteArray dataWithBase64(const char *ascii, std::size_t length) {
    return decode(reinterpret_cast<const unsigned char *>(ascii), length, 256);
}

namespace {
QString encodeToString(const QByteArray &data, const char *alphabet, std::uint32_t width,
                       const char *lineEnding) {
    return QString::fromLatin1(
        encodeData(data.constData(), std::size_t(data.size()), alphabet, width, lineEnding, false));
}
} // namespace

// A line of 72 characters holds 54 bytes of data.
QString base64(const QByteArray &data) {
    return encodeToString(data, standardAlphabet, 72, "\n");
}
// Only the alphabet differs from base64: the "=" padding stays, and data of more than 54 bytes
// still gets line breaks.
QString urlSafeBase64(const QByteArray &data) {
    return encodeToString(data, urlSafeAlphabet, 72, "\n");
}
// The width is rounded down to a multiple of four. Below four, a line ending precedes every group,
// the first included.
QString base64WithMaximumWidth(const QByteArray &data, std::uint32_t width) {
    return encodeToString(data, standardAlphabet, width, "\n");
}
QString urlSafeBase64WithMaximumWidth(const QByteArray &data, std::uint32_t width) {
    return encodeToString(data, urlSafeAlphabet, width, "\n");
}
// 70 is rounded down to 17 groups, so a line has 68 characters.
QString mimeBase64(const QByteArray &data) {
    return encodeToString(data, standardAlphabet, 70, "\r\n");
}

// --- Ciphers ---

namespace {

struct LibraryContext {
    OSSL_LIB_CTX *context = nullptr;
    bool usable = false;
};

// One context for the process: the legacy provider must not leak into the
// default context that other code uses.
const LibraryContext &libraryContext() {
    static const LibraryContext shared = [] {
        LibraryContext c;
        c.context = OSSL_LIB_CTX_new();
        if (!c.context) return c;
        OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(c.context, "legacy");
        // Loading any provider by name turns off the automatic loading of the default one, so it
        // has to be loaded by name too.
        OSSL_PROVIDER *base = OSSL_PROVIDER_load(c.context, "default");
        if (!legacy) qWarning("JTCrypto: the OpenSSL legacy provider is missing");
        // Only the default provider is required. Without the legacy one, fetching a cipher such as
        // RC4 or RC2 fails later, while triple DES and RSA still work.
        c.usable = base != nullptr;
        return c;
    }();
    return shared;
}

// One overload per OpenSSL type, so that Owned can hold each of them with the same deleter.
struct CipherDeleter {
    void operator()(EVP_CIPHER *c) const { EVP_CIPHER_free(c); }
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
    void operator()(BIO *b) const { BIO_free(b); }
    void operator()(X509 *x) const { X509_free(x); }
};
template <class T> using Owned = std::unique_ptr<T, CipherDeleter>;

const char *cipherName(int cipher, int mode) {
    if (cipher == JTCipherRC4) return "RC4"; // a stream cipher: no modes
    if (mode == JTCipherModeDefault) mode = JTCipherModeCBC;
    // Rows follow the cipher numbers and columns the mode numbers minus one, so renumbering either
    // means changing the tables. The empty row returns null, which symmetric treats like an
    // unknown cipher.
    static const char *const names[4][4] = {
        {"DES-CBC", "DES-ECB", "DES-CFB", "DES-OFB"},
        {"DES-EDE3-CBC", "DES-EDE3-ECB", "DES-EDE3-CFB", "DES-EDE3-OFB"},
        {nullptr, nullptr, nullptr, nullptr},
        {"RC2-CBC", "RC2-ECB", "RC2-CFB", "RC2-OFB"},
    };
    static const char *const cast[4] = {"CAST5-CBC", "CAST5-ECB", "CAST5-CFB", "CAST5-OFB"};
    // Has to come before both tables are indexed with mode - 1.
    if (mode < JTCipherModeCBC || mode > JTCipherModeOFB) return nullptr;
    if (cipher == JTCipherCAST) return cast[mode - 1];
    if (cipher < 0 || cipher > JTCipherRC2) return nullptr;
    return names[cipher][mode - 1];
}

// Keys the cipher accepts; ciphers of variable length take any in range.
bool keyLengthFits(int cipher, int length) {
    // Lengths are in bytes; the 24 of triple DES are three keys of 8.
    switch (cipher) {
    case JTCipherDES:
        return length == 8;
    case JTCipherTripleDES:
        return length == 24;
    case JTCipherRC4:
        return length >= 1 && length <= 256;
    case JTCipherRC2:
        return length >= 1 && length <= 128;
    case JTCipherCAST:
        return length >= 5 && length <= 16;
    }
    return false;
}

std::optional<QByteArray> symmetric(bool encrypt, const QByteArray &data, int cipher, int mode,
                                    const QVariantMap &options) {
    const char *name = cipherName(cipher, mode);
    if (!name) return std::nullopt;
    const QByteArray key = options.value(JTSymmetricKeyKey).toByteArray();
    // OpenSSL is given only a pointer to the key and reads as many bytes as the cipher's key
    // length, so a shorter array must not get that far.
    if (!keyLengthFits(cipher, int(key.size()))) return std::nullopt;
    const int padding = options.value(JTPaddingModeKey, int(JTPaddingPKCS1)).toInt();
    if (padding < JTPaddingPKCS1 || padding > JTPaddingPKCS7) return std::nullopt;

    Owned<EVP_CIPHER> evp(EVP_CIPHER_fetch(libraryContext().context, name, nullptr));
    if (!evp) return std::nullopt;
    Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    // The first initialization only selects the cipher. The key length can then be changed and the
    // vector's length asked for before the second one loads the key.
    if (!ctx || !EVP_CipherInit_ex2(ctx.get(), evp.get(), nullptr, nullptr, encrypt, nullptr))
        return std::nullopt;
    if (EVP_CIPHER_CTX_get_key_length(ctx.get()) != key.size() &&
        !EVP_CIPHER_CTX_set_key_length(ctx.get(), int(key.size())))
        return std::nullopt;
    const int ivLength = EVP_CIPHER_CTX_get_iv_length(ctx.get());
    QByteArray iv(ivLength, '\0');
    // ECB and RC4 take none: a given one is ignored.
    if (ivLength > 0 && options.contains(JTInitializationVectorKey)) {
        iv = options.value(JTInitializationVectorKey).toByteArray();
        // OpenSSL reads ivLength bytes from the pointer, so a vector of another length is refused
        // and neither cut nor filled up.
        if (iv.size() != ivLength) return std::nullopt;
    }
    if (!EVP_CipherInit_ex2(ctx.get(), nullptr, reinterpret_cast<const unsigned char *>(key.data()),
                            ivLength ? reinterpret_cast<const unsigned char *>(iv.data()) : nullptr,
                            encrypt, nullptr))
        return std::nullopt;
    // PKCS#1 names no block padding: a block cipher then pads as it
    // normally does (PKCS#5/7).
    EVP_CIPHER_CTX_set_padding(ctx.get(), padding == JTPaddingNone ? 0 : 1);

    // Padding adds at most one block: 8 bytes under DES-CBC become 16, and the array has 8 + 8 +
    // 1.
    QByteArray out(data.size() + EVP_CIPHER_CTX_get_block_size(ctx.get()) + 1, Qt::Uninitialized);
    int written = 0;
    int last = 0;
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    if (!EVP_CipherUpdate(ctx.get(), o, &written,
                          reinterpret_cast<const unsigned char *>(data.constData()),
                          int(data.size())))
        return std::nullopt;
    // Writes what the update held back, right after its output. In ECB and CBC it fails when
    // padding is off and the data is not whole blocks, or when decrypted padding is malformed.
    if (!EVP_CipherFinal_ex(ctx.get(), o + written, &last)) return std::nullopt;
    out.truncate(written + last);
    return out;
}

// The BIO reads the array's memory without copying it, so the array has to outlive the BIO.
Owned<BIO> memoryBio(const QByteArray &bytes) {
    return Owned<BIO>(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
}

// Searches the whole data, because a PEM file may have other text before the marker.
bool looksLikePEM(const QByteArray &bytes) {
    return bytes.contains("-----BEGIN ");
}

// A key in any encoding OpenSSL knows (PEM or DER; SubjectPublicKeyInfo,
// PKCS#1 or PKCS#8).
Owned<EVP_PKEY> decodeKey(const QByteArray &bytes, int selection) {
    EVP_PKEY *key = nullptr;
    // The decoder keeps the address of key and stores its result there, so key stays a plain
    // pointer until the decoder is freed. The null input type and structure leave the encoding
    // open.
    OSSL_DECODER_CTX *decoder = OSSL_DECODER_CTX_new_for_pkey(
        &key, nullptr, nullptr, nullptr, selection, libraryContext().context, nullptr);
    if (!decoder) return nullptr;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    std::size_t left = std::size_t(bytes.size());
    const int ok = OSSL_DECODER_from_data(decoder, &p, &left);
    OSSL_DECODER_CTX_free(decoder);
    // A key may have been set before the failure; freeing null does nothing.
    if (!ok) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return Owned<EVP_PKEY>(key);
}

// The first item of the first option given: a certificate's public key, a
// public key or a private key, each as PEM or DER.
Owned<EVP_PKEY> importKey(const QVariantMap &options) {
    // The first option present decides alone: when its bytes cannot be read, the call fails and
    // the others are not tried.
    if (options.contains(JTCertificateKey)) {
        const QByteArray bytes = options.value(JTCertificateKey).toByteArray();
        Owned<BIO> bio = memoryBio(bytes);
        Owned<X509> cert(looksLikePEM(bytes)
                             ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
                             : d2i_X509_bio(bio.get(), nullptr));
        if (!cert) return nullptr;
        // The key comes with a reference of its own and stays valid when cert is freed on return.
        return Owned<EVP_PKEY>(X509_get_pubkey(cert.get()));
    }
    if (options.contains(JTPublicKeyKey))
        return decodeKey(options.value(JTPublicKeyKey).toByteArray(), EVP_PKEY_PUBLIC_KEY);
    // Reached only without a certificate or public key in the options, so a decryption has to pass
    // the private key without them.
    if (options.contains(JTPrivateKeyKey))
        return decodeKey(options.value(JTPrivateKeyKey).toByteArray(), EVP_PKEY_KEYPAIR);
    return nullptr;
}

std::optional<QByteArray> rsa(bool encrypt, const QByteArray &data, const QVariantMap &options) {
    const int padding = options.value(JTPaddingModeKey, int(JTPaddingPKCS1)).toInt();
    int rsaPadding = 0;
    switch (padding) {
    case JTPaddingPKCS1:
    case JTPaddingPKCS1Alternate:
        rsaPadding = RSA_PKCS1_PADDING;
        break;
    case JTPaddingNone:
        rsaPadding = RSA_NO_PADDING;
        break;
    default: // PKCS#5 and #7 are block-cipher paddings
        return std::nullopt;
    }
    Owned<EVP_PKEY> key = importKey(options);
    if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) return std::nullopt;
    Owned<EVP_PKEY_CTX> ctx(
        EVP_PKEY_CTX_new_from_pkey(libraryContext().context, key.get(), nullptr));
    if (!ctx) return std::nullopt;
    // These calls may fail with a negative value as well as 0, hence <= 0 and not a plain test for
    // zero.
    if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) <= 0)
        return std::nullopt;
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), rsaPadding) <= 0) return std::nullopt;
    const auto *in = reinterpret_cast<const unsigned char *>(data.constData());
    std::size_t length = 0;
    const auto run = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    // Without an output buffer the call only reports the largest possible size. The second call
    // sets length to the bytes really written, which is often less when decrypting. With a
    // 2048-bit key the size is 256: PKCS#1 padding takes at most 245 bytes of data, no padding
    // exactly 256.
    if (run(ctx.get(), nullptr, &length, in, std::size_t(data.size())) <= 0) return std::nullopt;
    QByteArray out(qsizetype(length), Qt::Uninitialized);
    if (run(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &length, in,
            std::size_t(data.size())) <= 0)
        return std::nullopt;
    out.truncate(qsizetype(length));
    return out;
}

std::optional<QByteArray> transform(bool encrypt, const QByteArray &data, int cipher, int mode,
                                    const QVariantMap &options) {
    if (!libraryContext().usable) return std::nullopt;
    // Failures leave entries on the thread's OpenSSL error queue: drop them.
    struct ClearErrors {
        // Runs on each return below, after a success too, and empties the thread's whole queue,
        // entries from before this call included.
        ~ClearErrors() { ERR_clear_error(); }
    } clearErrors;
    // Holds for RC4 and RSA too: they ignore the mode, but a number out of range still fails.
    if (mode < JTCipherModeDefault || mode > JTCipherModeOFB) return std::nullopt;
    // Relies on the symmetric ciphers having consecutive numbers from DES to CAST.
    if (cipher >= JTCipherDES && cipher <= JTCipherCAST)
        return symmetric(encrypt, data, cipher, mode, options);
    if (cipher == JTCipherRSA) return rsa(encrypt, data, options);
    return std::nullopt; // EC and ECDSA do not encrypt; unknown numbers
}

} // namespace

std::optional<QByteArray> dataEncryptedWithCipherModeOptions(const QByteArray &data, int cipher,
                                                             int mode, const QVariantMap &options) {
    return transform(true, data, cipher, mode, options);
}

// An empty array is a valid answer and differs from the empty optional of a failure: empty data
// encrypted with DES-CBC and padding becomes one block of 8 bytes, which decrypts to an empty
// array again.
std::optional<QByteArray> dataDecryptedWithCipherModeOptions(const QByteArray &data, int cipher,
                                                             int mode, const QVariantMap &options) {
    return transform(false, data, cipher, mode, options);
}

} // namespace JTCrypto
