/*
 * Samples pixels of the three status icons, and checks a text-with-icon value and a helper that
 * draws images upright in either coordinate direction. The icon tests render at a known size and
 * look up points given in the icons' own 16 x 16 space. The drawing test paints a two-colour image
 * on a white canvas and looks at its corners and the rows around it.
 */
#include "InterfaceKit/JTStringWithIcon.h"
#include "InterfaceKit/JTXCStatusBarStyleKit.h"
#include "WidgetTestSupport.h"

#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

namespace {

class StatusIcons : public testing::Test {
  protected:
    // QPixmap needs a running GUI application, so it is made before an icon is asked for.
    void SetUp() override { widgettest::ensureApplication(); }

    // The icon at 64 x 64 pixels, and the pixel under a canvas point (y up).
    static QImage at64(const QIcon &icon) { return icon.pixmap(QSize(64, 64), 1.0).toImage(); }
    // One canvas unit is four pixels and y is flipped, so (4, 8) reads pixel (16, 32). A y of 0
    // would give row 64, one past the image, so points must lie above it.
    static QColor canvasPixel(const QImage &image, qreal x, qreal y) {
        return image.pixelColor(int(x * 4), int((16 - y) * 4));
    }
};

TEST_F(StatusIcons, MadeOnceAndKept) {
    using namespace JTXCStatusBarStyleKit;
    // Equal cache keys mean that both calls gave the same icon data; the addresses compared next
    // show that the same object is returned.
    EXPECT_EQ(imageOfWarning().cacheKey(), imageOfWarning().cacheKey());
    EXPECT_EQ(&imageOfInfo(), &imageOfInfo());
    EXPECT_NE(imageOfInfo().cacheKey(), imageOfError().cacheKey());
    EXPECT_FALSE(imageOfError().isNull());
}

TEST_F(StatusIcons, RepaintedFromThePathsAtTwiceTheScale) {
    const QIcon &icon = JTXCStatusBarStyleKit::imageOfInfo();
    const QPixmap twice = icon.pixmap(QSize(16, 16), 2.0);
    ASSERT_EQ(twice.size(), QSize(32, 32));
    EXPECT_EQ(twice.devicePixelRatio(), 2.0);
    const QImage sharp = twice.toImage().convertToFormat(QImage::Format_ARGB32);
    // The 16 pixel rendering with its pixels doubled is what a stored bitmap would look like at
    // this size. An icon painted anew differs from it along the curved edges. Both images use one
    // format, so their pixels compare directly.
    const QImage blown = icon.pixmap(QSize(16, 16), 1.0)
                             .toImage()
                             .scaled(32, 32, Qt::IgnoreAspectRatio, Qt::FastTransformation)
                             .convertToFormat(QImage::Format_ARGB32);
    int differing = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) differing += sharp.pixel(x, y) != blown.pixel(x, y);
    // The circle's edge and the letter come out differently at every ratio.
    EXPECT_GT(differing, 100);
}

TEST_F(StatusIcons, ColoursAndWhiteSigns) {
    using namespace JTXCStatusBarStyleKit;
    const QImage info = at64(imageOfInfo());
    const QColor blue = canvasPixel(info, 4, 8);
    EXPECT_GT(blue.blue(), 120);
    EXPECT_LT(blue.red(), 40);
    EXPECT_LT(blue.green(), 60);
    EXPECT_EQ(canvasPixel(info, 0.5, 15.5).alpha(), 0) << "outside the circle";
    EXPECT_TRUE(widgettest::near(canvasPixel(info, 8, 7), Qt::white, 10)) << "the stem";
    EXPECT_TRUE(widgettest::near(canvasPixel(info, 9.1, 11.6), Qt::white, 10)) << "the dot";

    const QImage warning = at64(imageOfWarning());
    const QColor amber = canvasPixel(warning, 4, 3);
    EXPECT_GT(amber.red(), 200);
    EXPECT_GT(amber.green(), 150);
    EXPECT_LT(amber.green(), 210);
    EXPECT_LT(amber.blue(), 30);
    EXPECT_TRUE(widgettest::near(canvasPixel(warning, 8, 8.5), Qt::white, 10)) << "the bar";
    EXPECT_TRUE(widgettest::near(canvasPixel(warning, 8, 4), Qt::white, 10)) << "the dot";
    // The gradient runs from the plain colour at the top to its shadow below.
    EXPECT_GT(canvasPixel(warning, 8, 12.5).green(), canvasPixel(warning, 8, 2.4).green());

    const QImage error = at64(imageOfError());
    const QColor red = canvasPixel(error, 3, 8);
    EXPECT_GT(red.red(), 150);
    EXPECT_LT(red.green(), 30);
    EXPECT_LT(red.blue(), 30);
    EXPECT_TRUE(widgettest::near(canvasPixel(error, 8, 8), Qt::white, 10)) << "the cross";
    EXPECT_EQ(canvasPixel(error, 1, 1).alpha(), 0) << "the octagon's cut corner";
}

