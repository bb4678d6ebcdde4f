// The report panel on the offscreen platform: the e-mail box, the default
// report, closing while busy, and pictures of it.
#include "BugReporterEnvironment.h"
#include "JTMail/JTBugReportPanel.h"
#include "JTMail/JTLinkField.h"

#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>

namespace {

// Pictures go to KORVANE_SCREENSHOT_DIR when it is set.
QImage picture(QWidget *panel, const QString &name) {
    // Running the event loop for a moment lets pending layout and paint events through, so the
    // grab shows the state the caller has just set up.
    runEventLoopFor(std::chrono::milliseconds(50));
    const QImage image = panel->grab().toImage();
    const QByteArray dir = qgetenv("KORVANE_SCREENSHOT_DIR");
    if (!dir.isEmpty()) image.save(QString::fromLocal8Bit(dir) + "/" + name + ".png");
    return image;
}

// One strongly blue pixel is enough. Pure blue (0, 0, 255) passes, while white (255, 255, 255) and
// greys fail because their red and green are as high as their blue.
bool hasBluePixels(const QImage &image) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.blue() > 180 && c.red() < 90 && c.green() < 90) return true;
        }
    return false;
}

using Panel = BugReporterEnvironment;

TEST_F(Panel, EmailBoxOnlyForClientsThatNeedASender) {
    // The stored address goes in before the first showWindow(), yet the reporter's address stays
    // empty until a client that needs a sender is shown.
    variables.emplace_back("EMAIL", "first@example.org");
    reporter->setMailClient(std::make_shared<TestClient>(1));
    reporter->showWindow();
    JTBugReportPanel *panel = reporter->bugReportPanel();
    ASSERT_TRUE(panel->isVisible());
    EXPECT_FALSE(panel->emailContainer->isVisible());
    EXPECT_TRUE(reporter->emailAddress().isEmpty());
    // This height is the baseline: the box must add exactly its size hint to it, and hiding the
    // box again must bring the panel back to it.
    const int without = panel->height();
    const QImage small = picture(panel, "bugreporter-no-email");

    // The panel is already visible here. The new client's needs reach it through the second
    // showWindow(), and the panel pointer taken above stays in use.
    reporter->setMailClient(std::make_shared<TestClient>(1 | 8 | 16));
    reporter->showWindow();
    EXPECT_TRUE(panel->emailContainer->isVisible());
    EXPECT_EQ(panel->height(), without + panel->emailContainer->sizeHint().height());
    EXPECT_EQ(reporter->emailAddress(), QStringLiteral("first@example.org"));
    EXPECT_EQ(panel->emailField->text(), QStringLiteral("first@example.org"));
    EXPECT_EQ(panel->supportLink->text(), QStringLiteral("support@veltrane.com"));
    const QImage tall = picture(panel, "bugreporter-email");
    EXPECT_GT(tall.height(), small.height());
    EXPECT_TRUE(hasBluePixels(tall)); // the support address as a link

    // Filled once: the user's own text stays.
    panel->emailField->setText(QStringLiteral("typed@example.org"));
    // QLineEdit emits textEdited for typing but not for setText(), so the test emits it by hand to
    // stand in for the user.
    emit panel->emailField->textEdited(panel->emailField->text());
    EXPECT_EQ(reporter->emailAddress(), QStringLiteral("typed@example.org"));
    reporter->setMailClient(std::make_shared<TestClient>(1));
    reporter->showWindow();
    EXPECT_EQ(panel->height(), without);
    reporter->setMailClient(std::make_shared<TestClient>(1 | 8));
    reporter->showWindow();
    EXPECT_EQ(reporter->emailAddress(), QStringLiteral("typed@example.org"));
}

TEST_F(Panel, DefaultReportAndBusyPanel) {
    reporter->setMailClient(std::make_shared<TestClient>(1 | 8));
    // The description and type are set to something else first, so that the reset by
    // doDefaultBugReport() can be seen.
    reporter->setShortDescription(QStringLiteral("left over"));
    reporter->setReportType(JTBugReporter::MajorBug);
    reporter->doDefaultBugReport();
    JTBugReportPanel *panel = reporter->bugReportPanel();
    ASSERT_TRUE(panel->isVisible());
    EXPECT_TRUE(reporter->shortDescription().isEmpty());
    EXPECT_EQ(reporter->reportType(), JTBugReporter::FeatureRequest);
    EXPECT_EQ(panel->typePopUp->currentText(), QStringLiteral("Feature Request"));
    EXPECT_TRUE(reporter->fullDescription().startsWith(
        "This area is free-format, so you can say what you like, but for bug reports, please "
        "ensure that you supply at least the information requested in the template below:"));
    for (const char *heading : {"* 1. What you did", "* 2. What happened?",
                                "* 3. How did this differ from what you expected?"})
        EXPECT_TRUE(reporter->fullDescription().contains(heading)) << heading;
    EXPECT_EQ(panel->fullDescriptionView->toPlainText(), reporter->fullDescription());

    // The panel's edits reach the reporter; a visible panel is left as it is.
    panel->typePopUp->setCurrentIndex(3);
    EXPECT_EQ(reporter->reportType(), JTBugReporter::CrasherBug);
    // Unlike setText() on a line edit, setPlainText() does emit the change signal, so nothing has
    // to be emitted by hand here.
    panel->additionalInfoView->setPlainText(QStringLiteral("more"));
    EXPECT_EQ(reporter->additionalInfo(), QStringLiteral("more"));
    reporter->setShortDescription(QStringLiteral("kept"));
    // The same call that cleared "left over" above must keep "kept" now, because this time the
    // panel is already on screen.
    reporter->doDefaultBugReport();
    EXPECT_EQ(reporter->shortDescription(), QStringLiteral("kept"));
    picture(panel, "bugreporter-default");

    // Busy: the progress shows and the panel refuses to close.
    reporter->setBusy(true);
    reporter->setCurrentStatus(QStringLiteral("Compressing…"));
    EXPECT_TRUE(panel->progressIndicator->isVisible());
    EXPECT_EQ(panel->statusField->text(), QStringLiteral("Compressing…"));
    // QWidget::close() returns false when the widget turns the close event down.
    EXPECT_FALSE(panel->close());
    EXPECT_TRUE(panel->isVisible());
    picture(panel, "bugreporter-busy");
    reporter->setBusy(false);
    EXPECT_FALSE(panel->progressIndicator->isVisible());
    reporter->abort(); // not busy: closes the panel
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(Panel, TheReporterIsTheSharedOne) {
    EXPECT_EQ(JTBugReporter::sharedBugReporter(), reporter.get());
    // With the fixture's reporter gone, the next call must make a new shared one, and the call
    // after it must return that same object instead of another.
    reporter.reset();
    JTBugReporter *shared = JTBugReporter::sharedBugReporter();
    ASSERT_TRUE(shared);
    EXPECT_EQ(JTBugReporter::sharedBugReporter(), shared);
    // The test deletes the new reporter itself, since the fixture's pointer was reset and does not
    // own it.
    delete shared;
}

TEST_F(Panel, RunScriptFailsWithItsLogLines) {
    LogRecorder log;
    EXPECT_FALSE(reporter->runScript(QStringLiteral("tell application \"Mail\" to quit")));
    // The size is asserted first because both entries are indexed below: the error line comes
    // first, then the script's source.
    ASSERT_EQ(log.recorded().size(), 2);
    EXPECT_TRUE(log.recorded()[0].startsWith(QStringLiteral("Applescript error ")));
    EXPECT_EQ(log.recorded()[1], QStringLiteral("tell application \"Mail\" to quit"));
}

} // namespace
