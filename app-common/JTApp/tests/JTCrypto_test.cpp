// Base64 of the framework and its ciphers, checked against RFC 4648 and the
// openssl command.
#include "JTApp/JTCrypto.h"

#include "JTApp/testing/JTTestSupport.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// One input with its encoding in both alphabets. The two differ only where the values 62 and 63
// occur.
struct Base64Case {
    QByteArray data;
    QString standard; // base64 (72, "\n")
    QString urlSafe;
};

// Covers the three padding lengths and the two characters that differ between the alphabets. In
// the last case the bytes fb ff bf split into the values 62, 63, 62, 63, giving "+/+/" or "-_-_",
// and the zero byte gives "AA==". Its length of 4 is passed explicitly because the literal would
// otherwise end at the zero byte.
TEST(JTCryptoBase64, RFC4648Vectors) {
    const Base64Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg=="},
        {"fo", "Zm8=", "Zm8="},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg=="},
        {"fooba", "Zm9vYmE=", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {QByteArray("\xfb\xff\xbf\x00", 4), "+/+/AA==", "-_-_AA=="},
    };
    for (const Base64Case &c : cases) {
        EXPECT_EQ(JTCrypto::base64(c.data), c.standard);
        EXPECT_EQ(JTCrypto::urlSafeBase64(c.data), c.urlSafe);
        // The same decoding call takes both alphabets, so the caller need not say which one was
        // used.
        EXPECT_EQ(JTCrypto::dataWithBase64(c.standard), c.data);
        EXPECT_EQ(JTCrypto::dataWithBase64(c.urlSafe), c.data);
    }
}

// The encoded text is computed while the table is built; the loop at the end only compares.
struct LineCase {
    QString encoded;
    QString expected;
};

// The last line never gets a line ending here.
TEST(JTCryptoBase64, LineRules) {
    // 54 bytes make 18 groups, 72 characters, which exactly fill a line of the default width. The
    // bytes run from 0x41 to 0x76, so a lost or swapped group would show.
    QByteArray bytes54;
    for (int i = 0; i < 54; ++i) bytes54 += char(0x41 + i);
    const QString full54 = QString::fromLatin1(bytes54.toBase64());
    // 57 bytes make 76 characters, one group more than a 72-character line holds, so the last 4
    // move to a second line.
    QByteArray bytes57(57, 'x');
    const QString full57 = QString::fromLatin1(bytes57.toBase64());
    const LineCase cases[] = {
        // 72 characters at width 70: 17 groups, then the last one.
        {JTCrypto::mimeBase64(bytes54), full54.left(68) + "\r\n" + full54.mid(68)},
        {JTCrypto::base64(bytes54), full54},
        {JTCrypto::base64(bytes57), full57.left(72) + "\n" + full57.mid(72)},
        {JTCrypto::base64WithMaximumWidth("abcdef", 8), "YWJjZGVm"},
        {JTCrypto::base64WithMaximumWidth("abcdefg", 8), "YWJjZGVm\nZw=="},
        {JTCrypto::urlSafeBase64WithMaximumWidth(QByteArray(6, '\xff'), 4), "____\n____"},
        // Widths below 4: a line ending before every group, the first too.
        {JTCrypto::base64WithMaximumWidth("abcdef", 3), "\nYWJj\nZGVm"},
        {JTCrypto::base64WithMaximumWidth("abc", 0), "\nYWJj"},
        {JTCrypto::base64WithMaximumWidth("", 0), ""},
    };
    for (const LineCase &c : cases) EXPECT_EQ(c.encoded, c.expected);
}

