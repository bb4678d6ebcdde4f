/*
 * Adapts a drawing function to Qt's icon engine interface, so a QIcon runs the function again for
 * each pixmap or paint that reaches the engine. The pixmap methods prepare a transparent surface
 * and go through paint, which maps the design rectangle onto the target.
 */
#include "InterfaceKit/JTDrawnIcon.h"

#include <QIconEngine>
#include <QPainter>
#include <QPixmap>

namespace {

class DrawingIconEngine : public QIconEngine {
  public:
    DrawingIconEngine(std::function<void(QPainter &)> draw, QSize design, QString key)
        : draw_(std::move(draw)), design_(design), key_(std::move(key)) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode, QIcon::State) override {
        painter->save();
        painter->translate(rect.topLeft());
        // A 16 by 16 design in a 32 by 24 rectangle is scaled by 2 across and 1.5 down, so other
        // proportions stretch it. Both design sides are divisors and must not be zero.
        painter->scale(qreal(rect.width()) / design_.width(),
                       qreal(rect.height()) / design_.height());
        draw_(*painter);
        painter->restore();
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1);
    }
    // The size is in device pixels already; the scale only labels the result.
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override {
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        {
            // The inner scope ends the painter before the pixmap is changed again and returned.
            QPainter painter(&pixmap);
            paint(&painter, QRect(QPoint(), size), mode, state);
        }
        pixmap.setDevicePixelRatio(scale);
        return pixmap;
    }
    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override { return size; }
    QIconEngine *clone() const override { return new DrawingIconEngine(draw_, design_, key_); }
    QString key() const override { return key_; }

  private:
    std::function<void(QPainter &)> draw_;
    QSize design_;
    QString key_;
};

} // namespace

QIcon JTDrawnIcon(std::function<void(QPainter &)> draw, QSize design, const QString &key) {
    // The QIcon takes ownership of the engine.
    return QIcon(new DrawingIconEngine(std::move(draw), design, key));
}
