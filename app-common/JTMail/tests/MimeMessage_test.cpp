// MIME messages read back by Python's email package, and the boundary rules.
#include "JTApp/testing/JTTestSupport.h"
#include "JTMail/JTMimeMessage.h"
#include "JTMail/Mime.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace {

// Prints, as JSON, the decoded Subject and each leaf part's bytes (base64),
// file name and Content-Type.
const char *const readParts = R"PY(
import sys, json, base64, email
from email.header import decode_header, make_header
msg = email.message_from_bytes(sys.stdin.buffer.read())
out = {"subject": str(make_header(decode_header(msg.get("Subject", "")))),
       "multipart": msg.is_multipart(), "defects": len(msg.defects), "parts": []}
for part in msg.walk():
    if part.is_multipart():
        continue
    out["defects"] += len(part.defects)
    out["parts"].append({
        "bytes": base64.b64encode(part.get_payload(decode=True)).decode(),
        "filename": part.get_filename(),
        "type": part.get_content_type()})
print(json.dumps(out))
)PY";

// A function that returns a value can't use ASSERT, so a failed script is only noted here and the
// caller goes on with whatever was parsed. Output that isn't JSON gives an empty object, whose
// part list has size 0.
QJsonObject parseWithPython(const QByteArray &message) {
    const ProcessResult r = runPython(QString::fromLatin1(readParts), message);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    return QJsonDocument::fromJson(r.out).object();
}

// The bytes travel as base64 because a JSON string can't hold arbitrary bytes such as NUL or 0xFF.
// The index must lie within the part list, so callers check the count first.
QByteArray partBytes(const QJsonObject &parsed, int i) {
    return QByteArray::fromBase64(parsed[QStringLiteral("parts")]
                                      .toArray()[i]
                                      .toObject()[QStringLiteral("bytes")]
                                      .toString()
                                      .toLatin1());
}

// A part without a file name arrives as JSON null and comes out as an empty string, the same as an
// empty name.
QString partFilename(const QJsonObject &parsed, int i) {
    return parsed[QStringLiteral("parts")]
        .toArray()[i]
        .toObject()[QStringLiteral("filename")]
        .toString();
}

// CRLF has to go first: "a\r\nb\rc" becomes "a\nb\nc", while replacing lone CRs first would turn
// the CRLF into two line feeds.
QByteArray withLineFeeds(QByteArray bytes) {
    bytes.replace("\r\n", "\n");
    return bytes.replace('\r', '\n');
}

// The parameter encoder folds long lines with a bare line feed, which is widened to CRLF here to
// match the other headers. A line feed inside the name itself is percent-encoded, so only folds
// are replaced. The block ends with CRLF, as the message adds just the blank line after it.
QString attachmentHeaders(const QString &fileName) {
    QString disposition = QStringLiteral("Content-Disposition: attachment");
    Mime::appendMimeParameterValueForName(disposition, fileName, QStringLiteral("filename"));
    disposition.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    return QStringLiteral("Content-Type: application/octet-stream\r\n") + disposition +
           QStringLiteral("\r\n");
}

TEST(MimeMessage, PythonReadsEveryPartBack) {
    // Each text strains one rule of quoted-printable: soft breaks, blanks ending a line, literal
    // equals signs, mixed line endings with multi-byte letters, and the full-line limit. In the
    // last, the blank after 67 letters still fits as =20, while the tab after 68 needs a soft
    // break before =09.
    const QString texts[] = {
        QString(200, QLatin1Char('x')) + QStringLiteral(" long line\n"),
        QStringLiteral("trailing blanks   \nand a tab\t\nlast blank "),
        QStringLiteral("a=b ==3D= and a line of equals\r\n") + QString(80, QLatin1Char('=')),
        QStringLiteral("Gr\u00fc\u00dfe, \u65e5\u672c\u8a9e \U0001F600\rCR line\r\nCRLF line"),
        QString(67, QLatin1Char('a')) + QStringLiteral(" \n") + QString(68, QLatin1Char('b')) +
            QStringLiteral("\t\n"),
    };
    struct FilePart {
        QString name;
        QByteArray bytes;
    };
    QByteArray binary;
    for (int i = 0; i < 1000; ++i) binary += char(i % 256);
    // The names take the plain, quoted, extended and sectioned forms in turn. The contents include
    // NULs, all 256 byte values and an empty file, which must still appear as a part.
    const FilePart files[] = {
        {QStringLiteral("report.txt"), QByteArray("plain\n")},
        {QStringLiteral("with NUL.bin"), QByteArray("a\0b\0\0c", 6) + binary},
        {QStringLiteral("R\u00e9sum\u00e9 \u65e5\u672c.gz"), binary.left(100)},
        {QStringLiteral("a very long file name, with commas; and \"quotes\" and "
                        "\u00fcmlauts, that needs sections \u00e9\u00e9\u00e9.log"),
         QByteArray()},
    };
    JTMimeMessage message;
    // Parts are read back by position, so the order of adding, texts, then files, then the raw
    // part, must match the checks below.
    for (const QString &text : texts) message.addQuotedPrintablePartHeaders(text);
    for (const FilePart &file : files)
        message.addBase64PartHeaders(file.bytes, attachmentHeaders(file.name));
    message.addPartHeaders(QByteArray("raw\r\nbytes"),
                           QStringLiteral("Content-Type: application/x-raw\r\n"));

    // Underscore and ?= have a meaning inside encoded words, and the length forces the subject
    // over several of them.
    const QString subject = QStringLiteral("Bug Report : Korvane : \u00c4rger mit _?= und ") +
                            QString(60, QLatin1Char('z')) + QStringLiteral(" \u00e9\u00e9");
    // The message begins with its own headers, so the subject line goes in front and needs a CRLF
    // to join the same header block.
    const QByteArray bytes =
        Mime::unstructuredMimeHeaderWithFieldName(subject, QStringLiteral("Subject")).toLatin1() +
        "\r\n" + message.message();
    const QJsonObject parsed = parseWithPython(bytes);
    EXPECT_EQ(parsed[QStringLiteral("subject")].toString(), subject);
    EXPECT_TRUE(parsed[QStringLiteral("multipart")].toBool());
    EXPECT_EQ(parsed[QStringLiteral("defects")].toInt(), 0);
    const QJsonArray parts = parsed[QStringLiteral("parts")].toArray();
    // Five texts, four files and one raw part. This stops the test before a short list is indexed.
    ASSERT_EQ(parts.size(), 10);
    int i = 0;
    for (const QString &text : texts) {
        // The encoder turns CR, LF and CRLF alike into CRLF, so only text with unified line
        // endings can be compared. The files below must match byte for byte.
        EXPECT_EQ(withLineFeeds(partBytes(parsed, i)), withLineFeeds(text.toUtf8()))
            << text.toStdString();
        EXPECT_EQ(parts[i].toObject()[QStringLiteral("type")].toString(),
                  QStringLiteral("text/plain"));
        ++i;
    }
    for (const FilePart &file : files) {
        EXPECT_EQ(partBytes(parsed, i), file.bytes) << file.name.toStdString();
        EXPECT_EQ(partFilename(parsed, i), file.name);
        ++i;
    }
    EXPECT_EQ(partBytes(parsed, i), QByteArray("raw\r\nbytes"));
}

