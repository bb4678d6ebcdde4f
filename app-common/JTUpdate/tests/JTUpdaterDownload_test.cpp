// The download against the loopback server, the expansion of each archive
// kind, the time-left line and the download folder.
#include "JTUpdate/JTUDiskImageCopy.h"
#include "UpdaterFixture.h"
#include "image_builder.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>

namespace {

using namespace JTTesting;

// The names of every entry under a folder, relative to it.
QStringList treeOf(const QString &root) {
    // Hidden is in the filter so that a stray dot file also shows up in the exact lists the tests
    // compare against. A folder that does not exist gives an empty list, the same as an empty one.
    QStringList names;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) names << QDir(root).relativeFilePath(it.next());
    // QDirIterator promises no order, so the names are sorted to be comparable. The sort goes by
    // character code, with capitals first: "Korvane/Info.plist" comes before "Korvane/bin", and
    // the expected lists have to be written in that order.
    names.sort();
    return names;
}

void writeBytes(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
}

// A file that cannot be opened reads as empty, so comparing the result with a non-empty text also
// proves that the file is there.
QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The shared steps of a download test: makeArchive builds the bytes to serve, startDownload runs
// the check and accepts the offer, and waitForState turns the event loop until the updater gets
// where the test wants it. What the server answers at the download path must be set before
// startDownload, since accepting the offer starts the request.
class Download : public UpdaterFixture {
  protected:
    // A new copy of the app folder packed as an archive of that suffix.
    QByteArray makeArchive(const QString &suffix) {
        const QString stage = QString::fromStdString(folder.path) + QStringLiteral("/stage");
        // The stage is shared by all calls in a test, so it is emptied first and each archive
        // holds exactly the two files written below.
        QDir(stage).removeRecursively();
        QDir().mkpath(stage + QStringLiteral("/Korvane/bin"));
        writeFile(stage + QStringLiteral("/Korvane/bin/Korvane"), "new program");
        writeFile(stage + QStringLiteral("/Korvane/Info.plist"), infoPlist("5.1"));
        const QString out =
            QString::fromStdString(folder.path) + QStringLiteral("/archive") + suffix;
        // zip adds to an archive that already exists instead of replacing it, so a leftover of an
        // earlier call with the same suffix has to go first.
        QFile::remove(out);
        QProcess p;
        // The tools run inside the stage so that member names start at "Korvane/" and hold no path
        // of the test folder.
        p.setWorkingDirectory(stage);
        if (suffix == QLatin1String(".zip"))
            p.start(QStringLiteral("zip"), {QStringLiteral("-qr"), out, QStringLiteral("Korvane")});
        else {
            // The suffix picks the compression by a part of its name: ".tar.gz" and ".tgz" hold
            // "gz", ".tar.bz2" and ".tbz" hold "bz", and plain ".tar" holds neither and keeps
            // "-cf".
            QString mode = QStringLiteral("-cf");
            if (suffix.contains(QLatin1String("gz"))) mode = QStringLiteral("-czf");
            if (suffix.contains(QLatin1String("bz"))) mode = QStringLiteral("-cjf");
            p.start(QStringLiteral("tar"), {mode, out, QStringLiteral("Korvane")});
        }
        p.waitForFinished();
        // An EXPECT, because the fatal ASSERT macros return without a value and so cannot be used
        // in a function that returns one.
        EXPECT_EQ(p.exitCode(), 0);
        return readAll(out);
    }

    // Checks with a feed offering 5.1 at the download path and says "Upgrade
    // Now".
    void startDownload(const QByteArray &downloadPath, bool sendAuth = false) {
        // The feed is set again on each call, so a test can call this several times with different
        // paths. The alert's texts hold the title at 0, the message at 1 and the first button at
        // 2; value() gives an empty string for an index past the end, so a missing text fails the
        // comparison and does not crash. A failed ASSERT here leaves only this helper, and the
        // calling test goes on.
        server.setBody("/feed",
                       feed("5.1", server.url(QString::fromUtf8(downloadPath)), false, sendAuth),
                       "application/xml");
        updater->checkWithOptions(JTUpdater::Interactive);
        const QStringList question = answerAlert(0);
        ASSERT_EQ(question.value(2), "Upgrade Now");
    }

    // Gives false if the loop gives up before the state is seen, so callers wrap it in
    // ASSERT_TRUE: the checks after it make sense only in that state.
    bool waitForState(int state) {
        return runEventLoopUntil([&] { return updater->state() == state; });
    }
};

TEST_F(Download, EachArchiveKindExpandsToTheAppFolder) {
    makeUpdater(server.url("/feed"));
    // One updater goes through all six kinds, so this also checks that a new check can start after
    // cancelUpgrade has ended the round before.
    for (const QString suffix : {".tar", ".tar.gz", ".tgz", ".tar.bz2", ".tbz", ".zip"}) {
        SCOPED_TRACE(suffix.toStdString());
        const QByteArray name = "/Korvane-5.1" + suffix.toUtf8();
        server.setBody(name, makeArchive(suffix), "application/octet-stream");
        // A chain of redirects leads there.
        server.setRedirect("/get", "/moved");
        // The second hop uses 307 where the first takes the server's default status, so both have
        // to be followed. The archive kind can only come from the last address, as "/get" has no
        // suffix.
        server.setRedirect("/moved", name, 307);
        startDownload("/get");
        // The streamed part runs only when the assertion fails, so answerAlert does not wait for
        // an alert in a good round.
        ASSERT_TRUE(waitForState(JTUpdater::ReadyToInstall))
            << updater->state() << " " << answerAlert(0).join("|").toStdString();
        const QString dir = updater->downloadPath();
        EXPECT_TRUE(dir.startsWith(tmp));
        // The archive is downloaded into this same folder, so the exact list also proves that it
        // was removed once it had been expanded.
        EXPECT_EQ(treeOf(dir), QStringList({"Korvane", "Korvane/Info.plist", "Korvane/bin",
                                            "Korvane/bin/Korvane"}));
        // The download path ends with a slash, which is why names are appended to it directly here
        // and in the other tests.
        EXPECT_EQ(readAll(dir + "Korvane/bin/Korvane"), "new program");
        JTUpdaterPanels *p = updater->panels();
        EXPECT_EQ(p->statusMessage->text(), "Ready to install");
        EXPECT_EQ(p->progressMessage->text(),
                  "Click \"Install and Relaunch\" to install the update and relaunch.");
        EXPECT_TRUE(p->installButton->isVisible());
        EXPECT_TRUE(p->installButton->isEnabled() && p->cancelButton->isEnabled());
        EXPECT_EQ(updater->downloadProgress(), 1.0);
        updater->cancelUpgrade();
        EXPECT_TRUE(QFileInfo::exists(dir)); // the folder stays behind
    }
}

