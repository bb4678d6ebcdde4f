// The updater's windows in their states, by their widgets and pixels; the
// pictures go to KORVANE_SCREENSHOT_DIR when it is set.
#include "UpdaterFixture.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBrowser>
#include <QTimer>

namespace {

// The widget as drawn; saved for review when asked.
QImage shoot(QWidget *w, const QString &name) {
    // The panels may not have been laid out yet; fitting the size first keeps the whole content in
    // the picture.
    w->adjustSize();
    const QImage image = w->grab().toImage();
    const QString dir = qEnvironmentVariable("KORVANE_SCREENSHOT_DIR");
    if (!dir.isEmpty()) image.save(dir + "/updater-" + name + ".png");
    return image;
}

// Not one flat colour: something was drawn.
bool drawn(const QImage &image) {
    // A null image has no pixel to compare with, so it counts as not drawn.
    if (image.isNull()) return false;
    const QRgb first = image.pixel(0, 0);
    // Every third pixel in both directions is enough: a 300 by 90 picture takes 3000 samples
    // instead of 27000.
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3)
            if (image.pixel(x, y) != first) return true;
    return false;
}

using Panels = UpdaterFixture;

TEST_F(Panels, UpdatingPanelWhileDownloadingAndWhenReady) {
    makeUpdater(server.url("/feed"));
    JTTesting::LoopbackResponse slow;
    slow.body = QByteArray(400000, 'a');
    // The server stops after 150000 of the 400000 bytes, which holds the updater in the
    // downloading state while the panel is examined.
    slow.stallAfter = 150000;
    server.setResponse("/u.tar", slow);
    server.setBody("/feed", feed("5.1", server.url("/u.tar")), "application/xml");
    updater->checkWithOptions(JTUpdater::Interactive);
    answerAlert(0);
    JTUpdaterPanels *p = updater->panels();
    // The text contains " of " once the total size is known, so this waits for the response to
    // begin.
    ASSERT_TRUE(runEventLoopUntil([&] { return p->progressMessage->text().contains(" of "); }));
    EXPECT_EQ(p->statusMessage->text(), "Downloading update…");
    // 400000 / 1024 is 390.625, shown with one decimal as 390.6 KB.
    EXPECT_EQ(p->progressMessage->text(), "0.0 byte(s) of 390.6 KB");
    EXPECT_EQ(p->updatingPanel->windowTitle(), "Updating Korvane");
    EXPECT_FALSE(p->installButton->isVisible());
    EXPECT_TRUE(drawn(shoot(p->updatingPanel, "downloading")));
    updater->cancelUpgrade();

    // Called directly, since the stalled download never finishes; only the look of the ready panel
    // is tested.
    updater->readyToInstall();
    EXPECT_TRUE(p->installButton->isVisible());
    EXPECT_EQ(p->installButton->text(), "Install and Relaunch");
    // The cancel button sits just left of the install button.
    EXPECT_LT(p->cancelButton->geometry().right(), p->installButton->geometry().left());
    EXPECT_TRUE(drawn(shoot(p->updatingPanel, "ready")));
}

TEST_F(Panels, QuestionAndReleaseNotes) {
    makeUpdater(server.url("/feed"));
    server.setBody("/feed", feed("5.1", server.url("/u.tar")), "application/xml");
    updater->checkWithOptions(JTUpdater::Interactive);
    // The alert is left open so that it can be drawn and a button clicked by hand.
    JTUAlert *question = waitForAlert();
    ASSERT_TRUE(question);
    EXPECT_EQ(question->buttonList().size(), 3);
    EXPECT_TRUE(drawn(shoot(question, "question")));
    question->buttonList()[2]->click(); // "What's New?"
    EXPECT_EQ(updater->state(), JTUpdater::ShowingReleaseNotes);
    JTUpdaterPanels *p = updater->panels();
    EXPECT_TRUE(p->whatsNewWindow->isVisible());
    EXPECT_EQ(p->whatsNewTitle->text(), "Korvane 5.1");
    // Compared as plain text, so the markup of the notes does not matter.
    EXPECT_EQ(p->whatsNewWebView->toPlainText(), "Notes of 5.1");
    EXPECT_TRUE(drawn(shoot(p->whatsNewWindow, "release-notes")));
    // Closing the window ends the check.
    p->whatsNewWindow->close();
    // The window's close has to reach the updater, or it would stay in ShowingReleaseNotes.
    EXPECT_EQ(updater->state(), JTUpdater::Idle);
}

TEST_F(Panels, AuthenticationPanel) {
    makeUpdater(server.url("/feed"));
    JTUpdaterPanels *p = updater->panels();
    p->usernameField->setText("user");
    p->passwordField->setText("secret");
    EXPECT_EQ(p->passwordField->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(drawn(shoot(p->authenticatePanel, "authentication")));
    // exec() blocks in its own event loop, so the click is queued beforehand and delivered once
    // that loop runs.
    QTimer::singleShot(0, p->authOKButton, &QPushButton::click);
    // OK ends the panel with 1 and Cancel with 0; the same panel is run twice, so it must be
    // reusable.
    EXPECT_EQ(p->authenticatePanel->exec(), 1);
    QTimer::singleShot(0, p->authCancelButton, &QPushButton::click);
    EXPECT_EQ(p->authenticatePanel->exec(), 0);
}

TEST_F(Panels, InstallPanel) {
    makeUpdater(server.url("/feed"));
    QMessageBox *shown = nullptr;
    // Runs inside the panel's own event loop: it finds the open panel, takes the picture and
    // clicks the last button, which lets run() return.
    QTimer::singleShot(0, [&] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->objectName() == "installPanel" && w->isVisible())
                shown = static_cast<QMessageBox *>(w);
        if (!shown) return;
        shoot(shown, "install");
        shown->buttons().last()->click();
    });
    // Run through the panel directly: the offer's own tests fake it.
    struct Open : JTUpdater {
        using JTUpdater::JTUpdater;
        // The method is protected in the updater; this small subclass makes it callable from the
        // test.
        int run() {
            return JTU_runInstallPanel("Korvane can install itself in your Applications folder.");
        }
    };
    Open o(bundle, defaults.get(), server.url("/feed"));
    // The last button declines, which is the answer 0.
    EXPECT_EQ(o.run(), 0);
    // Only compared with null, because the panel's run is over. It proves that the panel was
    // really shown and that the 0 came from the click.
    ASSERT_TRUE(shown);
}

} // namespace
