// The size column of a table: every row draws its size through its own copy
// of the column's unit field cell, so that each row keeps its own pop-up
// state, and all rows change unit together from the column's header.
#pragma once

#include "InterfaceKit/JTUnitTextFieldCell.h"

#include <QPointer>
#include <QStyledItemDelegate>
#include <QTableView>

#include <map>
#include <memory>

class JTSizeTableColumn : public QStyledItemDelegate {
  public:
    // Becomes the delegate of the table's column.
    JTSizeTableColumn(QTableView *table, int column);

    QTableView *tableView() const { return table_; }
    int column() const { return column_; }
    std::shared_ptr<JTUnitTextFieldCell> dataCell() const { return dataCell_; }
    // Row -1 gives the data cell itself; any other row its own copy, made at
    // the row's first use.
    std::shared_ptr<JTUnitTextFieldCell> dataCellForRow(int64_t row);
    // The unit of every row made so far; the caller sets the data cell's
    // for rows not made yet.
    void setUnitForAllRows(int64_t unit);
    // Drops every row's cell (the rows changed meaning).
    void flushCellCache() { cellCache_.clear(); }
    const std::map<int64_t, std::shared_ptr<JTUnitTextFieldCell>> &cellCache() const {
        return cellCache_;
    }

    // The width that shows the header's title with its unit pop-up and
    // every row's number with its unit.
    int widthToFitContents() const;
    // Widens the column to that width unless the user sized it.
    void fitContents();

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;
    // Sizes are shown, not typed, in a table.
    QWidget *createEditor(QWidget *, const QStyleOptionViewItem &,
                          const QModelIndex &) const override {
        return nullptr;
    }

  private:
    std::shared_ptr<JTUnitTextFieldCell> cellForIndex(const QModelIndex &index,
                                                      const QFont &font) const;

    QPointer<QTableView> table_;
    int column_;
    std::shared_ptr<JTUnitTextFieldCell> dataCell_;
    mutable std::map<int64_t, std::shared_ptr<JTUnitTextFieldCell>> cellCache_;
    bool fitting_ = false;
    bool sizedByUser_ = false;
};
