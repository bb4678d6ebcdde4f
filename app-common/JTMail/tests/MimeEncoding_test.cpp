// Exact output of the mail layer's encoders: base64 with MIME line rules,
// quoted-printable, encoded-word headers and header parameters.
#include "JTApp/testing/JTTestSupport.h"
#include "JTMail/Base64.h"
#include "JTMail/Mime.h"

#include <gtest/gtest.h>

namespace {

QByteArray repeat(char c, int n) {
    return QByteArray(n, c);
}

struct Base64Case {
    QByteArray data;
    std::uint32_t width;
    const char *lineEnding;
    QByteArray expected;
};

// A non-empty last line ends with the line ending here, unlike the
// framework's base64.
TEST(MailBase64, TableWithLineRules) {
    QByteArray bytes100;
    for (int i = 0; i < 100; ++i) bytes100 += char(i * 7);
    const QByteArray full100 = QByteArray(bytes100).toBase64();
    const Base64Case cases[] = {
        {"", 72, "\n", ""},
        {"f", 72, "\n", "Zg==\n"},
        {"fo", 72, "\n", "Zm8=\n"},
        {"foo", 72, "\n", "Zm9v\n"},
        {"foob", 72, "\n", "Zm9vYg==\n"},
        {"fooba", 72, "\n", "Zm9vYmE=\n"},
        {"foobar", 72, "\n", "Zm9vYmFy\n"},
        // Widths below 4: a line ending before every group, the first too.
        {"abcdef", 3, "\n", "\nYWJj\nZGVm\n"},
        {"abc", 0, "\r\n", "\r\nYWJj\r\n"},
        // Width 8 holds exactly two groups.
        {"abcdefghi", 8, "\n", "YWJjZGVm\nZ2hp\n"},
        // 100 bytes at width 70: two lines of 68 characters, each with CRLF.
        {bytes100, 70, "\r\n", full100.left(68) + "\r\n" + full100.mid(68) + "\r\n"},
    };
    for (const Base64Case &c : cases) {
        EXPECT_EQ(Base64::base64Bytes(c.data, c.width, c.lineEnding), c.expected)
            << c.data.toHex().toStdString() << " width " << c.width;
        EXPECT_EQ(Base64::base64WithMaximumWidthLineEnding(c.data, c.width,
                                                           QString::fromLatin1(c.lineEnding)),
                  QString::fromLatin1(c.expected));
    }
    EXPECT_EQ(full100.mid(68).size(), 68);
}

TEST(MailBase64, AlphabetsAndDefaults) {
    const QByteArray bytes("\xfb\xff\xbf", 3);
    EXPECT_EQ(Base64::base64(bytes), QStringLiteral("+/+/\n"));
    EXPECT_EQ(Base64::urlSafeBase64(bytes), QStringLiteral("-_-_\n"));
    EXPECT_EQ(Base64::urlSafeBase64WithMaximumWidth(bytes + bytes, 4),
              QStringLiteral("-_-_\n-_-_\n"));
    EXPECT_EQ(Base64::base64WithMaximumWidth(bytes + bytes, 4), QStringLiteral("+/+/\n+/+/\n"));
    // 54 bytes make 72 characters: one line at the default width.
    const QString line = Base64::base64(repeat('x', 54));
    EXPECT_EQ(line.size(), 73);
    EXPECT_TRUE(line.endsWith(QLatin1Char('\n')));
    EXPECT_EQ(Base64::base64(repeat('x', 57)).count(QLatin1Char('\n')), 2);
}

TEST(MailBase64, DecodingSkipsWhatIsNotBase64) {
    EXPECT_EQ(Base64::dataWithBase64(QStringLiteral("YWJj")), QByteArray("abc"));
    EXPECT_EQ(Base64::dataWithBase64(QStringLiteral(" Y W\r\nJ\tj = ")), QByteArray("abc"));
    EXPECT_EQ(Base64::dataWithBase64(QStringLiteral("YWI")), QByteArray("ab"));
    EXPECT_EQ(Base64::dataWithBase64(QStringLiteral("-_+/")), QByteArray("\xfb\xff\xbf", 3));
    EXPECT_EQ(Base64::dataWithBase64(QStringLiteral("YWJjZ")), QByteArray("abc"));
    // Characters beyond Latin-1 are skipped, not truncated to a byte.
    EXPECT_EQ(Base64::dataWithBase64(QStringLiteral("Y\u0157WJj")), QByteArray("abc"));
}

struct TextCase {
    QByteArray input;
    QByteArray expected;
};

TEST(QuotedPrintable, Table) {
    const TextCase cases[] = {
        {"plain text", "plain text"},
        {"a=b", "a=3Db"},
        {"caf\xc3\xa9", "caf=C3=A9"},
        {QByteArray("nul\0", 4), "nul=00"},
        {"tab\there", "tab\there"},
        // CR, LF and CRLF each end one line.
        {"a\rb", "a\r\nb"},
        {"a\nb", "a\r\nb"},
        {"a\r\nb", "a\r\nb"},
        {"a\n\r\nb\r", "a\r\n\r\nb\r\n"},
        // A blank ending a line, or the text, is encoded.
        {"x \ny", "x=20\r\ny"},
        {"x\t\r\n", "x=09\r\n"},
        {"end ", "end=20"},
        {"end\t", "end=09"},
        // Copied characters: a soft break once the line holds 69.
        {repeat('a', 69), repeat('a', 69)},
        {repeat('a', 69) + "b", repeat('a', 69) + "=\r\nb"},
        // Encoded bytes: a soft break once the line holds 67.
        {repeat('a', 66) + "=", repeat('a', 66) + "=3D"},
        {repeat('a', 67) + "=", repeat('a', 67) + "=\r\n=3D"},
        // A blank ending a full line: kept, after a soft break.
        {repeat('a', 67) + " \n", repeat('a', 67) + "=20\r\n"},
        {repeat('a', 68) + " \n", repeat('a', 68) + "=\r\n=20\r\n"},
        {repeat('a', 68) + " ", repeat('a', 68) + "=\r\n=20"},
    };
    for (const TextCase &c : cases)
        EXPECT_EQ(Mime::quotedPrintable(c.input), c.expected) << c.input.toStdString();
}

TEST(QuotedPrintable, LinesStayWithinSeventyCharacters) {
    QByteArray input;
    for (int i = 0; i < 2000; ++i) input += char("a =\xc3\xa9\t\n"[i % 7]);
    for (const QByteArray &line : Mime::quotedPrintable(input).split('\n'))
        EXPECT_LE(line.size(), 71) << line.toStdString(); // 70 and the CR
}

struct HeaderCase {
    QString text;
    QString field;
    QString expected;
};

TEST(EncodedWordHeader, Table) {
    const QString prefix = QStringLiteral("Subject: =?utf-8?q?");
    const QString a43 = QString(43, QLatin1Char('a'));
    const QString a44 = QString(44, QLatin1Char('a'));
    const QString a49 = QString(49, QLatin1Char('a'));
    const HeaderCase cases[] = {
        {QStringLiteral("Hello"), QStringLiteral("Subject"), prefix + QStringLiteral("Hello?=")},
        {QStringLiteral("a b?c_d=e\t\x7f~"), QStringLiteral("X"),
         QStringLiteral("X: =?utf-8?q?a=20b=3Fc=5Fd=3De=09=7F~?=")},
        {QString(), QStringLiteral("Subject"), QString()},
        // Copied characters fold at column 68.
        {a49, QStringLiteral("Subject"), prefix + a49 + QStringLiteral("?=")},
        {a49 + QLatin1Char('b'), QStringLiteral("Subject"),
         prefix + a49 + QStringLiteral("?=\n =?utf-8?q?b?=")},
        // A two-byte letter whose second byte would pass column 66 moves
        // whole to the next word.
        {a43 + QStringLiteral("\u00e9"), QStringLiteral("Subject"),
         prefix + a43 + QStringLiteral("=C3=A9?=")},
        {a44 + QStringLiteral("\u00e9"), QStringLiteral("Subject"),
         prefix + a44 + QStringLiteral("?=\n =?utf-8?q?=C3=A9?=")},
        // Four bytes (U+1F600) move whole as well.
        {a43 + QStringLiteral("\U0001F600"), QStringLiteral("Subject"),
         prefix + a43 + QStringLiteral("?=\n =?utf-8?q?=F0=9F=98=80?=")},
    };
    for (const HeaderCase &c : cases)
        EXPECT_EQ(Mime::unstructuredMimeHeaderWithFieldName(c.text, c.field), c.expected)
            << c.text.toStdString();
}

struct ParameterCase {
    QString header;
    QString value;
    QString name;
    QString expected;
};

TEST(HeaderParameter, Table) {
    const QString cd = QStringLiteral("Content-Disposition: attachment");
    const QString a62 = QString(62, QLatin1Char('a'));
    const QString longName = QString(80, QLatin1Char('n'));
    const ParameterCase cases[] = {
        {cd, QStringLiteral("report.txt"), QStringLiteral("filename"),
         cd + QStringLiteral("; filename=report.txt")},
        {cd, QStringLiteral("my file.txt"), QStringLiteral("filename"),
         cd + QStringLiteral("; filename=\"my file.txt\"")},
        {cd, QStringLiteral("a\"b\\c"), QStringLiteral("filename"),
         cd + QStringLiteral("; filename=\"a\\\"b\\\\c\"")},
        {cd, QStringLiteral("a=b;c"), QStringLiteral("filename"),
         cd + QStringLiteral("; filename=\"a=b;c\"")},
        // Non-ASCII, CR and LF always take the extended form.
        {cd, QStringLiteral("caf\u00e9 1%"), QStringLiteral("filename"),
         cd + QStringLiteral("; filename*=utf-8''caf%C3%A9%201%25")},
        {cd, QStringLiteral("caf\u00e9 1%.txt"), QStringLiteral("filename"),
         cd + QStringLiteral(";\n filename*=utf-8''caf%C3%A9%201%25.txt")},
        {cd, QStringLiteral("a\rb*'"), QStringLiteral("filename"),
         cd + QStringLiteral("; filename*=utf-8''a%0Db%2A%27")},
        // A line that would pass 70 characters folds first.
        {QString(65, QLatin1Char('h')), QStringLiteral("x"), QStringLiteral("p"),
         QString(65, QLatin1Char('h')) + QStringLiteral(";\n p=x")},
        {QString(64, QLatin1Char('h')), QStringLiteral("x"), QStringLiteral("p"),
         QString(64, QLatin1Char('h')) + QStringLiteral("; p=x")},
        {QStringLiteral("a\n") + QString(50, QLatin1Char('h')), QStringLiteral("x"),
         QStringLiteral("p"),
         QStringLiteral("a\n") + QString(50, QLatin1Char('h')) + QStringLiteral("; p=x")},
        // Too long for one line: numbered sections, charset in the first.
        {cd, a62, QStringLiteral("filename"),
         cd + QStringLiteral(";\n filename*0*=utf-8''") + QString(49, QLatin1Char('a')) +
             QStringLiteral(";\n filename*1*=") + QString(13, QLatin1Char('a'))},
        // A name too long for any section still ends: a byte a section.
        {QString(), QStringLiteral("abc"), longName,
         QStringLiteral(";\n ") + longName + QStringLiteral("*0*=utf-8''a;\n ") + longName +
             QStringLiteral("*1*=b;\n ") + longName + QStringLiteral("*2*=c")},
    };
    for (const ParameterCase &c : cases) {
        QString header = c.header;
        Mime::appendMimeParameterValueForName(header, c.value, c.name);
        EXPECT_EQ(header, c.expected) << c.value.toStdString();
    }
}

TEST(HeaderParameter, SectionsStayWithinTheLine) {
    QString value;
    for (int i = 0; i < 90; ++i)
        value += (i % 3 == 0) ? QStringLiteral("\u00e9") : QStringLiteral("b");
    QString header = QStringLiteral("Content-Disposition: attachment");
    Mime::appendMimeParameterValueForName(header, value, QStringLiteral("filename"));
    const QStringList lines = header.split(QLatin1Char('\n'));
    ASSERT_GT(lines.size(), 3);
    for (const QString &line : lines) EXPECT_LE(line.size(), 70) << line.toStdString();
    // Escapes are never split.
    for (const QString &line : lines.mid(1, lines.size() - 2))
        EXPECT_TRUE(line.endsWith(QLatin1Char(';'))) << line.toStdString();
}

} // namespace
