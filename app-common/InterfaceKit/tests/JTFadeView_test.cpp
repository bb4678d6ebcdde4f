/*
 * Runs a fade view through its two ways of fading: an image whose factor changes in steps, and a
 * layer whose opacity is animated. The fixture puts the view in a shown window and records the
 * names of its notifications, so tests can compare state, visibility and the order of events.
 * Image fades are mostly stepped by hand, which makes their intermediate factors exact. Where the
 * timer, the animation or the focus has to act by itself, the tests wait for the result instead.
 */
#include "InterfaceKit/JTFadeView.h"
#include "InterfaceKitTestSupport.h"
#include "JTApp/JTNotificationCenter.h"
#include "WidgetTestSupport.h"

#include <QElapsedTimer>
#include <QPushButton>
#include <gtest/gtest.h>

#include <vector>

namespace {

using widgettest::waitUntil;

// The fade view covers the window and holds one visible and one hidden child, so a fade has to
// restore each child's own state. The window owns the widgets through Qt's parent relation, so the
// raw pointers need no delete.
class FadeViewTest : public WidgetTest {
  protected:
    FadeViewTest() {
        window.resize(200, 120);
        fade = new JTFadeView(&window);
        fade->resize(200, 120);
        button = new QPushButton(QStringLiteral("Defragment"), fade);
        button->setGeometry(10, 10, 120, 30);
        hidden = new QWidget(fade);
        hidden->hide();
        window.show();
        token = JTNotificationCenter::defaultCenter().addObserverForName(
            QString(), fade, [this](const JTNotification &note) { posted.push_back(note.name); });
    }
    // The observer writes to `posted`, which is destroyed before the window and its fade view. It
    // must be gone before the members are torn down.
    ~FadeViewTest() override { JTNotificationCenter::defaultCenter().removeObserver(token); }
    void steps(int count, bool in) {
        for (int i = 0; i < count; ++i) in ? fade->stepFadeIn() : fade->stepFadeOut();
    }

