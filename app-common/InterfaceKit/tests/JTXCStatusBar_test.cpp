/*
 * Tests a status bar widget that shows a message, a progress bar or spinner, and a status icon
 * with text. The fixture puts one bar in a shown window, changes it through its setters and reads
 * back layout, pixels and accessibility events; the layout table and the progress length test call
 * static functions with plain numbers instead. Setters store their value and give the message its
 * new room early, but leave some showing and hiding to a completion queued on the event loop, so
 * tests check before and after turn(). Fades take longer than one turn and are awaited with
 * waitUntil.
 */
#include "InterfaceKit/JTXCStatusBar.h"
#include "InterfaceKit/JTXCStatusBarSpinner.h"
#include "InterfaceKit/JTXCStatusBarStyleKit.h"
#include "WidgetTestSupport.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QDir>
#include <QFontMetricsF>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

using widgettest::near;
using widgettest::waitUntil;

// A bar inside a shown window of its own.
class StatusBarTest : public testing::Test {
  protected:
    void SetUp() override {
        // Must come first, because Qt allows no QWidget before the application object exists.
        widgettest::ensureApplication();
        window = std::make_unique<QWidget>();
        window->resize(300, 40);
        // The window is the bar's Qt parent and owns it, so the reset in TearDown destroys both
        // and no test may delete the bar. The size gives the tests their numbers: the clip area is
        // 126 by 22 and the message has 128 - 16 = 112 when nothing else is shown.
        bar = new JTXCStatusBar(window.get(), QRect(0, 0, 128, 24));
        // Set explicitly so that the numbers below rest on the gradient look and not on the
        // default.
        bar->setElCapitanOrLater(true);
        window->show();
    }
    void TearDown() override { window.reset(); }

    // The tests index this image with widget coordinates, which holds at a device pixel ratio of
    // 1; at 2, the widget point (40, 21) would be the pixel (80, 42).
    QImage pixels() const { return bar->grab().toImage(); }
    // Gives the event loop one turn, as the queued completions need.
    static void turn() { QCoreApplication::processEvents(); }
    // Asks the window system for activation and also tells Qt directly. The result of the wait is
    // dropped, so a test that depends on the key state has to check it itself, as
    // KeyLookFollowsTheWindow does.
    void makeKey(QWidget *w) {
        w->activateWindow();
        QApplication::setActiveWindow(w);
        waitUntil([w] { return w->isActiveWindow(); });
    }

    std::unique_ptr<QWidget> window;
    JTXCStatusBar *bar = nullptr;
};

TEST_F(StatusBarTest, FreshBar) {
    EXPECT_EQ(bar->message(), QStringLiteral("Status"));
    ASSERT_TRUE(bar->attributedMessage());
    EXPECT_EQ(bar->attributedMessage()->font, bar->messageFont());
    EXPECT_EQ(bar->status(), 0);
    EXPECT_TRUE(bar->isStatusIconHidden());
    EXPECT_TRUE(bar->isStatusTextHidden());
    EXPECT_TRUE(bar->statusImage().isNull());
    EXPECT_FALSE(bar->currentLayout().progressBarVisible);
    EXPECT_TRUE(bar->progressIndicator()->isHidden());
    EXPECT_EQ(bar->progressIndicator()->geometry(), QRect(8, 4, 16, 16));
    EXPECT_EQ(bar->minValue(), 0);
    EXPECT_EQ(bar->maxValue(), 100);
    EXPECT_EQ(bar->doubleValue(), 0);
    EXPECT_FALSE(bar->shouldAnimateProgressIndicator());
    // The system version of the thresholds (10.12.4) chooses the gradient look.
    EXPECT_TRUE(JTXCStatusBar().isElCapitanOrLater());
    EXPECT_EQ(bar->currentLayout().message.x(), 7);
    EXPECT_EQ(bar->currentLayout().message.width(), 128 - 16);
}

