// The feed scanners through the updater's three steps, on small fixtures:
// the newest update for this copy (its version and record) or nothing.
#include "JTUpdate/JTUpdateAtomScanner.h"
#include "JTUpdate/JTUpdateRSSScanner.h"
#include "JTUpdate/JTUpdater.h"
#include "TestSupport.h"

#include <QUrl>
#include <gtest/gtest.h>

using namespace JTUpdaterKeys;

namespace {

// Runs fixture feeds and inline property lists through the updater's three processing steps and
// compares the newest version and the record they leave behind. Table tests build a new JTUpdater
// for each entry, call the step through run() or directly, then read latestVersion() and hand
// latestVersionInfo() to expectRecord(). One test drives the scanners without an updater to see
// how result, error and log line relate. Another keeps a single updater across several steps on
// purpose, to show that a step never leaves the result of an earlier one standing.
const QString bundleID = QStringLiteral("com.veltrane.Korvane");

// Lets a table entry choose its processing step as data; run() turns it into the call.
enum class Step { RSS, Atom, MacPAD };

// The returned flag tells whether the data could be read, not whether an update was found: a feed
// that does not list the bundle still gives true, with no version set.
bool run(JTUpdater &updater, Step step, const QByteArray &data) {
    switch (step) {
    case Step::RSS:
        return updater.JTU_processRSS(data);
    case Step::Atom:
        return updater.JTU_processAtom(data);
    case Step::MacPAD:
        return updater.JTU_processMacPADData(data);
    }
    // The three cases return inside the switch, so only a value outside the enumerators gets here;
    // the line gives that path a result too.
    return false;
}

// Compares two records over the union of their keys, so a key that is missing and one that should
// not be there both fail, each named in the message. The checks are EXPECTs, so one call reports
// every differing key and not just the first.
void expectRecord(const QVariantMap &actual, const QVariantMap &expected, const char *row) {
    QStringList keys = actual.keys() + expected.keys();
    // A key present in both maps is in the joined list twice and would be reported twice.
    keys.removeDuplicates();
    for (const QString &key : keys) {
        // value() gives an invalid QVariant for an absent key, so presence has its own check; the
        // comparison below could not tell an absent key from one stored with an invalid value.
        EXPECT_EQ(actual.contains(key), expected.contains(key))
            << row << " key " << key.toStdString();
        EXPECT_EQ(actual.value(key), expected.value(key))
            << row << " key " << key.toStdString() << ": "
            << actual.value(key).toString().toStdString()
            << " != " << expected.value(key).toString().toStdString();
    }
}

// One feed with the copy of the program that reads it and the outcome expected. A row without an
// update has a null version and an empty record, since both are checked.
struct Row {
    const char *name;
    Step step;
    const char *file;
    const char *running; // the running version
    // Has an effect only together with the running version: with true, a 5.0 copy is not offered
    // 6.0b1, but a 5.0b1 copy is.
    bool ignoresPreRelease;
    // Given per row instead of using bundleID, because some rows ask the same feed for another
    // bundle or for one it does not list.
    const char *bundle;
    const char *version; // null: no update
    QVariantMap record;
};

// Builds the expected value for the URL keys as a QUrl, so that records are compared as URLs and
// not as text.
QUrl url(const char *u) {
    return QUrl(QString::fromLatin1(u));
}

TEST(JTUpdateScanners, NewestUpdateForThisCopy) {
    // A record holds a key only where the feed supplies something for it: the 9.0 row has no notes
    // key, and the authentication and critical flags are either true or absent, never false. The
    // three rows on rss2-prerelease.xml differ only in running version and setting: 5.0 ignoring
    // pre-releases gets 5.2, while 5.0b1 with the same setting, or 5.0 with the setting off, gets
    // 6.0b1.
    const Row rows[] = {
        {"RSS 2.0 item with update attributes; channel links and other bundles ignored",
         Step::RSS,
         "rss2-basic.xml",
         "5.0",
         true,
         "com.veltrane.Korvane",
         "5.1",
         {{kJTUpdaterDownloadURL, url("http://example.com/Korvane-5.1.zip")},
          {kJTUpdaterReleaseNotes, QStringLiteral("<p>Faster <b>moves</b>.</p>")},
          {kJTUpdaterReleaseNotesTitle, QStringLiteral("Korvane 5.1")},
          {kJTUpdaterSendAuthData, true},
          {kJTUpdaterCriticalUpdate, true}}},
        {"another bundle",
         Step::RSS,
         "rss2-basic.xml",
         "5.0",
         true,
         "com.example.Other",
         "9.0",
         {{kJTUpdaterDownloadURL, url("http://example.com/Other-9.0.zip")},
          {kJTUpdaterReleaseNotesTitle, QStringLiteral("Other program 9.0")}}},
        {"a bundle the feed does not list",
         Step::RSS,
         "rss2-basic.xml",
         "5.0",
         true,
         "com.example.None",
         nullptr,
         {}},
        {"missing version, url or href, excluded model, newer system; ties keep the first",
         Step::RSS,
         "rss2-edge.xml",
         "5.0",
         true,
         "com.veltrane.Korvane",
         "6.0",
         {{kJTUpdaterDownloadURL, url("http://example.com/first-6.0.zip")},
          {kJTUpdaterReleaseNotesTitle, QStringLiteral("Kept by a negated model pattern")}}},
        {"pre-releases ignored by a final build",
         Step::RSS,
         "rss2-prerelease.xml",
         "5.0",
         true,
         "com.veltrane.Korvane",
         "5.2",
         {{kJTUpdaterDownloadURL, url("http://example.com/5.2.zip")},
          {kJTUpdaterReleaseNotesTitle, QStringLiteral("Final")}}},
        {"pre-releases seen by a beta build",
         Step::RSS,
         "rss2-prerelease.xml",
         "5.0b1",
         true,
         "com.veltrane.Korvane",
         "6.0b1",
         {{kJTUpdaterDownloadURL, url("http://example.com/6.0b1.zip")},
          {kJTUpdaterReleaseNotesTitle, QStringLiteral("Beta")}}},
        {"pre-releases seen when not ignored",
         Step::RSS,
         "rss2-prerelease.xml",
         "5.0",
         false,
         "com.veltrane.Korvane",
         "6.0b1",
         {{kJTUpdaterDownloadURL, url("http://example.com/6.0b1.zip")},
          {kJTUpdaterReleaseNotesTitle, QStringLiteral("Beta")}}},
        {"update-namespace link with rel enclosure",
         Step::RSS,
         "rss2-link.xml",
         "5.0",
         true,
         "com.veltrane.Korvane",
         "5.4",
         {{kJTUpdaterDownloadURL, url("http://example.com/5.4.zip")},
          {kJTUpdaterReleaseNotes, QStringLiteral("Plain & simple.")},
          {kJTUpdaterReleaseNotesTitle, QStringLiteral("Korvane 5.4")}}},
        {"RSS 1.0 with Dublin Core",
         Step::RSS,
         "rss1.xml",
         "5.0",
         true,
         "com.veltrane.Korvane",
         "5.3",
         {{kJTUpdaterDownloadURL, url("http://example.com/5.3.zip")},
          {kJTUpdaterReleaseNotes, QStringLiteral("RSS 1.0 notes")},
          {kJTUpdaterReleaseNotesTitle, QStringLiteral("Korvane 5.3")},
          {kJTUpdaterSendAuthData, true}}},
        {"Atom: update link of the highest format version wins; XHTML content",
         Step::Atom,
         "atom.xml",
         "5.0",
         true,
         "com.veltrane.Korvane",
         "5.6",
         {{kJTUpdaterDownloadURL, url("http://example.com/jtu-v1.zip")},
          {kJTUpdaterReleaseNotes,
           QStringLiteral(
               R"(<p>New <a href="http://example.com/?a=1&amp;b=2">engine</a><br /></p>)")},
          {kJTUpdaterReleaseNotesTitle, QStringLiteral("Korvane 5.6")},
          {kJTUpdaterCriticalUpdate, true}}},
        {"Atom: html title and summary; a later Atom link does not replace",
         Step::Atom,
         "atom-summary.xml",
         "5.0",
         true,
         "com.veltrane.Korvane",
         "5.7",
         {{kJTUpdaterDownloadURL, url("http://example.com/5.7.zip")},
          {kJTUpdaterReleaseNotes, QStringLiteral("<p>Only a summary</p>")},
          {kJTUpdaterReleaseNotesTitle, QStringLiteral("Korvane <b>5.7</b>")}}},
        {"property list with a notes URL",
         Step::MacPAD,
         "macpad.plist",
         "5.0",
         true,
         "com.veltrane.Korvane",
         "5.8",
         {{kJTUpdaterDownloadURL, url("http://example.com/Korvane-5.8.zip")},
          {kJTUpdaterReleaseNotesURL, url("http://example.com/notes-5.8.html")}}},
    };
    for (const Row &row : rows) {
        // A new updater for each row, so the version and record checked below cannot be left over
        // from the row before.
        JTUpdater updater(QString::fromLatin1(row.bundle),
                          JTVersion::versionFromString(QString::fromLatin1(row.running)));
        // Has to come before the step, whose choice of the newest update depends on it.
        updater.setIgnoresPreReleaseSoftware(row.ignoresPreRelease);
        const QByteArray data = readTestData(QString::fromLatin1(row.file));
        // Ends the test on an empty fixture, which would otherwise show up as a puzzling scanner
        // failure.
        ASSERT_FALSE(data.isEmpty()) << row.file;
        // Expected to be true for the row without an update as well: finding nothing is not an
        // error.
        EXPECT_TRUE(run(updater, row.step, data)) << row.name;
        if (row.version) {
            // An ASSERT, because the next line dereferences the optional, which is undefined when
            // it is empty.
            ASSERT_TRUE(updater.latestVersion().has_value()) << row.name;
            EXPECT_EQ(updater.latestVersion()->stringValue(), QString::fromLatin1(row.version))
                << row.name;
        } else {
            EXPECT_FALSE(updater.latestVersion().has_value()) << row.name;
        }
        // Runs for both branches, so a row without a version also proves that no record stayed
        // behind.
        expectRecord(updater.latestVersionInfo(), row.record, row.name);
    }
}

// With the whole fixture the 5.6 entry wins, so the 5.5 entry's link and notes never show. Taking
// the first entry out makes 5.5 the newest and lets its record be checked.
TEST(JTUpdateScanners, AtomSummaryEntryWithAtomLink) {
    // The second entry of atom.xml alone: an Atom link, an empty title, an
    // html summary.
    QByteArray data = readTestData(QStringLiteral("atom.xml"));
    const qsizetype first = data.indexOf("<entry>");
    // Starting one past the first match finds the next tag and not the same one again.
    const qsizetype second = data.indexOf("<entry>", first + 1);
    // Removes everything from the first entry tag up to the second, which keeps the feed's head
    // and the rest of the document in place.
    data.remove(first, second - first);
    JTUpdater updater(bundleID, JTVersion::versionFromString(QStringLiteral("5.0")));
    ASSERT_TRUE(updater.JTU_processAtom(data));
    ASSERT_TRUE(updater.latestVersion());
    EXPECT_EQ(updater.latestVersion()->stringValue(), QStringLiteral("5.5"));
    // There is no title key in the expected record: the entry's empty title must leave the key
    // out, not store an empty string.
    expectRecord(updater.latestVersionInfo(),
                 {{kJTUpdaterDownloadURL, url("http://example.com/5.5.zip")},
                  {kJTUpdaterReleaseNotes, QStringLiteral("<p>Only a summary</p>")},
                  {kJTUpdaterSendAuthData, true}},
                 "atom second entry");
}

// Uses the scanners directly to pin down how their answers go together. A scan that reads the feed
// returns true and sets no error, even when nothing matches the bundle; one that cannot read it
// returns false, sets error() and logs it. In neither of those last two cases is there a most
// recent update.
TEST(JTUpdateScanners, ScannerResultsAndErrors) {
    JTUpdateRSSScanner rss(readTestData(QStringLiteral("rss2-basic.xml")));
    ASSERT_TRUE(rss.scanForUpdatesForBundleWithIdentifier(bundleID));
    ASSERT_TRUE(rss.mostRecentUpdate());
    EXPECT_EQ(rss.mostRecentUpdate()->link->name(), QStringLiteral("enclosure"));
    // The scanner keeps the feed's own text here; in the updater's record for the same item the
    // value is the boolean true.
    EXPECT_EQ(rss.mostRecentUpdate()->critical, QStringLiteral("yes"));
    EXPECT_FALSE(rss.error());

    // A scanner reused on another bundle forgets the first result.
    ASSERT_TRUE(rss.scanForUpdatesForBundleWithIdentifier(QStringLiteral("com.example.None")));
    EXPECT_FALSE(rss.mostRecentUpdate());

    // One input breaks off and must fail, the other can be read but holds no update for this
    // bundle. Both go through the same checks, with wellFormed giving the expected side.
    for (const char *bad : {"truncated.xml", "events.xml"}) {
        const QByteArray data = readTestData(QString::fromLatin1(bad));
        const bool wellFormed = QByteArray(bad) == "events.xml";
        // Created before the scan, so that it is listening when the error is logged.
        LogRecorder log;
        JTUpdateAtomScanner atom(data);
        EXPECT_EQ(atom.scanForUpdatesForBundleWithIdentifier(bundleID), wellFormed) << bad;
        EXPECT_EQ(atom.error().has_value(), !wellFormed) << bad;
        EXPECT_FALSE(atom.mostRecentUpdate()) << bad;
        if (!wellFormed) {
            // Exactly one line per failed scan; the ASSERT also guards the index on the next line.
            ASSERT_EQ(log.recorded().size(), 1);
            EXPECT_TRUE(log.recorded()[0].contains(atom.error()->localizedDescription()));
        }
    }
}

// Each round fills the updater with a real result and then runs a step that finds nothing. Version
// and record must both be gone afterwards, whether the step succeeded on an empty feed or failed
// on unreadable data.
TEST(JTUpdateScanners, EachStepClearsBothResultsFirst) {
    JTUpdater updater(bundleID, JTVersion::versionFromString(QStringLiteral("5.0")));
    const QByteArray good = readTestData(QStringLiteral("rss2-basic.xml"));
    const QByteArray truncated = readTestData(QStringLiteral("truncated.xml"));
    // A readable feed without items. The Atom step gets it as well and returns true, although the
    // root is an RSS one.
    const QByteArray empty = "<rss version=\"2.0\"><channel/></rss>";
    const QByteArray plist = readTestData(QStringLiteral("macpad.plist"));
    struct Next {
        Step step;
        QByteArray data;
        // The expected return value only; the results have to be empty whichever it is.
        bool ok;
    };
    const Next steps[] = {{Step::RSS, empty, true},      {Step::Atom, truncated, false},
                          {Step::MacPAD, "junk", false}, {Step::RSS, truncated, false},
                          {Step::Atom, empty, true},     {Step::MacPAD, QByteArray(), false}};
    for (const Next &next : steps) {
        // Repeated in every round: without a fresh result to clear, the emptiness checks after the
        // first round would prove nothing.
        ASSERT_TRUE(updater.JTU_processRSS(good));
        ASSERT_TRUE(updater.latestVersion());
        ASSERT_FALSE(updater.latestVersionInfo().isEmpty());
        // Lives until the end of the round and takes the lines a failing step logs; they are not
        // examined here.
        LogRecorder quiet;
        EXPECT_EQ(run(updater, next.step, next.data), next.ok);
        EXPECT_FALSE(updater.latestVersion());
        EXPECT_TRUE(updater.latestVersionInfo().isEmpty());
    }
    // The last round ended in a failed property list step, so this also shows that the same
    // updater reads a good list afterwards.
    ASSERT_TRUE(updater.JTU_processMacPADData(plist));
    EXPECT_TRUE(updater.latestVersion());
    // The input on which the fuzzer found libplist's abort.
    EXPECT_TRUE(
        updater.JTU_processMacPADData(readTestData(QStringLiteral("plist-nul-in-string.plist"))));
}

// Puts the entries into the root dictionary as they are, so callers pass finished key and value
// elements. The joining goes by the length of the QByteArray, which lets an entry carry NUL bytes.
QByteArray plistWith(const QByteArray &entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries +
           "</dict></plist>";
}

// Separates two outcomes without an update. A list that lacks a needed part, or does not apply to
// this machine or copy, returns true; a value or root of the wrong type, or data that is no
// property list, returns false. Version and record are empty in both.
TEST(JTUpdateScanners, PropertyListFeeds) {
    // These fragments are joined in different selections, so most cases differ from the accepted
    // one by a single missing or changed entry.
    const QByteArray version = "<key>productVersion</key><string>6.0</string>";
    const QByteArray urls =
        "<key>productDownloadURL</key><array><string>http://example.com/6.zip</string></array>";
    const QByteArray notes = "<key>productReleaseNotes</key><string>Notes as text</string>";
    struct Case {
        const char *name;
        QByteArray data;
        const char *running;
        bool ok;
        const char *version;
        QVariantMap record;
    };
    // Shared by the accepted cases. The version is not part of the record, so it serves for 6.0
    // and 6.0b2 alike.
    const QVariantMap textRecord{{kJTUpdaterDownloadURL, url("http://example.com/6.zip")},
                                 {kJTUpdaterReleaseNotes, QStringLiteral("Notes as text")}};
    // The two minimumSystemVersion cases bracket the system the updater sees: 10.12.4 is accepted,
    // 10.13 is not. The excluded-model pattern .* matches every string, even an empty one, so that
    // case does not depend on the machine running the test.
    const Case cases[] = {
        {"notes as text", plistWith(version + urls + notes), "5.0", true, "6.0", textRecord},
        {"no URL array", plistWith(version + notes), "5.0", true, nullptr, {}},
        {"empty URL array",
         plistWith(version + notes + "<key>productDownloadURL</key><array/>"),
         "5.0",
         true,
         nullptr,
         {}},
        {"neither notes key", plistWith(version + urls), "5.0", true, nullptr, {}},
        {"excluded model",
         plistWith(version + urls + notes +
                   "<key>modelsExcluded</key><array><string>.*</string></array>"),
         "5.0",
         true,
         nullptr,
         {}},
        {"newer system",
         plistWith(version + urls + notes +
                   "<key>minimumSystemVersion</key><string>10.13</string>"),
         "5.0",
         true,
         nullptr,
         {}},
        {"system at the minimum",
         plistWith(version + urls + notes +
                   "<key>minimumSystemVersion</key><string>10.12.4</string>"),
         "5.0", true, "6.0", textRecord},
        {"pre-release cleared for a final build",
         plistWith("<key>productVersion</key><string>6.0b2</string>" + urls + notes),
         "5.0",
         true,
         nullptr,
         {}},
        {"pre-release kept for a beta build",
         plistWith("<key>productVersion</key><string>6.0b2</string>" + urls + notes), "5.0b1", true,
         "6.0b2", textRecord},
        {"a string where the URL array belongs",
         plistWith(version + notes + "<key>productDownloadURL</key><string>http://x/</string>"),
         "5.0",
         false,
         nullptr,
         {}},
        {"a number as version",
         plistWith(urls + notes + "<key>productVersion</key><integer>6</integer>"),
         "5.0",
         false,
         nullptr,
         {}},
        {"an array of numbers as URLs",
         plistWith(version + notes +
                   "<key>productDownloadURL</key><array><integer>1</integer></array>"),
         "5.0",
         false,
         nullptr,
         {}},
        {"a root that is not a dictionary",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>",
         "5.0",
         false,
         nullptr,
         {}},
        {"not a property list", "<plist><dict><key>x", "5.0", false, nullptr, {}},
    };
    for (const Case &c : cases) {
        // The pre-release setting is left untouched, so the 6.0b2 cases also show the default: a
        // 5.0 copy ignores pre-releases, a 5.0b1 copy does not.
        JTUpdater updater(bundleID, JTVersion::versionFromString(QString::fromLatin1(c.running)));
        EXPECT_EQ(updater.JTU_processMacPADData(c.data), c.ok) << c.name;
        EXPECT_EQ(updater.latestVersion().has_value(), c.version != nullptr) << c.name;
        // The EXPECT above reports a missing version but lets the test go on, so the optional is
        // tested again before it is dereferenced.
        if (c.version && updater.latestVersion()) {
            EXPECT_EQ(updater.latestVersion()->stringValue(), QString::fromLatin1(c.version))
                << c.name;
        }
        expectRecord(updater.latestVersionInfo(), c.record, c.name);
    }

    // libplist's string getter aborts on a NUL byte inside a string; such a
    // feed is read like any other.
    JTUpdater updater(bundleID, JTVersion::versionFromString(QStringLiteral("5.0")));
    // The length has to be given, because a QByteArray made from a plain C string would end at the
    // first NUL. It is 30 bytes for the key element, 8 for the opening tag, 4 for the text and 9
    // for the closing tag, 51 together.
    EXPECT_TRUE(updater.JTU_processMacPADData(plistWith(
        version + urls + QByteArray("<key>productReleaseNotes</key><string>a\0\0b</string>", 51))));
    ASSERT_TRUE(updater.latestVersion());
    // Checks only the text before the first NUL and leaves open what becomes of the rest.
    EXPECT_TRUE(
        updater.latestVersionInfo().value(kJTUpdaterReleaseNotes).toString().startsWith(u'a'));
}

} // namespace
