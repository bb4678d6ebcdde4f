// The check: reachability, the dial-up question, the feed fetch and what it
// records, the new-version question, and the automatic check's gate.
#include "UpdaterFixture.h"

#include "JTApp/JTNotificationCenter.h"

#include <QLabel>
#include <QThread>
#include <thread>

namespace D = JTUpdaterDefaults;

namespace {

using Check = UpdaterFixture;

// Drives whole update checks against a test HTTP server, with reachability and dial-up under the
// test's control. A check looks at reachability first, may ask about connecting, fetches the feed,
// records what it learned in the defaults and goes back to Idle. Tests set the reachability flags
// before starting a check, answer alerts through answerAlert(), which returns the texts shown, and
// follow the order of steps in the delegate's event list. The later tests cover when an automatic
// check may start, how changes to the defaults reach the updater, and the status texts.
TEST_F(Check, HostWithoutNameCannotBeWatched) {
    LogRecorder log;
    // The factory answers this problem with a null result and a log line, while the constructor
    // tried below throws.
    EXPECT_FALSE(JTUpdater::updaterForBundle(bundle, defaults.get(), QUrl("file:///feed")));
    EXPECT_TRUE(log.contains("JTUpdater: problem setting update URL: "
                             "JTUpdaterUnableToGetReachabilityRef"));
    try {
        JTUpdater u(bundle, defaults.get(), QUrl("file:///x"));
        // Reached only if the constructor did not throw.
        ADD_FAILURE() << "no exception";
    } catch (const JTException &e) {
        EXPECT_EQ(e.name(), "JTUpdaterUnableToGetReachabilityRef");
        // A file URL has no host, which leaves nothing between the word host and the full stop.
        EXPECT_EQ(e.reason(), "Unable to obtain SCReachabilityRef for host .");
    }
}

// An interactive check with no network ends in an alert before anything is requested from the
// server.
TEST_F(Check, UnreachableHostEndsAtOnce) {
    makeUpdater(server.url("/feed"));
    FakeReachability::flags = 0;
    updater->checkWithOptions(JTUpdater::Interactive);
    const QStringList texts = answerAlert(0);
    EXPECT_EQ(texts.value(0), "Unable to contact update service");
    EXPECT_EQ(texts.value(1),
              "Korvane cannot contact the update service because it is not reachable via any "
              "network currently connected to this computer. Please set-up an Internet "
              "connection in order to use this feature.");
    EXPECT_EQ(texts.last(), "3");
    EXPECT_EQ(updater->state(), JTUpdater::Idle);
    EXPECT_EQ(updater->lastUpdateStatus(), 1);
    // The order matters to a delegate: the state has already changed when the check is announced,
    // and has changed again before its end is.
    EXPECT_EQ(delegate.events, QStringList({"state 2", "will", "state 1", "did"}));
    // The failed attempt shows in the updater but is not stored. With no date written it does not
    // count as a check for the automatic interval, and the stored status is still 0.
    EXPECT_FALSE(defaults->objectForKey(D::lastUpdateDate).isValid());
    EXPECT_EQ(defaults->integerForKey(D::lastUpdateStatus), 0);
    EXPECT_TRUE(server.requests().isEmpty());

    // Status 1 only replaces "never checked".
    defaults->setIntegerForKey(5, D::lastUpdateStatus);
    // Makes the updater take over the status just written to the defaults; with the host
    // unreachable it starts no check of its own.
    updater->reallyRunAutoUpdateCheck();
    updater->checkWithOptions(JTUpdater::Interactive);
    answerAlert(0);
    EXPECT_EQ(updater->lastUpdateStatus(), 5);
}

// A host that is reachable but needs a connection first makes the updater ask. The test walks
// through refusing, accepting with a connection that fails, and accepting with one that succeeds.
TEST_F(Check, DialUpQuestionAndItsStatuses) {
    makeUpdater(server.url("/feed"));
    FakeReachability::flags =
        JTUReachabilityFlags::Reachable | JTUReachabilityFlags::ConnectionRequired;

    // Declined: back to idle, the check ended.
    updater->checkWithOptions(JTUpdater::Interactive);
    // The argument is the index of the button, in the order the texts list them: 0 is OK, 1
    // declines.
    const QStringList question = answerAlert(1);
    EXPECT_EQ(question.mid(0, 5),
              QStringList({"Start Internet connection?",
                           "In order to check for updates, Korvane needs to connect to the "
                           "Internet.",
                           "OK", "No, don't connect now", "4"}));
    EXPECT_EQ(updater->state(), JTUpdater::Idle);
    EXPECT_EQ(delegate.events.last(), "did");

    // Accepted: the connection's statuses show, then a failure ends it.
    for (const int failing : {JTUDialUpConnection::Invalid, JTUDialUpConnection::Disconnected}) {
        // Each round starts a complete new check, so the second also shows that a failed
        // connection leaves the updater ready for another try.
        updater->checkWithOptions(JTUpdater::Interactive);
        answerAlert(0);
        EXPECT_EQ(updater->state(), JTUpdater::Connecting);
        JTUpdaterPanels *p = updater->panels();
        EXPECT_TRUE(p->updatingPanel->isVisible());
        EXPECT_EQ(p->statusMessage->text(), "Connecting to Internet…");
        // The test plays the connection's part by calling the status callback itself. Connecting
        // and Disconnecting only change the progress text; the failing status further down is what
        // brings the alert and ends the check.
        FakeDialUp::callback(JTUDialUpConnection::Connecting);
        EXPECT_EQ(p->progressMessage->text(), "Connecting…");
        FakeDialUp::callback(JTUDialUpConnection::Disconnecting);
        EXPECT_EQ(p->progressMessage->text(), "Disconnecting…");
        FakeDialUp::callback(failing);
        EXPECT_EQ(p->progressMessage->text(),
                  failing == JTUDialUpConnection::Invalid ? "Invalid connection" : "Disconnected");
        const QStringList failure = answerAlert(0);
        EXPECT_EQ(failure.value(0), "Unable to start Internet connection");
        EXPECT_EQ(failure.last(), "1");
        EXPECT_EQ(updater->state(), JTUpdater::Idle);
        EXPECT_EQ(updater->lastUpdateStatus(), 1);
    }

    // Connected: the feed is fetched once the host is reachable.
    server.setBody("/feed", feed("5.0", server.url("/u.tar.gz")), "application/xml");
    updater->checkWithOptions(JTUpdater::Interactive);
    answerAlert(0);
    // Changed before the Connected status is delivered, because the fetch goes ahead only once the
    // host is reachable.
    FakeReachability::flags = JTUReachabilityFlags::Reachable;
    FakeDialUp::callback(JTUDialUpConnection::Connected);
    EXPECT_EQ(updater->state(), JTUpdater::FetchingInfo);
    // The feed offers 5.0, the version already running, so a successful fetch ends with nothing to
    // install.
    EXPECT_EQ(answerAlert(0).value(0), "There are no updates available.");
}

// One updater meets feeds of rising version while it runs 5.0: the same version gives status 5, a
// newer one 3, a newer one marked critical 4. After that come two answers that cannot be used as a
// feed.
TEST_F(Check, FeedResultsAndWhatTheyRecord) {
    struct Case {
        const char *version;
        bool critical;
        int status;
        QString title;
        const char *message;
    };
    const Case cases[] = {
        {"5.0", false, 5, "There are no updates available.",
         "There are no updates currently available for Korvane. Please try again later, or "
         "enable automatic checking (if not already enabled)."},
        {"5.1", false, 3, "A new version of Korvane is available",
         "Korvane 5.1 is now available; you have 5.0. Would you like to upgrade now?"},
        {"5.2", true, 4, "Critical update available",
         "A critical update is available for this program. It is strongly recommended that you "
         "install this update before making further use of the product. Please review the "
         "\"What's New?\" information for further details.\n\nThe new version is Korvane 5.2; "
         "you currently have 5.0. Would you like to upgrade now?"},
    };
    makeUpdater(server.url("/feed"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        server.setBody("/feed", feed(c.version, server.url("/u.tar.gz"), c.critical),
                       "application/rss+xml");
        // Forgets the previous round, so the events looked for below belong to this check.
        delegate.events.clear();
        updater->checkWithOptions(JTUpdater::Interactive);
        // The up-to-date alert is closed with its first button. The question is answered with
        // Cancel, index 1, so no download begins and the updater can return to Idle.
        const QStringList texts = answerAlert(c.status == 5 ? 0 : 1);
        EXPECT_EQ(texts.value(0), c.title);
        EXPECT_EQ(texts.value(1), c.message);
        EXPECT_EQ(updater->lastUpdateStatus(), c.status);
        EXPECT_EQ(defaults->integerForKey(D::lastUpdateStatus), c.status);
        // The version found is stored even when it is the running one, as in the 5.0 case.
        EXPECT_EQ(defaults->stringForKey(D::lastUpdateVersion), c.version);
        EXPECT_TRUE(defaults->objectForKey(D::lastUpdateDate).toDateTime().isValid());
        EXPECT_EQ(updater->state(), JTUpdater::Idle);
        EXPECT_TRUE(delegate.events.contains("did"));
        if (c.status == 5) {
            EXPECT_EQ(texts.last(), "14");
            EXPECT_EQ(updater->lastUpdateStatusString(), "Up to date.");
        } else {
            EXPECT_EQ(texts.mid(2, 4), QStringList({"Upgrade Now", "Cancel", "What's New?", "9"}));
            EXPECT_TRUE(delegate.events.contains("state 5"));
        }
    }
    // Cancelling the question does not clear the result: the status text still names 5.2.
    EXPECT_EQ(updater->lastUpdateStatusString(), "Critical update available: 5.2.");

    // An HTML error page is no feed: status 1, the version key removed.
    server.setBody("/feed", "<html><body>Not here</body></html>", "text/html", 404);
    updater->checkWithOptions(JTUpdater::Interactive);
    const QStringList texts = answerAlert(0);
    EXPECT_EQ(texts.value(0), "Malformed response from update service");
    EXPECT_EQ(texts.last(), "5");
    EXPECT_EQ(updater->lastUpdateStatus(), 1);
    // Unlike the unreachable host, a bad answer is stored, and here it replaces the 4 of the last
    // case.
    EXPECT_EQ(defaults->integerForKey(D::lastUpdateStatus), 1);
    // The key held 5.2 until this check, so its absence shows that it was removed.
    EXPECT_FALSE(defaults->objectForKey(D::lastUpdateVersion).isValid());
    EXPECT_EQ(updater->state(), JTUpdater::Idle);

    // A feed past 8 MiB is cut off, whatever it would have said.
    server.setBody("/feed",
                   feed("5.3", server.url("/u.tar"))
                       .replace("<description>", "<description>" + QByteArray(9 << 20, 'x')),
                   "application/xml");
    // The filler makes the description 9 MiB long. Read in full, the feed would offer 5.3 and
    // bring up the new-version question instead of the error.
    updater->checkWithOptions(JTUpdater::Interactive);
    EXPECT_EQ(answerAlert(0).value(0), "Malformed response from update service");
    EXPECT_EQ(updater->state(), JTUpdater::Idle);
}

// An automatic check shows no alert. What it finds goes to the delegate as an error with code 9,
// the number the interactive question carries, and with the version in its user info.
TEST_F(Check, QuietCheckThatFindsAVersionReturnsToIdle) {
    makeUpdater(server.url("/feed"));
    server.setBody("/feed", feed("5.1", server.url("/u.tar.gz")), "application/xml");
    updater->checkWithOptions(JTUpdater::Automatic);
    // The feed arrives through the event loop, so the test has to run it until the check is over.
    ASSERT_TRUE(runEventLoopUntil([&] { return updater->state() == JTUpdater::Idle; }));
    EXPECT_EQ(updater->lastUpdateStatus(), 3);
    // An ASSERT, because the lines below index the first error.
    ASSERT_EQ(delegate.errors.size(), 1);
    EXPECT_EQ(delegate.errors[0].code(), 9);
    EXPECT_EQ(delegate.errors[0].userInfo().value("JTUVersion"), "5.1");
    EXPECT_TRUE(JTUAlert::shownAlerts().isEmpty());
    // A later check can ask again.
    updater->checkWithOptions(JTUpdater::Automatic);
    // Waits for a second report of the same version: having announced it once does not silence the
    // next check.
    EXPECT_TRUE(runEventLoopUntil([&] { return delegate.errors.size() == 2; }));
}

// An automatic check starts only if several conditions hold together: the host is reachable
// without connecting or intervention, automatic updates are enabled, the updater is idle, the
// interval has passed and the delegate agrees. The first two rows meet them all, and each later
// row breaks exactly one.
TEST_F(Check, AutomaticCheckGate) {
    makeUpdater(server.url("/feed"));
    server.setBody("/feed", feed("5.0", server.url("/u.tar.gz")), "application/xml");
    struct Case {
        uint32_t flags;
        bool enabled;
        bool busy;
        // Measured against the interval of 3600 seconds set in the loop: 7200 is due, 60 is not,
        // and a missing date counts as due.
        double sinceLast; // seconds; negative: never checked
        bool allow;
        bool checks;
    };
    using namespace JTUReachabilityFlags;
    const Case cases[] = {
        {Reachable, true, false, -1, true, true},
        {Reachable, true, false, 7200, true, true},
        {Reachable, true, false, 60, true, false},
        {Reachable, true, false, -1, false, false},
        {Reachable, false, false, -1, true, false},
        {Reachable, true, true, -1, true, false},
        {0, true, false, -1, true, false},
        {Reachable | ConnectionRequired, true, false, -1, true, false},
        {Reachable | ConnectionOnTraffic, true, false, -1, true, false},
        {Reachable | InterventionRequired, true, false, -1, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.flags << c.enabled << c.busy << c.sinceLast << c.allow);
        // Hands the flags to the updater directly, as a reachability change would, since the gate
        // goes by the last flags reported.
        updater->JTU_reachabilityChangedForTarget(c.flags);
        defaults->setBoolForKey(c.enabled, D::autoUpdatesEnabled);
        defaults->setDoubleForKey(3600, D::autoUpdateInterval);
        if (c.sinceLast < 0)
            defaults->removeObjectForKey(D::lastUpdateDate);
        else
            defaults->setObjectForKey(QDateTime::currentDateTimeUtc().addSecs(-qint64(c.sinceLast)),
                                      D::lastUpdateDate);
        delegate.allowAutoCheck = c.allow;
        // Set after the defaults are written and just before the call, to stand for an updater in
        // the middle of something else.
        if (c.busy) updater->setState(JTUpdater::ReadyToInstall);
        // Comes after the set-up, so that a "will" found below was caused by the call that
        // follows.
        delegate.events.clear();
        updater->reallyRunAutoUpdateCheck();
        // Tested right after the call without running the event loop, as the start of a check is
        // announced before the call returns.
        EXPECT_EQ(delegate.events.contains("will"), c.checks);
        if (c.checks) {
            EXPECT_EQ(updater->checkOptions(), JTUpdater::Automatic);
            // Lets a started check finish, so that it does not run on into the next row.
            ASSERT_TRUE(runEventLoopUntil([&] { return delegate.events.contains("did"); }));
        }
        // Undoes the busy state. The wait after it keeps the delayed evaluation of this row's
        // defaults from starting a check within the next row.
        updater->setState(JTUpdater::Idle);
        runEventLoopFor(std::chrono::milliseconds(150)); // the defaults' own re-evaluation
    }
}

// Counts how often the delegate is asked whether to check. It refuses, so the evaluations counted
// here never turn into real checks.
TEST_F(Check, DefaultsChangesAreEvaluatedOnceAfterAPause) {
    makeUpdater(server.url("/feed"));
    delegate.allowAutoCheck = false;
    // Lets evaluations still pending from the set-up run before the counter is reset; one of them
    // arriving later would be counted too.
    runEventLoopFor(std::chrono::milliseconds(150));
    delegate.shouldCheckCalls = 0;
    // The keys mean nothing to the updater: a change to any default triggers an evaluation, and
    // ten changes in a row share one.
    for (int i = 0; i < 10; ++i) defaults->setIntegerForKey(i, QStringLiteral("other%1").arg(i));
    // Still zero, because the evaluation waits for the event loop and does not run inside the
    // write.
    EXPECT_EQ(delegate.shouldCheckCalls, 0);
    runEventLoopFor(std::chrono::milliseconds(300));
    EXPECT_EQ(delegate.shouldCheckCalls, 1);
}

// A setter called on another thread has the value written on the main thread and returns only when
// that is done, which is why the reading right after it sees 1234.
TEST_F(Check, SettingsWrittenFromAnotherThreadLandOnTheMainThread) {
    makeUpdater(server.url("/feed"));
    QThread *writer = nullptr;
    QThread *main = QThread::currentThread();
    // Notes the thread on which the change is announced, which shows where the write took place.
    const auto token = JTNotificationCenter::defaultCenter().addObserverForName(
        JTUserDefaultsDidChangeNotification, defaults.get(),
        [&](const JTNotification &) { writer = QThread::currentThread(); });
    std::atomic<bool> done = false;
    double seen = 0;
    std::thread t([&] {
        updater->setAutoUpdateInterval(1234);
        // A plain double is enough: it is written before the thread ends and read after the join.
        seen = defaults->doubleForKey(D::autoUpdateInterval);
        done = true;
    });
    // The main thread has to keep handling events until the setter has returned. Joining first
    // would block both threads, one waiting for the write and the other for the thread's end.
    runEventLoopUntil([&] { return done.load(); });
    t.join();
    // The observer refers to a local variable, so it must be gone before the test returns;
    // removing it here also keeps it out of the writes below.
    JTNotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(seen, 1234);
    EXPECT_EQ(writer, main);
    // Called on the main thread, the setters take effect at once, without the event loop running
    // in between.
    updater->setIgnoresPreReleaseSoftware(false);
    updater->setAutoUpdatesEnabled(false);
    EXPECT_FALSE(defaults->boolForKey(D::ignoresPreRelease));
    EXPECT_FALSE(updater->autoUpdatesEnabled());
}

// Stores each status and has the updater take it over from the defaults before asking for the
// text. A number without a text of its own, such as 9, is named in the answer.
TEST_F(Check, StatusTexts) {
    makeUpdater(server.url("/feed"));
    const std::pair<int, const char *> table[] = {{0, "Never checked for updates."},
                                                  {1, "Update check/download failed."},
                                                  {2, "No update information available."},
                                                  {5, "Up to date."},
                                                  {9, "Unrecognised status 9."}};
    for (const auto &[status, text] : table) {
        defaults->setIntegerForKey(status, D::lastUpdateStatus);
        updater->reallyRunAutoUpdateCheck();
        EXPECT_EQ(updater->lastUpdateStatusString(), text);
    }
}

} // namespace