TEST_F(Download, CorruptArchiveIsADecompressionError) {
    makeUpdater(server.url("/feed"));
    for (const QString suffix : {".tar.gz", ".zip", ".dmg"}) {
        SCOPED_TRACE(suffix.toStdString());
        // No disk image is needed for ".dmg": the suffix decides how the file is expanded, and
        // half a tar file is no image whatever its name says.
        QByteArray bytes = makeArchive(suffix == ".dmg" ? ".tar" : suffix);
        // The first half keeps a valid beginning, so the expander starts work and meets the damage
        // later. The 100 extra bytes make the file end in garbage and not merely stop early.
        bytes = bytes.left(bytes.size() / 2) + QByteArray(100, 'x');
        server.setBody("/u" + suffix.toUtf8(), bytes, "application/octet-stream");
        startDownload("/u" + suffix.toUtf8());
        const QStringList texts = answerAlert(0);
        EXPECT_EQ(texts.value(0), "A problem was detected during decompression.");
        EXPECT_EQ(texts.value(1),
                  "The update did not decompress properly; this may mean that the download was "
                  "corrupted. Please retry the update, and if it fails again, notify the "
                  "developer.");
        EXPECT_EQ(texts.last(), "11");
        EXPECT_EQ(updater->state(), JTUpdater::Idle);
        EXPECT_EQ(updater->lastUpdateStatus(), 1);
        // The broken archive is deleted after the failure, so it is not left in the download
        // folder.
        EXPECT_FALSE(QFileInfo::exists(updater->downloadFilename()));
        updater->reallyRunAutoUpdateCheck();
    }
}

TEST_F(Download, ServerErrorsAndRefusedNames) {
    makeUpdater(server.url("/feed"));
    // Nothing was set for this path, so the server answers 404. In these alerts the last text is
    // the error code as a string.
    startDownload("/missing.tar.gz");
    QStringList texts = answerAlert(0);
    EXPECT_EQ(texts.value(0), "Unable to download update");
    EXPECT_EQ(texts.value(1), "The server returned error 404 - \"not found\" in response to your "
                              "request to download the update.");
    EXPECT_EQ(texts.last(), "13");
    EXPECT_EQ(updater->state(), JTUpdater::Idle);

    // Another suffix is refused before any file exists.
    server.setBody("/update.exe", "MZ", "application/octet-stream");
    startDownload("/update.exe");
    texts = answerAlert(0);
    EXPECT_EQ(texts.value(0), "Unrecognized update file type");
    EXPECT_EQ(texts.last(), "15");
    // The server does have a body for this path, so the empty folder shows that the name was
    // judged before any data was written.
    EXPECT_TRUE(treeOf(updater->downloadPath()).isEmpty());
}

TEST_F(Download, HttpStatusTravelsWithTheError) {
    makeUpdater(server.url("/feed"));
    delegate.window = nullptr;
    server.setBody("/gone.tar", "", "text/plain", 503);
    // The feed is set by hand and not through startDownload, since an automatic check asks no
    // question that could be answered; the errors arrive at the delegate instead.
    server.setBody("/feed", feed("5.1", server.url("/gone.tar")), "application/xml");
    updater->checkWithOptions(JTUpdater::Automatic);
    // The check itself leaves one entry in the delegate's errors. It has to be awaited before
    // beginUpdate, and it is why the download's own failure is the second entry, at index 1.
    ASSERT_TRUE(runEventLoopUntil([&] { return delegate.errors.size() == 1; }));
    updater->beginUpdate();
    ASSERT_TRUE(runEventLoopUntil([&] { return delegate.errors.size() == 2; }));
    EXPECT_EQ(delegate.errors[1].code(), 13);
    // The code is 13 for each HTTP failure, 404 and 503 alike, so the status in the user info is
    // what tells them apart.
    EXPECT_EQ(delegate.errors[1].userInfo().value("JTUHTTPStatus").toInt(), 503);
    EXPECT_EQ(delegate.errors[1].userInfo().value("JTUChecking").toBool(), false);
}

TEST_F(Download, SuggestedNameCannotLeaveTheDownloadFolder) {
    makeUpdater(server.url("/feed"));
    LoopbackResponse r;
    // Only the last part of the suggested name may survive: "../../x.tar" has to become "x.tar"
    // inside the download folder.
    r.headers.emplaceBack("Content-Disposition", "attachment; filename=\"../../x.tar\"");
    r.body = makeArchive(".tar");
    server.setResponse("/named", r);
    startDownload("/named");
    ASSERT_TRUE(waitForState(JTUpdater::ReadyToInstall));
    EXPECT_EQ(updater->downloadFilename(), updater->downloadPath() + "x.tar");
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(folder.path) + "/x.tar"));
    // The pattern keeps names without a slash, which are the entries directly under the base
    // folder. A count of one rules out an "x.tar" one level above the download folder as well.
    EXPECT_EQ(treeOf(tmp).filter(QRegularExpression("^[^/]*$")).size(), 1); // only the folder
}

