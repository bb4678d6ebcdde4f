/*
 * Checks string helpers that backslash-escape text for a shell, undo the escaping, build argument
 * lines and format byte counts. Escaping and unescaping share one table and must be inverses of
 * each other on it, and the argument functions are held to the same escaping. The size test
 * changes the default locale of the whole process and puts it back at the end.
 */
#include "JTApp/JTNSStringExtensions.h"

#include "JTApp/testing/JTTestSupport.h"

#include <QLocale>
#include <gtest/gtest.h>

using namespace JTNSStringExtensions;

namespace {

TEST(JTNSStringExtensionsTest, EscapesAndUnescapes) {
    // Each pair is checked in both directions. Tab, newline and carriage return turn into a
    // backslash and a letter, while the other special characters stay themselves behind the
    // backslash. Letters outside ASCII pass unchanged.
    const std::pair<QString, QString> cases[] = {
        {"a b$c", "a\\ b\\$c"},
        {"\t", "\\t"},
        {"line\nfeed\r", "line\\nfeed\\r"},
        {"plain-text_1.txt", "plain-text_1.txt"},
        {"|&;<>()$`\\\"' *?[#~=%",
         "\\|\\&\\;\\<\\>\\(\\)\\$\\`\\\\\\\"\\'\\ \\*\\?\\[\\#\\~\\=\\%"},
        {"caf\u00e9 \u65e5", "caf\u00e9\\ \u65e5"},
        {"", ""},
    };
    for (const auto &[text, escaped] : cases) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(stringByEscapingShellCharacters(text), escaped);
        EXPECT_EQ(unescapedString(escaped), text);
    }
    // Unescaping: a backslash takes the next character literally, a map
    // letter stands for its control character, a lone final one is kept.
    EXPECT_EQ(unescapedString(QStringLiteral("a\\qb\\")), QStringLiteral("aqb\\"));
    // The input is two backslashes and an n. The first backslash takes the second literally, which
    // leaves n an ordinary letter, so the result is a backslash and an n and not a newline.
    EXPECT_EQ(unescapedString(QStringLiteral("\\\\n")), QStringLiteral("\\n"));
    // Maps the character to the letter that stands for it; unescaping reads the same map
    // backwards.
    const QHash<QChar, QChar> map{{QChar(u'\0'), QChar(u'0')}};
    EXPECT_EQ(stringByEscapingCharactersInSetWithMap(QString(QChar(u'\0')) + "x",
                                                     QString(QChar(u'\0')), map),
              QStringLiteral("\\0x"));
    // The given map replaces the default one: \0 becomes the null character, but \n is unknown
    // here and falls back to a plain n.
    EXPECT_EQ(unescapedStringWithMap(QStringLiteral("\\0x\\n"), map),
              QString(QChar(u'\0')) + QStringLiteral("xn"));
    // The set decides what is escaped and the map only how. With no map passed, the tab still
    // becomes \t through the default one.
    EXPECT_EQ(stringByEscapingCharactersInSet(QStringLiteral("a-b\tc"), QStringLiteral("-\t")),
              QStringLiteral("a\\-b\\tc"));
}

TEST(JTNSStringExtensionsTest, BuildsArgumentLines) {
    // ls, an empty string and "a b" onto an empty string.
    QString line;
    appendArgument(line, QStringLiteral("ls"));
    appendArgument(line, QStringLiteral(""));
    appendArgument(line, QStringLiteral("a b"));
    EXPECT_EQ(line, QStringLiteral("ls \"\" a\\ b"));

    EXPECT_EQ(stringWithArguments(QString()), QStringLiteral(""));
    // A list among the arguments is flattened, and its items are escaped one by one: x;y becomes
    // x\;y and z follows as a separate word.
    EXPECT_EQ(stringWithArguments(QStringLiteral("cp"),
                                  {QStringLiteral("my file"), QStringList{"x;y", "z"}}),
              QStringLiteral("cp my\\ file x\\;y z"));
    EXPECT_EQ(stringWithArgumentArray({}), QStringLiteral(""));
    EXPECT_EQ(stringWithArgumentArray({QStringLiteral("rm"), QStringLiteral("-f"),
                                       QVariantList{QStringLiteral("a&b")}}),
              QStringLiteral("rm -f a\\&b"));
    EXPECT_EQ(stringByAppendingArguments(QStringLiteral("echo"), {QStringLiteral("$HOME")}),
              QStringLiteral("echo \\$HOME"));
    // An empty argument first on an empty line still leaves its quotes.
    EXPECT_EQ(stringWithArgumentArray({QStringLiteral(""), QStringLiteral("x")}),
              QStringLiteral(" \"\" x"));
}

TEST(JTNSStringExtensionsTest, SizeStrings) {
    // A default-constructed QLocale copies the current default, which is restored below. US
    // English is set because the expected texts contain its separators, as in 1,023 and 2.5.
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    struct Case {
        unsigned long long bytes;
        int base;
        const char *text;
    };
    const unsigned long long KiB = 1024, KB = 1000;
    // Bases 1024 and 2 step by 1024, base 10 by 1000. Exact multiples print without decimals,
    // others with one. One byte short of 1 MB is 1023.999 KB, which rounds to 1,024.0 but keeps
    // the smaller unit. Beyond TB the number simply grows, as in 2,048 TB.
    const Case cases[] = {
        {0, 1024, "0"},
        {1, 1024, "1 bytes"},
        {1023, 1024, "1,023 bytes"},
        {1536, 1024, "1.5 KB"},
        {2048, 1024, "2 KB"},
        {999, 10, "999 bytes"},
        {1000, 10, "1 KB"},
        {1000, 1024, "1,000 bytes"},
        {1500, 10, "1.5 KB"},
        {KiB * KiB - 1, 1024, "1,024.0 KB"},
        {KiB * KiB, 1024, "1 MB"},
        {KB * KB * 5 / 2, 10, "2.5 MB"},
        {KiB * KiB * KiB * 3, 2, "3 GB"},
        {KB * KB * KB * KB, 10, "1 TB"},
        {KiB * KiB * KiB * KiB * 2048, 1024, "2,048 TB"},
        {18446744073709551615ull, 1024, "16,777,216.0 TB"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(sizeStringFromUnsignedLongLong(c.bytes, c.base), QString::fromUtf8(c.text));
    }
    EXPECT_EQ(sizeStringFromUnsignedLongLong(1536), QStringLiteral("1.5 KB"));
    // Reached even after a mismatch, since EXPECT checks, unlike ASSERT ones, do not leave the
    // function.
    QLocale::setDefault(saved);
}

} // namespace
