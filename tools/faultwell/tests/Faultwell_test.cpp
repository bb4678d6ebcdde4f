// The crash reporter: which product it reports on, its recipient, and a
// send through the web form to a loopback server.
#include "MainController.h"

#include "JTApp/JTBundle.h"
#include "JTApp/JTUserDefaults.h"
#include "JTApp/testing/JTTestSupport.h"
#include "JTApp/testing/LoopbackHttpServer.h"
#include "JTMail/JTWebMailClient.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTextEdit>
#include <gtest/gtest.h>

#include <list>

namespace {

using namespace std::chrono_literals;

// CFBundleName is what the tests expect back as the reporter's appName.
const char kInfo[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleName</key><string>Korvane</string>
<key>CFBundleShortVersionString</key><string>5.0.0</string>
<key>CFBundleVersion</key><string>500</string>
<key>CFBundleExecutable</key><string>Korvane</string>
</dict></plist>
)";

// Its address differs from the built-in default, so a test can tell which of the two was used.
const char kVendor[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>bugReportEmailName</key><string>Korvane Support</string>
<key>bugReportEmailAddress</key><string>korvane-support@veltrane.com</string>
</dict></plist>
)";

// The reporter, its environment and the user defaults are shared by the whole process, so each
// test sets them up and puts them back. The controller is declared last and root first: members
// are destroyed in reverse, so the folder outlasts everything that uses it.
class Faultwell : public testing::Test {
  protected:
    void SetUp() override {
        // Copied before the changes below, so that TearDown can restore the values as they were.
        saved = JTBugReporter::environment();
        QDir().mkpath(path("home"));
        QDir().mkpath(path("local"));
        // HOME leads the search for crash logs to the file written below, and EMAIL supplies the
        // address that awakeFromNib puts in the form. A std::list builds its elements in place and
        // never moves them.
        variables.emplace_back("HOME", QFile::encodeName(path("home")));
        variables.emplace_back("EMAIL", QByteArray("me@example.org"));
        JTBugReporter::environment().localLibraryPath = path("local");
        // Keeps ordinary sends quick; the cancel test sets its own hold.
        JTBugReporter::environment().abortHoldSeconds = 0.05;
        JTBugReporter::sharedBugReporter()->setProductBundle(QString());
        ASSERT_TRUE(writeFile(path("Korvane/Info.plist"), kInfo));
        // The application's crash log, which the report carries.
        ASSERT_TRUE(writeFile(
            path("home/Library/Logs/DiagnosticReports/Korvane_2026-12-15-101010_machine.crash"),
            "Crashed Thread: 0\n"));
        server.setBody("/bugreport.php", "thanks");
        // Points the web-form client at the loopback server, whose port is known only at run time.
        defaults().setObjectForKey(QStringLiteral("http://127.0.0.1:%1").arg(server.port()),
                                   JTWebMailServerKey);
    }
    void TearDown() override {
        // The controller goes first, while the environment it worked with is still in place, and
        // unregisters itself as delegate.
        controller.reset();
        defaults().removeObjectForKey(JTWebMailServerKey);
        JTBugReporter::environment() = saved;
        JTBugReporter::sharedBugReporter()->setProductBundle(QString());
    }

    static JTUserDefaults &defaults() { return JTUserDefaults::standardUserDefaults(); }
    QString path(const QString &relative) const { return root.filePath(relative); }

    // If a controller exists, the new one is built and registered before the old one is destroyed;
    // the old destructor then sees another delegate and leaves it registered.
    MainController &start(const QString &executable) {
        controller = std::make_unique<MainController>(executable);
        controller->awakeFromNib();
        return *controller;
    }

    // Sends with the fields filled in and waits for the outcome.
    bool send(MainController &c) {
        // Setting the text fires textChanged, the same path into the reporter that typing takes.
        c.window()
            ->findChild<QLineEdit *>(QStringLiteral("shortDescription"))
            ->setText(QStringLiteral("It crashed"));
        c.sendReport();
        // The reporter stops being busy after a failure too, so a true answer means only that the
        // send ended; callers check the tab for the outcome.
        return runEventLoopUntil([&] { return !c.bugReporter()->busy(); });
    }