TEST_F(Download, AuthDataIsPostedAndA303ContinuesAsGet) {
    makeUpdater(server.url("/feed"));
    // The length is given because the data starts with a zero byte, where a plain C string would
    // end. It counts 2 control bytes, 6 letters and the line end, 10 in all, the same 10 that the
    // part's Content-length states below.
    const QByteArray auth("\x00\x01secret\r\n", 10);
    updater->setAuthData(auth);
    LoopbackResponse see;
    // A 303 tells the client to fetch the new address with GET whatever the first method was, so
    // the posted data must not be sent a second time.
    see.status = 303;
    see.headers.emplaceBack("Location", "/after.tar");
    server.setResponse("/post", see);
    server.setBody("/after.tar", makeArchive(".tar"), "application/x-tar");
    startDownload("/post", true);
    ASSERT_TRUE(waitForState(JTUpdater::ReadyToInstall));
    LoopbackRequest post, get;
    // If a path was never requested its copy stays default-made, and the method checks below then
    // fail.
    for (const LoopbackRequest &r : server.requests()) {
        if (r.path() == "/post") post = r;
        if (r.path() == "/after.tar") get = r;
    }
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.header("Content-type"), "multipart/form-data, boundary=JTUpdater=_=_--");
    // The body is compared byte for byte. The boundary itself ends in two dashes, so the opening
    // line and the closing one look alike at the end; the auth data stands between them unescaped,
    // with its own line end kept.
    EXPECT_EQ(post.body, QByteArray("--JTUpdater=_=_--\r\nContent-disposition: form-data; "
                                    "name=\"auth\"\r\nContent-type: application/octet-stream\r\n"
                                    "Content-length: 10\r\nContent-Transfer-Encoding: "
                                    "binary\r\n\r\n") +
                             auth + "\r\n--JTUpdater=_=_--\r\n");
    EXPECT_EQ(get.method, "GET");
    EXPECT_TRUE(get.body.isEmpty());
    // Either form of an empty request is accepted: no length header at all, or a length of zero.
    EXPECT_TRUE(get.header("Content-Length").isEmpty() || get.header("Content-Length") == "0");
}

// Answers the authentication panel from a list of passwords.
class ScriptedAuthUpdater : public JTUpdater {
  public:
    using JTUpdater::JTUpdater;
    QStringList passwords;
    int asked = 0;

  protected:
    // Each call uses up one password and returns 1, as if the user had confirmed the panel; with
    // the list empty it returns 0 and leaves the fields alone. Every call is counted, including
    // those that return 0.
    int JTU_runAuthenticationPanel() override {
        ++asked;
        if (passwords.isEmpty()) return 0;
        panels()->usernameField->setText("user");
        panels()->passwordField->setText(passwords.takeFirst());
        return 1;
    }
};

TEST_F(Download, BasicAuthentication) {
    // The typed pointer is kept for the script's own fields; the fixture's updater is the same
    // object, so both names are used below.
    auto *u = makeUpdater<ScriptedAuthUpdater>(server.url("/feed"));
    LoopbackResponse r;
    r.body = makeArchive(".tar");
    server.setBasicAuth("/private.tar", "user", "right", r);

    u->passwords = {"wrong", "right"};
    startDownload("/private.tar");
    ASSERT_TRUE(waitForState(JTUpdater::ReadyToInstall));
    // One question for "wrong" and one for "right": a refused answer leads to a new question, and
    // an accepted one ends them.
    EXPECT_EQ(u->asked, 2);
    updater->cancelUpgrade();

    // Five refused answers: state 12 and the sheet on the updating panel.
    u->asked = 0;
    // There are six passwords where five are expected to be used. The script therefore never runs
    // dry, and it is the updater's own limit that ends the questions, not a 0 from the panel.
    u->passwords = {"w1", "w2", "w3", "w4", "w5", "w6"};
    updater->reallyRunAutoUpdateCheck();
    // The password is changed before the second download, so "right", which was accepted in the
    // first one, no longer opens the file either.
    server.setBasicAuth("/private.tar", "user", "other", r);
    startDownload("/private.tar");
    ASSERT_TRUE(waitForState(JTUpdater::AuthenticationFailed));
    EXPECT_EQ(u->asked, 5);
    auto *sheet =
        updater->panels()->updatingPanel->findChild<QMessageBox *>("unrecognizedCredentials");
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->text(), "Unrecognized credentials");
    // This failure is shown on the panel and not as an alert of its own. The state stays at
    // AuthenticationFailed until the sheet is answered, and only then goes back to Idle.
    EXPECT_TRUE(JTUAlert::shownAlerts().isEmpty());
    sheet->button(QMessageBox::Ok)->click();
    EXPECT_EQ(updater->state(), JTUpdater::Idle);
}

