/*
 * Turns a mail into a multipart form with a keyed hash and posts it when a recipient is in the
 * served domain; other mail goes to the desktop client. deliverMessageHeadersError looks at the To
 * header, formRequest wraps the result of messageContent, and a JTWebMailSender made for that one
 * request carries it out while the caller waits. Server and domain are read from the user defaults
 * at each use, so a changed setting takes effect with the next delivery.
 */
#include "JTMail/JTWebMailClient.h"

#include "JTApp/JTUserDefaults.h"
#include "JTMail/JTMailMailClient.h"
#include "JTMail/JTMimeMessage.h"
#include "JTMail/Mime.h"

#include <QCryptographicHash>

const QString JTWebMailServerKey = QStringLiteral("JTWebMailServer");
const QString JTWebMailDomainKey = QStringLiteral("JTWebMailDomain");

namespace {

// Trimmed before the test, so a setting of nothing but blanks counts as unset.
QString settingOr(const QString &key, const QString &fallback) {
    const QString value = JTUserDefaults::standardUserDefaults().stringForKey(key).trimmed();
    return value.isEmpty() ? fallback : value;
}

QString mailDomain() {
    return settingOr(JTWebMailDomainKey, QStringLiteral("veltrane.com"));
}

} // namespace

std::shared_ptr<JTWebMailClient> JTWebMailClient::mailClient() {
    return std::make_shared<JTWebMailClient>();
}

// Forty hex digits decoded to raw bytes; formRequest hashes them after the content, so a change
// here must be made on the server too.
QByteArray JTWebMailClient::formKey() {
    return QByteArray::fromHex("5e0a93c7d21f48b6a0e37c5d9b2f61e48c07a3d5");
}

QUrl JTWebMailClient::url() const {
    QString server = settingOr(JTWebMailServerKey, QStringLiteral("https://secure.veltrane.com"));
    while (server.endsWith(QLatin1Char('/'))) server.chop(1);
    return QUrl(server + QStringLiteral("/bugreport.php"));
}

bool JTWebMailClient::shouldUseClientToDeliverTo(const QString &recipients) const {
    const QString needle = QLatin1Char('@') + mailDomain();
    for (qsizetype at = recipients.indexOf(needle); at >= 0;
         at = recipients.indexOf(needle, at + 1)) {
        const qsizetype end = at + needle.size();
        if (end == recipients.size() || recipients[end] == QLatin1Char('>')) return true;
    }
    return false;
}

QByteArray JTWebMailClient::messageContent(const JTAttributedString &message,
                                           const QVariantMap &headers) {
    JTMimeMessage inner;
    inner.addQuotedPrintablePartHeaders(message.string());
    for (const JTAttributedString::Run &run : message.runs()) {
        if (!run.attachment) continue;
        QString disposition = QStringLiteral("Content-Disposition: attachment");
        Mime::appendMimeParameterValueForName(disposition, run.attachment->preferredFilename,
                                              QStringLiteral("filename"));
        // The parameter folds with bare LF; header lines here end in CRLF.
        disposition.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
        inner.addBase64PartHeaders(run.attachment->regularFileContents,
                                   QStringLiteral("Content-Type: application/octet-stream\r\n") +
                                       disposition + QStringLiteral("\r\n"));
    }
    QByteArray content;
    // A missing From gives an empty text here, and the line is then left out altogether.
    const QByteArray from = headers.value(QStringLiteral("From")).toString().trimmed().toUtf8();
    if (!from.isEmpty()) {
        content += "From: ";
        for (const char c : from) {
            const auto b = static_cast<unsigned char>(c);
            content += (b < 33 || b > 127) ? '_' : c;
        }
        content += "\r\n";
    }
    content += inner.message();
    return content;
}

JTURLRequest JTWebMailClient::formRequest(const JTAttributedString &message,
                                          const QVariantMap &headers) const {
    // Built once and used for both the message field and the hash, which must cover exactly the
    // bytes sent.
    const QByteArray content = messageContent(message, headers);
    JTMimeMessage form;
    form.addPartHeaders(content,
                        QStringLiteral("Content-Disposition: form-data; name=\"message\"\r\n"
                                       "Content-Type: application/octet-stream\r\n"));
    // Tests for the key, not the text: an empty subject is still sent as an empty field.
    if (headers.contains(QStringLiteral("Subject")))
        form.addPartHeaders(headers.value(QStringLiteral("Subject")).toString().toUtf8(),
                            QStringLiteral("Content-Disposition: form-data; name=\"subject\"\r\n"
                                           "Content-Transfer-Encoding: binary\r\n"));
    // The digest goes out as 20 raw bytes, not as hex, hence the binary encoding of its field.
    QCryptographicHash sha1(QCryptographicHash::Sha1);
    sha1.addData(content);
    sha1.addData(formKey());
    form.addPartHeaders(sha1.result(),
                        QStringLiteral("Content-Disposition: form-data; name=\"hash\"\r\n"
                                       "Content-Transfer-Encoding: binary\r\n"));

    JTURLRequest request;
    request.url = url();
    request.method = "POST";
    // Body and boundary must come from this same form with its last part added, or the header
    // would name a separator the body does not use.
    request.body = form.body();
    request.headers = {
        {"MIME-Version", "1.0"},
        {"Content-Type", "multipart/form-data; boundary=" + form.boundary().toLatin1()}};
    return request;
}

bool JTWebMailClient::deliverMessageHeadersError(const JTAttributedString &message,
                                                 const QVariantMap &headers, JTError *error) {
    // Without a To header the text is empty and matches nothing, so the desktop client gets the
    // mail.
    if (!shouldUseClientToDeliverTo(headers.value(QStringLiteral("To")).toString()))
        return JTMailMailClient::mailClient()->deliverMessageHeadersError(message, headers, error);
    JTWebMailSender sender(formRequest(message, headers));
    return sender.send(error);
}
