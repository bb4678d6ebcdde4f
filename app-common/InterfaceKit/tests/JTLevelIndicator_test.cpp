#include "InterfaceKit/JTLevelIndicator.h"
#include "InterfaceKitTestSupport.h"
#include "WidgetTestSupport.h"

#include <gtest/gtest.h>

namespace {

using Values = JTLevelIndicator::Values;
using widgettest::near;

TEST(LevelIndicatorLayout, TheBarsLengthAndColourFollowTheValue) {
    const QSizeF bounds(104, 20);
    struct Case {
        Values values;
        float length;
        QColor colour;
    } cases[] = {
        {{}, 26, JTLevelIndicator::normalColor()}, // defaults: a quarter of the width
        {{50}, 52, JTLevelIndicator::warningColor()},
        {{74.9f}, 104 * 0.749f, JTLevelIndicator::warningColor()},
        {{75}, 78, JTLevelIndicator::criticalColor()},
        {{-1}, 0, JTLevelIndicator::normalColor()},      // below the minimum: grey only
        {{101}, 104, JTLevelIndicator::criticalColor()}, // above the maximum: all
        {{5, 5, 5}, 0, JTLevelIndicator::normalColor()}, // max = min: empty
        {{40, 20, 60, 30, 50}, 52, JTLevelIndicator::warningColor()},
    };
    for (const Case &c : cases) {
        const auto layout = JTLevelIndicator::layoutFor(bounds, c.values, 1);
        EXPECT_NEAR(layout.barLength, c.length, 1e-4) << c.values.value;
        EXPECT_EQ(layout.barColor, c.colour) << c.values.value;
        // Four points up from the bottom, two in from each side, y-up.
        EXPECT_EQ(layout.well, QRectF(2, 4, 100, 16));
        EXPECT_NEAR(layout.bar.width(), std::min(c.length, 100.f), 0.01);
        EXPECT_NEAR(layout.bar.width() + layout.remainder.width(), 100, 1e-9);
    }
    // A value near the maximum already fills the narrower well.
    EXPECT_EQ(JTLevelIndicator::layoutFor(bounds, {97}, 1).remainder.width(), 0);
}

TEST(LevelIndicatorLayout, ShadingIsBrightNearTheTopPlainInTheMiddleAndLightAtTheBottom) {
    const QColor c = JTLevelIndicator::normalColor();
    auto level = [&](float t) {
        // How far towards white the colour was lifted, read from red.
        return (JTLevelIndicator::levelShading(c, t).redF() - c.redF()) / (1 - c.redF());
    };
    EXPECT_NEAR(level(0.18f), 0.8, 1e-4);
    EXPECT_NEAR(level(0), 0.476, 1e-4);
    EXPECT_NEAR(level(0.3999f), 0.316, 1e-3);
    EXPECT_EQ(JTLevelIndicator::levelShading(c, 0.5f), c);
    EXPECT_NEAR(level(1), 0.6, 1e-4);
}

using LevelIndicatorTest = WidgetTest;

TEST_F(LevelIndicatorTest, ItDrawsTheBarThenTheGreyRemainder) {
    JTLevelIndicator gauge;
    gauge.resize(104, 20);
    for (float value : {25.f, 60.f, 90.f}) {
        gauge.setValue(value);
        const QImage shot = gauge.grab().toImage();
        // The middle band of a part has its plain colour; y-down row 9 of
        // the well (rows 0-15) lies in it.
        const auto layout = JTLevelIndicator::layoutFor(gauge.size(), {value}, 1);
        EXPECT_TRUE(near(shot.pixelColor(int(layout.barLength) - 4, 9), layout.barColor))
            << value << " " << qPrintable(shot.pixelColor(int(layout.barLength) - 4, 9).name());
        EXPECT_TRUE(near(shot.pixelColor(99, 9), JTLevelIndicator::emptyColor())) << value;
    }
    PaintCounter paints(&gauge);
    gauge.show();
    ASSERT_TRUE(widgettest::waitUntil([&] { return paints.count > 0; }));
    const int before = paints.count;
    gauge.setCriticalValue(95);
    ASSERT_TRUE(widgettest::waitUntil([&] { return paints.count > before; }));
}

TEST_F(LevelIndicatorTest, ShadedViewDarkensItsShapeAndTheBezelBoxIsRoundedWhite) {
    QWidget back;
    back.resize(60, 60);
    back.setAutoFillBackground(true);
    back.setPalette(QPalette(Qt::white));
    auto *shaded = new JTShadedView(&back);
    shaded->resize(60, 60);
    QImage shot = back.grab().toImage();
    EXPECT_TRUE(near(shot.pixelColor(30, 30), Qt::white)); // no delegate: nothing
    shaded->setDelegate([] {
        QPainterPath path;
        path.addRect(10, 10, 20, 20);
        return path;
    });
    shot = back.grab().toImage();
    EXPECT_TRUE(near(shot.pixelColor(20, 20), QColor(179, 179, 179), 2));
    EXPECT_TRUE(near(shot.pixelColor(40, 40), Qt::white));

    back.setPalette(QPalette(Qt::black));
    delete shaded;
    auto *bezel = new JTBezelBox(&back);
    bezel->resize(60, 40);
    shot = back.grab().toImage();
    EXPECT_TRUE(near(shot.pixelColor(30, 20), Qt::white));
    EXPECT_TRUE(near(shot.pixelColor(0, 0), Qt::black)); // the corner is cut
    EXPECT_TRUE(near(shot.pixelColor(30, 0), Qt::white));
}

} // namespace