TEST_F(Download, StalledBodyAndCancelKeepTheFolder) {
    makeUpdater(server.url("/feed"));
    // A short limit lets the stalled transfer fail by itself. The second half raises it to 60000,
    // so that there the cancel button ends the transfer and not the timeout.
    updater->setTransferTimeout(300);
    LoopbackResponse stalled;
    stalled.body = QByteArray(100000, 'a');
    // The server sends 1000 of the 100000 bytes and then nothing more, so some data reaches the
    // disk but the body is never complete.
    stalled.stallAfter = 1000;
    server.setResponse("/slow.tar", stalled);
    startDownload("/slow.tar");
    const QStringList texts = answerAlert(0);
    EXPECT_EQ(texts.value(0), "Connection failure");
    EXPECT_EQ(texts.last(), "12");
    EXPECT_EQ(updater->state(), JTUpdater::Idle);
    EXPECT_TRUE(QFileInfo(updater->downloadPath()).isDir());

    updater->setTransferTimeout(60000);
    updater->reallyRunAutoUpdateCheck();
    startDownload("/slow.tar");
    // The cancel has to hit a transfer that is already writing, so the test waits until the file
    // holds data.
    ASSERT_TRUE(
        runEventLoopUntil([&] { return QFileInfo(updater->downloadFilename()).size() > 0; }));
    updater->panels()->cancelButton->click();
    EXPECT_EQ(updater->state(), JTUpdater::Idle);
    EXPECT_FALSE(updater->panels()->updatingPanel->isVisible());
    EXPECT_TRUE(QFileInfo(updater->downloadPath()).isDir());
    // The loop runs a little longer so that a late signal of the cancelled transfer would have
    // time to raise an alert, which the next line rules out.
    runEventLoopFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(JTUAlert::shownAlerts().isEmpty());
}

// A disk that fills up at the first write.
class FullDiskUpdater : public JTUpdater {
  public:
    using JTUpdater::JTUpdater;

  protected:
    // Stands in for the write step alone: false for the first block is enough to end the download
    // with error 8, while the request and the folder are real.
    bool JTU_writeDownloadData(const QByteArray &) override { return false; }
};

TEST_F(Download, WriteFailureIsReported) {
    makeUpdater<FullDiskUpdater>(server.url("/feed"));
    server.setBody("/u.tar", makeArchive(".tar"), "application/x-tar");
    startDownload("/u.tar");
    const QStringList texts = answerAlert(0);
    EXPECT_EQ(texts.value(0), "Unable to download update");
    EXPECT_EQ(texts.value(1), "There was a problem writing data to disk.");
    EXPECT_EQ(texts.last(), "8");
    EXPECT_EQ(updater->state(), JTUpdater::Idle);
}

TEST_F(Download, TemporaryFolders) {
    makeUpdater(server.url("/feed"));
    const QString made = updater->createTempDir();
    // The base path is escaped because it may hold characters that mean something in a pattern.
    // After it come 14 digits, 8 lower-case hex digits and the closing slash that callers rely on
    // when they append names.
    EXPECT_TRUE(QRegularExpression("^" + QRegularExpression::escape(tmp) +
                                   "/JTUpdater-\\d{14}-[0-9a-f]{8}/$")
                    .match(made)
                    .hasMatch())
        << made.toStdString();
    EXPECT_TRUE(QFileInfo(made).isDir());

    // A base that cannot hold folders: ten attempts, then error 7.
    writeFile(tmp + "/file", "x");
    // The base is now a plain file, and no folder can be made below a file.
    updater->setTemporaryFolder(tmp + "/file");
    EXPECT_TRUE(updater->createTempDir().isEmpty());
    // Nothing is served at this path either, so error 7 in place of 13 shows that the missing
    // folder stops the update before the server's answer counts.
    startDownload("/u.tar");
    const QStringList texts = answerAlert(0);
    EXPECT_EQ(texts.value(0), "Unable to create temporary folder");
    EXPECT_EQ(texts.last(), "7");
    EXPECT_EQ(updater->state(), JTUpdater::Idle);
}

// An HFS+ image of the new app folder, as our image builder writes it.
QByteArray makeDiskImage(const QString &path) {
    // The image holds what the tests compare: a small file, one of 5000 bytes, and one file with
    // two names in different folders. Both the download test and the direct copy test use it, so a
    // change here changes the tree that they expect.
    hfs_test::BuilderOptions options;
    options.size = 2 << 20;
    hfs_test::ImageBuilder b(options);
    const uint32_t app = b.add_folder(hfs_test::ImageBuilder::kRoot, "Korvane");
    const uint32_t bin = b.add_folder(app, "bin");
    b.add_file(bin, "Korvane", "new program");
    b.add_file(app, "Info.plist", std::string(5000, 'i'), {1, 1});
    b.add_hard_linked_file("linked", {{app, "one"}, {bin, "two"}});
    std::string error;
    EXPECT_TRUE(b.write(QFile::encodeName(path).toStdString(), &error)) << error;
    return readAll(path);
}

