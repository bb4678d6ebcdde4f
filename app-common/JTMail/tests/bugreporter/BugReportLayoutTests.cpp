// The report's layout, its rich text and the RTFD document.
#include "JTApp/testing/JTTestSupport.h"
#include "JTMail/JTBugReport.h"
#include "JTMail/JTBugReporter.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// The wording is repeated here in full, so a change to the report's text shows up as a failing
// test.
const QString note = QStringLiteral(
    "The files attached to this bug report are compressed to minimize storage requirements and "
    "for the convenience of users with low-bandwidth Internet connections. If you wish to view "
    "them they can be easily expanded using functionality built in to Mac OS X.");

// Fills a report for the given type. Without texts the three free text fields are empty, and an
// empty field must drop its whole section, heading included.
JTBugReport::Fields fields(int type, bool texts) {
    return {"Korvane",
            "5.1",
            "512",
            JTBugReporter::reportTypeName(type),
            texts ? "It broke" : "",
            texts ? "Step one\nStep two" : "",
            texts ? "Nothing else" : ""};
}

TEST(BugReportLayout, SectionsInOrder) {
    const QList<JTFileWrapper> two{{"hfs-abc123.log.gz", "A"}, {"SystemProfile-x.spx.gz", "B"}};
    const QString head = QStringLiteral("Product\nKorvane 5.1 (512)\n\nReport Type\n");
    const QString texts = QStringLiteral("\nShort Description\nIt broke\n"
                                         "\nFull Description\nStep one\nStep two\n"
                                         "\nAdditional Information\nNothing else\n");
    // Each file stands as one U+FFFC, the object replacement character. Two files give two of them
    // side by side on one line, closed by a single line end.
    const QString attachments =
        QStringLiteral("\nAttachments\n") + note + "\n\n" + QChar(0xFFFC) + QChar(0xFFFC) + "\n";
    // Covers the report with and without texts and files. Types 0 to 3 have names of their own; 7
    // and -1 lie outside on either side and must give the unknown type instead of failing.
    const struct {
        int type;
        bool texts;
        QList<JTFileWrapper> files;
        QString expected;
    } cases[] = {
        {0, false, {}, head + "Feature Request\n"},
        {1, true, {}, head + "Minor Bug\n" + texts},
        {2, false, two, head + "Major Bug\n" + attachments},
        {3, true, two, head + "Crasher Bug\n" + texts + attachments},
        {7, false, {}, head + "Unknown Bug Type\n"},
        {-1,
         true,
         {two[0]},
         head + "Unknown Bug Type\n" + texts + "\nAttachments\n" + note + "\n\n" + QChar(0xFFFC) +
             "\n"},
    };
    for (const auto &c : cases) {
        const JTBugReport report(fields(c.type, c.texts), c.files);
        EXPECT_EQ(report.message().string(), c.expected) << c.type;
        QList<JTFileWrapper> attached;
        // Attachments hang on runs of the string; runs of plain text have none and are passed
        // over.
        for (const JTAttributedString::Run &run : report.message().runs())
            if (run.attachment) attached << *run.attachment;
        // Asserted before the loop, which uses one index for both lists.
        ASSERT_EQ(attached.size(), c.files.size());
        for (qsizetype i = 0; i < attached.size(); ++i)
            EXPECT_EQ(attached[i].preferredFilename, c.files[i].preferredFilename);
    }
}

// Saved, the document is a folder that unrtf reads and that holds the files.
TEST(BugReportLayout, RTFDDocument) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    JTBugReport::Fields f = fields(3, true);
    // Braces and the backslash are control characters in RTF and must be escaped, or they would
    // change the document's structure. The last letter lies beyond ASCII.
    f.shortDescription = QStringLiteral("Braces {} and \\ and é");
    const JTBugReport report(f, {{"hfs-abc123.log.gz", "A"}, {"CrashLog-x.log.gz", "BB"}});
    const QString path = dir.filePath("Report.rtfd");
    // Writing this file also creates the document's folder, so the save below meets a folder that
    // already exists.
    ASSERT_TRUE(writeFile(path + "/stale", "old")); // replaced whole
    JTError error;
    ASSERT_TRUE(report.writeRTFD(path, &error)) << error.description().toStdString();
    // The complete listing is compared, so the stale file must be gone. Sorting by name respects
    // case here, which puts the capitals before "hfs".
    EXPECT_EQ(QDir(path).entryList(QDir::Files, QDir::Name),
              (QStringList{"CrashLog-x.log.gz", "TXT.rtf", "hfs-abc123.log.gz"}));
    EXPECT_EQ(readFile(path + "/hfs-abc123.log.gz"), "A");
    EXPECT_EQ(readFile(path + "/CrashLog-x.log.gz"), "BB");
    const QByteArray rtf = readFile(path + "/TXT.rtf");
    // The closing brace right after each heading ends the bold group, so the text that follows is
    // plain.
    for (const char *bold :
         {"{\\b Product}", "{\\b Report Type}", "{\\b Short Description}", "{\\b Attachments}"})
        EXPECT_TRUE(rtf.contains(bold)) << bold;
    // One graphic for each attached file; the next check ties the name in it to the file in the
    // folder.
    EXPECT_EQ(rtf.count("\\NeXTGraphic "), 2);
    EXPECT_TRUE(rtf.contains("\\NeXTGraphic hfs-abc123.log.gz "));
    // Beyond ASCII as Unicode escapes (unrtf's text output shows them as "?").
    EXPECT_TRUE(rtf.contains("and \\u233?"));

    // unrtf reads the document independently of the code that wrote it, so mistakes in escaping or
    // in the nesting of groups show in its output.
    const ProcessResult text =
        runProgram(QStringLiteral("unrtf"), {QStringLiteral("--text"), path + "/TXT.rtf"});
    ASSERT_EQ(text.exitCode, 0) << text.err.toStdString();
    const QString shown = QString::fromUtf8(text.out);
    // The expected description stops just before its last letter, because unrtf's text output does
    // not show that one as written.
    for (const char *expected :
         {"Product", "Korvane 5.1 (512)", "Report Type", "Crasher Bug", "Short Description",
          "Braces {} and \\ and ", "Full Description", "Step one", "Step two",
          "Additional Information", "Nothing else", "Attachments", "compressed to minimize"})
        EXPECT_TRUE(shown.contains(QString::fromUtf8(expected))) << expected << "\n"
                                                                 << text.out.toStdString();
    // A place that cannot be written is an error, not a document.
    EXPECT_FALSE(report.writeRTFD(dir.filePath("missing/Report.rtfd"), &error));
    // The parent folder "missing" was not created, so the save fails and must have filled in the
    // error.
    EXPECT_FALSE(error.domain().isEmpty());
}

} // namespace