// A group may be incomplete or broken up by other characters. "YWI" carries 18 bits, enough for
// two bytes, while a lone "Y" carries 6 and gives none. Equals signs are skipped wherever they
// stand, and "-_+/" shows both alphabets mixed in one text.
TEST(JTCryptoBase64, DecodingSkipsBlanksLineEndsAndPadding) {
    const struct {
        QString encoded;
        QByteArray expected;
    } cases[] = {
        {" Y W\r\nJ j\n", "abc"}, {"YWI", "ab"}, {"YWI=", "ab"}, {"Y", ""}, {"=Y=W=J=j=", "abc"},
        {"-_+/", "\xfb\xff\xbf"}, {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(JTCrypto::dataWithBase64(c.encoded), c.expected) << c.encoded.toStdString();
    // Every byte value once; the 344 characters span several lines, so the decoder also has to
    // skip the line endings that the encoder put in.
    QByteArray all;
    for (int i = 0; i < 256; ++i) all += char(i);
    EXPECT_EQ(JTCrypto::dataWithBase64(JTCrypto::mimeBase64(all)), all);
}

// Ties a cipher and mode of the framework to the name the openssl command uses for it, with the
// key length in bytes.
struct CipherCase {
    int cipher;
    int mode;
    const char *opensslName;
    int keyLength;
};

// The default mode is listed against the CBC names, so these rows also pin down what the default
// means. The triple DES key is three 8-byte keys in a row.
const CipherCase cipherCases[] = {
    {JTCipherDES, JTCipherModeDefault, "des-cbc", 8},
    {JTCipherDES, JTCipherModeCBC, "des-cbc", 8},
    {JTCipherDES, JTCipherModeECB, "des-ecb", 8},
    {JTCipherDES, JTCipherModeCFB, "des-cfb", 8},
    {JTCipherDES, JTCipherModeOFB, "des-ofb", 8},
    {JTCipherTripleDES, JTCipherModeDefault, "des-ede3-cbc", 24},
    {JTCipherTripleDES, JTCipherModeECB, "des-ede3", 24},
    {JTCipherTripleDES, JTCipherModeCFB, "des-ede3-cfb", 24},
    {JTCipherTripleDES, JTCipherModeOFB, "des-ede3-ofb", 24},
    // RC4 has no modes: any mode is the stream.
    {JTCipherRC4, JTCipherModeDefault, "rc4", 16},
    {JTCipherRC4, JTCipherModeECB, "rc4", 16},
    {JTCipherRC2, JTCipherModeCBC, "rc2-cbc", 16},
    {JTCipherRC2, JTCipherModeECB, "rc2-ecb", 16},
    {JTCipherRC2, JTCipherModeCFB, "rc2-cfb", 16},
    {JTCipherRC2, JTCipherModeOFB, "rc2-ofb", 16},
    {JTCipherCAST, JTCipherModeDefault, "cast5-cbc", 16},
    {JTCipherCAST, JTCipherModeECB, "cast5-ecb", 16},
    {JTCipherCAST, JTCipherModeCFB, "cast5-cfb", 16},
    {JTCipherCAST, JTCipherModeOFB, "cast5-ofb", 16},
};

// Builds the arguments of "openssl enc" for one table row. The key is given in hex with -K, so no
// password derivation or salt enters the output and the bytes can be compared directly.
QStringList opensslEnc(const CipherCase &c, const QByteArray &key, const QByteArray &iv,
                       bool decrypt, bool padding) {
    // Several of these ciphers live in the legacy provider of OpenSSL 3. Naming one provider stops
    // the default one from being loaded by itself, so both are listed.
    QStringList args{"enc",
                     decrypt ? "-d" : "-e",
                     QStringLiteral("-") + c.opensslName,
                     "-K",
                     QString::fromLatin1(key.toHex()),
                     "-provider",
                     "legacy",
                     "-provider",
                     "default"};
    // RC4 is a stream and ECB has no chaining, so neither takes an initialization vector. The test
    // still passes one to the framework for those rows, which must then leave the result
    // unchanged.
    const bool usesIV = c.cipher != JTCipherRC4 && c.mode != JTCipherModeECB;
    if (usesIV) args << "-iv" << QString::fromLatin1(iv.toHex());
    if (!padding) args << "-nopad";
    return args;
}

// Our ciphertext equals the openssl command's, and we decrypt its
// ciphertext, with the standard padding and without.
TEST(JTCryptoCipher, MatchesOpensslEncBothWays) {
    // 44 bytes, five blocks of 8 and 4 bytes over, so the block modes have to pad. The zero byte
    // inside would cut the data short if it were handled as a C string, hence the explicit length.
    const QByteArray plain =
        QByteArray("Ship it on Tuesday; the volume is clean.\x00\x01\xff!", 44);
    // 40 bytes are exactly five blocks. Without padding ECB and CBC accept only whole blocks, so
    // this input is used for the -nopad runs.
    const QByteArray blocks =
        QByteArray("0123456789abcdefFEDCBA9876543210", 32) + QByteArray("\x80\x7f\x00xyzwv", 8);
    for (const CipherCase &c : cipherCases) {
        QByteArray key;
        // Key bytes run 0x14, 0x25, 0x36 and so on, wrapping at 256. The three parts of a 24-byte
        // key begin with 0x14, 0x9c and 0x24, so triple DES does not collapse into single DES
        // through equal parts.
        for (int i = 0; i < c.keyLength; ++i) key += char(0x11 * (i + 1) + 3);
        const QByteArray iv = QByteArray::fromHex("0102030405060708");
        for (const bool padding : {true, false}) {
            const QByteArray &data = padding ? plain : blocks;
            QVariantMap options{{JTSymmetricKeyKey, key}, {JTInitializationVectorKey, iv}};
            // The padded runs leave the option out, which also checks that padding is the default.
            if (!padding) options[JTPaddingModeKey] = int(JTPaddingNone);
            const std::string where = std::string(c.opensslName) + (padding ? "" : " -nopad");
            // Stops at the first row the command cannot run, since its output is the reference for
            // the comparisons below.
            const ProcessResult theirs =
                runProgram("openssl", opensslEnc(c, key, iv, false, padding), data);
            ASSERT_EQ(theirs.exitCode, 0) << where << theirs.err.toStdString();
            const auto ours =
                JTCrypto::dataEncryptedWithCipherModeOptions(data, c.cipher, c.mode, options);
            // Must come before the uses of ours below, which read the value without asking again.
            ASSERT_TRUE(ours.has_value()) << where;
            EXPECT_EQ(ours->toHex(), theirs.out.toHex()) << where;
            EXPECT_EQ(
                JTCrypto::dataDecryptedWithCipherModeOptions(theirs.out, c.cipher, c.mode, options),
                data)
                << where;
            // The reverse direction: the command decrypts what the framework produced. The exit
            // code is not compared, but a failure shows up as different data, with the error text
            // in the message.
            const ProcessResult back =
                runProgram("openssl", opensslEnc(c, key, iv, true, padding), *ours);
            EXPECT_EQ(back.out, data) << where << back.err.toStdString();
        }
    }
}

TEST(JTCryptoCipher, NoInitializationVectorMeansZeros) {
    const QByteArray key = QByteArray::fromHex("0123456789abcdef");
    const QByteArray data = "sixteen bytes!!!";
    const auto withZeros = JTCrypto::dataEncryptedWithCipherModeOptions(
        data, JTCipherDES, JTCipherModeCBC,
        {{JTSymmetricKeyKey, key}, {JTInitializationVectorKey, QByteArray(8, '\0')}});
    const auto without = JTCrypto::dataEncryptedWithCipherModeOptions(
        data, JTCipherDES, JTCipherModeCBC, {{JTSymmetricKeyKey, key}});
    // Checked first because two empty results would also compare equal.
    ASSERT_TRUE(without.has_value());
    EXPECT_EQ(without, withZeros);
    // 16 bytes already fill two blocks, but the padding must be recognizable when decrypting, so a
    // third block is added: 16 + 8 = 24.
    EXPECT_EQ(without->size(), 24); // PKCS#5 adds a whole block
}

// Invalid options or data give an empty result rather than an exception, for encryption and
// decryption alike. Each row is meant to break one thing: the unknown cipher and mode rows, for
// instance, carry a valid 8-byte DES key, so the number itself is what encryption has to refuse.
TEST(JTCryptoCipher, BadInputGivesNothing) {
    const QByteArray key8(8, 'k');
    const QVariantMap good{{JTSymmetricKeyKey, key8}};
    struct Bad {
        const char *what;
        int cipher;
        int mode;
        QVariantMap options;
        QByteArray data;
    };
    const Bad cases[] = {
        {"DES key of 7 bytes", JTCipherDES, 0, {{JTSymmetricKeyKey, QByteArray(7, 'k')}}, "x"},
        {"triple DES key of 16",
         JTCipherTripleDES,
         0,
         {{JTSymmetricKeyKey, QByteArray(16, 'k')}},
         "x"},
        {"CAST key of 4", JTCipherCAST, 0, {{JTSymmetricKeyKey, QByteArray(4, 'k')}}, "x"},
        {"RC4 without key", JTCipherRC4, 0, {}, "x"},
        {"IV of 7 bytes",
         JTCipherDES,
         1,
         {{JTSymmetricKeyKey, key8}, {JTInitializationVectorKey, QByteArray(7, 'i')}},
         "x"},
        {"unknown cipher", 8, 0, good, "x"},
        {"negative cipher", -1, 0, good, "x"},
        {"unknown mode", JTCipherDES, 5, good, "x"},
        {"unknown padding",
         JTCipherDES,
         0,
         {{JTSymmetricKeyKey, key8}, {JTPaddingModeKey, 9}},
         "x"},
        {"no padding, partial block",
         JTCipherDES,
         1,
         {{JTSymmetricKeyKey, key8}, {JTPaddingModeKey, int(JTPaddingNone)}},
         "12345"},
        {"EC", JTCipherEC, 0, good, "x"},
        {"ECDSA", JTCipherECDSA, 0, good, "x"},
        {"RSA without key", JTCipherRSA, 0, {}, "x"},
        {"RSA key of garbage", JTCipherRSA, 0, {{JTPublicKeyKey, QByteArray("not a key")}}, "x"},
    };
    for (const Bad &c : cases) {
        EXPECT_FALSE(
            JTCrypto::dataEncryptedWithCipherModeOptions(c.data, c.cipher, c.mode, c.options))
            << c.what;
        EXPECT_FALSE(
            JTCrypto::dataDecryptedWithCipherModeOptions(c.data, c.cipher, c.mode, c.options))
            << c.what;
    }
}

// Makes a fresh key pair with the openssl command for each test, in a temporary folder that goes
// away with the fixture. The key is written first because the other four files are derived from
// it: the public key as PEM and DER, the private key as DER, and a self-signed certificate. A
// failed assertion here skips the test body.
class JTCryptoRSA : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // 1024 bits make a block of 128 bytes, the size the tests below count with. The short key
        // keeps generation quick.
        ASSERT_EQ(openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                           "-out", path("key.pem")})
                      .exitCode,
                  0);
        ASSERT_EQ(
            openssl({"pkey", "-in", path("key.pem"), "-pubout", "-out", path("pub.pem")}).exitCode,
            0);
        ASSERT_EQ(
            openssl({"pkey", "-in", path("key.pem"), "-outform", "DER", "-out", path("key.der")})
                .exitCode,
            0);
        ASSERT_EQ(openssl({"pkey", "-in", path("key.pem"), "-pubout", "-outform", "DER", "-out",
                           path("pub.der")})
                      .exitCode,
                  0);
        ASSERT_EQ(openssl({"req", "-x509", "-new", "-key", path("key.pem"), "-subj", "/CN=test",
                           "-days", "2", "-out", path("cert.pem")})
                      .exitCode,
                  0);
    }
    QString path(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }
    QByteArray file(const char *name) const { return readFile(path(name)); }
    static ProcessResult openssl(const QStringList &args, const QByteArray &input = {}) {
        return runProgram("openssl", args, input);
    }
    QTemporaryDir dir;
};