    QTemporaryDir root;
    std::list<ScopedEnvironment> variables;
    JTBugReporter::Environment saved;
    JTTesting::LoopbackHttpServer server;
    std::unique_ptr<MainController> controller;
};

TEST_F(Faultwell, ProductBundleIsTheAppFolderOnlyFromItsBinFolder) {
    MainController &inside = start(path("Korvane/bin/Faultwell"));
    EXPECT_EQ(inside.enclosingBundle(), path("Korvane"));
    EXPECT_EQ(inside.bugReporter()->productBundle(), path("Korvane"));
    EXPECT_EQ(inside.bugReporter()->appName(), QStringLiteral("Korvane"));
    EXPECT_TRUE(inside.bugReporter()->omitSystemProfile());
    EXPECT_FALSE(inside.icon().isNull());
    EXPECT_TRUE(inside.window()->isVisible());
    EXPECT_TRUE(inside.window()->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(inside.bugReporter()->emailAddress(), QStringLiteral("me@example.org"));
    // Without the vendor information: the default recipient.
    EXPECT_EQ(inside.vendorInfo(),
              (QVariantMap{{"bugReportEmailName", "Veltrane Technical Support"},
                           {"bugReportEmailAddress", "support@veltrane.com"}}));
    controller.reset();

    // With it, the product's own recipient.
    ASSERT_TRUE(writeFile(path("Korvane/share/korvane/VendorInfo-VELT.plist"), kVendor));
    // Needs a new controller, because the previous one has already cached the default recipient.
    EXPECT_EQ(start(path("Korvane/bin/Faultwell")).vendorInfo().value("bugReportEmailAddress"),
              QStringLiteral("korvane-support@veltrane.com"));
    controller.reset();

    // A copy elsewhere, or in a folder without the Info.plist, is its own product.
    JTBugReporter::sharedBugReporter()->setProductBundle(QString());
    // Each path fails one half of the constructor's test: the first is not in a folder named bin,
    // the second has no Info.plist above its bin. Neither program has to exist, since only the
    // path is examined.
    for (const QString &exe : {path("elsewhere/Faultwell"), path("Other/bin/Faultwell")}) {
        SCOPED_TRACE(exe.toStdString());
        MainController &copy = start(exe);
        EXPECT_EQ(copy.enclosingBundle(), QString());
        // With no product set, the reporter falls back to the main bundle.
        EXPECT_EQ(copy.bugReporter()->productBundle(), JTBundle::mainBundle().bundlePath());
        EXPECT_FALSE(copy.icon().isNull());
        controller.reset();
    }
}

TEST_F(Faultwell, SendsACrasherReportThroughTheWebForm) {
    MainController &c = start(path("Korvane/bin/Faultwell"));
    ASSERT_TRUE(send(c));
    ASSERT_EQ(server.requests().size(), 1u);
    const QByteArray body = server.requests()[0].body;
    EXPECT_TRUE(body.contains("Crasher Bug"));
    EXPECT_TRUE(body.contains("It crashed"));
    EXPECT_TRUE(body.contains("From: me@example.org"));
    // Evidence that the log written in SetUp travelled with the report.
    EXPECT_TRUE(body.contains("CrashLog"));
    EXPECT_EQ(c.selectedProgressTab(), QStringLiteral("finished"));
    EXPECT_FALSE(c.window()->isVisible());
    EXPECT_TRUE(c.progressWindow()->isVisible());

    // A refusal of the form shows the "failed" tab and no alert of the reporter.
    JTTesting::LoopbackResponse refused;
    refused.status = 500;
    server.setResponse("/bugreport.php", refused);
    // The first send closed the report window; this brings it back for a second attempt with the
    // same controller.
    c.window()->show();
    ASSERT_TRUE(send(c));
    // sendReport went back to the "sending" tab first, so this is the second send's outcome and
    // not a leftover of the first.
    EXPECT_EQ(c.selectedProgressTab(), QStringLiteral("failed"));
    EXPECT_EQ(c.bugReporter()->alert(), nullptr);
}

TEST_F(Faultwell, CancelWorksOnlyWhileTheSendCanBeAborted) {
    MainController &c = start(path("Korvane/bin/Faultwell"));
    // Long enough that the hold cannot run out before the click below.
    JTBugReporter::environment().abortHoldSeconds = 30;
    c.sendReport();
    ASSERT_TRUE(runEventLoopUntil([&] { return c.bugReporter()->canAbort(); }));
    c.cancelButton()->click();
    // Checked without running the event loop, so the abort has to take effect within the click
    // itself.
    EXPECT_FALSE(c.bugReporter()->busy());
    EXPECT_FALSE(c.progressWindow()->isVisible());
    EXPECT_TRUE(c.window()->isVisible());

    // Past the hold, while the form answers slowly, Cancel does nothing.
    JTTesting::LoopbackResponse slow;
    slow.body = "thanks";
    // The six bytes of "thanks" arrive one at a time, 100 ms apart, which leaves about half a
    // second in which the request has arrived but the send is still busy.
    slow.chunkSize = 1;
    slow.chunkDelay = 100ms;
    server.setResponse("/bugreport.php", slow);
    JTBugReporter::environment().abortHoldSeconds = 0;
    c.sendReport();
    // The count of one also shows that the cancelled send never reached the server.
    ASSERT_TRUE(runEventLoopUntil([&] { return server.requests().size() == 1; }));
    EXPECT_FALSE(c.bugReporter()->canAbort());
    c.cancelButton()->click();
    EXPECT_TRUE(c.bugReporter()->busy());
    EXPECT_TRUE(c.progressWindow()->isVisible());
    ASSERT_TRUE(runEventLoopUntil([&] { return !c.bugReporter()->busy(); }));
    EXPECT_EQ(c.selectedProgressTab(), QStringLiteral("finished"));
}

// A link written in the report's text view opens when clicked (not when
// another word is); without a stand-in it goes to the desktop's handler of
// its scheme.
TEST_F(Faultwell, AClickOnALinkInTheTextViewOpensIt) {
    MainController &c = start(path("Korvane/bin/Faultwell"));
    QTextEdit *text = c.fullDescriptionField();
    ASSERT_TRUE(text);
    c.window()->show();
    // The full stop right after the address must not become part of the link.
    QTest::keyClicks(text, QStringLiteral("It crashed, see https://example.org/crash. Thanks"));
    // Clicks two characters into the word, away from its edge: "crashed" starts at 3, so the
    // cursor goes to 5. The event goes to the viewport because cursorRect answers in its
    // coordinates.
    auto click = [&](const QString &word) {
        QTextCursor at(text->document());
        at.setPosition(int(text->toPlainText().indexOf(word)) + 2);
        QTest::mouseClick(text->viewport(), Qt::LeftButton, {}, text->cursorRect(at).center());
        QCoreApplication::processEvents();
    };
    std::vector<QUrl> opened;
    c.openURL = [&](const QUrl &link) {
        opened.push_back(link);
        return true;
    };
    // The word found here is "crashed" without its comma, which has no scheme.
    click(QStringLiteral("crashed"));
    EXPECT_TRUE(opened.empty());
    click(QStringLiteral("example"));
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl(QStringLiteral("https://example.org/crash"))});

