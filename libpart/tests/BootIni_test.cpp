// The boot paths of a boot menu, found in place.
#include "JTApp/testing/JTTestSupport.h"
#include "libpart/BootIni.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<BootIniEntry> scan(const std::string &text) {
    // The scanner is given a pointer into the text, so the text has to outlive the loop.
    BootIniScanner scanner(text.data(), text.size());
    std::vector<BootIniEntry> entries;
    BootIniEntry e;
    while (scanner.next(&e)) entries.push_back(e);
    return entries;
}

TEST(BootIni, EntriesOfTheDefaultAndTheMenuAreFoundInPlace) {
    const std::string text = "[boot loader]\r\n"
                             "timeout=30\r\n"
                             "default=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS\r\n"
                             "[operating systems]\r\n"
                             "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"XP\" /fastdetect\r\n"
                             "  \tmulti(0)disk(0)rdisk(1)partition(1)\\WINNT\\SYS=\"2000\"\r\n";
    const auto entries = scan(text);
    // The default line counts as an entry as well as the two menu lines, which makes three.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].directory, "WINDOWS");
    EXPECT_EQ(entries[1].directory, "WINDOWS");
    EXPECT_EQ(entries[2].rdisk, 1u);
    // The backslash between the two folder names comes back as a forward slash.
    EXPECT_EQ(entries[2].directory, "WINNT/SYS");
    for (const auto &e : entries) {
        EXPECT_EQ(e.partitionDigits, 1u);
        // The offset points into the original text, so a caller can replace the slot digit there
        // without rebuilding the line.
        EXPECT_EQ(text[e.digitOffset], char('0' + e.partition));
    }
    EXPECT_EQ(entries[0].partition, 2u);
    EXPECT_EQ(entries[2].partition, 1u);
}

// Each row: a text and the entries it holds (their directories, in order),
// and how many times the parse failure is logged.
TEST(BootIni, WhatIsAnEntryAndWhatIsNot) {
    // A failed entry does not end the scan: in the row with no directory first, one failure is
    // logged and C is still found. In the option row the second path is passed over silently, as
    // it belongs to the first entry's line. The number too large is 2 to the power 32, one more
    // than 32 bits hold.
    struct Case {
        const char *name;
        std::string text;
        std::vector<std::string> directories;
        int unparsed;
    } cases[] = {
        {"inside a comment", "; multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n", {}, 0},
        {"inside an option",
         "multi(0)disk(0)rdisk(0)partition(1)\\A=\"x\" /o=x "
         "multi(0)disk(0)rdisk(0)partition(2)\\B\n",
         {"A"},
         0},
        {"after an equals sign", "x=multi(0)disk(0)rdisk(0)partition(1)\\A\n", {"A"}, 0},
        {"no directory, then one",
         "multi(0)disk(0)rdisk(0)partition(1)\\\nmulti(0)disk(0)rdisk(0)partition(3)\\C\n",
         {"C"},
         1},
        {"no backslash", "multi(0)disk(0)rdisk(0)partition(1)WINDOWS\n", {}, 1},
        {"a sign or a blank before a number",
         "multi(0)disk(-1)rdisk(0)partition(1)\\A\n"
         "multi(0)disk(0)rdisk( 0)partition(1)\\B\n",
         {},
         2},
        {"a number too large", "multi(0)disk(4294967296)rdisk(0)partition(1)\\A\n", {}, 1},
        {"two-digit slot", "multi(0)disk(0)rdisk(0)partition(02)\\A\n", {"A"}, 0},
        {"cut at the end", "multi(0)disk(0)rdisk(0)partit", {}, 1},
        {"head only at the end", "multi(", {}, 1},
        {"empty", "", {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A recorder for each row keeps one row's messages out of the next row's count.
        LogRecorder log;
        std::vector<std::string> directories;
        for (const auto &e : scan(c.text)) directories.push_back(e.directory);
        EXPECT_EQ(directories, c.directories);
        EXPECT_EQ(log.count(QStringLiteral("Could not understand boot.ini entry")), c.unparsed);
    }
}

TEST(BootIni, ADirectoryStopsAtItsLimit) {
    const std::string text =
        "multi(0)disk(0)rdisk(0)partition(1)\\" + std::string(3000, 'D') + "\r\n";
    const auto entries = scan(text);
    ASSERT_EQ(entries.size(), 1u);
    // The name has 3000 letters, of which the first 1024 are kept; the entry is shortened, not
    // refused.
    EXPECT_EQ(entries[0].directory.size(), 1024u);
}

} // namespace