TEST_F(Download, DiskImageExpandsAsSevenZipExtractsIt) {
    makeUpdater(server.url("/feed"));
    const QString image = QString::fromStdString(folder.path) + "/image.dmg";
    server.setBody("/Korvane.dmg", makeDiskImage(image), "application/x-apple-diskimage");
    startDownload("/Korvane.dmg");
    ASSERT_TRUE(waitForState(JTUpdater::ReadyToInstall));
    const QString dir = updater->downloadPath();

    const QString peer = QString::fromStdString(folder.path) + "/7z";
    QProcess p;
    // 7-Zip unpacks the very file whose bytes the server sent, so any difference comes from the
    // expansion and not from the input. The output folder must follow "-o" without a space.
    p.start("7zz", {"x", "-y", "-o" + peer, image});
    ASSERT_TRUE(p.waitForFinished(60000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAll().toStdString();
    // 7-Zip puts the tree under the volume's name.
    const QString peerRoot = QFileInfo::exists(peer + "/Builder") ? peer + "/Builder" : peer;
    // The full list is checked on its own first, since the loop below goes over 7-Zip's names and
    // would not notice an extra file on our side.
    const QStringList ours = treeOf(dir);
    EXPECT_EQ(ours, QStringList({"Korvane", "Korvane/Info.plist", "Korvane/bin",
                                 "Korvane/bin/Korvane", "Korvane/bin/two", "Korvane/one"}));
    // 7-Zip shows hard links as empty files beside the hidden inode folder;
    // we copy the inode's data under each name.
    const QStringList links{"Korvane/one", "Korvane/bin/two"};
    for (const QString &name : treeOf(peerRoot)) {
        if (QFileInfo(peerRoot + "/" + name).isDir() || links.contains(name)) continue;
        // The file in this folder holds the data that both names share, so it is compared with
        // each of them.
        if (name.startsWith("[HFS+ Private Data]/")) {
            for (const QString &link : links)
                EXPECT_EQ(readAll(dir + link), readAll(peerRoot + "/" + name));
            continue;
        }
        EXPECT_EQ(readAll(dir + name), readAll(peerRoot + "/" + name)) << name.toStdString();
    }
    // The comparison above could not fail if 7-Zip had shown no such folder, so the linked text is
    // also checked against the string the image was built with.
    EXPECT_EQ(readAll(dir + "Korvane/bin/two"), "linked");
    EXPECT_FALSE(QFileInfo::exists(updater->downloadFilename()));
}

TEST(JTUDiskImageCopy, RefusesWhatItShouldNotWrite) {
    TempFolder t("jtu-dmg");
    const QString base = QString::fromStdString(t.path);
    const QString image = base + "/image.dmg";
    makeDiskImage(image);
    std::string error;

    // An entry that already exists (as a link planted outside) is never
    // followed: the copy fails instead of writing through it.
    QDir().mkpath(base + "/out");
    QDir().mkpath(base + "/elsewhere");
    // The link has the name of the image's top folder, so the first folder the copy needs is
    // already taken by something that leads to "elsewhere".
    ASSERT_EQ(symlink((base + "/elsewhere").toUtf8().constData(),
                      (base + "/out/Korvane").toUtf8().constData()),
              0);
    EXPECT_EQ(jtu_copy_hfs_image(image.toUtf8().constData(), (base + "/out").toUtf8().constData(),
                                 &error),
              -1);
    EXPECT_TRUE(treeOf(base + "/elsewhere").isEmpty());

    // Not an image at all, or a damaged one.
    error.clear();
    writeBytes(base + "/junk.dmg", QByteArray(65536, 'j'));
    QDir().mkpath(base + "/out2");
    EXPECT_EQ(jtu_copy_hfs_image((base + "/junk.dmg").toUtf8().constData(),
                                 (base + "/out2").toUtf8().constData(), &error),
              -1);
    EXPECT_FALSE(error.empty());
    QByteArray damaged = readAll(image);
    // The first 4096 bytes stay as they were, so the file can still begin like an image while its
    // later parts are wrong. Every 97th byte after that is changed, and always really changed, as
    // the XOR value is not zero.
    for (qsizetype i = 0x1000; i < damaged.size(); i += 97) damaged[i] = char(damaged[i] ^ 0x5a);
    writeBytes(base + "/damaged.dmg", damaged);
    QDir().mkpath(base + "/out3");
    // The return value is not checked: depending on which bytes are hit, the copy may fail or get
    // through. What has to hold is that the call returns and that nothing lands in "elsewhere".
    jtu_copy_hfs_image((base + "/damaged.dmg").toUtf8().constData(),
                       (base + "/out3").toUtf8().constData(), &error);
    EXPECT_TRUE(treeOf(base).filter(QRegularExpression("^elsewhere/")).isEmpty());
}

TEST(JTURateEstimator, FormatBytes) {
    // The expected texts hold a comma between thousands and a point before the decimals, so the
    // locale is fixed and not left to the machine.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The pairs stand on both sides of each change of unit. Bytes go on up to 8191, not 1023, and
    // 8192 / 1024 gives "8.0 KB". One byte below a megabyte is 1023.999 KB, which rounds to
    // "1,024.0 KB". Gigabytes are the last unit, so 5 << 40 bytes read as 5,120.0 GB.
    const std::pair<int64_t, const char *> table[] = {
        {0, "0.0 byte(s)"},     {8191, "8,191.0 byte(s)"},
        {8192, "8.0 KB"},       {1048575, "1,024.0 KB"},
        {1048576, "1.0 MB"},    {1073741823, "1,024.0 MB"},
        {1073741824, "1.0 GB"}, {int64_t(5) << 40, "5,120.0 GB"},
    };
    for (const auto &[bytes, text] : table) EXPECT_EQ(JTU_formatBytes(bytes), text) << bytes;
}

TEST(JTURateEstimator, StalledAndTimeLeftTexts) {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // 1000 bytes a tick, 2000 bytes a second.
    JTURateEstimator rate;
    // 100000000 / 1048576 is 95.37, hence the "95.4 MB" in the texts below.
    rate.totalSize = 100000000;
    double now = 0;
    rate.start(now);
    for (int i = 0; i < 10; ++i) {
        now += 0.5;
        const auto t = rate.tick(1000, now);
        // The first ten ticks show only the amounts, with no time left yet. The amount changes
        // unit on the way: 8000 bytes read "8,000.0 byte(s)" and 9000 read "8.8 KB".
        EXPECT_EQ(*t.text, QStringLiteral("%1 of 95.4 MB").arg(JTU_formatBytes((i + 1) * 1000)));
    }
    QStringList texts;
    for (int i = 0; i < 8; ++i) {
        now += 0.5;
        const auto t = rate.tick(0, now);
        texts << t.text.value_or("-");
    }
    // A tick that brings no data gives no text at first, so the line keeps what it showed. The
    // sixth one, 3 seconds after the last data, is the first to say stalled. The amount is still
    // 10000 / 1024 = 9.8 KB.
    EXPECT_EQ(texts, QStringList({"-", "-", "-", "-", "-", "9.8 KB of 95.4 MB (stalled)",
                                  "9.8 KB of 95.4 MB (stalled)", "9.8 KB of 95.4 MB (stalled)"}));
    now += 0.5;
    // One tick with data ends the stall at once and brings back a time left, without ten new
    // counting ticks.
    const auto back = rate.tick(1000, now);
    ASSERT_TRUE(back.text);
    EXPECT_TRUE(back.text->endsWith(" remaining)")) << back.text->toStdString();
}

TEST(JTURateEstimator, RemainingTimeTexts) {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // A steady rate: after the ten counting ticks the estimate is
    // remaining / rate, biased by 30 s.
    struct Case {
        double secondsLeft;
        const char *suffix;
    };
    // With the 30 seconds added, whole minutes are shown and the rest is dropped: 3910 becomes
    // 3940, which is 1:05:40 and reads "1:05"; 90 becomes 120, two minutes; 60 becomes 90, still
    // one minute; 20 becomes 50, less than a minute.
    const Case cases[] = {{3910, "(1:05 remaining)"},
                          {90, "(2 minutes remaining)"},
                          {60, "(1 minute remaining)"},
                          {20, "(less than a minute remaining)"}};
    for (const Case &c : cases) {
        JTURateEstimator rate;
        const int64_t perTick = 1000;
        const int64_t doneAfter = 11 * perTick;
        // Two ticks a second at 1000 bytes each make 2000 bytes a second. For 60 seconds left the
        // total is 11000 + 120000, and after 11 ticks the remaining 120000 bytes take exactly
        // those 60 seconds.
        rate.totalSize = doneAfter + int64_t(c.secondsLeft * 2 * perTick);
        double now = 0;
        rate.start(now);
        JTURateEstimator::Tick t;
        // Only the eleventh tick's text is kept, as it is the first one that carries an estimate.
        for (int i = 0; i < 11; ++i) t = rate.tick(perTick, now += 0.5);
        ASSERT_TRUE(t.text);
        EXPECT_TRUE(t.text->endsWith(c.suffix)) << t.text->toStdString();
    }
}

} // namespace

// Archives whose members would land outside the download folder are refused
// before anything of them is written: a good member before the bad one is
// not expanded either. Python's own tar and zip writers make them, since
// our tools refuse to.
TEST_F(Download, HostileArchivesAreRefusedBeforeAnythingIsWritten) {
    const QString base = QString::fromStdString(folder.path);
    const QString outside = base + "/outside";
    // Each archive starts with the harmless "Korvane/ok" and then adds one bad member, chosen by
    // the kind. The two long kinds climb 80 levels from a depth of 61, in a name of 374
    // characters; that is more than the 100 bytes of a tar header's name field, so it travels in a
    // GNU or PAX extension record. The zip link is an entry marked as made on Unix, with a
    // symlink's mode in the upper 16 bits and the target as its content.
    const char *script = R"(
import io, sys, tarfile, zipfile
out, kind, outside = sys.argv[1], sys.argv[2], sys.argv[3]
def add(t, name, data=b'x', link=None, gnu=False):
    i = tarfile.TarInfo(name)
    if link is not None:
        i.type, i.linkname = tarfile.SYMTYPE, link
        t.addfile(i)
    else:
        i.size = len(data)
        t.addfile(i, io.BytesIO(data))
if kind.startswith('zip'):
    with zipfile.ZipFile(out, 'w') as z:
        z.writestr('Korvane/ok', 'fine')
        if kind == 'zip-dotdot':
            z.writestr('../escape', 'bad')
        else:
            i = zipfile.ZipInfo('Korvane/link')
            i.create_system = 3
            i.external_attr = (0o120777 << 16)
            z.writestr(i, outside)
    sys.exit(0)
fmt = tarfile.GNU_FORMAT if kind == 'gnu-long' else tarfile.PAX_FORMAT
mode = 'w:gz' if kind.endswith('gz') else 'w'
with tarfile.open(out, mode, format=fmt) as t:
    add(t, 'Korvane/ok')
    if kind.startswith('dotdot'):
        add(t, 'Korvane/../../escape')
    elif kind == 'absolute':
        add(t, outside + '/absolute')
    elif kind.startswith('symlink'):
        add(t, 'Korvane/link', link='../../outside')
        add(t, 'Korvane/link/through', b'bad')
    elif kind == 'gnu-long' or kind == 'pax-long':
        add(t, 'Korvane/' + 'd/' * 60 + '../' * 80 + 'escape')
    elif kind == 'device':
        i = tarfile.TarInfo('Korvane/null')
        i.type = tarfile.CHRTYPE
        t.addfile(i)
)";
    // The folder has to exist, or a write through the planted link would fail for that reason
    // alone and prove nothing.
    QDir().mkpath(outside);
    makeUpdater(server.url("/feed"));
    for (const char *kind : {"dotdot", "dotdot-gz", "absolute", "symlink", "symlink-gz", "gnu-long",
                             "pax-long", "device", "zip-dotdot", "zip-symlink"}) {
        SCOPED_TRACE(kind);
        // The kind decides the suffix as well: "zip-dotdot" is served as ".zip", "dotdot-gz" as
        // ".tar.gz" and "device" as ".tar". The script chooses its format by the same parts of the
        // name, so the two must stay in step.
        const QString suffix =
            QString::fromLatin1(kind).startsWith("zip")
                ? ".zip"
                : (QString::fromLatin1(kind).endsWith("gz") ? ".tar.gz" : ".tar");
        const QString archive = base + "/hostile" + suffix;
        QFile::remove(archive);
        QProcess python;
        python.start("/usr/bin/python3", {"-c", script, archive, kind, outside});
        ASSERT_TRUE(python.waitForFinished());
        ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
        server.setBody("/h" + suffix.toUtf8(), readAll(archive), "application/octet-stream");
        // A new recorder for each kind, so a "refused" logged for an earlier archive cannot
        // satisfy the check. The alert alone would not do, since a merely corrupt archive gives
        // the same text.
        LogRecorder log;
        startDownload("/h" + suffix.toUtf8());
        EXPECT_EQ(answerAlert(0).value(0), "A problem was detected during decompression.");
        EXPECT_TRUE(log.contains("refused")) << log.recorded().join('|').toStdString();
        // An empty folder means that neither the good first member nor the archive itself is left.
        EXPECT_EQ(treeOf(updater->downloadPath()), QStringList());
        EXPECT_EQ(treeOf(outside), QStringList());
        EXPECT_FALSE(QFileInfo::exists(base + "/escape"));
        EXPECT_FALSE(QFileInfo::exists(tmp + "/escape"));
    }
}

