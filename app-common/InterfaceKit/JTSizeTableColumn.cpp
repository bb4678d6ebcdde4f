/*
 * Draws a table column of sizes, where each row has its own cell and so its own unit. Painting,
 * size hints and clicks all fetch the row's cell through cellForIndex(), which creates it on first
 * need and brings its view, font and value up to date. The column's width is measured apart from
 * that cache, and fitContents() widens the column until the user has sized it. dataCell_ is the
 * pattern from which the row cells are copied.
 */
#include "InterfaceKit/JTSizeTableColumn.h"

#include "InterfaceKit/JTTableHeaderView.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

JTSizeTableColumn::JTSizeTableColumn(QTableView *table, int column)
    : QStyledItemDelegate(table), table_(table), column_(column),
      dataCell_(JTUnitTextFieldCell::create()) {
    table->setItemDelegateForColumn(column, this);
    dataCell_->setControlView(table->viewport());
    // A width the user drags to is kept; fitContents only widens a column
    // nobody sized.
    connect(table->horizontalHeader(), &QHeaderView::sectionResized, this, [this](int section) {
        if (section == column_ && !fitting_) sizedByUser_ = true;
    });
}

int JTSizeTableColumn::widthToFitContents() const {
    if (!table_) return 0;
    QHeaderView *header = table_->horizontalHeader();
    auto *unitHeader = dynamic_cast<JTTableHeaderView *>(header);
    int width = unitHeader ? unitHeader->widthToFitSection(column_) : 0;
    const QAbstractItemModel *model = table_->model();
    if (!model) return width;
    // Rows not drawn yet are measured on a scratch copy of the data cell,
    // with the unit their row shows.
    // A row's cell is a grid line narrower than its column.
    const int grid = table_->showGrid() ? 1 : 0;
    std::shared_ptr<JTUnitTextFieldCell> probe = dataCell_->copy();
    probe->disassociateFromOriginal();
    probe->setFont(table_->font());
    for (int row = 0; row < model->rowCount(); ++row) {
        probe->setObjectValue(model->index(row, column_).data(Qt::EditRole));
        // The cache is searched directly because dataCellForRow() would add a cell for every row
        // of the model.
        const auto cached = cellCache_.find(row);
        probe->setUnit(cached != cellCache_.end() ? cached->second->unit() : dataCell_->unit());
        probe->rebuildUnitMenu();
        // The row's sizeHint: the cell and the frame's 4 at each side.
        width = qMax(width, int(std::ceil(probe->cellSize().width())) + 8 + grid);
    }
    return width;
}

void JTSizeTableColumn::fitContents() {
    if (!table_ || sizedByUser_) return;
    QHeaderView *header = table_->horizontalHeader();
    const int width = widthToFitContents();
    if (header->sectionSize(column_) >= width) return;
    // resizeSection() emits sectionResized before it returns. The flag keeps the constructor's
    // handler from taking this for the user's own sizing, which would stop later fits.
    fitting_ = true;
    header->resizeSection(column_, width);
    fitting_ = false;
}

// Row -1 stands for the pattern cell itself. Other cells are kept by row number, not by model
// item, so a row's unit stays at its position when the model's order changes.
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
    // Reaches the rows that already have a cell; dataCell_ keeps its own unit. The model does not
    // change, so the viewport has to be told to repaint.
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
    // A JTNumberWithUnit is set even when the count is equal, because its unit may differ.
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
    // The left inset of 4 must be the same as in editorEvent(), so that clicks are tested against
    // the place where the cell was drawn.
    cell->drawInteriorWithFrameInView(*painter, QRectF(option.rect).adjusted(4, 0, 0, 0), view,
                                      false);
}

QSize JTSizeTableColumn::sizeHint(const QStyleOptionViewItem &option,
                                  const QModelIndex &index) const {
    const QSizeF size = cellForIndex(index, option.font)->cellSize();
    // The extra 8 is 4 at each side: a cell of 60.3 by 16.2 asks for 69 by 21.
    return QSize(int(std::ceil(size.width())) + 8, int(std::ceil(size.height())) + 4);
}

bool JTSizeTableColumn::editorEvent(QEvent *event, QAbstractItemModel *model,
                                    const QStyleOptionViewItem &option, const QModelIndex &index) {
    if (event->type() == QEvent::MouseButtonPress) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        std::shared_ptr<JTUnitTextFieldCell> cell = cellForIndex(index, option.font);
        // A press that the cell handles ends here; other events, and presses it declines, go on to
        // the usual delegate handling.
        if (mouse->button() == Qt::LeftButton &&
            cell->trackMouse(mouse->position(), QRectF(option.rect).adjusted(4, 0, 0, 0),
                             table_ ? table_->viewport() : nullptr))
            return true;
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}
