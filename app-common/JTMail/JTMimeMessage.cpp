#include "JTMail/JTMimeMessage.h"

#include "JTApp/JTException.h"
#include "JTMail/Base64.h"
#include "JTMail/Mime.h"

#include <QRandomGenerator>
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

void JTMimeMessage::addQuotedPrintablePartHeaders(const QString &text, const QString &headers) {
    addPartHeaders(Mime::quotedPrintable(text.toUtf8()),
                   QStringLiteral("Content-Transfer-Encoding: quoted-printable\r\n"
                                  "Content-Type: text/plain; charset=utf-8\r\n") +
                       headers);
}

void JTMimeMessage::addBase64PartHeaders(const QByteArray &data, const QString &headers) {
    addPartHeaders(Base64::base64Bytes(data, 70, "\r\n"),
                   QStringLiteral("Content-Transfer-Encoding: base64\r\n") + headers);
}

void JTMimeMessage::addPartHeaders(const QByteArray &data, const QString &headers) {
    headers_.append(headers.toLatin1());
    parts_.append(data);
    // Raw parts may hold anything, the boundary included: every part is
    // checked.
    boundaryNeedsChecking_ = true;
}

void JTMimeMessage::drawBoundary() {
    const std::uint32_t high = nextRandom();
    const std::uint32_t low = nextRandom();
    boundary_ = QStringLiteral("JTMimeMessage-%1%2")
                    .arg(high, 8, 16, QLatin1Char('0'))
                    .arg(low, 8, 16, QLatin1Char('0'));
}

QString JTMimeMessage::boundary() {
    if (boundary_.isEmpty()) {
        drawBoundary();
    } else if (!boundaryNeedsChecking_) {
        return boundary_;
    }
    for (;;) {
        const QByteArray needle = boundary_.toLatin1();
        bool found = false;
        for (const QByteArray &part : parts_) {
            if (part.contains(needle)) {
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
    appendBody(out, 0);
    return out;
}

// Writes the body after `prefix` bytes the caller will add, sized once:
// attachments may be large.
void JTMimeMessage::appendBody(QByteArray &out, qsizetype prefix) {
    JT_ASSERT(!parts_.isEmpty(), QStringLiteral("No parts to Mime message!"));
    const QByteArray separator = "--" + boundary().toLatin1();
    qsizetype size = prefix + separator.size() + 4;
    for (qsizetype i = 0; i < parts_.size(); ++i)
        size += headers_[i].size() + parts_[i].size() + separator.size() + 6;
    out.reserve(size);
    out += separator;
    for (qsizetype i = 0; i < parts_.size(); ++i) {
        out += "\r\n";
        out += headers_[i];
        out += "\r\n";
        out += parts_[i];
        out += "\r\n";
        out += separator;
    }
    out += "--\r\n";
}

QByteArray JTMimeMessage::message() {
    JT_ASSERT(!parts_.isEmpty(), QStringLiteral("No parts to Mime message!"));
    QByteArray out =
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=" + boundary().toLatin1() +
        "\r\n\r\n";
    appendBody(out, out.size());
    return out;
}
