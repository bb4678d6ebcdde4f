// The checker's output through the line buffer and the "-g" parser: lines
// cut from arbitrary reads, placeholders, progress, and malformed lines.
#include "DiskServices/JTfsckLineBuffer.h"
#include "DiskServices/JTfsckMessages.h"

#include "fixture_support.h"

#include <fstream>
#include <gtest/gtest.h>

namespace {

using Kind = JTfsckMessage::Kind;

// Follows checker output through its stages: JTfsckLineBuffer cuts bytes into lines,
// JTfsckMessageParser turns lines into messages, and JTfsckExpandFormat puts the arguments into a
// message's format. The parser keeps state between calls, because a message that announces
// arguments is held back until that many more lines have come. The first tests take each stage
// alone with literal input. The last one joins them in readOutput() and runs the checker program
// on an image that it damages, checks, repairs and finally overwrites.
TEST(JTfsckLineBuffer, LinesComeWholeWhateverTheReads) {
    JTfsckLineBuffer buffer = JTfsckLineBuffer::lineBuffer();
    EXPECT_EQ(buffer.nextLine(), std::nullopt);
    // The length covers eleven bytes of the first line, its newline and the two bytes "(4", which
    // wait until the next append completes them to "(42)".
    buffer.appendBytesLength("(S, \"a\", 0)\n(4", 14);
    EXPECT_EQ(buffer.nextLine(), QStringLiteral("(S, \"a\", 0)"));
    EXPECT_EQ(buffer.nextLine(), std::nullopt);
    buffer.appendData("2)\n\n");
    EXPECT_EQ(buffer.nextLine(), QStringLiteral("(42)"));
    // A blank line is a value holding an empty string; nullopt means that no complete line is
    // left.
    EXPECT_EQ(buffer.nextLine(), QString());
    EXPECT_EQ(buffer.nextLine(), std::nullopt);
    // Bytes that are not UTF-8 show as replacement characters.
    buffer.appendData(QByteArray("caf\xc3\xa9 \xff\xfe ok\n"));
    // The valid two-byte character survives, while 0xff and 0xfe become one replacement character
    // each.
    EXPECT_EQ(buffer.nextLine(), QString::fromUtf8("caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd ok"));
}

TEST(JTfsckMessages, FormsOfLines) {
    JTfsckMessageParser parser;
    auto m = parser.parseLine(QStringLiteral("(S, \"Checking %@ volume.\", 1)"));
    // The count of 1 announces one argument line, so there is no message yet.
    EXPECT_EQ(m, std::nullopt);
    // While an argument is due, the line is taken whole, even though it starts like a progress
    // line.
    m = parser.parseLine(QStringLiteral("(42) is an argument here"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, Kind::message);
    EXPECT_EQ(m->type, QStringLiteral("S"));
    EXPECT_EQ(m->arguments, QStringList{QStringLiteral("(42) is an argument here")});

    m = parser.parseLine(QStringLiteral("  (42)"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, Kind::progress);
    EXPECT_EQ(m->progress, 42);

    // A count of 0 completes the message at once, although its placeholder has nothing to fill it.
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
        // Each line gets its own parser. Had a bad line left an argument count behind, "plain"
        // would be swallowed as an argument instead of coming back as other.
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
    // Numbered placeholders count from 1, so %3$@ and %0$@ vanish with two arguments, as does a
    // number too large for 64 bits. A plain %@ with no argument left shows as "@", and so does a
    // lone % at the end.
    for (const Case &c : cases)
        EXPECT_EQ(JTfsckExpandFormat(QString::fromUtf8(c.format), c.arguments),
                  QString::fromUtf8(c.expanded))
            << c.format;
}

} // namespace

namespace {

// Every line the checker program prints, read as the volume checker reads
// it: nothing is ignored, and the messages say what the run found.
struct Reading {
    // Any message whose type is not E goes into status.
    QStringList status, errors, other;
    QList<int> progress;
    // These two are equal only if each line became part of some result, which shows that the
    // parser ignored nothing.
    qsizetype lines = 0, accounted = 0;
};

Reading readOutput(const std::string &output) {
    Reading r;
    JTfsckLineBuffer buffer;
    JTfsckMessageParser parser;
    buffer.appendData(QByteArray::fromStdString(output));
    // A blank line does not end the loop, because the optional still holds a value.
    while (auto line = buffer.nextLine()) {
        ++r.lines;
        const auto m = parser.parseLine(*line);
        // Nothing comes back for an ignored line, nor for one that waits for its arguments; the
        // second kind is made up for when the message is complete.
        if (!m) continue;
        if (m->kind == Kind::message) {
            // A message with two arguments came from three lines, so it adds 3.
            r.accounted += 1 + m->arguments.size();
            (m->type == QStringLiteral("E") ? r.errors : r.status)
                .append(JTfsckExpandFormat(m->format, m->arguments));
        } else {
            ++r.accounted;
            if (m->kind == Kind::progress)
                r.progress.append(m->progress);
            else
                r.other.append(m->text);
        }
    }
    return r;
}

TEST(JTfsckMessages, TheCheckerProgramsOutput) {
    hfs_test::FixtureImage fixture("small-frag");
    ASSERT_TRUE(fixture.ok()) << fixture.error();
    std::string bytes;
    ASSERT_TRUE(hfs_test::read_file(fixture.path(), &bytes));
    // The volume header starts at byte 1024 and its big-endian free-block count takes bytes 48 to
    // 51, so this changes the lowest byte. The count is wrong even if the sum wraps.
    bytes[1024 + 51] = char(bytes[1024 + 51] + 5); // the free-block count
    hfs_test::TempDir dir;
    const std::string image = dir.path() + "/damaged.img";
    std::ofstream(image, std::ios::binary) << bytes;

    hfs_test::ToolResult run = hfs_test::run_tool({KORVANE_FSCK_HFS, "-fgn", image});
    // Exit status 4 means that errors were found and left alone, so the next run meets the same
    // damage.
    EXPECT_EQ(run.status, 4);
    Reading r = readOutput(run.out);
    EXPECT_EQ(r.accounted, r.lines) << run.out;
    EXPECT_TRUE(r.errors.contains(QStringLiteral("Volume is inconsistent and needs repair")))
        << run.out;
    EXPECT_EQ(r.status.last(), QStringLiteral("The volume small-frag needs to be repaired."));
    EXPECT_TRUE(r.other.isEmpty());

    run = hfs_test::run_tool({KORVANE_FSCK_HFS, "-fgy", image});
    // Exit status 1 means that errors were found and corrected.
    EXPECT_EQ(run.status, 1);
    r = readOutput(run.out);
    EXPECT_EQ(r.accounted, r.lines) << run.out;
    EXPECT_EQ(r.status.last(), QStringLiteral("The volume small-frag was repaired successfully."));
    EXPECT_EQ(r.progress.last(), 100);

    // Not HFS+: an "ERROR:" line and no error messages.
    std::ofstream(image, std::ios::binary | std::ios::trunc) << std::string(1 << 20, '\0');
    run = hfs_test::run_tool({KORVANE_FSCK_HFS, "-fgn", image});
    // Exit status 8 stands for a failure of the check itself, not for a damaged volume.
    EXPECT_EQ(run.status, 8);
    r = readOutput(run.out);
    EXPECT_TRUE(r.errors.isEmpty());
    ASSERT_EQ(r.other.size(), 1);
    EXPECT_TRUE(r.other[0].startsWith(QStringLiteral("ERROR:")));
}

} // namespace
