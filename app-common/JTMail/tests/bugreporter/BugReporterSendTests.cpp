// Sending and saving: the headers, the thread a client is driven on, the web
// form on the loopback server, aborts, failures and their alerts.
#include "BugReporterEnvironment.h"
#include "JTApp/JTMainQueue.h"
#include "JTApp/testing/LoopbackHttpServer.h"
#include "JTMail/JTWebMailClient.h"

#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <atomic>
#include <mutex>

namespace {

using namespace std::chrono_literals;

// Choosing no client at all takes send() down the path for a machine without a configured e-mail
// client.
class NoClientReporter : public JTBugReporter {
  protected:
    std::shared_ptr<JTMailClient> chooseMailClient() const override { return nullptr; }
};

class Sending : public BugReporterEnvironment {
  protected:
    // The test and the reporter share the client, so its recorded calls can still be read after
    // the reporter has been destroyed.
    std::shared_ptr<TestClient> useClient(int features) {
        auto client = std::make_shared<TestClient>(features);
        reporter->setMailClient(client);
        return client;
    }
    // This runs the event loop instead of just sleeping, because a client may have to be driven on
    // the main thread, which is the thread that waits here.
    bool finished() {
        return runEventLoopUntil([&] { return !reporter->busy(); });
    }
    bool panelVisible() { return reporter->bugReportPanel()->isVisible(); }
};

// The rows cross the feature bits 2 and 16. A constructed message is expected exactly when 2 is
// set, and the main thread exactly when 16 is not. So 1 | 2 | 16 expects a constructed message
// delivered off the main thread.
TEST_F(Sending, HeadersAndTheThreadTheClientRunsOn) {
    const struct {
        int features;
        QString email;
        bool constructed, onMainThread;
    } cases[] = {
        {1, "", false, true},
        {1 | 16, "me@example.org", false, false},
        {1 | 2, "me@example.org", true, true},
        {1 | 2 | 16, "", true, false},
    };
    for (const auto &c : cases) {
        auto client = useClient(c.features);
        reporter->setEmailAddress(c.email);
        reporter->setShortDescription(QStringLiteral("It broke"));
        // The same reporter serves all the rows, and a finished send hides the panel, so it has to
        // be shown again for each row.
        reporter->showWindow();
        reporter->send();
        // send() returns before the delivery is over. Busy must already be set by then, or
        // finished() would return at once and the calls would be read too early.
        EXPECT_TRUE(reporter->busy());
        ASSERT_TRUE(finished());
        const QList<Call> calls = client->calls();
        ASSERT_EQ(calls.size(), 1) << c.features;
        EXPECT_EQ(calls[0].constructed, c.constructed) << c.features;
        EXPECT_EQ(calls[0].onMainThread, c.onMainThread) << c.features;
        EXPECT_EQ(calls[0].headers.value("To").toString(),
                  QStringLiteral("Veltrane Support <support@veltrane.com>"));
        EXPECT_EQ(calls[0].headers.value("Subject").toString(),
                  QStringLiteral("Bug Report : Korvane : 5.1 (512)"));
        // An empty address must leave the header out altogether, not send it with an empty value.
        EXPECT_EQ(calls[0].headers.contains("From"), !c.email.isEmpty());
        if (!c.email.isEmpty()) {
            EXPECT_EQ(calls[0].headers.value("From").toString(), c.email);
        }
        EXPECT_TRUE(calls[0].text.startsWith(QStringLiteral("Product\nKorvane 5.1 (512)\n")));
        EXPECT_TRUE(calls[0].text.contains(QStringLiteral("\nShort Description\nIt broke\n")));
        EXPECT_EQ(calls[0].attachments, 0);
        EXPECT_FALSE(panelVisible()); // done: ordered out
        EXPECT_EQ(delegate.finishes.size(), 1);
        // An entry that tests false is a finish without an error. The list is emptied after each
        // row so that the count of one holds for the next.
        EXPECT_FALSE(delegate.finishes.back());
        delegate.finishes.clear();
    }
    // With log files set they are attached.
    ASSERT_TRUE(writeFile(path("x.log"), "x"));
    reporter->setLogFiles(QStringList{path("x.log")});
    auto client = useClient(1 | 16);
    // The panel was ordered out by the last row and is not shown again: sending does not need it
    // on screen.
    reporter->send();
    ASSERT_TRUE(finished());
    ASSERT_EQ(client->calls().size(), 1);
    EXPECT_EQ(client->calls()[0].attachments, 1);
}

TEST_F(Sending, WebMailClientPostsTheForm) {
    JTTesting::LoopbackHttpServer server;
    server.setBody("/bugreport.php", "thanks");
    // Both defaults must be set before mailClient() is asked, because no client is set here and
    // the reporter picks one from them.
    defaults().setObjectForKey(QStringLiteral("http://127.0.0.1:%1").arg(server.port()),
                               JTWebMailServerKey);
    defaults().setBoolForKey(true, QStringLiteral("enableWebMailClient"));
    // The cast gives null for another kind of client, which ends the test before anything is sent.
    ASSERT_TRUE(std::dynamic_pointer_cast<JTWebMailClient>(reporter->mailClient()));
    ASSERT_TRUE(writeFile(path("x.log"), "the log"));
    reporter->setLogFiles(QStringList{path("x.log")});
    reporter->setEmailAddress(QStringLiteral("me@example.org"));
    reporter->send();
    ASSERT_TRUE(finished());
    // The address is taken out before the request is examined, since a failing ASSERT leaves the
    // function at once and would skip a later cleanup.
    defaults().removeObjectForKey(JTWebMailServerKey);
    ASSERT_EQ(server.requests().size(), 1);
    const JTTesting::LoopbackRequest request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path(), "/bugreport.php");
    for (const char *field : {"name=\"message\"", "name=\"subject\"", "name=\"hash\""})
        EXPECT_TRUE(request.body.contains(field)) << field;
    EXPECT_TRUE(request.body.contains("Bug Report : Korvane : 5.1 (512)"));
    EXPECT_TRUE(request.body.contains("From: me@example.org"));
    // The attachment does not go out under its plain name "x.log", so just the start of the name
    // is checked.
    EXPECT_TRUE(request.body.contains("filename=x-"));
    ASSERT_EQ(delegate.finishes.size(), 1);
    EXPECT_FALSE(delegate.finishes[0]);
}

