/*
 * Exercises a rolling list: first its static geometry, hit-test and scroll-step functions, then a
 * live 100 by 70 widget that a fixture fills with five rows. The tests choose rows by call or by
 * synthetic mouse events given in y-up points. They then read back the chosen index, the indexes
 * reported to the callback and the count of delegate calls. Repeating and rolling go on after the
 * mouse event returns, so the tests that need them wait on a condition.
 */
#include "InterfaceKit/JTRollView.h"
#include "InterfaceKitTestSupport.h"
#include "WidgetTestSupport.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <vector>

namespace {

using widgettest::waitUntil;

TEST(RollViewGeometry, SeventyPointsHoldThreeRowsAroundTheBaseLine) {
    const auto g = JTRollView::geometryFor(QSizeF(100, 70));
    EXPECT_EQ(g.rows, 3);
    EXPECT_EQ(g.baseY, 26);
    EXPECT_EQ(g.topStrip, QRectF(1, 60, 98, 9));
    EXPECT_EQ(g.bottomStrip, QRectF(1, 1, 98, 9));
    // y-up points against row 5 of 10 chosen: later rows lie below.
    struct Case {
        qreal y;
        int64_t row;
    } cases[] = {{10.9, -1}, {11, 7}, {25, 6}, {26, 5}, {40, 5}, {41.5, 4}, {59, 3}, {59.1, -1}};
    // The chosen row starts at the base line, 26, and a row is 15 high: 40 is 14 above it and
    // still row 5, while 41.5 is more than a row up and gives row 4. A point exactly one row
    // below, 11, already counts as the second row down, 7.
    for (const Case &c : cases) EXPECT_EQ(JTRollView::hitTest(70, c.y, 5, 10, 0), c.row) << c.y;
    // Rows beyond either end of the list hit nothing.
    EXPECT_EQ(JTRollView::hitTest(70, 59, 0, 10, 0), -1);
    // Row 9 is the last, and 11 would be two rows further on.
    EXPECT_EQ(JTRollView::hitTest(70, 11, 9, 10, 0), -1);
    // A one-row offset settles in three ticks, either way.
    float up = 15, down = -15;
    std::vector<float> ups, downs;
    for (int i = 0; i < 3; ++i) {
        // Each tick takes 6 off the distance and stops at zero, so 3 becomes 0 and not -3.
        ups.push_back(up = JTRollView::scrolledOnce(up));
        downs.push_back(down = JTRollView::scrolledOnce(down));
    }
    EXPECT_EQ(ups, (std::vector<float>{9, 3, 0}));
    EXPECT_EQ(downs, (std::vector<float>{-9, -3, 0}));
}

class RollViewTest : public WidgetTest {
  protected:
    RollViewTest() {
        roll.resize(100, 70);
        QPalette palette(Qt::white);
        palette.setColor(QPalette::Highlight, QColor(0, 90, 200));
        roll.setPalette(palette);
        roll.setContent({"one", "two", "three", "four", "five"});
        roll.setSelectedIndexChanged([this](uint64_t index) { changes.push_back(index); });
        roll.setDelegate([this](JTRollView &) { ++told; });
    }
    // A y-up point of the roll view as the widget's y-down one.
    QPointF at(qreal x, qreal yUp) const { return QPointF(x, roll.height() - yUp); }