// Entries a hostile or broken feed may hold. A link that is no web address
// (a local file, a script, another protocol) is never fetched; a version
// that does not parse is no update; the feed's text is never shown as
// markup; the length a feed states is neither trusted nor needed. The
// application folder is never touched.
TEST_F(Download, HostileFeedEntriesFetchOnlyFromTheWebAndLeaveTheAppAlone) {
    makeUpdater(server.url("/feed"));
    // The state of the application folder before any entry is tried; names and property list are
    // compared with it after the last one.
    const QStringList appBefore = treeOf(bundle);
    const QByteArray plistBefore = readAll(bundle + "/Info.plist");
    // One RSS item as a hostile feed may write it.
    auto item = [](const QString &version, const QString &link, const QString &extra = {}) {
        return QStringLiteral("<?xml version=\"1.0\"?><rss version=\"2.0\" "
                              "xmlns:jtu=\"http://www.veltrane.com/2006/jtupdate\"><channel><item>"
                              "<title>Korvane</title><description>&lt;script&gt;alert(1)&lt;/"
                              "script&gt;Notes</description><enclosure url=\"%1\" "
                              "jtu:bundle=\"com.veltrane.Korvane\" jtu:version=\"%2\"%3/>"
                              "</item></channel></rss>")
            .arg(link.toHtmlEscaped(), version.toHtmlEscaped(), extra)
            .toUtf8();
    };
    // What follows: the link refused before anything is fetched, no update,
    // or the web link fetched (a version reads as its leading number, as
    // every version does; nothing is served there, so the server says 404).
    enum Outcome { Refused, NoUpdate, Fetched };
    struct Row {
        const char *what;
        QString version, link;
        Outcome outcome;
    };
    const QString tarball = server.url("/Korvane-5.1.tar").toString();
    const std::vector<Row> rows = {
        {"a local file", "5.1", "file:///etc/passwd", Refused},
        {"a local archive", "5.1", "file://" + tmp + "/Korvane-5.1.tar", Refused},
        {"a script", "5.1", "javascript:alert(1)", Refused},
        {"another protocol", "5.1", "ftp://127.0.0.1/Korvane-5.1.tar", Refused},
        {"data in the link", "5.1", "data:application/x-tar;base64,AAAA", Refused},
        {"no host", "5.1", "http:///Korvane-5.1.tar", Refused},
        {"an empty version", "", tarball, NoUpdate},
        {"words", "the newest", tarball, NoUpdate},
        {"a negative version", "-5.1", tarball, NoUpdate},
        {"markup after the number", "5.1<b>x</b><script>alert(1)</script>", tarball, Fetched},
        {"a number past any integer", "5.99999999999999999999999999", tarball, Fetched},
    };
    // A real archive lies where the "local archive" row points. If a file link were followed, that
    // update would succeed, so its refusal cannot be put down to a missing file.
    writeFile(tmp + "/Korvane-5.1.tar", makeArchive(".tar"));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // The requests are checked as an exact list below, so those of the row before must be
        // gone.
        server.clearRequests();
        server.setBody("/feed", item(row.version, row.link), "application/xml");
        updater->checkWithOptions(JTUpdater::Interactive);
        const QStringList first = answerAlert(0);
        if (row.outcome == NoUpdate) {
            EXPECT_EQ(first.value(0), "There are no updates available.")
                << first.join('|').toStdString();
        } else {
            ASSERT_EQ(first.value(2), "Upgrade Now") << first.join('|').toStdString();
            // The feed's text is shown as text, never as markup.
            EXPECT_FALSE(first.join('|').contains("<b>")) << first.join('|').toStdString();
            // The offer has been accepted by now, so this is a second alert, the one about the
            // failed download. Code 8 means that the link was turned down, code 13 that the server
            // was asked and answered with an error.
            const QStringList texts = answerAlert(0);
            if (row.outcome == Refused) {
                EXPECT_EQ(texts.value(0), "Unable to download update");
                EXPECT_EQ(texts.value(1),
                          "Korvane cannot download the update; the update URL may be invalid.");
                EXPECT_EQ(texts.last(), "8");
            } else {
                EXPECT_EQ(texts.last(), "13") << texts.join('|').toStdString();
            }
        }
        EXPECT_EQ(updater->state(), JTUpdater::Idle);
        QStringList paths;
        for (const LoopbackRequest &r : server.requests()) paths << QString::fromUtf8(r.path());
        // Refused rows must leave the feed as the only request; a fetched row adds exactly one for
        // the archive.
        EXPECT_EQ(paths, row.outcome == Fetched ? QStringList({"/feed", "/Korvane-5.1.tar"})
                                                : QStringList({"/feed"}));
        updater->reallyRunAutoUpdateCheck();
    }

    // Lengths the feed states, absurd or negative, change nothing: the
    // download goes by what the server sends.
    server.setBody("/Korvane-5.1.tar", makeArchive(".tar"), "application/x-tar");
    // The middle value is ten times 2 to the 64th, too large for any 64-bit integer.
    for (const char *length : {"-1", "184467440737095516160", "0"}) {
        SCOPED_TRACE(length);
        server.setBody("/feed", item("5.1", tarball, QStringLiteral(" length=\"%1\"").arg(length)),
                       "application/xml");
        updater->checkWithOptions(JTUpdater::Interactive);
        ASSERT_EQ(answerAlert(0).value(2), "Upgrade Now");
        ASSERT_TRUE(waitForState(JTUpdater::ReadyToInstall))
            << answerAlert(0).join('|').toStdString();
        EXPECT_EQ(readAll(updater->downloadPath() + "Korvane/bin/Korvane"), "new program");
        updater->cancelUpgrade();
    }
    EXPECT_EQ(treeOf(bundle), appBefore);
    EXPECT_EQ(readAll(bundle + "/Info.plist"), plistBefore);
}

