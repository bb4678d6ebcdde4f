// Gathering a report's files: the logs of both Library folders, the crash
// logs, the redirected log, the system profile, and their compression.
#include "BugReporterEnvironment.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <plist/plist.h>
#include <unistd.h>

namespace {

// Uses the system's gzip by its fixed path, so it keeps working when a test points the reporter's
// own gzip path elsewhere.
QByteArray gunzip(const QByteArray &compressed) {
    const ProcessResult r =
        runProgram(QStringLiteral("/usr/bin/gzip"), {QStringLiteral("-dc")}, compressed);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    return r.out;
}

// The names of the disks (with their partitions) in a profile or listing.
QStringList diskNames(plist_t disks) {
    QStringList names;
    // A null list, as found for a disk without partitions, ends the recursion with no names.
    for (uint32_t i = 0; disks && i < plist_array_get_size(disks); ++i) {
        // The array keeps ownership of its items, so they are not freed here; the string read
        // below is a copy and has to be.
        plist_t disk = plist_array_get_item(disks, i);
        char *name = nullptr;
        if (plist_t n = plist_dict_get_item(disk, "name")) plist_get_string_val(n, &name);
        // A disk without a name adds an empty entry, so it still shows in a comparison.
        names << QString::fromUtf8(name ? name : "");
        free(name);
        names += diskNames(plist_dict_get_item(disk, "children"));
    }
    return names;
}

// Walks the JSON in the same order as the overload above, each disk before its children, so the
// two results can be compared directly.
QStringList diskNames(const QJsonArray &disks) {
    QStringList names;
    for (const QJsonValue &disk : disks) {
        names << disk[QStringLiteral("name")].toString();
        names += diskNames(disk[QStringLiteral("children")].toArray());
    }
    return names;
}

class Gathering : public BugReporterEnvironment {
  protected:
    void SetUp() override {
        BugReporterEnvironment::SetUp();
        // The lambda uses the fixture. The connection ends with the reporter, which TearDown
        // destroys while the fixture still exists.
        QObject::connect(reporter.get(), &JTBugReporter::currentStatusChanged,
                         [this](const QString &s) { statuses << s; });
    }
    std::optional<QList<JTFileWrapper>> gather() {
        auto files = reporter->gatherLogFiles();
        // Delivers the events posted during gathering without an event loop, so status changes
        // that come through the queue are in the list before a test looks at it.
        QCoreApplication::sendPostedEvents();
        return files;
    }
    // The attachments' names (without their random part) and contents.
    static QList<std::pair<QString, QByteArray>> contents(const QList<JTFileWrapper> &files) {
        // Matches a dash and six letters or digits before a dot or the end of the name.
        // "hfs-abc123.log" becomes "hfs.log": the replacement puts back the dot, or nothing at the
        // end.
        static const QRegularExpression random(QStringLiteral("-[A-Za-z0-9]{6}(\\.|$)"));
        QList<std::pair<QString, QByteArray>> list;
        for (const JTFileWrapper &f : files) {
            EXPECT_TRUE(f.preferredFilename.endsWith(QStringLiteral(".gz")))
                << f.preferredFilename.toStdString();
            // Takes off the three characters of ".gz" first, so that a name without another
            // extension ends in its random part.
            QString name = f.preferredFilename.chopped(3);
            name.replace(random, QStringLiteral("\\1"));
            list.append({name, gunzip(f.regularFileContents)});
        }
        return list;
    }
    // Grows over the whole test; gathering twice adds to the same list.
    QStringList statuses;
};

using Files = QList<std::pair<QString, QByteArray>>;

TEST_F(Gathering, MinorBugTakesTheLogsOfBothLibrariesAndTheRedirectedLogOnce) {
    // Both Library folders get a log of this name, and neither may hide the other.
    ASSERT_TRUE(writeFile(userLogs() + "/hfs.log", "user hfs\n"));
    ASSERT_TRUE(writeFile(userLogs() + "/Korvane.log", "user app\n"));
    ASSERT_TRUE(writeFile(localLogs() + "/hfs.log", "local hfs\n"));
    QDir().mkpath(localLogs() + "/Korvane.log"); // not a file: left out
    reporter->setReportType(JTBugReporter::MinorBug);
    // Leaves the system profile out, so the result depends just on the files written here.
    reporter->setOmitSystemProfile(true);

    // The redirected log is the application's log: it is attached once.
    const int savedOut = dup(1), savedErr = dup(2);
    // Redirecting changes descriptors 1 and 2 of the whole process, the test program's own output
    // included. The copies made above allow that to be undone.
    const bool redirected = reporter->redirectLogsTo(QStringLiteral("Korvane.log"));
    // Buffered output is written while descriptor 1 still points at the log; after the switch back
    // it would land on the console.
    fflush(stdout);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    // Descriptors 1 and 2 are duplicates in their own right by now, so closing the copies leaves
    // them open.
    close(savedOut);
    close(savedErr);
    // Checked once the descriptors are back, so that a failure message reaches the console.
    ASSERT_TRUE(redirected);
    LogRecorder log;
    std::optional<QList<JTFileWrapper>> files = gather();
    ASSERT_TRUE(files);
    // The order is by log name and within a name the user's folder comes before the local one. The
    // application's log appears once although it is the redirected log too.
    EXPECT_EQ(contents(*files), (Files{{"hfs.log", "user hfs\n"},
                                       {"hfs.log", "local hfs\n"},
                                       {"Korvane.log", "user app\n"}}));
    EXPECT_TRUE(log.contains(localLogs() + "/Korvane.log"));
    // The exact list also shows that the profile step was not run.
    EXPECT_EQ(statuses, (QStringList{"Fetching log files…", "Compressing…"}));

    // Another redirected log comes after them.
    ASSERT_TRUE(writeFile(userLogs() + "/Other.log", "other\n"));
    const int out2 = dup(1), err2 = dup(2);
    ASSERT_TRUE(reporter->redirectLogsTo(QStringLiteral("Other.log")));
    dup2(out2, 1);
    dup2(err2, 2);
    close(out2);
    close(err2);
    files = gather();
    ASSERT_TRUE(files);
    // The three from before and the new one: the application's own log stays even though it is no
    // longer the redirected one.
    ASSERT_EQ(files->size(), 4);
    EXPECT_EQ(contents(*files).back(), (std::pair<QString, QByteArray>("Other.log", "other\n")));
}

TEST_F(Gathering, CrasherBugAddsTheCrashLogsByTheirNameRule) {
    const QString userReports = path("home/Library/Logs/DiagnosticReports");
    const QString localReports = path("local/Logs/DiagnosticReports");
    ASSERT_TRUE(writeFile(path("home/Library/Logs/CrashReporter/Korvane.crash.log"), "A"));
    // The plain crash log counts in the home folder alone; this one in the local Library must stay
    // out.
    ASSERT_TRUE(writeFile(path("local/Logs/CrashReporter/Korvane.crash.log"), "not taken"));
    // The two reports show how wide the rule is: both Library folders are searched, subfolders
    // too, and the program's name matches whatever its case.
    const QString first = userReports + "/Korvane_2026-12-15-010203_host.crash";
    const QString second = localReports + "/sub/korvane_2026-12-15-010204_host.crash";
    ASSERT_TRUE(writeFile(first, "B"));
    ASSERT_TRUE(writeFile(second, "C"));
    for (const char *skipped : {"/Korvane_short.crash",                    // too short
                                "/Korvane_2026-12-15-010203_host.txt",     // not "crash"
                                "/Other_2026-12-15-010203_host.crash",     // another program
                                "/XKorvane_2026-12-15-010203_host.crash"}) // not a prefix
        ASSERT_TRUE(writeFile(userReports + skipped, "no"));
    reporter->setReportType(JTBugReporter::CrasherBug);
    reporter->setOmitSystemProfile(true);

    std::optional<QList<JTFileWrapper>> files = gather();
    ASSERT_TRUE(files);
    // The crash texts are joined into one, each under a line with its path. The contents lack a
    // final line end, so the one that opens each heading keeps it on a line of its own.
    const QByteArray expected =
        "\n=== " + QFile::encodeName(path("home/Library/Logs/CrashReporter/Korvane.crash.log")) +
        " ===\nA\n=== " + QFile::encodeName(first) + " ===\nB\n=== " + QFile::encodeName(second) +
        " ===\nC";
    // Three crash files give a single attachment.
    EXPECT_EQ(contents(*files), (Files{{"CrashLog.log", expected}}));
    EXPECT_EQ(statuses,
              (QStringList{"Fetching log files…", "Fetching crash report…", "Compressing…"}));
}

TEST_F(Gathering, NothingToAttach) {
    // A feature request gathers nothing; so does a bug without any log when
    // the profile is left out.
    EXPECT_FALSE(gather());
    reporter->setReportType(JTBugReporter::MajorBug);
    reporter->setOmitSystemProfile(true);
    // Here there is no value at all. An empty list is a different answer: it means files were
    // found but none could be compressed.
    EXPECT_FALSE(gather());
    reporter->setReportType(JTBugReporter::CrasherBug);
    EXPECT_FALSE(gather());
    EXPECT_FALSE(reporter->readCrashLog());
}

TEST_F(Gathering, LogFilesAreExactlyTheFilesAttached) {
    // Would be attached if the folders were searched; with an explicit list it must not be.
    ASSERT_TRUE(writeFile(userLogs() + "/hfs.log", "not asked for"));
    ASSERT_TRUE(writeFile(path("a/first.txt"), "first"));
    ASSERT_TRUE(writeFile(path("a/big.txt"), QByteArray(2000, 'x')));
    ASSERT_TRUE(writeFile(path("a/noextension"), "plain"));
    // Puts the 2000 byte file above the limit while the others stay well below it. TearDown
    // restores the usual limit.
    JTBugReporter::environment().maximumLogFileSize = 1000;
    reporter->setLogFiles(QStringList{path("a/first.txt"), path("a/missing.txt"), path("a/big.txt"),
                                      path("a/noextension")});
    // This type gathers nothing by itself, so whatever is attached comes from the list.
    reporter->setReportType(JTBugReporter::FeatureRequest);
    LogRecorder log;
    std::optional<QList<JTFileWrapper>> files = gather();
    ASSERT_TRUE(files);
    // The missing file and the one that is too big drop out without stopping the rest, and the
    // order of the list is kept.
    EXPECT_EQ(contents(*files), (Files{{"first.txt", "first"}, {"noextension", "plain"}}));
    EXPECT_TRUE(log.contains(path("a/big.txt"))) << log.recorded().join('\n').toStdString();
    // With the files given there is no fetching step to report.
    EXPECT_TRUE(statuses == QStringList{"Compressing…"});
}

TEST_F(Gathering, AttachmentsAreGzipFilesAtTheBestCompression) {
    QByteArray log;
    for (int i = 0; i < 5000; ++i) log += "line " + QByteArray::number(i) + " of the log\n";
    ASSERT_TRUE(writeFile(userLogs() + "/hfs.log", log));
    reporter->setReportType(JTBugReporter::MinorBug);
    reporter->setOmitSystemProfile(true);
    std::optional<QList<JTFileWrapper>> files = gather();
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 1);
    const QByteArray gz = files->front().regularFileContents;
    // A gzip header is 10 bytes long, so this makes the reads below stay inside the data.
    ASSERT_GT(gz.size(), 10);
    // These two bytes mark the start of every gzip file.
    EXPECT_EQ(quint8(gz[0]), 0x1f);
    EXPECT_EQ(quint8(gz[1]), 0x8b);
    EXPECT_EQ(quint8(gz[8]), 2); // XFL: maximum compression
    // gzip's own test also checks the checksum and length stored at the end.
    EXPECT_EQ(runProgram(QStringLiteral("/usr/bin/gzip"), {QStringLiteral("-t")}, gz).exitCode, 0);
    EXPECT_EQ(gunzip(gz), log);
    // Nothing is left in the temporary folder.
    EXPECT_TRUE(QDir(path("tmp")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());

    // Without gzip the file is skipped with the exception's log line.
    JTBugReporter::environment().gzipPath = path("bin/no-gzip");
    // The path set above names no file, so starting gzip fails.
    LogRecorder recorder;
    files = gather();
    ASSERT_TRUE(files);
    // The list is there but empty: one bad compression skips its file and does not turn the result
    // into none.
    EXPECT_TRUE(files->isEmpty());
    EXPECT_TRUE(recorder.contains(QStringLiteral("Exception trying to run gzip: ")));
    EXPECT_TRUE(QDir(path("tmp")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

// The profile's disks from lsblk, in a property list libplist reads.
TEST_F(Gathering, SystemProfileListsTheDisks) {
    reporter->setReportType(JTBugReporter::MinorBug);
    std::optional<QList<JTFileWrapper>> files = gather();
    ASSERT_TRUE(files);
    const Files all = contents(*files);
    // No logs were written, so the profile is the single attachment.
    ASSERT_EQ(all.size(), 1);
    EXPECT_EQ(all[0].first, QStringLiteral("SystemProfile.spx"));
    EXPECT_EQ(statuses,
              (QStringList{"Fetching log files…", "Generating system profile…", "Compressing…"}));
    // Stays null if parsing fails, which the assertion below relies on.
    plist_t root = nullptr;
    plist_from_xml(all[0].second.constData(), uint32_t(all[0].second.size()), &root);
    ASSERT_TRUE(root);
    EXPECT_EQ(diskNames(plist_dict_get_item(root, "disks")), (QStringList{"sda", "sda1"}));
    // These parts describe the machine the test runs on, so their presence is checked and not
    // their values.
    for (const char *key : {"kernel", "distribution", "processors", "memory"})
        EXPECT_TRUE(plist_dict_get_item(root, key)) << key;
    plist_t memory = plist_dict_get_item(root, "memory");
    EXPECT_TRUE(memory && plist_dict_get_item(memory, "MemTotal"));
    // Frees the whole tree, memory included, as that is an item inside it.
    plist_free(root);

    // The real lsblk: the profile lists the disks it lists.
    JTBugReporter::environment().lsblkPath = QStringLiteral("/usr/bin/lsblk");
    // Asks for JSON with sizes in bytes and every column. Just the names are compared later, since
    // other columns can change between two runs.
    const ProcessResult real =
        runProgram(QStringLiteral("/usr/bin/lsblk"),
                   {QStringLiteral("-J"), QStringLiteral("-b"), QStringLiteral("-O")});
    ASSERT_EQ(real.exitCode, 0);
    // Read directly, this is the plain property list, with no gzip around it.
    const QByteArray profile = reporter->readSystemProfile();
    // Cleared because the old tree has been freed; a failed parse would otherwise leave a stale
    // pointer that passes the check.
    root = nullptr;
    plist_from_xml(profile.constData(), uint32_t(profile.size()), &root);
    ASSERT_TRUE(root);
    EXPECT_EQ(diskNames(plist_dict_get_item(root, "disks")),
              diskNames(QJsonDocument::fromJson(real.out)["blockdevices"].toArray()));
    plist_free(root);
}

TEST_F(Gathering, ABrokenLsblkLeavesOnlyTheDisksOut) {
    // Short enough that the script sleeping for 30 makes the reporter give up instead of holding
    // up the test.
    JTBugReporter::environment().lsblkTimeLimit = 0.3;
    // The sleeping script uses exec, so sleep takes the shell's place and stopping the process
    // stops it too. Valid JSON without a disk list must give the same complaint as text that is no
    // JSON.
    const struct {
        const char *script; // null: no program at all
        const char *why;
    } cases[] = {
        {"#!/bin/sh\nexec sleep 30\n", "did not finish"},
        {"#!/bin/sh\necho 'not a disk list'\n", "printed no disk list"},
        {"#!/bin/sh\necho '{\"other\": 1}'\n", "printed no disk list"},
        {"#!/bin/sh\nexit 3\n", "failed with status 3"},
        {nullptr, ""},
    };
    for (const auto &c : cases) {
        // A null script stands for a missing program: the path then names a file that was not
        // created.
        if (c.script)
            setLsblk(c.script);
        else
            JTBugReporter::environment().lsblkPath = path("bin/no-lsblk");
        // A new recorder for each case, so the count below covers this case alone.
        LogRecorder log;
        const QByteArray profile = reporter->readSystemProfile();
        plist_t root = nullptr;
        plist_from_xml(profile.constData(), uint32_t(profile.size()), &root);
        ASSERT_TRUE(root) << c.why;
        // The profile has to remain a readable property list; the disks are missing while the
        // kernel entry is still there.
        EXPECT_FALSE(plist_dict_get_item(root, "disks")) << c.why;
        EXPECT_TRUE(plist_dict_get_item(root, "kernel")) << c.why;
        plist_free(root);
        const QStringList lines =
            log.recorded().filter(QStringLiteral("Problem reading data from system_profiler: "));
        // One complaint for each failure. Asserted, because the next check reads the first line.
        ASSERT_EQ(lines.size(), 1) << c.why;
        EXPECT_TRUE(lines[0].contains(QString::fromUtf8(c.why))) << lines[0].toStdString();
    }
}

} // namespace