// PKCS#1 padding for encryption contains random bytes, so two ciphertexts of one message differ
// and cannot be compared. Each side therefore decrypts what the other encrypted.
TEST_F(JTCryptoRSA, MatchesOpensslPkeyutlBothWays) {
    const QByteArray secret = "the form key travels in one block";
    // Four ways to supply the public half: PEM, DER, a certificate, and the private key, which
    // contains the public numbers as well.
    const QList<QPair<QString, QByteArray>> encryptKeys = {
        {JTPublicKeyKey, file("pub.pem")},
        {JTPublicKeyKey, file("pub.der")},
        {JTCertificateKey, file("cert.pem")},
        {JTPrivateKeyKey, file("key.pem")},
    };
    for (const auto &[option, key] : encryptKeys) {
        const auto ours =
            JTCrypto::dataEncryptedWithCipherModeOptions(secret, JTCipherRSA, 0, {{option, key}});
        ASSERT_TRUE(ours.has_value()) << option.toStdString();
        // The result is one whole block whatever the length of the message: 1024 / 8 = 128.
        EXPECT_EQ(ours->size(), 128);
        const ProcessResult back =
            openssl({"pkeyutl", "-decrypt", "-inkey", path("key.pem")}, *ours);
        EXPECT_EQ(back.out, secret) << option.toStdString() << back.err.toStdString();
    }
    const ProcessResult theirs =
        openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", path("pub.pem")}, secret);
    ASSERT_EQ(theirs.exitCode, 0);
    for (const char *name : {"key.pem", "key.der"})
        EXPECT_EQ(JTCrypto::dataDecryptedWithCipherModeOptions(theirs.out, JTCipherRSA, 0,
                                                               {{JTPrivateKeyKey, file(name)}}),
                  secret)
            << name;
    // Without padding the block is the bare RSA operation: same bytes.
    const QByteArray block = QByteArray(1, '\0') + QByteArray(127, 'r');
    // With no random padding both sides must give identical bytes. The input has to fill the
    // block, 1 + 127 = 128, and its leading zero byte keeps it below the modulus, without which
    // the operation would be refused.
    const ProcessResult raw = openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", path("pub.pem"),
                                       "-pkeyopt", "rsa_padding_mode:none"},
                                      block);
    EXPECT_EQ(JTCrypto::dataEncryptedWithCipherModeOptions(
                  block, JTCipherRSA, 0,
                  {{JTPublicKeyKey, file("pub.pem")}, {JTPaddingModeKey, int(JTPaddingNone)}}),
              raw.out);
}

