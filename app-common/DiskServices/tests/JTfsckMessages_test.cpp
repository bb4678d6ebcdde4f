// The checker's output through the line buffer and the "-g" parser: lines
// cut from arbitrary reads, placeholders, progress, and malformed lines.
#include "DiskServices/JTfsckLineBuffer.h"
#include "DiskServices/JTfsckMessages.h"

#include <gtest/gtest.h>

namespace {

using Kind = JTfsckMessage::Kind;

TEST(JTfsckLineBuffer, LinesComeWholeWhateverTheReads) {
    JTfsckLineBuffer buffer = JTfsckLineBuffer::lineBuffer();
    EXPECT_EQ(buffer.nextLine(), std::nullopt);
    buffer.appendBytesLength("(S, \"a\", 0)\n(4", 14);
    EXPECT_EQ(buffer.nextLine(), QStringLiteral("(S, \"a\", 0)"));
    EXPECT_EQ(buffer.nextLine(), std::nullopt);
    buffer.appendData("2)\n\n");
    EXPECT_EQ(buffer.nextLine(), QStringLiteral("(42)"));
    EXPECT_EQ(buffer.nextLine(), QString());
    EXPECT_EQ(buffer.nextLine(), std::nullopt);
    // Bytes that are not UTF-8 show as replacement characters.
    buffer.appendData(QByteArray("caf\xc3\xa9 \xff\xfe ok\n"));
    EXPECT_EQ(buffer.nextLine(), QString::fromUtf8("caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd ok"));
}

TEST(JTfsckMessages, FormsOfLines) {
    JTfsckMessageParser parser;
    auto m = parser.parseLine(QStringLiteral("(S, \"Checking %@ volume.\", 1)"));
    EXPECT_EQ(m, std::nullopt);
    m = parser.parseLine(QStringLiteral("(42) is an argument here"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, Kind::message);
    EXPECT_EQ(m->type, QStringLiteral("S"));
    EXPECT_EQ(m->arguments, QStringList{QStringLiteral("(42) is an argument here")});

    m = parser.parseLine(QStringLiteral("  (42)"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, Kind::progress);
    EXPECT_EQ(m->progress, 42);

    m = parser.parseLine(QStringLiteral("(E, \"%@\", 0)"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, QStringLiteral("E"));
    EXPECT_TRUE(m->arguments.isEmpty());

    m = parser.parseLine(QStringLiteral("ERROR: no volume"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, Kind::other);
    EXPECT_EQ(m->text, QStringLiteral("ERROR: no volume"));
}

TEST(JTfsckMessages, MalformedLinesAreIgnored) {
    const char *lines[] = {
        "(",
        "()",
        "(S)",
        "(S \"x\", 0)",
        "(, \"x\", 0)",
        "(S, x, 0)",
        "(S, \"unterminated, 0)",
        "(S, \"x\" 0)",
        "(S, \"x\",)",
        "(S, \"x\", -1)",
        "(S, \"x\", abc)",
        "(S, \"x\\",
    };
    for (const char *line : lines) {
        JTfsckMessageParser parser;
        EXPECT_EQ(parser.parseLine(QString::fromUtf8(line)), std::nullopt) << line;
        // The next line is read afresh: nothing was left pending.
        const auto after = parser.parseLine(QStringLiteral("plain"));
        ASSERT_TRUE(after) << line;
        EXPECT_EQ(after->kind, Kind::other) << line;
    }
}

TEST(JTfsckMessages, Placeholders) {
    const QStringList two{QStringLiteral("one"), QStringLiteral("two")};
    struct Case {
        const char *format;
        QStringList arguments;
        const char *expanded;
    } cases[] = {
        {"%2$@ %1$@", two, "two one"},
        {"%@ and %@", two, "one and two"},
        {"%@ %@ %@", two, "one two @"},
        {"%@", {}, "@"},
        {"100%%", {}, "100%"},
        {"end %", {}, "end @"},
        {"%d items", {}, "@d items"},
        {"%3$@|%0$@|%1$", two, "||$"},
        {"%99999999999999999999$@x", two, "x"},
        {"no placeholders", two, "no placeholders"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(JTfsckExpandFormat(QString::fromUtf8(c.format), c.arguments),
                  QString::fromUtf8(c.expanded))
            << c.format;
}

} // namespace