TEST(MimeMessage, LayoutOfMessageAndBody) {
    std::uint32_t next = 0xab;
    // The source is shared by all messages and this one refers to a local variable, so the
    // previous one must be put back before the test returns.
    const auto previous = JTMimeMessage::setRandomSource([&next] { return next++; });
    JTMimeMessage message;
    message.addPartHeaders("one", QStringLiteral("X-A: 1\r\n"));
    message.addBase64PartHeaders("abc", QString());
    // Two 32-bit draws, each written as eight hex digits: 0xab, then 0xac.
    EXPECT_EQ(message.boundary(), QStringLiteral("JTMimeMessage-000000ab000000ac"));
    // The CRLF after "one" belongs to the delimiter that follows. The base64 text has a line
    // ending of its own as well, hence the two after YWJj.
    EXPECT_EQ(message.body(), QByteArray("--JTMimeMessage-000000ab000000ac\r\n"
                                         "X-A: 1\r\n\r\none\r\n"
                                         "--JTMimeMessage-000000ab000000ac\r\n"
                                         "Content-Transfer-Encoding: base64\r\n\r\nYWJj\r\n\r\n"
                                         "--JTMimeMessage-000000ab000000ac--\r\n"));
    EXPECT_TRUE(message.message().startsWith(
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
        "boundary=JTMimeMessage-000000ab000000ac\r\n\r\n--JTMimeMessage-000000ab000000ac\r\n"));
    JTMimeMessage::setRandomSource(previous);
}

// Every add asks for a check, raw parts included, and the search sees past
// NUL bytes.
TEST(MimeMessage, APartHoldingTheBoundaryForcesANewOne) {
    // Counting from 1 makes the candidates predictable: draws 1 and 2, then 3 and 4, then 5 and 6.
    std::uint32_t next = 1;
    const auto previous = JTMimeMessage::setRandomSource([&next] { return next++; });
    const QByteArray first = "JTMimeMessage-0000000100000002";
    const QByteArray second = "JTMimeMessage-0000000300000004";
    const QByteArray third = "JTMimeMessage-0000000500000006";
    JTMimeMessage message;
    message.addPartHeaders(QByteArray("\0\0", 2) + first + "\r\n", QStringLiteral("X: a\r\n"));
    EXPECT_EQ(message.boundary().toLatin1(), second);
    // A later raw part with the boundary in use makes it drawn again.
    message.addPartHeaders(QByteArray("x\0", 2) + second, QStringLiteral("X: b\r\n"));
    EXPECT_EQ(message.boundary().toLatin1(), third);
    // Skips the opening delimiter. The second part still holds the old boundary as data, but after
    // a NUL, so only a leftover delimiter would match with the two dashes.
    EXPECT_FALSE(message.body().mid(third.size() + 2).contains("--" + second));
    JTMimeMessage::setRandomSource(previous);
}

TEST(MimeMessage, NoPartsIsAnInternalError) {
    AssertionRecorder assertions;
    JTMimeMessage message;
    // Both calls must throw, and each leaves exactly one recorded text.
    EXPECT_THROW(message.body(), JTAssertionFailure);
    EXPECT_THROW(message.message(), JTAssertionFailure);
    EXPECT_EQ(assertions.recorded(), QStringList({QStringLiteral("No parts to Mime message!"),
                                                  QStringLiteral("No parts to Mime message!")}));
}

} // namespace