// A server may send the update somewhere else, but never to a local file.
TEST_F(Download, ARedirectToALocalFileIsRefused) {
    makeUpdater(server.url("/feed"));
    const QString local = tmp + "/planted.tar";
    // The file is a valid archive, so if the redirect were followed the update would become ready
    // to install and the test would fail.
    writeFile(local, makeArchive(".tar"));
    server.setRedirect("/get", "file://" + local.toUtf8());
    startDownload("/get");
    const QStringList texts = answerAlert(0);
    EXPECT_EQ(texts.value(0), "Connection failure");
    EXPECT_EQ(texts.value(1), "There was a problem communicating with the update service. The "
                              "error description was \"redirected to file://" +
                                  local + ", which is not a web address\".");
    EXPECT_EQ(texts.last(), "12");
    EXPECT_EQ(updater->state(), JTUpdater::Idle);
    EXPECT_EQ(treeOf(updater->downloadPath()), QStringList());
}

// A transfer cut half way ends with a clear error, nothing expanded and the
// application folder as it was; the next try downloads and expands whole.
TEST_F(Download, ATransferCutHalfWayFailsCleanlyAndARetryWorks) {
    makeUpdater(server.url("/feed"));
    const QStringList appBefore = treeOf(bundle);
    const QByteArray archive = makeArchive(".tar.gz");
    LoopbackResponse cut;
    cut.body = archive;
    // The server breaks off after half of the body, so the client has received less than the whole
    // archive.
    cut.cutAfter = archive.size() / 2;
    server.setResponse("/u.tar.gz", cut);
    startDownload("/u.tar.gz");
    const QStringList texts = answerAlert(0);
    // The cut is noticed as a failure of the transfer, code 12. It never gets as far as the
    // expansion, which would report code 11.
    EXPECT_EQ(texts.value(0), "Connection failure") << texts.join('|').toStdString();
    EXPECT_EQ(texts.last(), "12");
    EXPECT_EQ(updater->state(), JTUpdater::Idle);
    EXPECT_FALSE(QFileInfo::exists(updater->downloadPath() + "Korvane"));
    EXPECT_EQ(treeOf(bundle), appBefore);

    // The whole archive replaces the cut answer at the same path, so the retry differs only in
    // what the server sends.
    server.setBody("/u.tar.gz", archive, "application/octet-stream");
    updater->reallyRunAutoUpdateCheck();
    startDownload("/u.tar.gz");
    ASSERT_TRUE(waitForState(JTUpdater::ReadyToInstall)) << answerAlert(0).join('|').toStdString();
    EXPECT_EQ(readAll(updater->downloadPath() + "Korvane/bin/Korvane"), "new program");
    EXPECT_EQ(treeOf(bundle), appBefore);
    updater->cancelUpgrade();
}

