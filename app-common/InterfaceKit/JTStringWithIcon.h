// A text paired with the icon shown before it, as an outline view's text
// cell shows it; and a way to draw an image upright at a point whichever
// way up the painter is.
#pragma once

#include "InterfaceKit/JTAttributedText.h"

#include <QIcon>
#include <QPainter>
#include <QPixmap>

#include <mutex>

class JTStringWithIcon {
  public:
    // A plain string becomes text without attributes.
    JTStringWithIcon(const QString &string, const QIcon &icon);
    JTStringWithIcon(const JTAttributedText &attributedString, const QIcon &icon);
    // Copies share the icon.
    JTStringWithIcon(const JTStringWithIcon &other);
    JTStringWithIcon &operator=(const JTStringWithIcon &other);

    QString string() const;
    void setString(const QString &string);
    JTAttributedText attributedString() const;
    void setAttributedString(const JTAttributedText &attributedString);
    // What a cell that shows the object reads.
    JTAttributedText attributedStringValue() const { return attributedString(); }

    // Null when there is none.
    const QIcon &icon() const { return icon_; }
    void setIcon(const QIcon &icon);

    // Compares the characters only: icon and attributes do not count.
    bool isEqualToString(const QString &string) const;

  private:
    mutable std::mutex lock_; // the text is read and written atomically
    JTAttributedText attributedString_;
    QIcon icon_;
};

namespace JTDrawMaybeFlipped {

// Draws the whole image upright at its natural size with its origin corner at
// the point: the top-left corner in a y-down painter (Qt's usual one), the
// bottom-left corner in a y-up painter (one whose transform has a negative y
// scale), at full opacity with the given composition.
void drawMaybeFlippedAtPoint(
    QPainter &painter, const QPixmap &image, QPointF point,
    QPainter::CompositionMode operation = QPainter::CompositionMode_SourceOver);

} // namespace JTDrawMaybeFlipped