// The layout at a height of 24 with line heights 14 (message) and 11
// (status): inner height 22, message at y = ceil(4) + 1.
TEST(JTXCStatusBarLayout, Table) {
    // One row of input and the rectangles expected for it. An empty icon or statusText means that
    // the layout gives no such rectangle, which is the case for status 0. In the older look the
    // clip has the frame's size but starts at 0, 0, so it is measured from the frame's corner.
    struct Case {
        const char *name;
        qreal width;
        bool gradient, key, shows;
        std::uint64_t style;
        std::int32_t status;
        qreal statusWidth;
        QRectF frame, clip, message;
        std::optional<QRectF> icon, statusText;
        bool barVisible;
    };
    // The message starts with the width less 16, and a spinner takes 20 from its left: 200 gives
    // 184, then 164 from x = 27. The result is raised to 16 if it falls below: at 40 wide, 24 - 20
    // = 4 becomes 16. With a status text of 300 in a bar of 128, 112 - 20 - 304 is negative and
    // also becomes 16, so the icon lands at 7 + 16 + 4 = 27 and the text at 47, still 300 wide.
    const Case cases[] = {
        {"gradient, idle",
         200,
         true,
         true,
         false,
         0,
         0,
         0,
         {0, 0, 200, 24},
         {1, 1, 198, 22},
         {7, 5, 184, 14},
         {},
         {},
         false},
        {"gradient, bar",
         200,
         true,
         false,
         true,
         0,
         0,
         0,
         {0, 0, 200, 24},
         {1, 1, 198, 22},
         {7, 5, 184, 14},
         {},
         {},
         true},
        {"gradient, spinner",
         200,
         true,
         true,
         true,
         1,
         0,
         0,
         {0, 0, 200, 24},
         {1, 1, 198, 22},
         {27, 5, 164, 14},
         {},
         {},
         false},
        {"gradient, spinner, narrow",
         40,
         true,
         true,
         true,
         1,
         0,
         0,
         {0, 0, 40, 24},
         {1, 1, 38, 22},
         {27, 5, 16, 14},
         {},
         {},
         false},
        // 184 - 20 - (ceil(30.4) + 4) = 129; icon at 7 + 129 + 4 = 140,
        // floor((22 - 16) / 2) + 1 = 4; text 20 right of the icon.
        {"gradient, warning",
         200,
         true,
         true,
         false,
         0,
         2,
         30.4,
         {0, 0, 200, 24},
         {1, 1, 198, 22},
         {7, 5, 129, 14},
         QRectF(140, 4, 16, 16),
         QRectF(160, 6, 30.4, 11),
         false},
        {"gradient, status wider than the room",
         128,
         true,
         true,
         false,
         0,
         3,
         300,
         {0, 0, 128, 24},
         {1, 1, 126, 22},
         {7, 5, 16, 14},
         QRectF(27, 4, 16, 16),
         QRectF(47, 6, 300, 11),
         false},
        // Older look, key window: F = (1, 1, 34, 23), H = 21, message from 6,
        // 34 - 14 - 20 = 0 raised to 16.
        {"older, key, spinner, 36 wide",
         36,
         false,
         true,
         true,
         1,
         0,
         0,
         {1, 1, 34, 23},
         {0, 0, 34, 23},
         {26, 5, 16, 14},
         {},
         {},
         false},
        {"older, not key",
         200,
         false,
         false,
         false,
         0,
         1,
         10,
         {0, 1, 200, 23},
         {0, 0, 200, 23},
         {7, 5, 150, 14},
         QRectF(161, 3, 16, 16),
         QRectF(181, 6, 10, 11),
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        JTXCStatusBar::LayoutInput in;
        in.bounds = QRectF(0, 0, c.width, 24);
        in.isElCapitanOrLater = c.gradient;
        in.windowIsKey = c.key;
        in.showsProgressIndicator = c.shows;
        in.progressIndicatorStyle = c.style;
        in.status = c.status;
        // Fractional on purpose: the expected rectangles are 14 and 11 high, so a layout that
        // rounded down or kept the fraction would fail.
        in.messageLineHeight = 13.6;
        in.statusLineHeight = 10.2;
        in.statusTextWidth = c.statusWidth;
        const JTXCStatusBar::Layout out = JTXCStatusBar::layoutFor(in);
        EXPECT_EQ(out.frame, c.frame);
        EXPECT_EQ(out.clip, c.clip);
        EXPECT_EQ(out.message, c.message);
        // In the last row the message gets 184 - 20 - (10 + 4) = 150, which puts the icon at 7 +
        // 150 + 4 = 161. Its y is floor((21 - 16) / 2) + 1 = 3, one less than in the gradient
        // look, because the inner height is 21 and not 22.
        EXPECT_EQ(out.icon, c.icon);
        EXPECT_EQ(out.statusText, c.statusText);
        // The strip needs both the shown flag and style 0; the spinner rows have the flag set and
        // still expect false.
        EXPECT_EQ(out.progressBarVisible, c.barVisible);
    }
}

// The length is (value - min) / (max - min) times the width, here 126. It is not clamped: 150 of
// 100 gives 189 and -10 gives -12.6. A range turned round works too: from 100 down to 0, the value
// 25 is (25 - 100) / (0 - 100) = 0.75, so 94.5.
TEST(JTXCStatusBarLayout, ProgressLength) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double min, max, value, expected;
    } cases[] = {{0, 100, 40, 50.4}, {0, 100, 150, 189},  {0, 100, 0, 0},    {50, 50, 60, 0},
                 {nan, 100, 40, 0},  {0, inf, 40, 0},     {0, 100, -inf, 0}, {-1e308, 1e308, 1, 0},
                 {100, 0, 25, 94.5}, {0, 100, -10, -12.6}};
    // An empty range or input that isn't finite gives 0, so neither infinity nor NaN reaches the
    // drawing. The ends -1e308 and 1e308 are finite themselves, but their difference overflows a
    // double to infinity, so the range has to be tested as well as its ends.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.min << " " << c.max << " " << c.value);
        EXPECT_DOUBLE_EQ(JTXCStatusBar::progressLength(c.min, c.max, c.value, 126), c.expected);
    }
}

