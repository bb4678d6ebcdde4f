// The feed-kind sniffer, the machine-model patterns, the line buffer and the
// archive member check.
#include "JTUpdate/JTLineBuffer.h"
#include "JTUpdate/JTMachineModelChecker.h"
#include "JTUpdate/JTUArchiveMembers.h"
#include "JTUpdate/JTUpdateXMLIdentifier.h"
#include "TestSupport.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>

namespace {

// Tests helpers that do not depend on each other: one names a feed's kind from its root element,
// one holds a machine model against a list of patterns, one turns chunks of bytes into lines, and
// two more check archive member names and tar streams. The helpers that keep state between calls
// are given input in pieces or used repeatedly, since that is where a leftover would show. The
// rest are plain tables of input and expected answer.
TEST(JTUpdateXMLIdentifier, TellsTheKindFromTheRoot) {
    struct Case {
        const char *xml;
        // In the table below 1 is a property list, 2 RSS with an rss root, 3 RSS 1.0 in RDF, 4
        // Atom, and 0 anything else, including empty or unparsable input.
        int kind;
    };
    // For Atom the namespace counts and the prefix does not: a:feed bound to the Atom namespace
    // gives 4, a bare feed element gives 0.
    const Case cases[] = {
        {R"(<?xml version="1.0"?><!DOCTYPE plist><plist version="1.0"><dict/></plist>)", 1},
        {R"(<rss version="2.0"><channel/></rss>)", 2},
        {R"(<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://purl.org/rss/1.0/"><channel/></rdf:RDF>)",
         3},
        {R"(<feed xmlns="http://www.w3.org/2005/Atom"><title/></feed>)", 4},
        {R"(<a:feed xmlns:a="http://www.w3.org/2005/Atom"/>)", 4},
        {R"(<feed><title/></feed>)", 0},
        // The RSS 1.0 namespace bound only to a prefix does not count.
        {R"(<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns:rss="http://purl.org/rss/1.0/"><rss:channel/></rdf:RDF>)",
         0},
        // Only the root decides.
        {R"(<html><rss/><plist/></html>)", 0},
        {"", 0},
        {"not xml at all", 0},
        {"<!-- only a comment -->", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(JTUpdateXMLIdentifier::identifier().kindOfData(c.xml), c.kind) << c.xml;
    // One identifier answers again and again.
    JTUpdateXMLIdentifier identifier;
    // These indexes follow the order of the table: 3 is the Atom feed, 1 the rss root and 5 the
    // feed without a namespace. Ending on 0 shows that the kind found before is not kept.
    EXPECT_EQ(identifier.kindOfData(cases[3].xml), 4);
    EXPECT_EQ(identifier.kindOfData(cases[1].xml), 2);
    EXPECT_EQ(identifier.kindOfData(cases[5].xml), 0);
}

// Patterns are tried in order and the first that matches gives the answer: true for a plain one,
// false for one starting with an exclamation mark. MacBookPro11,1 stops at the negated pattern and
// gets false although .* would match too, while iMac14,2 passes it and gets true from .*. Without
// a match the default is returned.
TEST(JTMachineModelChecker, FirstMatchingPatternDecides) {
    const QStringList negatedFamily{QStringLiteral("!^MacBook"), QStringLiteral(".*")};
    struct Case {
        const char *model;
        QStringList patterns;
        bool defaultValue;
        bool expected;
    };
    // Where a pattern decides, the default is the opposite of the expected answer, so falling
    // through cannot pass for a match. The Air case shows that a pattern may match in the middle
    // of a model name.
    const Case cases[] = {
        {"MacBookPro11,1", negatedFamily, true, false},
        {"iMac14,2", negatedFamily, false, true},
        {"iMac14,2", {QStringLiteral("Book"), QStringLiteral("^iMac")}, false, true},
        {"MacPro6,1", {QStringLiteral("Book")}, false, false},
        {"MacPro6,1", {QStringLiteral("Book")}, true, true},
        {"MacBookAir7,2", {QStringLiteral("Air")}, false, true},
        {"", {}, true, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(JTMachineModelChecker::isMachineInModelsDefaultingTo(QString::fromUtf8(c.model),
                                                                       c.patterns, c.defaultValue),
                  c.expected)
            << c.model << " " << c.patterns.join('|').toStdString();
}

TEST(JTMachineModelChecker, BadPatternsAreLoggedAndSkipped) {
    // Not all of these are plain syntax errors: (a{999}){999} is refused for nested counts that
    // multiply to 998001 repetitions.
    const QStringList bad{QStringLiteral("("), QStringLiteral("[a"), QStringLiteral("!*+{"),
                          QStringLiteral("(a{999}){999}"),
                          QStringLiteral("5") + QStringLiteral("+").repeated(20)};
    // Running both defaults shows that the caller's value comes back, not a fixed answer.
    for (const bool defaultValue : {false, true}) {
        LogRecorder log;
        EXPECT_EQ(JTMachineModelChecker::isMachineInModelsDefaultingTo(QStringLiteral("Mac"), bad,
                                                                       defaultValue),
                  defaultValue);
        // One line per pattern, in list order. The leading negation mark is removed before the
        // pattern is logged, and the mark at the end belongs to the message, so !*+{ appears as
        // *+{!.
        EXPECT_EQ(log.recorded(),
                  (QStringList{"Bad reg. expr. for model: (!", "Bad reg. expr. for model: [a!",
                               "Bad reg. expr. for model: *+{!",
                               "Bad reg. expr. for model: (a{999}){999}!",
                               "Bad reg. expr. for model: 5++++++++++++++++++++!"}));
    }
    // A bad pattern does not hide a later good one.
    EXPECT_TRUE(JTMachineModelChecker::isMachineInModelsDefaultingTo(
        QStringLiteral("Mac"), {QStringLiteral("("), QStringLiteral("ac")}, false));
    // Ordinary repetition stays allowed.
    EXPECT_TRUE(JTMachineModelChecker::isMachineInModelsDefaultingTo(
        QStringLiteral("MacBookPro11,1"), {QStringLiteral("^MacBookPro[0-9]+,[0-9]{1,2}$")},
        false));
}

TEST(JTMachineModelChecker, MachineIsTheProductNameWithoutItsLineEnd) {
    JTMachineModelChecker checker;
    const QString machine = checker.machine();
    // The limit is in bytes, hence the conversion to UTF-8 before measuring.
    EXPECT_LE(machine.toUtf8().size(), 63);
    EXPECT_FALSE(machine.contains(QLatin1Char('\n')));
    QFile file(JTMachineModelChecker::modelPath());
    if (file.open(QIODevice::ReadOnly)) {
        QByteArray expected = file.readAll();
        if (expected.endsWith('\n')) expected.chop(1);
        EXPECT_EQ(machine.toUtf8(), expected.left(63));
    } else {
        // A system without the model file gives an empty name, not an error.
        EXPECT_TRUE(machine.isEmpty());
    }
    // Comparing addresses shows that machine() returns a reference to one stored string and not a
    // new string per call.
    EXPECT_EQ(&checker.machine(), &checker.machine());
}

// A line ends at the newline, which is dropped, while a carriage return before it stays. Bytes
// after the last newline wait for more: "sec" gives nothing until "ond" and a newline arrive, and
// then "second" comes out whole.
TEST(JTLineBuffer, CutsLines) {
    JTLineBuffer buffer;
    EXPECT_FALSE(buffer.nextLine());
    buffer.appendData("first\r\nsec");
    EXPECT_EQ(buffer.nextLine(), QStringLiteral("first\r"));
    EXPECT_FALSE(buffer.nextLine());
    buffer.appendBytesLength("ond\n\nthi", 8);
    EXPECT_EQ(buffer.nextLine(), QStringLiteral("second"));
    // An empty line is a value, an empty string, and so differs from the missing value that means
    // no complete line is waiting.
    EXPECT_EQ(buffer.nextLine(), QStringLiteral(""));
    EXPECT_FALSE(buffer.nextLine());
    // An invalid line is consumed; the next call answers the following one.
    buffer.appendData("rd\nbad \xFF\xFE line\n\xC3\xA9t\xC3\xA9\n");
    EXPECT_EQ(buffer.nextLine(), QStringLiteral("third"));
    // A missing value can therefore mean a dropped line as well as a drained buffer.
    EXPECT_FALSE(buffer.nextLine());
    EXPECT_EQ(buffer.nextLine(), QString::fromUtf8("\xC3\xA9t\xC3\xA9"));
    EXPECT_FALSE(buffer.nextLine());
    // A character cut between two appends is whole once the line is.
    buffer.appendData("\xE2\x98");
    EXPECT_FALSE(buffer.nextLine());
    buffer.appendData("\x83\n");
    EXPECT_EQ(buffer.nextLine(), QString::fromUtf8("\xE2\x98\x83"));
}

} // namespace

// Member names and link targets: what stays inside the folder and what
// does not.
TEST(ArchiveMembers, NamesAndLinkTargets) {
    // Korvane/../x is refused although it would resolve to a place inside the folder. A symbolic
    // link's target counts from the folder holding the link: from Korvane/lib, two steps up is
    // still the top and accepted, three are not.
    struct Case {
        const char *name;
        const char *target; // null: not a link
        // A hard link's target counts from the top of the archive, like a member name, and not
        // from the link's own folder.
        bool hard;
        bool safe;
    } cases[] = {
        {"Korvane/bin/Korvane", nullptr, false, true},
        {"./Korvane/a", nullptr, false, true},
        {"Korvane/../x", nullptr, false, false},
        {"..", nullptr, false, false},
        {"/etc/passwd", nullptr, false, false},
        {"", nullptr, false, false},
        {"Korvane/lib/l", "../bin/Korvane", false, true},
        {"Korvane/lib/l", "../../Korvane", false, true},
        {"Korvane/lib/l", "../../../x", false, false},
        {"Korvane/l", "/etc", false, false},
        {"l", "..", false, false},
        {"Korvane/h", "Korvane/bin/Korvane", true, true},
        {"Korvane/h", "../x", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " -> " + (c.target ? c.target : "-"));
        // The target is looked at only for links whose own name has passed, so a refusal in the
        // link cases, which have acceptable names, comes from the target.
        const bool safe = jtu_member_path_safe(c.name) &&
                          (!c.target || jtu_link_target_safe(c.name, c.target, c.hard));
        EXPECT_EQ(safe, c.safe);
    }
}

// A stream cut inside a member, a damaged header and one fed a byte at a
// time.
TEST(ArchiveMembers, TarStreams) {
    // Three blocks of 512 bytes: the header, the data block with 5 bytes of content and zero
    // padding, and a block of zeros.
    QByteArray tar(1024 + 512, '\0');
    // Writes a ustar header at the given offset. Numbers are stored as octal text, so a size of 5
    // becomes 00000000005.
    auto header = [&](int at, const char *name, char type, int size) {
        char *h = tar.data() + at;
        std::memset(h, 0, 512);
        // Copies at most 99 bytes into the 100-byte field, so the zero from the memset still ends
        // a long name.
        std::strncpy(h, name, 99);
        std::snprintf(h + 100, 8, "%07o", 0644);
        std::snprintf(h + 124, 12, "%011o", size);
        h[156] = type;
        // The literal is split because \0 followed by 00 would be read as a single octal escape;
        // this way the eight bytes are ustar, a NUL and two zero digits.
        std::memcpy(h + 257,
                    "ustar\0"
                    "00",
                    8);
        // The checksum counts its own field as eight spaces, so this must follow the other fields
        // and precede the sum.
        std::memset(h + 148, ' ', 8);
        unsigned sum = 0;
        // Summed as unsigned bytes, as plain char may be signed.
        for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(h[i]);
        std::snprintf(h + 148, 8, "%06o", sum);
    };
    header(0, "Korvane/a", '0', 5);
    std::memcpy(tar.data() + 512, "hello", 5);
    {
        JTUTarMemberCheck check;
        for (char c : tar) ASSERT_TRUE(check.feed(&c, 1));
        EXPECT_TRUE(check.finish()); // the end blocks
    }
    {
        JTUTarMemberCheck check;
        // The cut lies 88 bytes into the data block, after the content but within its padding.
        // What has arrived is in order, so feed() accepts it and finish() is what reports the
        // missing rest.
        EXPECT_TRUE(check.feed(tar.constData(), 600));
        EXPECT_FALSE(check.finish());
    }
    {
        // Raises the byte sum by 13 without touching the stored checksum. It changes the shared
        // buffer, so this part has to run last.
        tar[0] = 'X'; // the checksum no longer matches
        JTUTarMemberCheck check;
        EXPECT_FALSE(check.feed(tar.constData(), size_t(tar.size())));
        EXPECT_EQ(check.error(), "damaged tar header");
    }
}