TEST_F(Sending, AbortDuringTheHoldDropsTheJob) {
    auto client = useClient(1 | 16);
    reporter->setAllowTimeToAbort(true);
    reporter->showWindow();
    QStringList statuses;
    QObject::connect(reporter.get(), &JTBugReporter::currentStatusChanged,
                     [&](const QString &s) { statuses << s; });
    reporter->send();
    // Waiting for this status places the abort inside the hold, after the report is put together
    // and before "Sending…".
    ASSERT_TRUE(runEventLoopUntil([&] { return statuses.contains("Finalizing…"); }));
    const quint32 job = reporter->currentJob();
    reporter->abort();
    EXPECT_FALSE(reporter->busy());
    // An abort that takes effect moves the job number on by one. The abort that comes too late,
    // tested further down, leaves the number alone.
    EXPECT_EQ(reporter->currentJob(), job + 1);
    EXPECT_TRUE(panelVisible());
    // This gives a wrongly surviving job the chance to report back before the lists are checked.
    runEventLoopFor(50ms);
    reporter.reset(); // waits for the worker
    EXPECT_TRUE(client->calls().isEmpty());
    EXPECT_TRUE(delegate.finishes.isEmpty());
    EXPECT_FALSE(statuses.contains("Sending…"));
}

TEST_F(Sending, TheHoldEndsInDelivery) {
    auto client = useClient(1 | 16);
    reporter->setAllowTimeToAbort(true);
    // The hold is cut to 0.3 seconds, which is the 300 ms lower limit below. The clock starts
    // before send(), so the measured time cannot come out shorter than the hold.
    JTBugReporter::environment().abortHoldSeconds = 0.3;
    const auto start = std::chrono::steady_clock::now();
    reporter->send();
    ASSERT_TRUE(finished());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(client->calls().size(), 1);
}