// Records the accessibility events the bars post.
struct EventLog {
    struct Entry {
        QAccessible::Event type;
        QAccessibleInterface *iface;
    };
    // Static because Qt takes the update handler as a plain function pointer, so the lambda can't
    // capture anything. It follows that only one log can be in use at a time.
    static inline std::vector<Entry> entries;
    static inline JTXCStatusBar *bar = nullptr;
    // Keeps the events of the bar and its progress element only: Qt posts
    // its own for every widget.
    explicit EventLog(JTXCStatusBar *watched) {
        // The statics outlive each log, so entries left by an earlier test would otherwise be
        // counted in this one.
        entries.clear();
        bar = watched;
        widgettest::setAccessibilityActive(true);
        // Pointers are enough for the comparison: Qt caches the interface it creates for an
        // object, and the bar hands out the same progress element on each call.
        previous = QAccessible::installUpdateHandler([](QAccessibleEvent *event) {
            QAccessibleInterface *iface = event->accessibleInterface();
            if (iface == QAccessible::queryAccessibleInterface(bar) ||
                iface == bar->progressIndicatorShim())
                entries.push_back({event->type(), iface});
        });
    }
    // Puts back the earlier handler and switches accessibility off, so that later tests don't call
    // into a log whose bar is gone.
    ~EventLog() {
        QAccessible::installUpdateHandler(previous);
        widgettest::setAccessibilityActive(false);
    }
    QAccessible::UpdateHandler previous;
};

