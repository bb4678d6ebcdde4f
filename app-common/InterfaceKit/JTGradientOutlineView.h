// An outline view that paints each run of selected rows as one block with a
// vertical gradient of the palette's highlight colour (brighter while the
// view has the keyboard focus in the active window, paler otherwise) and a
// one-point line along the block's bottom, over a background tinted with
// the same hue. A click need not take the keyboard focus
// (`canClickToFocus`, false by default); Tab still enters the view.
//
// Its text cell shows a JTStringWithIcon (given to the model as a
// JTStringWithIconRef) as the icon followed by the text; the text of a
// selected row turns white with a dark shadow unless it has a colour of its
// own.
#pragma once

#include "InterfaceKit/JTStringWithIcon.h"

#include <QColor>
#include <QStyledItemDelegate>
#include <QTreeView>

#include <memory>
#include <utility>
#include <vector>

using JTStringWithIconRef = std::shared_ptr<JTStringWithIcon>;
Q_DECLARE_METATYPE(JTStringWithIconRef)

class JTGradientOutlineView : public QTreeView {
  public:
    // The colours made from the highlight colour: the active and inactive
    // gradients (start at the top of a block), the line colours and the
    // background of an active and an inactive window.
    struct Colours {
        QColor activeStart, activeEnd, inactiveStart, inactiveEnd;
        QColor activeLine, inactiveLine;
        QColor background, inactiveBackground;
    };
    static Colours coloursFor(const QColor &highlight);

    explicit JTGradientOutlineView(QWidget *parent = nullptr);

    bool canClickToFocus() const { return canClickToFocus_; }
    void setCanClickToFocus(bool can);
    // The focus is in the view (or inside it) and its window is active.
    bool isActive() const;
    // The colour the gradients are made from: the palette's highlight
    // colour when the view was made.
    QColor selectionColour() const { return selectionColour_; }
    void setSelectionColour(const QColor &colour);
    // The selection blocks in viewport coordinates, top to bottom.
    std::vector<QRect> selectionBlocks() const;

  protected:
    void paintEvent(QPaintEvent *) override;
    void changeEvent(QEvent *) override;
    void mousePressEvent(QMouseEvent *) override;
    void focusInEvent(QFocusEvent *) override;
    void focusOutEvent(QFocusEvent *) override;
    void selectionChanged(const QItemSelection &selected,
                          const QItemSelection &deselected) override;

  private:
    bool canClickToFocus_ = false;
    QColor selectionColour_;
};

class JTGradientOutlineViewTextFieldCell : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // What a selected row shows: white for text without a colour of its own
    // (or black, or the palette's text colour), and a shadow 1.5 points
    // below, black at 0.7 while active, else 0.3.
    struct Highlighted {
        JTAttributedText text;
        QColor shadowColour;
        QPointF shadowOffset;
    };
    static Highlighted highlightedValue(const JTAttributedText &text, bool active,
                                        const QColor &controlText);
    // Where the icon goes and what is left for the text.
    static std::pair<QPointF, QRectF> iconAndTextFrames(const QRectF &frame, const QSizeF &icon);

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};
