/*
 * Checks five separate helpers: pixel alignment, rounded rectangle paths, the host name, the
 * choice of a localized value and the capture of a widget. Expected values are written out, except
 * where the system itself is asked for the host name or its languages. The last two tests create
 * the shared application first, since they depend on its locale or on widgets. The localized value
 * test also changes a user default and removes it again before it ends.
 */
#include "InterfaceKit/JTCategories.h"

#include "InterfaceKitTestSupport.h"
#include "JTApp/JTUserDefaults.h"
#include "JTApp/testing/JTTestSupport.h"

#include <QPainter>
#include <QWidget>
#include <gtest/gtest.h>

#include <unistd.h>

namespace {

TEST(PixelAlign, RectsAndPointsSnapToDevicePixels) {
    using namespace JTPixelAlign;
    // The edges are rounded, not the size: 0.3 and 10.7 become 0 and 11. At scale 2 they are 0.6
    // and 21.4 device pixels, which round to 1 and 21, or 0.5 and 10.5 in points.
    EXPECT_EQ(pixelAlignRect(QRectF(0.3, 0.3, 10.4, 10.4), 1), QRectF(0, 0, 11, 11));
    EXPECT_EQ(pixelAlignRect(QRectF(0.3, 0.3, 10.4, 10.4), 2), QRectF(0.5, 0.5, 10, 10));
    struct Row {
        QPointF in;
        qreal scale;
        QPointF out;
    } rows[] = {
        {{0.5, -0.5}, 1, {1, -1}},
        {{1.49, 2.5}, 1, {1, 3}},
        {{0.25, -0.25}, 2, {0.5, -0.5}},
        {{0.2, 0.3}, 2, {0, 0.5}},
    };
    // Halves round away from zero, so -0.5 gives -1. At scale 2, 0.25 is half a device pixel and
    // becomes 0.5.
    for (const Row &row : rows) EXPECT_EQ(pixelAlignPoint(row.in, row.scale), row.out);
}

TEST(RoundedRect, StartsAtTheBottomEdgeAndTurnsFourCorners) {
    const QPainterPath path = JTRoundedRect::bezierPathWithRoundedRect(QRectF(0, 0, 100, 40), 8);
    ASSERT_GT(path.elementCount(), 0);
    // With y pointing down, y = 40 is the bottom edge, and the path starts one radius in from the
    // left.
    EXPECT_EQ(QPointF(path.elementAt(0)), QPointF(8, 40));
    EXPECT_EQ(path.elementAt(0).type, QPainterPath::MoveToElement);
    int arcs = 0;
    for (int k = 0; k < path.elementCount(); ++k)
        if (path.elementAt(k).type == QPainterPath::CurveToElement) ++arcs;
    EXPECT_EQ(arcs, 4);
    EXPECT_EQ(path.boundingRect(), QRectF(0, 0, 100, 40));
    // The corners are cut by arcs of radius 8: the corner point is outside,
    // the point at 8 - 8/sqrt(2) from both edges is on the arc.
    EXPECT_FALSE(path.contains(QPointF(0.5, 0.5)));
    // The arc crosses the diagonal at about 2.34, so 2.5 lies just inside.
    EXPECT_TRUE(path.contains(QPointF(2.5, 2.5)));
    EXPECT_TRUE(path.contains(QPointF(50, 39.5)));
}

TEST(HostName, IsTheSystemsHostName) {
    char name[512] = {};
    // The last byte is held back so that the zeroed array still ends the string if the name is
    // cut.
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(CurrentHostName::currentHostName(), QString::fromUtf8(name));
}

TEST(LocalizedValue, PreferredLanguagesPickTheEntry) {
    widgetApplication();
    const QVariantMap dictionary = {
        {"K", "base"}, {"K_fr-FR", "fr-FR"}, {"K_de", "de"}, {"K_fr", "fr"}};
    struct Row {
        QStringList languages;
        const char *value;
    } rows[] = {
        {{"fr-FR", "en"}, "fr-FR"}, {{"en-GB", "fr"}, "base"}, {{"de"}, "de"},
        {{"it", "fr"}, "fr"},       {{"en", "de"}, "base"},    {{}, "base"},
    };
    // Languages are tried in order. One without an entry, such as "it", is passed over, but
    // English takes the plain key and ends the search, even with "de" after it.
    for (const Row &row : rows)
        EXPECT_EQ(JTLocalizedValue::localizedObjectForKey(dictionary, "K", row.languages),
                  row.value);
    // The user default comes first, the system's languages after.
    JTUserDefaults &defaults = JTUserDefaults::standardUserDefaults();
    defaults.setObjectForKey(QStringList{"de", "en"}, "AppleLanguages");
    EXPECT_EQ(JTLocalizedValue::localizedObjectForKey(dictionary, "K"), "de");
    // Removed so that the next check sees the system's list and no later test inherits the
    // setting.
    defaults.removeObjectForKey("AppleLanguages");
    EXPECT_EQ(JTLocalizedValue::preferredLanguages(), QLocale().uiLanguages());
}

class Painted : public QWidget {
  protected:
    void paintEvent(QPaintEvent *) override {
        QPainter(this).fillRect(QRect(10, 10, 20, 20), Qt::red);
    }
};

TEST(ImageGrabbing, HiddenWidgetIsCapturedAndStaysHidden) {
    widgetApplication();
    Painted view;
    view.resize(40, 40);
    ASSERT_TRUE(view.isHidden());
    // The edges 5.3 and 34.7 snap to 5 and 35, hence 30 pixels. Image pixel (15, 15) is then (20,
    // 20) in the widget, inside the red square, and (2, 2) is (7, 7), which nothing paints.
    const QImage image = JTImageGrabbing::imageRepFromRect(&view, QRectF(5.3, 5.3, 29.4, 29.4));
    EXPECT_TRUE(view.isHidden());
    ASSERT_EQ(image.size(), QSize(30, 30));
    EXPECT_EQ(image.pixelColor(15, 15), QColor(Qt::red));
    EXPECT_EQ(image.pixelColor(2, 2).alpha(), 0);
}

} // namespace