TEST_F(StatusBarTest, ProgressBarLengthAndClip) {
    const QColor barColor = bar->palette().color(QPalette::Active, QPalette::Highlight);
    bar->setShowsProgressIndicator(true);
    bar->setDoubleValue(40);
    // 40 of 100 over the 126 points of the clip area. Drawn from its left edge at x = 1, the strip
    // ends near 51, which is why x = 40 is coloured and x = 60 is not.
    EXPECT_DOUBLE_EQ(bar->currentProgressLength(), 50.4);
    QImage image = pixels();
    // The strip is rows 20 to 22 (the clip area ends 1 point above the bottom).
    EXPECT_TRUE(near(image.pixelColor(40, 21), barColor));
    EXPECT_FALSE(near(image.pixelColor(60, 21), barColor, 30));
    EXPECT_FALSE(near(image.pixelColor(40, 19), barColor, 30)) << "3 points high";

    bar->setDoubleValue(150);
    // The length runs past the clip area and is kept that way; only the drawing is cut. The clip
    // covers x from 1 to 126, so column 127 has to stay free of the bar colour.
    EXPECT_DOUBLE_EQ(bar->currentProgressLength(), 189);
    image = pixels();
    EXPECT_TRUE(near(image.pixelColor(120, 21), barColor));
    EXPECT_FALSE(near(image.pixelColor(127, 21), barColor, 30)) << "cut at the clip edge";
    EXPECT_FALSE(near(image.pixelColor(126, 23), barColor, 30));

    // Unchanged values: no event.
    EventLog log(bar);
    // The comparison is with the stored value, so 150 counts as unchanged even though it lies
    // above the maximum.
    bar->setDoubleValue(150);
    bar->setMinValue(0);
    bar->setMaxValue(100);
    EXPECT_TRUE(EventLog::entries.empty());
    // An empty or undefined range is drawn as an empty bar; the values stay.
    bar->setMaxValue(0);
    // The range is now 0 to 0, which alone gives a length of 0; NaN as the value must not change
    // that.
    bar->setDoubleValue(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(bar->currentProgressLength(), 0);
    // NaN compares unequal to itself, so EXPECT_EQ could not check that it was stored.
    EXPECT_TRUE(std::isnan(bar->doubleValue()));
    EXPECT_FALSE(near(pixels().pixelColor(5, 21), barColor, 30));
}

TEST_F(StatusBarTest, LateCompletionsDoNotShowTheSpinner) {
    // Style 1 is the spinner and style 0 the bar along the bottom.
    bar->setProgressIndicatorStyle(1);
    bar->setShowsProgressIndicator(true);
    EXPECT_EQ(bar->currentLayout().message.x(), 27) << "the message makes room first";
    EXPECT_TRUE(bar->progressIndicator()->isHidden()) << "the spinner waits for the completion";
    // Withdrawn while the completion is still queued. When turn() runs that completion, it must
    // not act on the outdated request, or a spinner would appear over a message that is back at x
    // = 7.
    bar->setShowsProgressIndicator(false);
    turn();
    EXPECT_TRUE(bar->progressIndicator()->isHidden());
    EXPECT_EQ(bar->currentLayout().message.x(), 7);

    // Setting the current value again cancels a pending fade-in.
    bar->setShowsProgressIndicator(true);
    // The id goes up even when the setter gets the value it already holds. That is what makes the
    // queued completion out of date, so the spinner stays hidden although the flag is true.
    const std::uint32_t before = bar->animationId();
    bar->setShowsProgressIndicator(true);
    EXPECT_EQ(bar->animationId(), before + 1);
    turn();
    EXPECT_TRUE(bar->progressIndicator()->isHidden());

    // A later request shows it, faded in; hiding fades it out, then hides.
    bar->setShowsProgressIndicator(false);
    // Going through false is needed here: setting true once more would only have cancelled again,
    // as just checked.
    bar->setShowsProgressIndicator(true);
    turn();
    EXPECT_FALSE(bar->progressIndicator()->isHidden());
    EXPECT_TRUE(waitUntil([&] { return bar->progressIndicator()->opacity() == 1.0; }));
    bar->setShowsProgressIndicator(false);
    // Lets the completion start the fade-out; the spinner is hidden only when that fade has ended,
    // so one turn isn't enough.
    turn();
    EXPECT_TRUE(waitUntil([&] { return bar->progressIndicator()->isHidden(); }));
}

TEST_F(StatusBarTest, StyleChangeWhileHiddenIsOnlyStored) {
    EventLog log(bar);
    bar->setProgressIndicatorStyle(1);
    turn();
    EXPECT_TRUE(EventLog::entries.empty());
    EXPECT_TRUE(bar->progressIndicator()->isHidden());
    // The spinner's 20 points are taken only while the indicator is shown, so the new style alone
    // leaves the message at 7.
    EXPECT_EQ(bar->currentLayout().message.x(), 7);
    bar->setShowsProgressIndicator(true);
    turn();
    EXPECT_FALSE(bar->progressIndicator()->isHidden());
    EXPECT_FALSE(bar->currentLayout().progressBarVisible);

    // Restyled to the bar while shown: the spinner goes, the bar comes at
    // the completion.
    bar->setProgressIndicatorStyle(0);
    EXPECT_FALSE(bar->currentLayout().progressBarVisible);
    turn();
    EXPECT_TRUE(bar->currentLayout().progressBarVisible);
    EXPECT_TRUE(waitUntil([&] { return bar->progressIndicator()->isHidden(); }));
}

TEST_F(StatusBarTest, StatusIconAndText) {
    // Stored before the status, so that the room computed for status 2 already counts the width of
    // this text.
    bar->setStatusText(QStringLiteral("3 errors"));
    bar->setStatus(2);
    // Put in place at once, shown at the completion.
    EXPECT_EQ(bar->statusImage().cacheKey(), JTXCStatusBarStyleKit::imageOfWarning().cacheKey());
    // Nothing was visible under status 0, so there is no old image to fade from. The change from 2
    // to 3 below replaces a visible icon and does cross-fade.
    EXPECT_FALSE(bar->isStatusImageCrossFading());
    EXPECT_TRUE(bar->isStatusIconHidden());
    ASSERT_TRUE(bar->currentLayout().icon);
    // Measured with the bar's own font, so the expected width holds whichever font the machine
    // provides.
    const qreal s = QFontMetricsF(bar->statusFont()).horizontalAdvance(QStringLiteral("3 errors"));
    // From the full 112 go 20 for the icon and its gap, and the text width rounded up plus 4.
    EXPECT_EQ(bar->currentLayout().message.width(), 112 - 20 - (std::ceil(s) + 4));
    turn();
    EXPECT_FALSE(bar->isStatusIconHidden());
    EXPECT_FALSE(bar->isStatusTextHidden());

    bar->setStatus(3);
    EXPECT_TRUE(bar->isStatusImageCrossFading());
    EXPECT_EQ(bar->statusImage().cacheKey(), JTXCStatusBarStyleKit::imageOfError().cacheKey());
    EXPECT_TRUE(waitUntil([&] { return !bar->isStatusImageCrossFading(); }));

    // Back to none: hidden at once, the message gets its room back at the
    // completion.
    bar->setStatus(0);
    EXPECT_TRUE(bar->isStatusIconHidden());
    EXPECT_TRUE(bar->isStatusTextHidden());
    turn();
    EXPECT_EQ(bar->currentLayout().message.width(), 112);

    // A status cleared before the completion ran stays hidden.
    bar->setStatus(1);
    bar->setStatus(0);
    turn();
    EXPECT_TRUE(bar->isStatusIconHidden());
    EXPECT_TRUE(bar->isStatusTextHidden());

    // Too long a text keeps its width; the message shrinks to 16.
    const QString longText(80, QLatin1Char('x'));
    bar->setStatusText(longText);
    bar->setStatus(1);
    // At this length the remaining room is far below zero, so the lower limit of 16 decides.
    EXPECT_EQ(bar->currentLayout().message.width(), 16);
    EXPECT_EQ(bar->currentLayout().statusText->width(),
              QFontMetricsF(bar->statusFont()).horizontalAdvance(longText));
}

// A status outside 0 to 3 is stored and shown like the others but does not replace the image. On a
// fresh bar the icon is therefore visible and empty, and after status 1 the value -7 leaves the
// info image in place.
TEST_F(StatusBarTest, UnknownStatusShowsWhateverTheIconHeld) {
    bar->setStatus(4);
    EXPECT_EQ(bar->status(), 4);
    turn();
    EXPECT_FALSE(bar->isStatusIconHidden());
    EXPECT_TRUE(bar->statusImage().isNull());
    bar->setStatus(1);
    bar->setStatus(-7);
    EXPECT_EQ(bar->statusImage().cacheKey(), JTXCStatusBarStyleKit::imageOfInfo().cacheKey());
}

TEST_F(StatusBarTest, KeyLookFollowsTheWindow) {
    QPalette palette = bar->palette();
    // Distinct colours for the two groups make it visible which one the bar paints with; a default
    // palette may use the same highlight for both.
    palette.setColor(QPalette::Active, QPalette::Highlight, QColor(200, 0, 0));
    palette.setColor(QPalette::Inactive, QPalette::Highlight, QColor(0, 160, 0));
    bar->setPalette(palette);
    bar->setShowsProgressIndicator(true);
    // A full bar, so that the column at x = 64 sampled below lies inside the strip.
    bar->setDoubleValue(100);
    // A second window to take the activation away from the first one.
    QWidget other;
    other.resize(50, 50);
    other.show();

    struct Look {
        bool key;
        qreal top, bottom;
        QColor bar;
    };
    // The first look comes again at the end, so the way back to key is tested as well as the loss
    // of it.
    for (const Look &look :
         {Look{true, 0.80, 0.64, QColor(200, 0, 0)}, Look{false, 0.82, 0.82, QColor(0, 160, 0)},
          Look{true, 0.80, 0.64, QColor(200, 0, 0)}}) {
        SCOPED_TRACE(look.key);
        makeKey(look.key ? window.get() : &other);
        // Stops here if the activation didn't arrive, since the colours below would then be
        // compared with the wrong look.
        ASSERT_EQ(bar->windowIsKey(), look.key);
        // The top shades are close, about 204 for key and 209 for not key, so the tolerance of 4
        // can't be widened much without accepting either one. The bottom shades, about 163 and
        // 209, are far apart.
        const QImage image = pixels();
        // The frame's outer row at the top and the bottom of the gradient.
        EXPECT_TRUE(
            near(image.pixelColor(64, 0), QColor::fromRgbF(look.top, look.top, look.top), 4));
        EXPECT_TRUE(near(image.pixelColor(64, 23),
                         QColor::fromRgbF(look.bottom, look.bottom, look.bottom), 4));
        EXPECT_TRUE(near(image.pixelColor(64, 21), look.bar));
    }

    // The older look: a white panel whose border shows when not key.
    bar->setElCapitanOrLater(false);
    makeKey(&other);
    // The frame starts at y = 1 here, so row 0 sampled below lies outside the white panel.
    EXPECT_EQ(bar->currentLayout().frame, QRectF(0, 1, 128, 23));
    EXPECT_TRUE(near(pixels().pixelColor(64, 10), Qt::white));
    EXPECT_FALSE(near(pixels().pixelColor(64, 0), Qt::white, 10));
}

TEST_F(StatusBarTest, CopyAndArchive) {
    // A font and a colour that differ from the bar's own, so that the copy shows whether they were
    // carried over.
    QFont big = bar->messageFont();
    big.setPixelSize(20);
    bar->setAttributedMessage(
        JTAttributedText{QStringLiteral("Moving files"), big, QColor(Qt::red)});
    bar->setStatus(2);
    bar->setStatusText(QStringLiteral("1 error"));
    bar->setShowsProgressIndicator(true);
    // The range and the value differ from the defaults 0, 100 and 0; a property lost on the way
    // can't pass by matching a fresh bar.
    bar->setMinValue(10);
    bar->setMaxValue(20);
    bar->setDoubleValue(12.5);
    bar->setProgressIndicatorStyle(1);

    const std::unique_ptr<JTXCStatusBar> copy = bar->copy();
    EXPECT_EQ(copy->message(), QStringLiteral("Moving files"));
    EXPECT_EQ(copy->attributedMessage()->font, copy->messageFont()) << "copied as plain text";
    EXPECT_FALSE(copy->attributedMessage()->foregroundColor);
    // Compares the archived properties in one step. The archives are equal although the copy has
    // lost the font and the colour, so those two are not part of the archive.
    EXPECT_EQ(copy->encodeWithCoder(), bar->encodeWithCoder());
    EXPECT_EQ(copy->geometry(), bar->geometry());

    const QVariantMap archive = bar->encodeWithCoder();
    // Matches the eight setters called above. A property added to the archive changes this count.
    EXPECT_EQ(archive.size(), 8);
    const std::unique_ptr<JTXCStatusBar> decoded = JTXCStatusBar::createWithCoder(archive);
    EXPECT_EQ(decoded->encodeWithCoder(), archive);
    EXPECT_EQ(decoded->status(), 2);
    EXPECT_EQ(decoded->progressIndicatorStyle(), 1u);
    EXPECT_EQ(decoded->doubleValue(), 12.5);

    // Missing keys read as a keyed decoder answers: false, zero, no string.
    const std::unique_ptr<JTXCStatusBar> empty = JTXCStatusBar::createWithCoder({});
    EXPECT_FALSE(empty->attributedMessage());
    // A fresh bar has 100 here. With both ends at 0 the range is empty, and the length has to come
    // out as 0 without a division by zero.
    EXPECT_EQ(empty->maxValue(), 0);
    EXPECT_EQ(empty->currentProgressLength(), 0);
}

TEST_F(StatusBarTest, Accessibility) {
    EventLog log(bar);
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(bar);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->role(), QAccessible::StaticText);
    EXPECT_EQ(iface->text(QAccessible::Value), QStringLiteral("Status"));
    EXPECT_FALSE(iface->state().focused);
    EXPECT_EQ(iface->childCount(), 0);
    EXPECT_EQ(iface->parent()->object(), window.get());
    const QPoint inside = bar->mapToGlobal(QPoint(12, 8));
    // The point lies inside the spinner's place, x from 8 and y from 4, both 16 long, but nothing
    // is hit while the progress indicator isn't shown.
    EXPECT_EQ(iface->childAt(inside.x(), inside.y()), nullptr) << "the bar itself";
    QAccessibleInterface *element = bar->progressIndicatorShim();
    // The element is the same object on each call, which lets the test hold the pointer while the
    // indicator is hidden and shown again.
    EXPECT_EQ(bar->progressIndicatorShim(), element);

    // The event table, in order.
    bar->setShowsProgressIndicator(true);
    bar->setProgressIndicatorStyle(1);
    bar->setDoubleValue(30);
    bar->setMessage(QStringLiteral("Scanning"));
    // The same words a second time, now as attributed text: two value changes of the bar itself
    // are expected for the two calls.
    bar->setAttributedMessage(JTAttributedText{QStringLiteral("Scanning"), {}, {}});
    bar->setShowsProgressIndicator(false);
    const std::vector<std::pair<QAccessible::Event, QAccessibleInterface *>> expected = {
        {QAccessible::ObjectCreated, element},   {QAccessible::LocationChanged, element},
        {QAccessible::LocationChanged, element}, {QAccessible::ValueChanged, element},
        {QAccessible::ValueChanged, iface},      {QAccessible::ValueChanged, iface},
        {QAccessible::ObjectDestroyed, element}};
    // There has been no turn() since the first setter, so these events come from the setters
    // themselves and don't wait for the completions.
    ASSERT_EQ(EventLog::entries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(EventLog::entries[i].type, expected[i].first) << i;
        EXPECT_EQ(EventLog::entries[i].iface, expected[i].second) << i;
    }

    // Spinner: the element is the only child, busy, without a value.
    bar->setShowsProgressIndicator(true);
    turn();
    ASSERT_EQ(iface->childCount(), 1);
    EXPECT_EQ(iface->child(0), element);
    EXPECT_EQ(iface->indexOfChild(element), 0);
    EXPECT_EQ(element->parent(), iface);
    EXPECT_EQ(element->role(), QAccessible::ProgressBar);
    EXPECT_TRUE(element->state().busy);
    // A null interface tells clients that there is no value to read. It depends on the style, so
    // the interface has to be fetched again after a style change, as is done below.
    EXPECT_EQ(element->valueInterface(), nullptr);
    EXPECT_EQ(element->rect(), QRect(bar->mapToGlobal(QPoint(8, 4)), QSize(16, 16)));
    const QPoint onSpinner = bar->mapToGlobal(QPoint(10, 6));
    EXPECT_EQ(iface->childAt(onSpinner.x(), onSpinner.y()), element);
    const QPoint right = bar->mapToGlobal(QPoint(60, 12));
    EXPECT_EQ(iface->childAt(right.x(), right.y()), nullptr);

    // Bar: value, minimum and maximum follow it; the hit area is the strip.
    bar->setProgressIndicatorStyle(0);
    // The element follows the stored style at once; no turn() is needed.
    EXPECT_FALSE(element->state().busy);
    QAccessibleValueInterface *value = element->valueInterface();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->currentValue().toDouble(), 30);
    EXPECT_EQ(value->minimumValue().toDouble(), 0);
    EXPECT_EQ(value->maximumValue().toDouble(), 100);
    bar->setMaxValue(60);
    EXPECT_EQ(value->maximumValue().toDouble(), 60);
    EXPECT_EQ(element->text(QAccessible::Value), QStringLiteral("30"));
    // The value 30 of 60 fills 63 of the 126 points, so x = 100 is beyond the coloured part. It
    // still hits, because the area is the whole strip and not the filled length.
    const QPoint strip = bar->mapToGlobal(QPoint(100, 22));
    EXPECT_EQ(iface->childAt(strip.x(), strip.y()), element);
    // The point (10, 6) hit the spinner before, but it lies well above the strip.
    EXPECT_EQ(iface->childAt(onSpinner.x(), onSpinner.y()), nullptr);

    // Nothing is settable.
    value->setCurrentValue(5);
    // These calls are accepted without effect; the two checks after them show that value and
    // message are unchanged.
    iface->setText(QAccessible::Value, QStringLiteral("x"));
    element->setText(QAccessible::Value, QStringLiteral("x"));
    EXPECT_EQ(bar->doubleValue(), 30);
    EXPECT_EQ(bar->message(), QStringLiteral("Scanning"));
    EXPECT_TRUE(iface->state().readOnly);
    EXPECT_TRUE(element->state().readOnly);

    bar->setShowsProgressIndicator(false);
    EXPECT_EQ(iface->childCount(), 0);
    EXPECT_EQ(iface->childAt(strip.x(), strip.y()), nullptr);
}