TEST_F(Sending, AbortAfterSendingHasBegunDoesNothing) {
    auto client = useClient(1 | 16);
    // The client stays inside its delivery until this is cleared. With bit 16 it runs off the main
    // thread, which leaves this thread free to call abort() in the meantime.
    client->hold = true;
    reporter->showWindow();
    reporter->send();
    ASSERT_TRUE(waitUntil([&] { return client->inDelivery.load(); }));
    const quint32 job = reporter->currentJob();
    EXPECT_FALSE(reporter->canAbort());
    reporter->abort();
    EXPECT_TRUE(reporter->busy());
    // The job number is unchanged, so the running job still counts as the current one and can
    // finish normally once the client is let go.
    EXPECT_EQ(reporter->currentJob(), job);
    EXPECT_FALSE(reporter->bugReportPanel()->close()); // refused while busy
    client->hold = false;
    ASSERT_TRUE(finished());
    EXPECT_EQ(client->calls().size(), 1);
    EXPECT_FALSE(panelVisible());
}

// The rows cover no client, a client that reports failure, a client that throws, and a delegate
// that takes the error. An empty text in the third row means that the informative text is not
// compared; the fourth row expects no alert at all.
TEST_F(Sending, FailuresShowAnAlertUnlessTheDelegateTakesThem) {
    const struct {
        bool noClient, throws, delegateTakes;
        QString message, text;
    } cases[] = {
        {true, false, false, "No e-mail client configured",
         "Korvane cannot send e-mail because there is no configured e-mail client on this "
         "machine. Please save the bug report and e-mail it later."},
        {false, false, false, "We were unable to send/compose the report.",
         "There was a problem composing/sending the report. Please contact our support team "
         "directly."},
        {false, true, false, "We were unable to send/compose the report.", ""},
        {false, false, true, "", ""},
    };
    for (const auto &c : cases) {
        if (c.noClient) {
            // A fresh reporter for each row keeps an earlier alert from being taken for this
            // row's. It starts without a product, so the bundle has to be set again.
            reporter = std::make_unique<NoClientReporter>();
            reporter->setProductBundle(path("product"));
        } else {
            reporter = std::make_unique<JTBugReporter>();
            reporter->setProductBundle(path("product"));
            auto client = useClient(1 | 16);
            client->succeed = false;
            client->throws = c.throws;
        }
        delegate.takesErrors = c.delegateTakes;
        delegate.finishes.clear();
        // Made anew for each row, so a log line found below belongs to this row.
        LogRecorder log;
        reporter->showWindow();
        reporter->send();
        ASSERT_TRUE(finished());
        ASSERT_EQ(delegate.finishes.size(), 1);
        ASSERT_TRUE(delegate.finishes[0]);
        // The domain tells where the failure arose: in the reporter when there is no client, in
        // the mail code otherwise. A thrown exception must arrive as a mail error too.
        EXPECT_EQ(delegate.finishes[0]->domain(),
                  c.noClient ? JTBugReporterErrorDomain : JTMailErrorDomain);
        // After a failure the panel stays open, unlike after a successful send, so the written
        // report is still there.
        EXPECT_TRUE(panelVisible());
        if (c.delegateTakes) {
            EXPECT_FALSE(reporter->alert());
            continue;
        }
        QMessageBox *alert = reporter->alert();
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->text(), c.message);
        if (!c.text.isEmpty()) {
            EXPECT_EQ(alert->informativeText(), c.text);
        }
        // What the exception said is expected in the log.
        if (c.throws) {
            EXPECT_TRUE(log.contains("the mail client fell over"));
        }
        alert->close();
    }
}

TEST_F(Sending, SaveWritesTheDocumentAndClosesThePanel) {
    ASSERT_TRUE(writeFile(userLogs() + "/hfs.log", "the library's log"));
    reporter->setReportType(JTBugReporter::MinorBug);
    reporter->setOmitSystemProfile(true);
    reporter->setShortDescription(QStringLiteral("Saved"));
    auto client = useClient(1 | 16);
    reporter->showWindow();
    reporter->saveToPath(path("Report"));
    // "Report" has no suffix and gets ".rtfd", while a name that already ends in it, such as
    // "Chosen.rtfd" below, is kept. The name is settled before the writing is done.
    EXPECT_EQ(reporter->saveName(), path("Report.rtfd"));
    ASSERT_TRUE(finished());
    EXPECT_FALSE(panelVisible());
    // An .rtfd document is a folder. With the system profile omitted and one log on disk it must
    // hold exactly two files, the text among them.
    const QStringList files = QDir(path("Report.rtfd")).entryList(QDir::Files);
    ASSERT_EQ(files.size(), 2) << files.join(' ').toStdString();
    EXPECT_TRUE(files.contains("TXT.rtf"));
    EXPECT_TRUE(readFile(path("Report.rtfd/TXT.rtf")).contains("Saved"));
    EXPECT_TRUE(client->calls().isEmpty()); // saved, not sent
}