// A feed may give the archive's SHA-256: a download that does not match it
// (whatever changed it on the way) is refused before anything is expanded;
// one that matches installs as any other.
TEST_F(Download, AChecksumTheFeedGivesMustMatch) {
    makeUpdater(server.url("/feed"));
    const QStringList appBefore = treeOf(bundle);
    const QByteArray archive = makeArchive(".tar.gz");
    server.setBody("/u.tar.gz", archive, "application/octet-stream");
    const QByteArray right = QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex();
    QByteArray wrong = right;
    // The first digit becomes '0', or '1' if it was '0' already, so the sum stays well-formed hex
    // but can never equal the right one.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    // Three cases: a well-formed sum that is wrong, a text that is no sum at all and must be
    // refused rather than ignored, and the right sum in capitals, which must match because the
    // case of hex digits carries no meaning.
    for (const QByteArray &sum : {wrong, QByteArray("not hex"), right.toUpper()}) {
        SCOPED_TRACE(sum.toStdString());
        // The attribute is slipped in just before jtu:version, so it uses the prefix that the
        // fixture's feed already declares.
        server.setBody("/feed",
                       feed("5.1", server.url("/u.tar.gz"))
                           .replace("jtu:version", "jtu:sha256=\"" + sum + "\" jtu:version"),
                       "application/xml");
        LogRecorder log;
        updater->checkWithOptions(JTUpdater::Interactive);
        ASSERT_EQ(answerAlert(0).value(2), "Upgrade Now");
        if (sum == right.toUpper()) {
            ASSERT_TRUE(waitForState(JTUpdater::ReadyToInstall))
                << answerAlert(0).join('|').toStdString();
            EXPECT_EQ(readAll(updater->downloadPath() + "Korvane/bin/Korvane"), "new program");
            updater->cancelUpgrade();
            continue;
        }
        const QStringList texts = answerAlert(0);
        EXPECT_EQ(texts.value(0), "A problem was detected during decompression.");
        EXPECT_EQ(texts.last(), "11");
        // The alert and code 11 are those of a corrupt archive, so the log line is what shows that
        // the checksum was the reason.
        EXPECT_TRUE(log.contains("is not the feed's")) << log.recorded().join('|').toStdString();
        EXPECT_EQ(treeOf(updater->downloadPath()), QStringList());
        EXPECT_EQ(updater->state(), JTUpdater::Idle);
        updater->reallyRunAutoUpdateCheck();
    }
    EXPECT_EQ(treeOf(bundle), appBefore);
}