    QWidget window;
    JTFadeView *fade;
    QPushButton *button;
    QWidget *hidden;
    std::vector<QString> posted;
    JTNotificationCenter::Token token;
};

TEST_F(FadeViewTest, AnImageFadeOutTakesTenStepsAndLeavesTheContentReadyToShow) {
    fade->setUseImage(true);
    fade->fadeOut(nullptr);
    EXPECT_EQ(fade->fadeState(), JTFadeView::FadingOut);
    EXPECT_TRUE(fade->hasFadeImage());
    EXPECT_TRUE(button->isHidden()); // the image stands in for it
    EXPECT_EQ(posted, std::vector<QString>{JTFadeViewWillFadeOutNotification});
    // Each step takes 0.1 from the factor, so nine leave 0.1 and the view is still fading. The
    // tenth hides the view and drops the image.
    steps(9, false);
    EXPECT_EQ(fade->fadeState(), JTFadeView::FadingOut);
    EXPECT_FLOAT_EQ(fade->fadeFactor(), 0.1f);
    steps(1, false);
    EXPECT_EQ(fade->fadeState(), JTFadeView::Hidden);
    EXPECT_TRUE(fade->isHidden());
    EXPECT_FALSE(fade->hasFadeImage());
    // isHidden reports the widget's own flag, not its parent's. The button can therefore be ready
    // to show while the fade view around it is hidden.
    EXPECT_FALSE(button->isHidden());
    EXPECT_TRUE(hidden->isHidden()); // what was hidden before stays so
    EXPECT_EQ(posted.back(), QString::fromLatin1(JTFadeViewDidFadeOutNotification));

    // The same on the timer: ten ticks of 0.05 s.
    fade->show();
    posted.clear();
    QElapsedTimer clock;
    clock.start();
    fade->fadeOut(nullptr);
    ASSERT_TRUE(waitUntil([&] { return fade->fadeState() == JTFadeView::Hidden; }));
    // Ten ticks must pass before the end; the 20 ms are slack for timers that fire slightly early.
    EXPECT_GE(clock.elapsed(), 10 * JTFadeView::kStepMs - 20);
    // One notification for the start and one for the end, with none for the steps between.
    EXPECT_EQ(posted.size(), 2u);
}

TEST_F(FadeViewTest, FadingTheWayItAlreadyIsPostsNothing) {
    for (bool image : {true, false}) {
        fade->setUseImage(image);
        // Showing and hiding directly posts nothing either, so the list must stay empty through
        // both rounds.
        fade->show();
        fade->fadeIn(nullptr);
        fade->hide();
        fade->fadeOut(nullptr);
        EXPECT_TRUE(posted.empty()) << image;
        EXPECT_EQ(fade->fadeState(), JTFadeView::Hidden);
    }
}

TEST_F(FadeViewTest, AReversedFadeOutFadesInFromWhereItWas) {
    fade->setUseImage(true);
    fade->fadeOut(nullptr);
    steps(5, false);
    EXPECT_FLOAT_EQ(fade->fadeFactor(), 0.5f);
    fade->fadeIn(nullptr);
    EXPECT_EQ(fade->fadeState(), JTFadeView::FadingIn);
    EXPECT_TRUE(fade->hasFadeImage());
    // The fade in starts at 0.5, not at 0, so four steps reach 0.9 and the fifth completes it. The
    // interrupted fade out never posts its end, as the list below shows.
    steps(4, true);
    EXPECT_EQ(fade->fadeState(), JTFadeView::FadingIn);
    steps(1, true);
    EXPECT_EQ(fade->fadeState(), JTFadeView::Shown);
    EXPECT_FLOAT_EQ(fade->fadeFactor(), 1.0f);
    EXPECT_FALSE(button->isHidden());
    EXPECT_EQ(posted, (std::vector<QString>{JTFadeViewWillFadeOutNotification,
                                            JTFadeViewWillFadeInNotification,
                                            JTFadeViewDidFadeInNotification}));
}

TEST_F(FadeViewTest, ClicksReachNothingWhileFadingOut) {
    for (bool image : {true, false}) {
        fade->setUseImage(image);
        EXPECT_EQ(fade->hitTest(QPoint(20, 20)), button);
        fade->fadeOut(nullptr);
        EXPECT_EQ(fade->hitTest(QPoint(20, 20)), nullptr);
        // The children are made transparent to the mouse too, so a click is not delivered to the
        // button directly.
        EXPECT_TRUE(button->testAttribute(Qt::WA_TransparentForMouseEvents));
        // Shown again, by a fade in or at once.
        if (image) {
            // This round must end fully shown, because the next one starts by expecting the button
            // under the point.
            steps(10, false);
            fade->fadeIn(nullptr);
            // During the fade in the view accepts hits again, but only the finished fade is
            // required to find the button.
            EXPECT_NE(fade->hitTest(QPoint(20, 20)), nullptr);
            steps(10, true);
        } else {
            // Showing the view directly, right after the fade out began, must also undo the
            // blocking of clicks.
            fade->setVisible(true);
        }
        EXPECT_FALSE(button->testAttribute(Qt::WA_TransparentForMouseEvents));
        EXPECT_EQ(fade->hitTest(QPoint(20, 20)), button);
    }
}

TEST_F(FadeViewTest, AnImageFadeGivesTheFocusToTheSenderThatTakesIt) {
    fade->setUseImage(true);
    window.activateWindow();
    // A widget gets the keyboard focus only in an active window, so the window is activated before
    // the fade is asked to move the focus.
    QApplication::setActiveWindow(&window);
    QPushButton outside(QStringLiteral("outside"), &window);
    outside.move(0, 90);
    outside.show();
    fade->fadeOut(&outside);
    EXPECT_TRUE(waitUntil([&] { return outside.hasFocus(); }));
    steps(10, false);
    fade->fadeIn(nullptr); // no sender: the fade view itself
    EXPECT_TRUE(waitUntil([&] { return fade->hasFocus(); }));
}

TEST_F(FadeViewTest, LayerModeHidesAtOnceAndTellsWhenTheFadeInEnds) {
    // Without the layer there would be no opacity to check. Hiding the view then cuts the running
    // animation short and sets the opacity to 0 at once.
    fade->fadeOut(nullptr); // makes the layer
    fade->setVisible(false);
    EXPECT_FALSE(fade->isLayerAnimating());
    EXPECT_EQ(fade->layerOpacity(), 0);
    EXPECT_TRUE(fade->shouldBeHidden());
    // Drops what the setup above posted, so that the start and the end of the fade in are the two
    // entries awaited below.
    posted.clear();
    QElapsedTimer clock;
    clock.start();
    fade->fadeIn(nullptr);
    EXPECT_TRUE(fade->isLayerAnimating());
    EXPECT_EQ(fade->fadeState(), JTFadeView::FadingIn);
    EXPECT_EQ(posted, std::vector<QString>{JTFadeViewWillFadeInNotification});
    ASSERT_TRUE(waitUntil([&] { return posted.size() == 2; }));
    EXPECT_GE(clock.elapsed(), JTFadeView::kLayerFadeMs - 20);
    EXPECT_EQ(posted.back(), QString::fromLatin1(JTFadeViewDidFadeInNotification));
    EXPECT_EQ(fade->layerOpacity(), 1);
    EXPECT_EQ(fade->fadeState(), JTFadeView::FadingIn); // until the next change

    // A completed fade out hides the view; an interrupted one tells nothing.
    fade->fadeOut(nullptr);
    // Reverses the fade out before it can finish. The count below covers everything posted since
    // the list was cleared, so an end reported for the interrupted fade would be found.
    fade->fadeIn(nullptr);
    ASSERT_TRUE(waitUntil([&] { return !fade->isLayerAnimating(); }));
    EXPECT_EQ(posted.back(), QString::fromLatin1(JTFadeViewDidFadeInNotification));
    EXPECT_EQ(std::count(posted.begin(), posted.end(),
                         QString::fromLatin1(JTFadeViewDidFadeOutNotification)),
              0);
    // This fade out is left alone, so it runs to its end, hides the view and posts the
    // notification withheld before.
    fade->fadeOut(nullptr);
    ASSERT_TRUE(waitUntil([&] { return fade->fadeState() == JTFadeView::Hidden; }));
    EXPECT_EQ(posted.back(), QString::fromLatin1(JTFadeViewDidFadeOutNotification));
    EXPECT_TRUE(fade->isHidden());
}

} // namespace