    // The real opener: the desktop's handler for "https".
    c.openURL = nullptr;
    QTextBrowser handler;
    // The registration holds for the whole process and refers to a local object, so it is removed
    // right after the click.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &handler, "setSource");
    click(QStringLiteral("example"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    EXPECT_EQ(handler.source(), QUrl(QStringLiteral("https://example.org/crash")));
    EXPECT_EQ(opened.size(), 1u);
}

// The report window and the progress window's outcomes (scripts/screenshots.sh).
TEST_F(Faultwell, Pictures) {
    const QString folder = qEnvironmentVariable("KORVANE_SCREENSHOT_DIR");
    if (folder.isEmpty()) GTEST_SKIP() << "KORVANE_SCREENSHOT_DIR not set";
    QDir().mkpath(folder);
    MainController &c = start(path("Korvane/bin/Faultwell"));
    c.window()
        ->findChild<QLineEdit *>(QStringLiteral("shortDescription"))
        ->setText(QStringLiteral("It crashed on start"));
    // Lets pending layout and paint events run before the window is grabbed.
    QApplication::processEvents();
    EXPECT_TRUE(c.window()->grab().save(folder + "/faultwell-report.png"));
    c.progressWindow()->show();
    QApplication::processEvents();
    EXPECT_TRUE(c.progressWindow()->grab().save(folder + "/faultwell-sending.png"));
    // Tabs 1 and 2 are "finished" and "failed", in the order awakeFromNib adds them; no report is
    // sent for these pictures.
    c.progressTabView()->setCurrentIndex(1);
    EXPECT_TRUE(c.progressWindow()->grab().save(folder + "/faultwell-finished.png"));
    c.progressTabView()->setCurrentIndex(2);
    EXPECT_TRUE(c.progressWindow()->grab().save(folder + "/faultwell-failed.png"));
}

} // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    // Must be set before QApplication is constructed, which is when Qt chooses its platform
    // plugin; offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Gives the run a configuration folder of its own instead of the user's. Declared before the
    // application, so it is removed only after the application is gone.
    QTemporaryDir settings;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(settings.path()));
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