// A save that cannot be written is a failure, not a success.
TEST_F(Sending, FailedSaveShowsTheAlert) {
    reporter->showWindow();
    // The folder "missing" does not exist, so the document cannot be written there. The failure
    // must come out the same way as a failed send: alert, open panel and an error for the
    // delegate.
    reporter->saveToPath(path("missing/Report.rtfd"));
    ASSERT_TRUE(finished());
    EXPECT_TRUE(reporter->bugReportPanel()->isVisible());
    ASSERT_TRUE(reporter->alert());
    EXPECT_EQ(reporter->alert()->text(),
              QStringLiteral("We were unable to send/compose the report."));
    ASSERT_EQ(delegate.finishes.size(), 1);
    EXPECT_TRUE(delegate.finishes[0]);
    reporter->alert()->close();
}

// An aborted save writes nothing and leaves the panel alone.
TEST_F(Sending, AbortedSaveWritesNothing) {
    // The log gives the save something to compress, so that it reaches the gzip step.
    ASSERT_TRUE(writeFile(userLogs() + "/hfs.log", "the library's log"));
    // A gzip that waits for the test's word.
    ASSERT_TRUE(writeFile(path("bin/gzip"),
                          "#!/bin/sh\n"
                          "while [ ! -e \"" +
                              QFile::encodeName(path("go")) +
                              "\" ]; do sleep 0.02; done\n"
                              "/usr/bin/gzip \"$@\"; status=$?\n"
                              "touch \"" +
                              QFile::encodeName(path("gzipped")) +
                              "\"\n"
                              "exit $status\n",
                          executable));
    // The script waits until the file "go" exists, runs the real gzip, leaves "gzipped" as a mark
    // and passes on gzip's exit status. It must be in place before the save starts.
    JTBugReporter::environment().gzipPath = path("bin/gzip");
    reporter->setReportType(JTBugReporter::MinorBug);
    reporter->setOmitSystemProfile(true);
    reporter->showWindow();
    QStringList statuses;
    QObject::connect(reporter.get(), &JTBugReporter::currentStatusChanged,
                     [&](const QString &s) { statuses << s; });
    reporter->saveToPath(path("Report.rtfd"));
    // From this status on the worker is held in the compression, so the abort is sure to come
    // before the document is written.
    ASSERT_TRUE(runEventLoopUntil([&] { return statuses.contains("Compressing…"); }));
    reporter->abort();
    EXPECT_FALSE(reporter->busy());
    // Letting gzip go before the abort would allow the save to complete.
    ASSERT_TRUE(writeFile(path("go"), ""));
    // The mark shows that the compression did run to its end, so a missing document is the abort's
    // doing and not that of a gzip that never finished.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(path("gzipped")); }));
    reporter.reset(); // waits for the worker
    EXPECT_FALSE(QFile::exists(path("Report.rtfd")));
    EXPECT_TRUE(delegate.finishes.isEmpty());
}

} // namespace

namespace {

// The save panel is a sheet on the report panel; its confirmation saves.
TEST_F(Sending, SavePanelAsksForThePlace) {
    reporter->showWindow();
    reporter->save();
    // save() returns while the dialog is still open, and the dialog is found as a descendant of
    // the report panel.
    QFileDialog *dialog = reporter->bugReportPanel()->findChild<QFileDialog *>();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(dialog->defaultSuffix(), QStringLiteral("rtfd"));
    EXPECT_EQ(QDir(dialog->directory()).absolutePath(), QDir(path("home")).absolutePath());
    dialog->selectFile(path("Chosen.rtfd"));
    // QFileDialog::accept() is protected, so it is called by name through the meta-object. In the
    // same thread that is a direct call, which is why the save name can be checked on the next
    // line.
    QMetaObject::invokeMethod(dialog, "accept");
    EXPECT_EQ(reporter->saveName(), path("Chosen.rtfd"));
    ASSERT_TRUE(finished());
    EXPECT_TRUE(QFile::exists(path("Chosen.rtfd/TXT.rtf")));
}

} // namespace