    JTRollView roll;
    std::vector<uint64_t> changes;
    int told = 0;
};

TEST_F(RollViewTest, ChoosingByItemFallsBackToTheFirstRowAndTakesTheFirstMatch) {
    roll.setSelectedItem(QStringLiteral("three"));
    EXPECT_EQ(roll.selectedIndex(), 2u);
    roll.setSelectedItem(QStringLiteral("nine"));
    EXPECT_EQ(roll.selectedIndex(), 0u);
    roll.setContent({"a", "b", "a"});
    EXPECT_EQ(changes, (std::vector<uint64_t>{2, 0})); // a new list tells nobody
    roll.setSelectedIndex(2);
    // Row 2 is chosen and holds "a" too, so ending on 0 shows that the search starts at the top
    // and does not keep the current row.
    roll.setSelectedItem(QStringLiteral("a"));
    EXPECT_EQ(roll.selectedIndex(), 0u);
    EXPECT_EQ(roll.selectedItem(), QStringLiteral("a"));
}

TEST_F(RollViewTest, TheBottomStripOnTheLastRowChangesNothingButStaysHighlighted) {
    roll.setSelectedIndex(4);
    // Choosing row 4 was itself reported, so the record starts afresh here.
    changes.clear();
    sendMouse(&roll, QEvent::MouseButtonPress, at(50, 5));
    EXPECT_EQ(roll.selectedIndex(), 4u);
    EXPECT_TRUE(changes.empty());
    // The strip counts as held although there is no later row to move to, until the release sets
    // this back to 0.
    EXPECT_EQ(roll.moving(), 1);
    const QImage held = roll.grab().toImage();
    // The y-up point 5 is y 65 in the 70-high image, so this pixel lies in the pressed strip.
    EXPECT_TRUE(widgettest::near(held.pixelColor(10, 65), QColor(0, 90, 200)));
    sendMouse(&roll, QEvent::MouseButtonRelease, at(50, 5));
    EXPECT_EQ(roll.moving(), 0);
    EXPECT_FALSE(widgettest::near(roll.grab().toImage().pixelColor(10, 65), QColor(0, 90, 200)));
}

TEST_F(RollViewTest, HoldingTheTopStripRepeatsAfterHalfASecondThenEveryTenth) {
    roll.setSelectedIndex(3);
    changes.clear();
    std::vector<qint64> times;
    QElapsedTimer clock;
    // Replaces the fixture's callback so that each report is timed as well; the clock starts
    // before the press because the first report comes during it.
    roll.setSelectedIndexChanged([&](uint64_t index) {
        changes.push_back(index);
        times.push_back(clock.elapsed());
    });
    clock.start();
    sendMouse(&roll, QEvent::MouseButtonPress, at(50, 65));
    EXPECT_EQ(changes, std::vector<uint64_t>{2}); // at once
    EXPECT_NE(roll.scrollOffset(), 0);
    // From row 3 the three steps end on row 0; the assertion also keeps times[2] below in range.
    ASSERT_TRUE(waitUntil([&] { return changes.size() == 3; }));
    EXPECT_EQ(changes, (std::vector<uint64_t>{2, 1, 0}));
    EXPECT_GE(times[1] - times[0], JTRollView::kRepeatDelayMs - 20);
    EXPECT_GE(times[2] - times[1], JTRollView::kRepeatIntervalMs - 20);
    // A second gap shorter than the delay shows that the long wait comes before the first repeat
    // and not before the next one.
    EXPECT_LT(times[2] - times[1], JTRollView::kRepeatDelayMs - 20);
    sendMouse(&roll, QEvent::MouseButtonRelease, at(50, 65));
    // The rows roll into place.
    ASSERT_TRUE(waitUntil([&] { return !roll.isRolling(); }));
    EXPECT_EQ(roll.scrollOffset(), 0);
    EXPECT_EQ(told, 0);
}

TEST_F(RollViewTest, AClickChoosesARowOnlyWhenReleasedOnIt) {
    roll.setSelectedIndex(2);
    changes.clear();
    // Pressed on row 3, released on row 1: nothing.
    sendMouse(&roll, QEvent::MouseButtonPress, at(50, 20));
    // With row 2 on the base line, 20 lies 6 below it, on row 3, and 50 lies 24 above it, on row
    // 1.
    sendMouse(&roll, QEvent::MouseButtonRelease, at(50, 50));
    EXPECT_EQ(roll.selectedIndex(), 2u);
    EXPECT_EQ(told, 0);
    // On the same row: it rolls there and the delegate hears of it.
    click(&roll, at(50, 20));
    EXPECT_EQ(roll.selectedIndex(), 3u);
    // Going one row down starts the rows one row height away from their place, and the offset then
    // runs back to 0.
    EXPECT_EQ(roll.scrollOffset(), -15);
    EXPECT_EQ(told, 1);
    ASSERT_TRUE(waitUntil([&] { return !roll.isRolling(); }));
    // The chosen row again: the delegate hears of it all the same.
    click(&roll, at(50, 30));
    EXPECT_EQ(told, 2);
    EXPECT_EQ(changes, std::vector<uint64_t>{3});
}

TEST_F(RollViewTest, AnEmptyListDrawsNoRowsNoArrowsAndDoesNotMove) {
    roll.setContent({});
    roll.move(1);
    roll.move(-1);
    click(&roll, at(50, 5));
    click(&roll, at(50, 65));
    EXPECT_EQ(roll.selectedIndex(), 0u);
    EXPECT_TRUE(changes.empty());
    const QImage empty = roll.grab().toImage();
    EXPECT_EQ(countPixels(empty, empty.rect(), Qt::black, 60), 0);
    // A list draws its rows and the arrow to later ones.
    roll.setContent({"one", "two"});
    const QImage shown = roll.grab().toImage();
    EXPECT_EQ(countPixels(shown, QRect(45, 0, 11, 9), Qt::black, 60), 0); // no earlier rows
    EXPECT_GT(countPixels(shown, QRect(45, 61, 11, 9), Qt::black, 60), 3);
    // The chosen row spans y-up 26 to 41, which is 29 to 44 in the image, so its text falls in
    // this band.
    EXPECT_GT(countPixels(shown, QRect(0, 30, 100, 14), Qt::black, 90), 5);
}

} // namespace
