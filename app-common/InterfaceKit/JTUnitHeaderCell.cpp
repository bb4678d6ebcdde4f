/*
 * Builds and runs the unit pop-up that follows a size column's title. The unit table is turned
 * into menu items carrying their unit's tag, and a choice travels from the pop-up's action to
 * unitChanged, which stores it, passes it to the column and then calls the owner's action. The
 * menu is the cell's own unless the caller supplied one, and a caller's menu is not rebuilt when
 * the table changes. The drawing and mouse methods take the title's width as a parameter, because
 * the pop-up's place depends on it. Lookups by tag or name read the table, so they also find units
 * that the menu leaves out.
 */
#include "InterfaceKit/JTUnitHeaderCell.h"

#include "InterfaceKit/JTSizeTableColumn.h"
#include "InterfaceKit/JTTableHeaderView.h"
#include "InterfaceKit/JTUnitFormatter.h"
#include "JTApp/JTException.h"

#include <QApplication>

JTUnitHeaderCell *JTUnitHeaderCell::initWithColumnAndUnitInfo(JTSizeTableColumn *column,
                                                              const JTUnitInformation &table) {
    auto *header = dynamic_cast<JTTableHeaderView *>(column->tableView()->horizontalHeader());
    JT_ASSERT(header, QStringLiteral("The size column's table needs a JTTableHeaderView"));
    auto cell = std::make_unique<JTUnitHeaderCell>(column, table, header->font());
    // The pointer is read before the move, since cell is empty once the header view has taken
    // ownership.
    JTUnitHeaderCell *installed = cell.get();
    header->setUnitHeaderCell(column->column(), std::move(cell));
    return installed;
}

JTUnitHeaderCell::JTUnitHeaderCell(JTSizeTableColumn *column, const JTUnitInformation &table,
                                   const QFont &font)
    : popupCell_(std::make_shared<JTRolloverPopupCell>()), tableColumn_(column) {
    // The action holds a bare this, so the cell must stay at its address for as long as the pop-up
    // can call it.
    popupCell_->setAction([this] { unitChanged(); });
    setUnitInformation(table);
    setFont(font);
}

void JTUnitHeaderCell::setUnit(int64_t unit) {
    if (popupCell_->selectItemWithTag(unit)) unit_ = unit;
}

void JTUnitHeaderCell::setUnitInformation(const JTUnitInformation &table) {
    unitInformation_ = table;
    // With a caller's menu only the table changes; the menu and the current unit stay as they
    // were.
    if (usingCustomMenu_) return;
    rebuildUnitMenu();
    if (!table.isEmpty()) setUnit(table.first().tag);
}

void JTUnitHeaderCell::setUnitMenu(std::shared_ptr<QMenu> menu) {
    usingCustomMenu_ = menu != nullptr;
    if (menu) {
        popupCell_->setMenu(std::move(menu));
        popupCell_->selectItemWithTag(unit_);
    } else {
        // The flag is already false here, and the rebuild first takes over the unit selected in
        // the outgoing menu.
        rebuildUnitMenu();
    }
}

void JTUnitHeaderCell::setFont(const QFont &font) {
    QFont popup = QApplication::font();
    // A font sized in pixels reports a point size of -1, so the application font's size stands in.
    // A 13 point header gives an 11 point pop-up, and the lower bound of 1 keeps tiny fonts valid.
    const qreal size = font.pointSizeF() > 0 ? font.pointSizeF() : popup.pointSizeF();
    popup.setPointSizeF(qMax(1.0, size - 2));
    popupCell_->setFont(popup);
    font_ = font;
}

QRectF JTUnitHeaderCell::popupCellFrameFromFrame(const QRectF &frame, qreal titleWidth) const {
    if (!canUsePopup_) return QRectF();
    return popupCell_->frameAfterTextInFrame(titleWidth, frame);
}

bool JTUnitHeaderCell::wantsMouseDownEventForCellWithFrame(const QPointF &point,
                                                           const QRectF &frame,
                                                           qreal titleWidth) const {
    const QRectF popup = popupCellFrameFromFrame(frame, titleWidth);
    return popup.width() > 0 && JTRolloverPopupCell::pointHitsCellWithFrame(point, popup);
}

void JTUnitHeaderCell::trackMouse(QWidget *view, const QRectF &frame, qreal titleWidth) {
    popupCell_->popUpMenu(view, popupCellFrameFromFrame(frame, titleWidth));
}

void JTUnitHeaderCell::unitChanged() {
    const int64_t chosen = popupCell_->selectedTag();
    if (chosen == unit_) return;
    // Separators carry the tag -1. Choosing one puts the selection back on the unit in use and
    // tells nobody.
    if (chosen < 0) {
        popupCell_->selectItemWithTag(unit_);
        return;
    }
    // The unit is stored before the column and the action are called, so both already read the new
    // one from this cell.
    unit_ = chosen;
    if (tableColumn_) tableColumn_->setUnitForAllRows(chosen);
    if (unitChangedAction_) unitChangedAction_(*this);
}

void JTUnitHeaderCell::rebuildUnitMenu() {
    if (popupCell_->selectedItem()) unit_ = popupCell_->selectedTag();
    const uint64_t value = representedValue_.value_or(0);
    auto menu = std::make_shared<QMenu>();
    for (const JTUnitInfo &info : unitInformation_) {
        if (info.isSeparator) {
            menu->addSeparator()->setData(-1);
            continue;
        }
        if (!info.inMenu) continue;
        QAction *item = menu->addAction(
            JTUnitFormatter::unitNameFromInfoPlural(info, value != info.scaleFactor));
        item->setData(QVariant::fromValue<qlonglong>(info.tag));
    }
    popupCell_->setMenu(menu);
    popupCell_->selectItemWithTag(unit_);
}

// The result points into unitInformation_, so it must not be kept across setUnitInformation.
const JTUnitInfo *JTUnitHeaderCell::infoForUnit(int64_t tag) const {
    for (const JTUnitInfo &info : unitInformation_)
        if (!info.isSeparator && info.tag == tag) return &info;
    return nullptr;
}

uint64_t JTUnitHeaderCell::scaleFactorForUnit(int64_t tag) const {
    const JTUnitInfo *info = infoForUnit(tag);
    // 0 means an unknown tag, so check it before dividing by the result.
    return info ? info->scaleFactor : 0;
}

const JTUnitInfo *JTUnitHeaderCell::unitForName(const QString &name) const {
    for (const JTUnitInfo &info : unitInformation_) {
        if (info.isSeparator) continue;
        // Case is ignored, and the first entry in table order that matches by any of its three
        // names wins.
        if (name.compare(info.name, Qt::CaseInsensitive) == 0 ||
            (info.pluralName && name.compare(*info.pluralName, Qt::CaseInsensitive) == 0) ||
            (info.singularName && name.compare(*info.singularName, Qt::CaseInsensitive) == 0))
            return &info;
    }
    return nullptr;
}

QString JTUnitHeaderCell::nameForUnit(int64_t tag) const {
    const JTUnitInfo *info = infoForUnit(tag);
    if (!info) return QString();
    if (!representedValue_) return info->name;
    return JTUnitFormatter::unitNameFromInfoPlural(*info, *representedValue_ != info->scaleFactor);
}
