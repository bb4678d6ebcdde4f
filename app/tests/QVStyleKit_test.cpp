/*
 * Checks the drawn icons through their rendered pixels and cache keys. Icons without parameters
 * must keep their identity between calls, while those built from a colour and two flags must not.
 * The toolbar glyphs are sampled at one design-space point per glyph in the four combinations of
 * the flags, with pixelAt turning the point into device pixels and near absorbing rounding. The
 * last test compares renderings of one icon at several scales.
 */
#include "app/style/QVStyleKit.h"

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <gtest/gtest.h>

namespace {

// The point is in design units and is multiplied by the scale, so {5, 12} reads pixel (5, 12) at
// 1.0 and (10, 24) at 2.0.
QColor pixelAt(const QIcon &icon, QSize design, qreal scale, QPointF point) {
    const QImage image = icon.pixmap(design, scale).toImage();
    return image.pixelColor(int(point.x() * scale), int(point.y() * scale));
}

// Compares the colour channels and leaves alpha out. With the default tolerance an expected 210
// accepts 207 to 213.
bool near(const QColor &a, const QColor &b, int tolerance = 3) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

TEST(StyleKit, FixedPicturesAreCachedParameterisedOnesAreNew) {
    using namespace QVStyleKit;
    EXPECT_EQ(&imageOfKey(), &imageOfKey());
    EXPECT_EQ(imageOfInfo().cacheKey(), imageOfInfo().cacheKey());
    EXPECT_NE(imageOfDisk().cacheKey(), imageOfSelectedDisk().cacheKey());
    const QColor blue(0, 99, 225);
    EXPECT_NE(imageOfGoWithSystemHighlightColor(blue, false, false).cacheKey(),
              imageOfGoWithSystemHighlightColor(blue, false, false).cacheKey());
}

TEST(StyleKit, FillColourByStateAtBothScales) {
    using namespace QVStyleKit;
    const QColor highlight(0, 99, 225);
    // 0.867 * 0.95 is about 0.824, a grey of 210; the plain grey below comes to 122.
    const QColor disabledGrey = QColor::fromRgbF(0.867 * 0.95, 0.867 * 0.95, 0.867 * 0.95);
    const QColor plainGrey = QColor::fromRgbF(0.533 * 0.9, 0.533 * 0.9, 0.533 * 0.9);
    // Disabled takes precedence over highlit: with both set the glyph must still be grey.
    struct Case {
        bool disabled, highlit;
        QColor expected;
    } cases[] = {{true, false, disabledGrey},
                 {true, true, disabledGrey},
                 {false, true, highlight},
                 {false, false, plainGrey}};
    using Image = QIcon (*)(const QColor &, bool, bool);
    struct Glyph {
        Image image;
        QPointF inside;
    } glyphs[] = {{imageOfLeftSidebarWithSystemHighlightColor, {5, 12}},
                  {imageOfBottomBarWithSystemHighlightColor, {12, 17}},
                  {imageOfRightSidebarWithSystemHighlightColor, {19, 12}},
                  {imageOfGoWithSystemHighlightColor, {11, 12}},
                  {imageOfStopWithSystemHighlightColor, {12, 11}}};
    for (const Glyph &g : glyphs)
        for (const Case &c : cases)
            for (qreal scale : {1.0, 2.0}) {
                const QColor got =
                    pixelAt(g.image(highlight, c.disabled, c.highlit), kGlyphSize, scale, g.inside);
                EXPECT_TRUE(near(got, c.expected))
                    << "scale " << scale << " disabled " << c.disabled << " highlit " << c.highlit
                    << " got " << qPrintable(got.name()) << " want "
                    << qPrintable(c.expected.name());
            }
    // The band only: the middle of a sidebar glyph's window stays clear.
    EXPECT_EQ(pixelAt(imageOfLeftSidebarWithSystemHighlightColor(highlight, false, true),
                      kGlyphSize, 1, {14, 12})
                  .alpha(),
              0);
}

TEST(StyleKit, PicturesAreDrawnAfreshAtTwiceTheScale) {
    const QIcon &icon = QVStyleKit::imageOfError();
    const QPixmap twice = icon.pixmap(QVStyleKit::kBadgeSize, 2.0);
    ASSERT_EQ(twice.size(), QSize(32, 32));
    const QImage sharp = twice.toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage blown = icon.pixmap(QVStyleKit::kBadgeSize, 1.0)
                             .toImage()
                             .scaled(32, 32, Qt::IgnoreAspectRatio, Qt::FastTransformation)
                             .convertToFormat(QImage::Format_ARGB32);
    // Nearest-neighbour enlargement makes uniform 2 by 2 blocks. A fresh drawing has finer edges,
    // so more than 50 of the 1024 pixels must differ.
    int differing = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) differing += sharp.pixel(x, y) != blown.pixel(x, y);
    EXPECT_GT(differing, 50);
    // Red badge, white cross at its centre.
    const QImage badge = icon.pixmap(QVStyleKit::kBadgeSize, 4.0).toImage();
    // At four times 16 by 16 the centre is (32, 32); (32, 10) lies above the cross on the badge
    // itself.
    EXPECT_TRUE(near(badge.pixelColor(32, 32), Qt::white, 10));
    const QColor red = badge.pixelColor(32, 10);
    EXPECT_GT(red.red(), 200);
    EXPECT_LT(red.green(), 30);
}
