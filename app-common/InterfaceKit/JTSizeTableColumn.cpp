#include "InterfaceKit/JTSizeTableColumn.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>

JTSizeTableColumn::JTSizeTableColumn(QTableView *table, int column)
    : QStyledItemDelegate(table), table_(table), column_(column),
      dataCell_(JTUnitTextFieldCell::create()) {
    table->setItemDelegateForColumn(column, this);
    dataCell_->setControlView(table->viewport());
}

std::shared_ptr<JTUnitTextFieldCell> JTSizeTableColumn::dataCellForRow(int64_t row) {
    if (row == -1) return dataCell_;
    auto found = cellCache_.find(row);
    if (found != cellCache_.end()) return found->second;
    std::shared_ptr<JTUnitTextFieldCell> cell = dataCell_->copy();
    cell->disassociateFromOriginal();
    cellCache_.emplace(row, cell);
    return cell;
}

void JTSizeTableColumn::setUnitForAllRows(int64_t unit) {
    for (auto &[row, cell] : cellCache_) cell->setUnit(unit);
    if (table_) table_->viewport()->update();
}

std::shared_ptr<JTUnitTextFieldCell> JTSizeTableColumn::cellForIndex(const QModelIndex &index,
                                                                     const QFont &font) const {
    std::shared_ptr<JTUnitTextFieldCell> cell =
        const_cast<JTSizeTableColumn *>(this)->dataCellForRow(index.row());
    if (table_) cell->setControlView(table_->viewport());
    if (cell->font() != font) cell->setFont(font);
    // A plain byte count keeps the row's unit; only a new count is set.
    const QVariant value = index.data(Qt::EditRole);
    if (JTNumberWithUnit::unsignedValueOf(value) !=
            JTNumberWithUnit::unsignedValueOf(cell->objectValue()) ||
        value.metaType() == QMetaType::fromType<JTNumberWithUnit>())
        cell->setObjectValue(value);
    return cell;
}

void JTSizeTableColumn::paint(QPainter *painter, const QStyleOptionViewItem &option,
                              const QModelIndex &index) const {
    // The row's background and selection as usual, without the text.
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    background.text.clear();
    QWidget *view = table_ ? table_->viewport() : nullptr;
    QStyle *style = view ? view->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, view);
    std::shared_ptr<JTUnitTextFieldCell> cell = cellForIndex(index, option.font);
    cell->drawInteriorWithFrameInView(*painter, QRectF(option.rect).adjusted(4, 0, 0, 0), view,
                                      false);
}

QSize JTSizeTableColumn::sizeHint(const QStyleOptionViewItem &option,
                                  const QModelIndex &index) const {
    return cellForIndex(index, option.font)->cellSize().toSize() + QSize(8, 4);
}

bool JTSizeTableColumn::editorEvent(QEvent *event, QAbstractItemModel *model,
                                    const QStyleOptionViewItem &option, const QModelIndex &index) {
    if (event->type() == QEvent::MouseButtonPress) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        std::shared_ptr<JTUnitTextFieldCell> cell = cellForIndex(index, option.font);
        if (mouse->button() == Qt::LeftButton &&
            cell->trackMouse(mouse->position(), QRectF(option.rect).adjusted(4, 0, 0, 0),
                             table_ ? table_->viewport() : nullptr))
            return true;
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}
