/*
 * Gathers stateless helpers for geometry, widget capture, the host name and translated dictionary
 * entries. The capture aligns its rectangle first, so that the image covers a whole number of
 * device pixels. The rounded path comes from four calls to one tangent-arc helper, each drawing on
 * from the point where the one before it ended.
 */
#include "InterfaceKit/JTCategories.h"

#include "JTApp/JTUserDefaults.h"

#include <QCoreApplication>
#include <QLocale>
#include <QPainter>
#include <QWidget>

#include <cmath>
#include <unistd.h>

namespace JTPixelAlign {

// Rounds the edges, not the size, so rectangles that share an edge still share it afterwards. At
// scale 2 a left edge of 10.3 becomes 20.6, then 21, then 10.5. A rectangle narrower than a pixel
// can end up with no width.
QRectF pixelAlignRect(const QRectF &rect, qreal scale) {
    const qreal left = std::round(rect.left() * scale) / scale;
    const qreal top = std::round(rect.top() * scale) / scale;
    const qreal right = std::round(rect.right() * scale) / scale;
    const qreal bottom = std::round(rect.bottom() * scale) / scale;
    return QRectF(QPointF(left, top), QPointF(right, bottom));
}

QRectF pixelAlignRect(const QWidget *view, const QRectF &rect) {
    return pixelAlignRect(rect, view->devicePixelRatioF());
}

QPointF pixelAlignPoint(const QPointF &point, qreal scale) {
    // std::round rounds halves away from zero.
    return QPointF(std::round(point.x() * scale) / scale, std::round(point.y() * scale) / scale);
}

QPointF pixelAlignPoint(const QWidget *view, const QPointF &point) {
    return pixelAlignPoint(point, view->devicePixelRatioF());
}

} // namespace JTPixelAlign

namespace JTImageGrabbing {

QImage imageRepFromRect(QWidget *view, const QRectF &rect) {
    const qreal scale = view->devicePixelRatioF();
    const QRectF aligned = JTPixelAlign::pixelAlignRect(rect, scale);
    QImage image((aligned.size() * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    // An empty rectangle gives a null image, which cannot be painted on.
    if (image.isNull()) return image;
    // Rendering needs no window, so a hidden widget is captured as it is.
    view->render(&image, QPoint(), QRegion(aligned.toAlignedRect()), QWidget::DrawChildren);
    return image;
}

} // namespace JTImageGrabbing

namespace JTRoundedRect {

namespace {

// The arc of radius r tangent to the lines from the current point to the
// corner and from the corner to the end, after a line to its first tangent
// point.
void appendArcFromPointToPoint(QPainterPath &path, QPointF corner, QPointF end, qreal r) {
    const QPointF start = path.currentPosition();
    const QPointF a = start - corner, b = end - corner;
    const qreal la = std::hypot(a.x(), a.y()), lb = std::hypot(b.x(), b.y());
    if (r <= 0 || la == 0 || lb == 0) {
        path.lineTo(corner);
        return;
    }
    // Unit vectors from the corner along its two sides.
    const QPointF u = a / la, v = b / lb;
    const qreal cosine = qBound(-1.0, u.x() * v.x() + u.y() * v.y(), 1.0);
    const qreal angle = std::acos(cosine);
    // Sides that fold back or run straight on have no tangent arc; the divisions below would be by
    // zero or nearly so.
    if (angle < 1e-9 || std::abs(angle - M_PI) < 1e-9) {
        path.lineTo(corner);
        return;
    }
    // Distance from the corner to each tangent point. For a right angle and r = 8, tan 45° is 1,
    // so it is 8, and the centre lies 8 / sin 45°, about 11.3, along the bisector.
    const qreal along = r / std::tan(angle / 2);
    const QPointF t1 = corner + u * along, t2 = corner + v * along;
    QPointF bisector = u + v;
    bisector /= std::hypot(bisector.x(), bisector.y());
    const QPointF centre = corner + bisector * (r / std::sin(angle / 2));
    // Qt's angles turn counter-clockwise on screen, where y grows downward.
    auto degrees = [&](QPointF p) {
        return -std::atan2(p.y() - centre.y(), p.x() - centre.x()) * 180 / M_PI;
    };
    const qreal from = degrees(t1);
    // Brought into the range above -180 up to 180, so that the arc goes the short way round. At
    // the top left corner the angles run from 90 to -180; the difference of -270 becomes 90.
    qreal sweep = degrees(t2) - from;
    while (sweep > 180) sweep -= 360;
    while (sweep <= -180) sweep += 360;
    path.lineTo(t1);
    path.arcTo(QRectF(centre.x() - r, centre.y() - r, 2 * r, 2 * r), from, sweep);
}

} // namespace

QPainterPath bezierPathWithRoundedRect(const QRectF &rect, float radius) {
    const qreal x = rect.x(), y = rect.y(), w = rect.width(), h = rect.height(), r = radius;
    QPainterPath path;
    // Starts one radius past the bottom left corner, where the last arc ends. For a 100 by 50
    // rectangle at the origin with r = 10 that is (10, 50), and the first arc runs from (90, 50)
    // to (100, 40).
    path.moveTo(x + r, y + h);
    appendArcFromPointToPoint(path, QPointF(x + w, y + h), QPointF(x + w, y + h - r), r);
    appendArcFromPointToPoint(path, QPointF(x + w, y), QPointF(x + w - r, y), r);
    appendArcFromPointToPoint(path, QPointF(x, y), QPointF(x, y + r), r);
    appendArcFromPointToPoint(path, QPointF(x, y + h), QPointF(x + r, y + h), r);
    path.closeSubpath();
    return path;
}

} // namespace JTRoundedRect

namespace CurrentHostName {

QString currentHostName() {
    char name[512];
    if (gethostname(name, sizeof name) != 0)
        return QCoreApplication::translate("CurrentHostName", "Unknown");
    // A truncated name need not end in a NUL.
    name[sizeof name - 1] = '\0';
    return QString::fromUtf8(name);
}

} // namespace CurrentHostName

namespace JTLocalizedValue {

QStringList preferredLanguages() {
    const QVariant languages =
        JTUserDefaults::standardUserDefaults().objectForKey(QStringLiteral("AppleLanguages"));
    // A stored value wins even if its list is empty.
    if (languages.isValid()) return languages.toStringList();
    return QLocale().uiLanguages();
}

QVariant localizedObjectForKey(const QVariantMap &dictionary, const QString &key,
                               const QStringList &languages) {
    for (const QString &language : languages) {
        // The plain key serves as the English entry, so languages ranked after English are not
        // tried: with fr, en, de and only KEY_de present, the result is KEY.
        if (language == u"en" || language.startsWith(u"en-")) break;
        const auto found = dictionary.constFind(key + u'_' + language);
        if (found != dictionary.constEnd()) return *found;
    }
    // Gives an invalid QVariant if the plain key is missing too.
    return dictionary.value(key);
}

} // namespace JTLocalizedValue
