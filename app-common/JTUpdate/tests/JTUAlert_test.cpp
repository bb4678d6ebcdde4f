// The updater's alert on the offscreen platform: answered by the delegate
// during a quiet check, a sheet on the delegate's window or a modal alert.
#include "JTUpdate/JTUAlert.h"
#include "JTUpdate/JTUpdater.h"
#include "TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

// Receives the did-end call and keeps each code in order, so a test can tell no call, one call and
// repeated calls apart.
class RecordingUpdater : public JTUpdater {
  public:
    RecordingUpdater()
        : JTUpdater(QStringLiteral("com.veltrane.Korvane"),
                    JTVersion::versionFromString(QStringLiteral("5.0"))) {}
    void ended(int code) { codes.append(code); }
    QList<int> codes;
};

// The method belongs to the subclass, hence the cast; the selector may be invoked only on a
// RecordingUpdater, which is what each test passes as the updater.
const JTUAlert::DidEndSelector ended =
    static_cast<JTUAlert::DidEndSelector>(&RecordingUpdater::ended);

// With no answer set, the error is recorded and the base class decides, which lets a test observe
// the default reply. A null window makes the alert run modally instead of as a sheet.
struct AnsweringDelegate : JTUpdaterDelegate {
    std::optional<int> answer;
    QWidget *window = nullptr;
    QList<JTError> errors;
    int updaterGotError(JTUpdater *updater, const JTError &error) override {
        errors.append(error);
        return answer ? *answer : JTUpdaterDelegate::updaterGotError(updater, error);
    }
    QWidget *updaterWindowForAlert(JTUpdater *) override { return window; }
};

// Builds a new, equal error on each call, so comparing a recorded error with another call's result
// tests its contents.
JTError testError() {
    return JTError(QStringLiteral("JTUErrorDomain"), 14,
                   {{QStringLiteral("JTULabel"), QStringLiteral("JTUNoUpdatesFound")},
                    {QStringLiteral("JTUChecking"), true}});
}

// Delivers deletions queued with deleteLater() at once, without waiting for control to return to
// an event loop.
void flushDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(JTUAlert, QuietCheckIsAnsweredByTheDelegate) {
    struct Case {
        bool withDelegate;
        std::optional<int> answer;
        int expected;
    };
    // No delegate and a delegate without an answer must both end with 1; an explicit answer of
    // 1001 is passed through unchanged.
    const Case cases[] = {{false, std::nullopt, 1}, {true, std::nullopt, 1}, {true, 1001, 1001}};
    for (const Case &c : cases) {
        for (const int options : {1, 2, 3}) {
            RecordingUpdater updater;
            AnsweringDelegate delegate;
            delegate.answer = c.answer;
            if (c.withDelegate) updater.setDelegate(&delegate);
            updater.setCheckOptions(options);
            JTUAlert *alert = JTUAlert::alertWithUpdaterError(&updater, testError());
            alert->addButtonWithTitle(QStringLiteral("OK"));
            alert->showWithDidEndSelector(ended);
            // No button is clicked and no event loop is run: the code has arrived by the time the
            // show call returns.
            EXPECT_EQ(updater.codes, QList<int>{c.expected});
            EXPECT_FALSE(JTUAlert::shownAlerts().contains(alert));
            if (c.withDelegate) {
                // The delegate is asked exactly once, also when its reply comes from the base
                // class. The assertion guards the index on the next line.
                ASSERT_EQ(delegate.errors.size(), 1);
                EXPECT_EQ(delegate.errors[0], testError());
            }
            // No did-end call: nothing is sent.
            JTUAlert::alertWithUpdaterError(&updater, testError())->showWithDidEndSelector(nullptr);
            // Still the one code from the first alert, so the alert shown with a null selector
            // added none.
            EXPECT_EQ(updater.codes.size(), 1);
            flushDeletes();
        }
    }
}

TEST(JTUAlert, SheetOnTheDelegatesWindowLivesUntilItEnds) {
    QWidget window;
    window.resize(400, 300);
    window.show();
    RecordingUpdater updater;
    AnsweringDelegate delegate;
    delegate.window = &window;
    updater.setDelegate(&delegate);
    JTUAlert *alert = JTUAlert::alertWithUpdaterError(&updater, testError());
    alert->setText(QStringLiteral("Start Internet connection?"));
    alert->addButtonWithTitle(QStringLiteral("OK"));
    alert->addButtonWithTitle(QStringLiteral("No, don't connect now"));
    alert->showWithDidEndSelector(ended);

    // Showing a sheet returns at once: no code has been sent yet, and the alert stays listed as
    // shown until a button ends it.
    EXPECT_TRUE(updater.codes.isEmpty());
    EXPECT_TRUE(JTUAlert::shownAlerts().contains(alert));
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert->parentWidget(), &window);
    // Check options were not set here, so the delegate supplies only the window and is not asked
    // to answer the error.
    EXPECT_TRUE(delegate.errors.isEmpty());

    // Codes count from 1000 in the order the buttons were added, so the second button, index 1,
    // gives 1001.
    alert->buttonList()[1]->click();
    EXPECT_EQ(updater.codes, QList<int>{1001});
    // The click itself takes the alert off the list, before the queued deletions are delivered.
    EXPECT_FALSE(JTUAlert::shownAlerts().contains(alert));
    flushDeletes();
}

TEST(JTUAlert, WithoutWindowRunsModally) {
    RecordingUpdater updater;
    AnsweringDelegate delegate;
    updater.setDelegate(&delegate);
    JTUAlert *alert = JTUAlert::alertWithUpdaterError(&updater, testError());
    alert->addButtonWithTitle(QStringLiteral("Upgrade Now"));
    alert->addButtonWithTitle(QStringLiteral("Cancel"));
    alert->addButtonWithTitle(QStringLiteral("What's New?"));
    bool sawModal = false;
    // Has to be queued before the show call, which blocks until the alert is answered; the zero
    // timer then fires inside the alert's own event loop. The captured locals outlive that loop.
    QTimer::singleShot(0, [&] {
        auto *modal = dynamic_cast<JTUAlert *>(QApplication::activeModalWidget());
        // The list of shown alerts holds the sheet in the test above, but stays empty for a modal
        // alert.
        sawModal = modal == alert && JTUAlert::shownAlerts().isEmpty();
        // Clicks whichever JTUAlert is modal, even if it is not the expected one, so that the loop
        // ends and the mismatch shows up in sawModal.
        if (modal) modal->buttonList()[0]->click();
    });
    alert->showWithDidEndSelector(ended);
    EXPECT_TRUE(sawModal);
    EXPECT_EQ(updater.codes, QList<int>{1000});
    flushDeletes();
}

TEST(JTUAlert, AlertWithoutButtonsGetsOK) {
    RecordingUpdater updater;
    QTimer::singleShot(0, [&] {
        auto *modal = dynamic_cast<JTUAlert *>(QApplication::activeModalWidget());
        ASSERT_TRUE(modal);
        // The test adds no button, so the one found here was supplied by the alert, and it reports
        // 1000 like any first button.
        ASSERT_EQ(modal->buttonList().size(), 1);
        EXPECT_EQ(modal->buttonList()[0]->text(), QStringLiteral("OK"));
        modal->buttonList()[0]->click();
    });
    JTUAlert::alertWithUpdaterError(&updater, testError())->showWithDidEndSelector(ended);
    EXPECT_EQ(updater.codes, QList<int>{1000});
    flushDeletes();
}

} // namespace