// Renders the bar in its states for review when KORVANE_SCREENSHOT_DIR names
// a folder (scripts/screenshots.sh sets it).
TEST_F(StatusBarTest, Gallery) {
    const QString dir = qEnvironmentVariable("KORVANE_SCREENSHOT_DIR");
    if (dir.isEmpty()) GTEST_SKIP() << "KORVANE_SCREENSHOT_DIR not set";
    QDir().mkpath(dir);
    window->resize(260, 24);
    bar->resize(260, 24);
    makeKey(window.get());
    auto save = [&](const char *name) {
        // The completion has to run first: until then the fades haven't started, and the wait
        // could find its condition true too early.
        turn();
        // Until the fades are over.
        waitUntil([&] {
            const JTXCStatusBarSpinner *spinner = bar->progressIndicator();
            const bool spins = bar->showsProgressIndicator() && bar->progressIndicatorStyle() == 1;
            // With the spinner on, the wait is for full opacity; otherwise it is for a hidden
            // spinner, which also covers the fade-out after a switch to the bar.
            return !bar->isStatusImageCrossFading() &&
                   (spins ? spinner->opacity() == 1.0 : spinner->isHidden());
        });
        for (int scale : {1, 2, 4}) {
            // The pixmap grows with the scale while its ratio keeps the logical size: at 4 it has
            // 1040 by 96 pixels for a bar of 260 by 24, so the bar is drawn with finer detail and
            // not enlarged afterwards.
            QPixmap shot(bar->size() * scale);
            shot.setDevicePixelRatio(scale);
            shot.fill(Qt::white);
            bar->render(&shot);
            // A failed ASSERT returns from this lambda only, so the gallery goes on with the next
            // state.
            ASSERT_TRUE(shot.save(
                dir + QStringLiteral("/statusbar-%1-%2x.png").arg(QLatin1String(name)).arg(scale)));
        }
    };
    save("idle");
    bar->setMessage(QStringLiteral("Reading the catalog of Macintosh HD"));
    save("message");
    bar->setShowsProgressIndicator(true);
    bar->setDoubleValue(40);
    save("progress-40");
    bar->setProgressIndicatorStyle(1);
    save("spinner");
    bar->setShowsProgressIndicator(false);
    const char *names[] = {"info", "warning", "error"};
    const char *texts[] = {"Done", "2 warnings", "1 error"};
    // Status 0 means no icon and has no picture here, so the names and texts are indexed with
    // status - 1.
    for (int status = 1; status <= 3; ++status) {
        bar->setStatusText(QString::fromLatin1(texts[status - 1]));
        bar->setStatus(status);
        save(names[status - 1]);
    }
    // Status 3 is still set from the loop, so the remaining pictures show the strip together with
    // the error icon and text.
    bar->setShowsProgressIndicator(true);
    bar->setProgressIndicatorStyle(0);
    bar->setDoubleValue(75);
    QWidget other;
    other.show();
    makeKey(&other);
    save("not-key");
    bar->setElCapitanOrLater(false);
    save("older-not-key");
    makeKey(window.get());
    save("older-key");

    const std::pair<const char *, const QIcon *> icons[] = {
        {"info", &JTXCStatusBarStyleKit::imageOfInfo()},
        {"warning", &JTXCStatusBarStyleKit::imageOfWarning()},
        {"error", &JTXCStatusBarStyleKit::imageOfError()}};
    for (const auto &[name, icon] : icons)
        for (int scale : {1, 2})
            ASSERT_TRUE(
                icon->pixmap(QSize(16, 16), scale)
                    .save(dir +
                          QStringLiteral("/icon-%1-%2x.png").arg(QLatin1String(name)).arg(scale)));
}

} // namespace
