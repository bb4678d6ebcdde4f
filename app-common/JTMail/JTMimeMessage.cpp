/*
 * Collects parts in memory and writes them out as one multipart/mixed message. Adding a part
 * stores its bytes and marks the boundary as unchecked; asking for the body or message then
 * settles a boundary that the unencoded parts do not contain, computes the exact size and fills
 * one buffer. Base64 parts stay raw until that last step. The random source is shared by all
 * messages and guarded by a mutex, while a message itself has no lock.
 */
#include "JTMail/JTMimeMessage.h"

#include "JTApp/JTCrypto.h"
#include "JTApp/JTException.h"
#include "JTMail/Mime.h"

#include <QRandomGenerator>
#include <cstring>
#include <mutex>

namespace {

std::mutex &randomMutex() {
    static std::mutex m;
    return m;
}

JTMimeMessage::RandomSource &randomSource() {
    static JTMimeMessage::RandomSource source;
    return source;
}

// The source is called with the lock held, so a replacement must not call setRandomSource itself:
// the mutex is not recursive.
std::uint32_t nextRandom() {
    std::lock_guard lock(randomMutex());
    if (randomSource()) return randomSource()();
    return QRandomGenerator::system()->generate();
}

} // namespace

std::unique_ptr<JTMimeMessage> JTMimeMessage::mimeMessage() {
    return std::make_unique<JTMimeMessage>();
}

JTMimeMessage::RandomSource JTMimeMessage::setRandomSource(RandomSource source) {
    std::lock_guard lock(randomMutex());
    RandomSource previous = std::move(randomSource());
    randomSource() = std::move(source);
    return previous;
}

// The text is encoded before it is stored, so the boundary search sees the same bytes that are
// written out.
void JTMimeMessage::addQuotedPrintablePartHeaders(const QString &text, const QString &headers) {
    addPartHeaders(Mime::quotedPrintable(text.toUtf8()),
                   QStringLiteral("Content-Transfer-Encoding: quoted-printable\r\n"
                                  "Content-Type: text/plain; charset=utf-8\r\n") +
                       headers);
}

// Only the raw data is kept here; Part::write encodes it. Extra headers must be Latin-1 text and
// end in CRLF, since the blank line after them is added without a check.
void JTMimeMessage::addBase64PartHeaders(const QByteArray &data, const QString &headers) {
    parts_.append(Part{QStringLiteral("Content-Transfer-Encoding: base64\r\n").toLatin1() +
                           headers.toLatin1(),
                       data, true});
    boundaryNeedsChecking_ = true;
}

void JTMimeMessage::addPartHeaders(const QByteArray &data, const QString &headers) {
    parts_.append(Part{headers.toLatin1(), data, false});
    // Raw parts may hold anything, the boundary included: every part is
    // checked.
    boundaryNeedsChecking_ = true;
}

namespace {
// The width counts the two bytes of the line ending: 70 leaves 68 characters, which hold 51 bytes
// of data.
constexpr std::uint32_t base64Width = 70;
const char *const base64LineEnding = "\r\n";
} // namespace

// Must agree exactly with what write() produces, because appendBody sizes its buffer from it.
qsizetype JTMimeMessage::Part::size() const {
    if (!base64) return bytes.size();
    return qsizetype(JTCrypto::encodedLength(std::size_t(bytes.size()), base64Width, 2, true));
}

// Writes at `out`, which must have size() bytes free, and answers the position after the last
// byte.
char *JTMimeMessage::Part::write(char *out) const {
    if (base64)
        return JTCrypto::encodeDataInto(out, bytes.constData(), std::size_t(bytes.size()),
                                        JTCrypto::standardAlphabet, base64Width, base64LineEnding,
                                        true);
    std::memcpy(out, bytes.constData(), std::size_t(bytes.size()));
    return out + bytes.size();
}

// Both halves are padded to eight digits, so 0x1a gives "0000001a" and the boundary is 30
// characters long.
void JTMimeMessage::drawBoundary() {
    const std::uint32_t high = nextRandom();
    const std::uint32_t low = nextRandom();
    boundary_ = QStringLiteral("JTMimeMessage-%1%2")
                    .arg(high, 8, 16, QLatin1Char('0'))
                    .arg(low, 8, 16, QLatin1Char('0'));
}

// A checked boundary is answered unchanged until another part is added. After that it may be
// replaced, so text that quotes it must be built after the last part.
QString JTMimeMessage::boundary() {
    if (boundary_.isEmpty()) {
        drawBoundary();
    } else if (!boundaryNeedsChecking_) {
        return boundary_;
    }
    // A new draw is searched for from the first part again. A replacement random source has to
    // yield fresh numbers, or a collision would repeat without end.
    for (;;) {
        const QByteArray needle = boundary_.toLatin1();
        bool found = false;
        for (const Part &part : parts_) {
            if (!part.base64 && part.bytes.contains(needle)) {
                found = true;
                break;
            }
        }
        if (!found) break;
        drawBoundary();
    }
    boundaryNeedsChecking_ = false;
    return boundary_;
}

QByteArray JTMimeMessage::body() {
    QByteArray out;
    appendBody(out);
    return out;
}

// Writes the body after what `out` holds, sized once: attachments may be
// large.
void JTMimeMessage::appendBody(QByteArray &out) {
    JT_ASSERT(!parts_.isEmpty(), QStringLiteral("No parts to Mime message!"));
    const QByteArray separator = "--" + boundary().toLatin1();
    // The 4 is the closing "--" and CRLF; the 6 for each part is its three CRLFs: after the
    // separator, after the headers and after the data.
    qsizetype size = out.size() + separator.size() + 4;
    for (const Part &part : parts_)
        size += part.headers.size() + part.size() + separator.size() + 6;
    const qsizetype start = out.size();
    out.resize(size);
    char *o = out.data() + start;
    const auto put = [&o](const QByteArray &bytes) {
        std::memcpy(o, bytes.constData(), std::size_t(bytes.size()));
        o += bytes.size();
    };
    put(separator);
    for (const Part &part : parts_) {
        put("\r\n");
        put(part.headers);
        put("\r\n");
        o = part.write(o);
        put("\r\n");
        put(separator);
    }
    put("--\r\n");
    Q_ASSERT(o == out.data() + out.size());
}

QByteArray JTMimeMessage::message() {
    JT_ASSERT(!parts_.isEmpty(), QStringLiteral("No parts to Mime message!"));
    // This call settles the boundary; the one inside appendBody gets the same string, so header
    // and body agree.
    QByteArray out =
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=" + boundary().toLatin1() +
        "\r\n\r\n";
    appendBody(out);
    return out;
}
