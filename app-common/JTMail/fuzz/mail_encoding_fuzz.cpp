// Feeds arbitrary bytes to the mail layer's encoders and decoders and checks
// what each promises: base64 decodes back to its input whatever the alphabet,
// width and line ending; any text decodes without harm; quoted-printable,
// encoded-word headers and header parameters give ASCII within their line
// limits; the recipient scanner ends; a message's boundary is in no part; no
// assertion fires.
#include "JTApp/JTCrypto.h"
#include "JTApp/JTException.h"
#include "JTMail/Base64.h"
#include "JTMail/JTMailClient.h"
#include "JTMail/JTMimeMessage.h"
#include "JTMail/Mime.h"

#include <cstdio>
#include <cstdlib>

namespace {

void checkAt(bool ok, int line) {
    if (ok) return;
    fprintf(stderr, "check failed at line %d\n", line);
    abort();
}
#define check(ok) checkAt((ok), __LINE__)

void abortOnAssertion(const QString &, const char *, const char *, int) {
    abort();
}

bool isAscii(const QByteArray &bytes) {
    for (const char c : bytes)
        if (static_cast<unsigned char>(c) >= 128) return false;
    return true;
}

bool isAsciiText(const QByteArray &bytes) {
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 127 || (b < 32 && b != '\r' && b != '\n' && b != '\t')) return false;
    }
    return true;
}

// Every line split on `ending` holds at most `limit` characters.
bool linesWithin(const QByteArray &bytes, const QByteArray &ending, qsizetype limit) {
    for (const QByteArray &line : bytes.split('\n')) {
        QByteArray l = line;
        if (ending == "\r\n" && l.endsWith('\r')) l.chop(1);
        if (l.size() > limit) return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool installed = (JTSetAssertionHook(abortOnAssertion), true);
    (void)installed;
    if (size < 2) return 0;
    const std::uint32_t width = data[0];
    const bool urlSafe = data[1] & 1;
    const bool crlf = data[1] & 2;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));

    // Base64 round trips in both flavours of line ending.
    const char *alphabet = urlSafe ? JTCrypto::urlSafeAlphabet : JTCrypto::standardAlphabet;
    const char *ending = crlf ? "\r\n" : "\n";
    for (const bool endLastLine : {false, true}) {
        const QByteArray encoded = JTCrypto::encodeData(
            bytes.constData(), std::size_t(bytes.size()), alphabet, width, ending, endLastLine);
        check(isAsciiText(encoded));
        check(linesWithin(encoded, ending, width < 4 ? 4 : width));
        check(JTCrypto::dataWithBase64(encoded.constData(), std::size_t(encoded.size())) == bytes);
        check(Base64::dataWithBase64(QString::fromLatin1(encoded)) == bytes);
    }
    // Any text decodes, as bytes and as UTF-16, to what its valid
    // characters say.
    const QByteArray decoded =
        JTCrypto::dataWithBase64(bytes.constData(), std::size_t(bytes.size()));
    check(decoded.size() <= bytes.size() * 3 / 4 + 2);
    const QString text = QString::fromUtf8(bytes);
    const QByteArray fromText = JTCrypto::dataWithBase64(text);
    check(JTCrypto::dataWithBase64(JTCrypto::base64(fromText)) == fromText);

    // Quoted-printable: ASCII, CRLF line breaks, lines of at most 70.
    const QByteArray qp = Mime::quotedPrintable(bytes);
    check(isAsciiText(qp));
    check(!qp.contains("\r\r") && qp.count('\r') == qp.count('\n') &&
          qp.count("\r\n") == qp.count('\n'));
    check(linesWithin(qp, "\r\n", 70));

    // Encoded-word header: ASCII, folded lines within the limit.
    const QByteArray header =
        Mime::unstructuredMimeHeaderWithFieldName(text, QStringLiteral("Subject")).toLatin1();
    check(isAsciiText(header));
    check(linesWithin(header, "\n", 70));

    // Header parameter: ASCII (a plain value may quote control characters),
    // within the line limit for a short name.
    QString parameter = QStringLiteral("Content-Disposition: attachment");
    Mime::appendMimeParameterValueForName(parameter, text, QStringLiteral("filename"));
    check(isAscii(parameter.toUtf8()));
    check(linesWithin(parameter.toLatin1(), "\n", 70));
    // Any name ends, however long.
    QString longName;
    Mime::appendMimeParameterValueForName(longName, text.left(64), text.left(200));

    // Recipients: every record has an address without surrounding blanks.
    for (const JTMailRecipient &r : JTMailClient::recipientListFromString(text)) {
        check(!r.address.isEmpty());
        check(r.address == r.address.trimmed());
    }

    // A message of the bytes as every kind of part: the boundary is in none.
    JTMimeMessage message;
    message.addPartHeaders(bytes, QStringLiteral("X-Raw: 1\r\n"));
    message.addQuotedPrintablePartHeaders(text);
    message.addBase64PartHeaders(bytes);
    const QByteArray boundary = message.boundary().toLatin1();
    check(!bytes.contains(boundary));
    check(message.message().size() > bytes.size());
    return 0;
}
