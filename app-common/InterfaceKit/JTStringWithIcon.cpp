/*
 * Keeps a text and an icon together and copies them as a pair. Once an object is built, its text
 * is read through attributedString() and changed through setAttributedString(), which hold the
 * lock just long enough to copy the value out or in. The separate drawing function turns the
 * painter's y axis around when needed.
 */
#include "InterfaceKit/JTStringWithIcon.h"

JTStringWithIcon::JTStringWithIcon(const QString &string, const QIcon &icon)
    : JTStringWithIcon(JTAttributedText{string, {}, {}}, icon) {}

JTStringWithIcon::JTStringWithIcon(const JTAttributedText &attributedString, const QIcon &icon)
    : attributedString_(attributedString), icon_(icon) {}

// A mutex cannot be copied, so the copy gets its own lock and reads the source's text through the
// getter, under the source's lock.
JTStringWithIcon::JTStringWithIcon(const JTStringWithIcon &other)
    : attributedString_(other.attributedString()), icon_(other.icon_) {}

JTStringWithIcon &JTStringWithIcon::operator=(const JTStringWithIcon &other) {
    if (this != &other) {
        // The getter has released the other object's lock before the setter takes this one's, so a
        // = b and b = a at once cannot deadlock.
        setAttributedString(other.attributedString());
        icon_ = other.icon_;
    }
    return *this;
}

QString JTStringWithIcon::string() const {
    return attributedString().string;
}

void JTStringWithIcon::setString(const QString &string) {
    setAttributedString(JTAttributedText{string, {}, {}});
}

JTAttributedText JTStringWithIcon::attributedString() const {
    std::lock_guard lock(lock_);
    return attributedString_;
}

void JTStringWithIcon::setAttributedString(const JTAttributedText &attributedString) {
    std::lock_guard lock(lock_);
    attributedString_ = attributedString;
}

void JTStringWithIcon::setIcon(const QIcon &icon) {
    if (icon.cacheKey() == icon_.cacheKey()) return;
    icon_ = icon;
}

bool JTStringWithIcon::isEqualToString(const QString &string) const {
    return this->string() == string;
}

namespace JTDrawMaybeFlipped {

void drawMaybeFlippedAtPoint(QPainter &painter, const QPixmap &image, QPointF point,
                             QPainter::CompositionMode operation) {
    const QSizeF size = image.deviceIndependentSize();
    painter.save();
    painter.setCompositionMode(operation);
    painter.setOpacity(1.0);
    // A y-up painter would draw the image upside down: turn the area the
    // image covers (from the point upward) back to y-down first.
    if (painter.worldTransform().m22() < 0) {
        // With the point at (10, 20) and an image 32 high, the image's top lands at y 52 and its
        // bottom at y 20.
        painter.translate(point.x(), point.y() + size.height());
        painter.scale(1, -1);
        point = QPointF();
    }
    painter.drawPixmap(QRectF(point, size), image, QRectF(QPointF(), QSizeF(image.size())));
    painter.restore();
}

} // namespace JTDrawMaybeFlipped
