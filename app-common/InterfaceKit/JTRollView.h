// A small vertical chooser: a list of strings as rows of 15 points, the
// chosen one framed in the middle with its neighbours above and below. A
// nine-point strip at the top and one at the bottom act as arrow buttons:
// held, they move the choice by one row at once, again after 0.5 s and then
// every 0.1 s; a click on a visible row (pressed and released on it) chooses
// it and tells the delegate. Every change rolls the rows into place in
// 0.05 s ticks.
//
// The geometry is worked out y-up as its rules read (`geometryFor`,
// `hitTest`) and the widget's y-down points are mapped once on the way in.
// An empty list shows no rows and no arrows; moves on it do nothing.
#pragma once

#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <vector>

class JTRollView : public QWidget {
  public:
    static constexpr qreal kRowHeight = 15.0;
    static constexpr int kScrollTickMs = 50;
    static constexpr int kRepeatDelayMs = 500;
    static constexpr int kRepeatIntervalMs = 100;

    struct Geometry {
        int rows;
        qreal baseY;
        QRectF topStrip, bottomStrip; // y-up
    };
    static Geometry geometryFor(const QSizeF &bounds);
    // The row under the y-up coordinate; −1 for none.
    static int64_t hitTest(qreal height, qreal pointY, uint64_t selected, uint64_t count,
                           qreal scrollOffset);
    // One rolling tick: the offset moved towards 0.
    static float scrolledOnce(float offset);

    explicit JTRollView(QWidget *parent = nullptr);

    // A copy (none when empty); the choice goes back to the first row
    // without telling the observers.
    void setContent(const QStringList &content);
    const QStringList &content() const { return content_; }
    uint64_t selectedIndex() const { return selectedIndex_; }
    void setSelectedIndex(uint64_t index);
    QString selectedItem() const;
    // The first row holding the string, else row 0.
    void setSelectedItem(const QString &item);
    // Told every change of "selectedIndex".
    void setSelectedIndexChanged(std::function<void(uint64_t)> observer) {
        selectedIndexChanged_ = std::move(observer);
    }
    // Told after a click chose a row.
    void setDelegate(std::function<void(JTRollView &)> rollViewDidSelectItem) {
        delegate_ = std::move(rollViewDidSelectItem);
    }

    // By d rows, clamped to the list.
    void move(int64_t rows);
    float scrollOffset() const { return scrollOffset_; }
    int moving() const { return moving_; }
    bool isRolling() const { return scrollTimer_.isActive(); }
    // A y-down point of the widget.
    int64_t hitTestItem(const QPointF &point) const;

    QSize sizeHint() const override { return QSize(120, 70); }

  protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;

  private:
    void scrollSome();
    void repeatMove();
    QRectF toYDown(const QRectF &rect) const;

    QStringList content_;
    uint64_t selectedIndex_ = 0;
    QTimer scrollTimer_;
    QTimer repeatTimer_;
    float scrollOffset_ = 0;
    int moving_ = 0;
    int64_t tentativeNewItem_ = -1;
    std::function<void(uint64_t)> selectedIndexChanged_;
    std::function<void(JTRollView &)> delegate_;
};
