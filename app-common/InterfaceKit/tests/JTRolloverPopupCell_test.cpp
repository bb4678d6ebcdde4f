#include "InterfaceKit/JTRolloverPopupCell.h"
#include "InterfaceKit/JTRolloverPopupView.h"
#include "InterfaceKit/JTTrackingRectView.h"

#include "InterfaceKitTestSupport.h"
#include "JTApp/testing/JTTestSupport.h"

#include <QElapsedTimer>
#include <QPainter>
#include <gtest/gtest.h>

namespace {

// A control that draws one pop-up cell in a fixed frame.
class CellHost : public QWidget {
  public:
    CellHost() {
        resize(200, 60);
        cell.setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
        cell.menu()->addAction("Auto")->setData(100);
        cell.selectItemWithTag(100);
    }
    QRectF frame{20, 15, 80, 24};
    JTRolloverPopupCell cell;

  protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::white);
        cell.drawWithFrameInView(painter, frame, this);
    }
};

class RolloverPopupTest : public WidgetTest {
  protected:
    void SetUp() override {
        // Away from the platform's own pointer, whose enter events would
        // otherwise mix with the test's.
        host.move(300, 300);
        host.show();
        host.grab();
        QApplication::processEvents();
    }
    void TearDown() override { JTRolloverPopupCell::setPointerPositionFunction(nullptr); }
    void pointerAt(QPointF local) {
        const QPoint global = host.mapToGlobal(local.toPoint());
        JTRolloverPopupCell::setPointerPositionFunction([global] { return global; });
    }
    // Dark pixels at the capsule's right end, where the arrow goes and the
    // centred text does not reach.
    int arrowPixels() {
        const QImage image = host.grab().toImage();
        const int end = qRound(host.frame.right() - host.frame.height() / 2);
        return countPixels(image, QRect(end - 5, qRound(host.frame.y()), 11, 24),
                           QColor(40, 40, 40), 20);
    }
    CellHost host;
};

TEST_F(RolloverPopupTest, HoverLightsTheCapsuleOnlyOverIt) {
    PaintCounter paints(&host);
    ASSERT_TRUE(host.cell.trackingRectView());
    EXPECT_EQ(arrowPixels(), 0);

    // In the tracking rectangle, beside the capsule (its rounded end).
    const QPointF beside(host.frame.x() + 1, host.frame.y() + 1);
    pointerAt(beside);
    moveMouse(&host, beside);
    EXPECT_TRUE(host.cell.hoverTimerRuns());
    EXPECT_FALSE(host.cell.isActive());

    // Onto the capsule without an event: the poll finds it.
    QElapsedTimer clock;
    clock.start();
    pointerAt(host.frame.center());
    ASSERT_TRUE(runEventLoopUntil([&] { return host.cell.isActive(); }));
    EXPECT_LT(clock.elapsed(), 500);
    EXPECT_GT(arrowPixels(), 4);

    // Leaving stops the timer and redraws once.
    QApplication::processEvents();
    paints.count = 0;
    pointerAt(QPointF(190, 5));
    moveMouse(&host, QPointF(190, 5));
    EXPECT_FALSE(host.cell.hoverTimerRuns());
    EXPECT_FALSE(host.cell.isActive());
    QApplication::processEvents();
    EXPECT_EQ(paints.count, 1);
    EXPECT_EQ(arrowPixels(), 0);
}

TEST_F(RolloverPopupTest, TrackingViewFollowsTheFrame) {
    JTTrackingRectView *first = host.cell.trackingRectView();
    host.grab();
    EXPECT_EQ(host.cell.trackingRectView(), first);
    host.frame.translate(10, 0);
    host.grab();
    EXPECT_NE(host.cell.trackingRectView(), first);
    EXPECT_EQ(host.cell.trackingRectView()->frame(), host.frame);
    // A rectangle that was dropped is made again at the next draw.
    host.cell.trackingRectView()->removeTrackingRect();
    host.grab();
    EXPECT_TRUE(host.cell.trackingRectView()->haveTrackingRect());
}

QImage drawn(const QString &text, bool byCell) {
    const QFont font(QStringLiteral("DejaVu Sans"), 20);
    const QRectF frame(0, 0, 200, 50);
    QImage image(200, 50, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    if (byCell) {
        JTRolloverPopupCell cell;
        cell.setFont(font);
        cell.setDisplayValue(text);
        cell.drawInteriorWithFrameInView(painter, frame, nullptr);
    } else {
        // The whole text in the cell's font, placed as the cell places it.
        const QFontMetricsF metrics(font);
        painter.setFont(font);
        painter.setPen(QApplication::palette().color(QPalette::Text));
        painter.drawText(QPointF(100 - metrics.horizontalAdvance(text) / 2,
                                 25 + (metrics.ascent() - metrics.descent()) / 2),
                         text);
    }
    return image;
}

TEST_F(RolloverPopupTest, TrailingDigitsOfAUnitNameAreSmall) {
    for (const char *oneFont : {"2048", "Auto", "KB"})
        EXPECT_EQ(drawn(oneFont, true), drawn(oneFont, false)) << oneFont;
    const QImage gb10 = drawn("GB10", true);
    EXPECT_NE(gb10, drawn("GB10", false));
    // "GB" is where one font puts it; "10" is narrower than in that font.
    auto inkRight = [](const QImage &image) {
        int right = -1;
        for (int x = 0; x < image.width(); ++x)
            for (int y = 0; y < image.height(); ++y)
                if (qGray(image.pixel(x, y)) < 128) right = x;
        return right;
    };
    // Centred, the text ends half of 0.2 of the width of "10" sooner.
    const QFontMetricsF big(QFont(QStringLiteral("DejaVu Sans"), 20));
    EXPECT_NEAR(inkRight(drawn("GB10", false)) - inkRight(gb10), big.horizontalAdvance("10") * 0.1,
                2);
}

TEST_F(RolloverPopupTest, PopupViewTakesOnlyClicksOnItsCapsule) {
    QWidget parent;
    parent.resize(200, 60);
    auto *view = new JTRolloverPopupView(&parent);
    view->cell().menu()->addAction("bytes")->setData(1);
    view->cell().selectItemWithTag(1);
    view->resizeToPreferredSize();
    parent.show();
    EXPECT_EQ(view->size(), view->preferredSize());
    EXPECT_FALSE(view->hitTest(QPointF(0.5, 0.5)));
    click(view, QPointF(0.5, 0.5));
    EXPECT_FALSE(view->cell().menu()->isVisible());
    click(view, QRectF(view->rect()).center());
    EXPECT_TRUE(view->cell().menu()->isVisible());
    view->cell().menu()->hide();
}

TEST_F(RolloverPopupTest, CapsulePathAndHits) {
    const QPainterPath path = JTRolloverPopupCell::rolloverPathForRect(QRectF(10, 0, 40, 20));
    EXPECT_NEAR(path.boundingRect().left(), 10 - 9.5, 0.01);
    EXPECT_NEAR(path.boundingRect().right(), 50 + 9.5, 0.01);
    // The hit test insets the frame by half its height and 1 vertically.
    const QRectF frame(0, 0, 80, 22);
    EXPECT_TRUE(JTRolloverPopupCell::pointHitsCellWithFrame(QPointF(40, 11), frame));
    EXPECT_FALSE(JTRolloverPopupCell::pointHitsCellWithFrame(QPointF(1, 1), frame));
    EXPECT_FALSE(JTRolloverPopupCell::pointHitsCellWithFrame(QPointF(40, 21.8), frame));
}

} // namespace