TEST(JTStringWithIcon, TextIconAndCopies) {
    widgettest::ensureApplication();
    const JTStringWithIcon plain(QStringLiteral("Macintosh HD"), QIcon());
    EXPECT_TRUE(plain.icon().isNull());
    EXPECT_EQ(plain.string(), QStringLiteral("Macintosh HD"));
    EXPECT_FALSE(plain.attributedString().font.has_value());

    QFont bold;
    bold.setBold(true);
    JTStringWithIcon rich(JTAttributedText{QStringLiteral("Data"), bold, QColor(Qt::red)},
                          JTXCStatusBarStyleKit::imageOfInfo());
    EXPECT_TRUE(rich.isEqualToString(QStringLiteral("Data")));
    EXPECT_FALSE(rich.isEqualToString(QStringLiteral("data")));
    EXPECT_EQ(rich.attributedStringValue(), rich.attributedString());

    // Made before the original is changed, so the checks below can show that later edits do not
    // reach the copy. The icons share their data until then, as the equal cache keys show.
    const JTStringWithIcon copy(rich);
    EXPECT_EQ(copy.icon().cacheKey(), rich.icon().cacheKey());
    EXPECT_EQ(copy.attributedString(), rich.attributedString());
    rich.setString(QStringLiteral("Other"));
    EXPECT_FALSE(rich.attributedString().font.has_value()) << "a plain string drops the attributes";
    EXPECT_EQ(copy.string(), QStringLiteral("Data")) << "the copy keeps its own text";
    rich.setIcon(QIcon());
    EXPECT_FALSE(copy.icon().isNull());
}

TEST(JTDrawMaybeFlipped, UprightEitherWayUp) {
    widgettest::ensureApplication();
    // A 4 x 2 image: red top row, blue bottom row.
    QImage source(4, 2, QImage::Format_ARGB32);
    // The two rows differ in colour, so an image drawn upside down would show blue on top.
    source.fill(Qt::blue);
    for (int x = 0; x < 4; ++x) source.setPixelColor(x, 0, Qt::red);
    const QPixmap image = QPixmap::fromImage(source);

    QImage canvas(20, 20, QImage::Format_ARGB32);
    canvas.fill(Qt::white);
    {
        // The inner block ends the painter before the canvas is read and refilled.
        QPainter yDown(&canvas);
        JTDrawMaybeFlipped::drawMaybeFlippedAtPoint(yDown, image, QPointF(5, 5));
    }
    EXPECT_EQ(canvas.pixelColor(5, 5), QColor(Qt::red)) << "top-left corner at the point";
    EXPECT_EQ(canvas.pixelColor(8, 6), QColor(Qt::blue));
    EXPECT_EQ(canvas.pixelColor(5, 4), QColor(Qt::white));

    canvas.fill(Qt::white);
    {
        QPainter yUp(&canvas);
        // Moves the origin to the bottom edge and then turns y upwards, so a height y lands at 20
        // - y. The image spans 5 to 7 in that system, which is rows 13 and 14 of the canvas.
        yUp.translate(0, 20);
        yUp.scale(1, -1);
        JTDrawMaybeFlipped::drawMaybeFlippedAtPoint(yUp, image, QPointF(5, 5));
    }
    // Bottom-left corner at (5, 5) counted from the bottom: rows 13 and 14.
    EXPECT_EQ(canvas.pixelColor(5, 13), QColor(Qt::red)) << "still upright";
    EXPECT_EQ(canvas.pixelColor(8, 14), QColor(Qt::blue));
    // The rows just below and above must stay white, so a shift by one pixel is noticed as well.
    EXPECT_EQ(canvas.pixelColor(5, 15), QColor(Qt::white));
    EXPECT_EQ(canvas.pixelColor(5, 12), QColor(Qt::white));
}

} // namespace