TEST_F(JTCryptoRSA, OneBlockAndTheRightKey) {
    const QVariantMap pub{{JTPublicKeyKey, file("pub.pem")}};
    // PKCS#1 leaves 117 bytes of a 128-byte block.
    EXPECT_TRUE(
        JTCrypto::dataEncryptedWithCipherModeOptions(QByteArray(117, 'a'), JTCipherRSA, 0, pub));
    // One byte more than fits: 118 plus the 11 bytes of padding overhead is 129. The data is
    // refused, not split over two blocks.
    EXPECT_FALSE(
        JTCrypto::dataEncryptedWithCipherModeOptions(QByteArray(118, 'a'), JTCipherRSA, 0, pub));
    const auto sealed =
        JTCrypto::dataEncryptedWithCipherModeOptions("x", JTCipherRSA, 0, pub).value();
    // The key that sealed the data cannot open it; decryption needs the private half.
    EXPECT_FALSE(JTCrypto::dataDecryptedWithCipherModeOptions(sealed, JTCipherRSA, 0, pub));
    // The same key and data worked just above, so the padding value is what gets refused.
    EXPECT_FALSE(JTCrypto::dataEncryptedWithCipherModeOptions(
        "x", JTCipherRSA, 0, {{JTPublicKeyKey, file("pub.pem")}, {JTPaddingModeKey, 4}}));
}

} // namespace
