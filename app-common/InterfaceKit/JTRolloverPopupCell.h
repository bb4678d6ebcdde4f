// A small pop-up button that looks like plain text over a light capsule
// until the pointer is over it: then the capsule lights up and shows an
// arrow. It is drawn by other widgets (the unit field, the size column and
// its header) inside their own frames; a tracking rectangle over the last
// drawn frame and a 0.05 s poll of the pointer decide when it is lit.
#pragma once

#include <QFont>
#include <QMenu>
#include <QObject>
#include <QPainterPath>
#include <QPointer>
#include <QRectF>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class JTTrackingRectView;
class QPainter;
class QWidget;

class JTRolloverPopupCell : public QObject {
  public:
    JTRolloverPopupCell();
    ~JTRolloverPopupCell() override;

    // A copy: same font, menu items, selection and display value; inactive,
    // without tracking rectangle, timer or action.
    std::shared_ptr<JTRolloverPopupCell> copy() const;

    // The global pointer position that hovering polls; tests replace it.
    using PointerPosition = std::function<QPoint()>;
    static void setPointerPositionFunction(PointerPosition function);
    static QPoint pointerPosition();

    // The capsule: half-circles of radius h/2 - 0.5 at both ends of R.
    static QPainterPath rolloverPathForRect(const QRectF &rect);
    // Whether the capsule of the frame, inset by half its height
    // horizontally and 1 vertically, holds the point.
    static bool pointHitsCellWithFrame(const QPointF &point, const QRectF &frame);

    // The menu and its selected item. Items carry their tag as data; a
    // separator's tag is -1.
    QMenu *menu() const { return menu_.get(); }
    void setMenu(std::shared_ptr<QMenu> menu);
    QAction *itemWithTag(int64_t tag) const;
    static int64_t tagOfItem(const QAction *item);
    bool selectItemWithTag(int64_t tag);
    void selectItemAtIndex(int index);
    QAction *selectedItem() const;
    // The selected item's tag; -1 when none is selected.
    int64_t selectedTag() const;
    QString title() const;

    // Sent after the user picked an item from the menu.
    void setAction(std::function<void()> action) { action_ = std::move(action); }
    // Opens the menu under the frame of the control; a choice selects the
    // item and sends the action.
    void popUpMenu(QWidget *control, const QRectF &frame);

    QString displayValue() const { return displayValue_.value_or(title()); }
    void setDisplayValue(std::optional<QString> value) { displayValue_ = std::move(value); }
    QFont font() const { return font_; }
    void setFont(const QFont &font) { font_ = font; }
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool highlighted) { highlighted_ = highlighted; }
    bool isActive() const { return isActive_; }
    void setIsActive(bool active) { isActive_ = active; }

    // Width: arrow + (text height + 2) + 4 + text width; height: text height + 2.
    QSizeF cellSize() const;
    // The same for another title, and the widest over the menu's items.
    QSizeF cellSizeForTitle(const QString &title) const;
    qreal widestCellWidth() const;
    // Where the pop-up goes after a text of the width at the left of a
    // frame: 6 after the text, vertically centred, pushed left to stay 2
    // inside the frame; empty when even that does not fit.
    QRectF frameAfterTextInFrame(qreal textWidth, const QRectF &frame) const;
    void drawWithFrameInView(QPainter &painter, const QRectF &frame, QWidget *control);
    void drawInteriorWithFrameInView(QPainter &painter, const QRectF &frame, QWidget *control);

    // Hover: enter and exit of the cell's own tracking rectangle, and the
    // poll of the pointer in between.
    void mouseEntered(int64_t trackingTag);
    void mouseExited(int64_t trackingTag);
    void checkHover();

    JTTrackingRectView *trackingRectView() const { return trackingRectView_.get(); }
    bool hoverTimerRuns() const { return hoverTimer_.isActive(); }
    // The arrow drawn while lit.
    static const QImage &arrowImage();

  private:
    QRectF redisplayRect() const;

    bool isActive_ = false;
    bool highlighted_ = false;
    std::unique_ptr<JTTrackingRectView> trackingRectView_;
    QTimer hoverTimer_;
    std::optional<QString> displayValue_;
    std::shared_ptr<QMenu> menu_;
    int selectedIndex_ = -1;
    QFont font_;
    std::function<void()> action_;
};
