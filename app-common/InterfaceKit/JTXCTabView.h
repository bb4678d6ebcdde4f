// A compact tab bar: a centred row of 32-point square image buttons along
// the top edge, one per item, and below it the view of the selected item.
// The label of an item is never drawn: it is the tool tip and the
// accessibility title. The selected item draws its selected image filled
// with a gradient of the palette's highlight colour, darker at the top; an
// item under a mouse press or picked with the arrow keys draws its plain
// selected image until it becomes the selection.
//
// Geometry is worked out y-up, as the layout rules read (origin at the
// bottom left, `slotYUp`), and mapped once to the widget's y-down
// coordinates (`rectForItem`, `itemAtPoint`). With the border on,
// everything is inset by one point and a frame is drawn.
//
// Arrow keys move a tracked choice; the selection (and the action) follows
// 0.25 s after the last press, or at once on Return or Enter. Arrow keys
// without items do nothing.
#pragma once

#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class JTXCTabView;
class QAccessibleInterface;

class JTXCTabViewItem {
  public:
    static std::shared_ptr<JTXCTabViewItem> itemWithView(QWidget *view, const QString &label,
                                                         const QPixmap &image,
                                                         const QPixmap &selectedImage);
    JTXCTabViewItem(QWidget *view, const QString &label, const QPixmap &image,
                    const QPixmap &selectedImage);

    const QString &label() const { return label_; }
    void setLabel(const QString &label) { label_ = label; }
    const QPixmap &image() const { return image_; }
    void setImage(const QPixmap &image) { image_ = image; }
    const QPixmap &selectedImage() const { return selectedImage_; }
    void setSelectedImage(const QPixmap &image) { selectedImage_ = image; }
    // Owned by the tab view while the item is in one.
    QWidget *view() const { return view_; }
    void setView(QWidget *view) { view_ = view; }
    JTXCTabView *tabView() const { return tabView_; }

  private:
    friend class JTXCTabView;
    QString label_;
    QPixmap image_;
    QPixmap selectedImage_;
    QPointer<QWidget> view_;
    JTXCTabView *tabView_ = nullptr;
};

class JTXCTabView : public QWidget {
  public:
    using ItemRef = std::shared_ptr<JTXCTabViewItem>;
    static constexpr int kSlot = 32;
    static constexpr int kKeySelectionDelayMs = 250;

    explicit JTXCTabView(QWidget *parent = nullptr);
    ~JTXCTabView() override;

    // The y-up layout: the strip's left edge and bottom, an item's slot and
    // the separator, for bounds W × H, n items and the border.
    static qreal stripX0(qreal width, int count, bool border);
    static qreal stripY0(qreal height, bool border);
    static QRectF slotYUp(qreal width, qreal height, int count, bool border, int index);
    static QRectF separatorYUp(qreal width, qreal height, bool border);
    // A y-up rectangle in the widget's y-down coordinates.
    static QRectF toYDown(const QRectF &rect, qreal height);

    void addItem(const ItemRef &item);
    void insertItem(const ItemRef &item, int index);
    void removeItem(const ItemRef &item);
    const std::vector<ItemRef> &items() const { return items_; }
    ItemRef itemAtIndex(int index) const;

    ItemRef selectedItem() const { return selectedItem_; }
    void setSelectedItem(const ItemRef &item);
    // −1 without a selection.
    int selectedIndex() const;
    // Out of range only empties the selection: no view hidden, no action.
    void selectItemAtIndex(int index);
    ItemRef trackedItem() const { return trackedItem_; }
    bool isKeySelectionPending() const { return keySelectionTimer_.isActive(); }

    // In y-down widget coordinates.
    ItemRef itemAtPoint(const QPointF &point) const;
    QRectF rectForItem(const ItemRef &item) const;
    QRectF separatorRect() const;
    // The label of the item under the point, else an empty string.
    QString toolTipAt(const QPointF &point) const;

    bool border() const { return border_; }
    void setBorder(bool border);
    QColor backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(const QColor &colour);
    QColor separatorColor() const { return separatorColor_; }
    void setSeparatorColor(const QColor &colour);
    QColor borderColor() const { return borderColor_; }
    void setBorderColor(const QColor &colour);
    // Run on every change of the selection.
    void setAction(std::function<void(JTXCTabView &)> action) { action_ = std::move(action); }

    // The selected image filled with the selection gradient (darker at the
    // top), kept until the selection or the palette changes.
    QPixmap selectedImageWithGradient(const QPixmap &image) const;
    // Each item's accessibility element (made on first use).
    QAccessibleInterface *accessibleItem(const ItemRef &item);

    QSize sizeHint() const override { return QSize(200, 200); }

  protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void mousePressEvent(QMouseEvent *) override;
    void mouseMoveEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void keyPressEvent(QKeyEvent *) override;
    bool event(QEvent *) override;
    void changeEvent(QEvent *) override;

  private:
    void selectTrackedItem();
    void layoutViews();
    int indexOf(const JTXCTabViewItem *item) const;
    void trackByArrow(int step);
    void dropAccessibleItem(const JTXCTabViewItem *item);

    std::vector<ItemRef> items_;
    ItemRef selectedItem_;
    ItemRef trackedItem_;
    mutable QPixmap selectedItemImage_;
    QTimer keySelectionTimer_;
    bool mouseTracking_ = false;
    bool border_ = false;
    QColor backgroundColor_;
    QColor separatorColor_;
    QColor borderColor_;
    std::function<void(JTXCTabView &)> action_;
    std::vector<std::pair<const JTXCTabViewItem *, QAccessibleInterface *>> accessibleItems_;
};
