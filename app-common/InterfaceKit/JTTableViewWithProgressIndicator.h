// A table that can show a spinning indicator in its middle while its rows
// are being gathered; and two cells of the window resources' tables: an
// image drawn with a margin of 8 points, and text centred vertically.
#pragma once

#include <QStyledItemDelegate>
#include <QTableView>

class JTXCStatusBarSpinner;

class JTTableViewWithProgressIndicator : public QTableView {
  public:
    using QTableView::QTableView;

    // One 32-point spinner in the middle of the table; again does nothing.
    void showProgressIndicator();
    // Removes it; the next show makes a new one.
    void hideProgressIndicator();
    QWidget *progressIndicator() const;

  private:
    JTXCStatusBarSpinner *progressIndicator_ = nullptr;
};

class JTPaddedImageCell : public QStyledItemDelegate {
  public:
    static constexpr qreal kPadding = 8.0;
    using QStyledItemDelegate::QStyledItemDelegate;
    // The image fitted, keeping its proportions, into the frame inset by the
    // padding.
    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
};

class JTVCTextCell : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The top of text `layoutHeight` high centred in the frame.
    static qreal textTop(const QRectF &frame, qreal layoutHeight) {
        return frame.y() + (frame.height() - layoutHeight) * 0.5;
    }
    // The height the text takes laid out in a frame of the width.
    static qreal layoutHeight(const QString &text, const QFont &font, qreal width);
    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
};
