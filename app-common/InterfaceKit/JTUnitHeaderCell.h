// The header of a size column: the column title followed by a unit pop-up;
// choosing a unit there sets it on every row of the column.
#pragma once

#include "InterfaceKit/JTRolloverPopupCell.h"
#include "InterfaceKit/JTUnitChooser.h"

#include <QFont>
#include <QRectF>

#include <functional>
#include <memory>
#include <optional>

class JTSizeTableColumn;
class QWidget;

class JTUnitHeaderCell {
  public:
    // Makes the header cell of the column (whose table's horizontal header
    // must be a JTTableHeaderView), installs it there and answers it; the
    // header view owns it.
    static JTUnitHeaderCell *initWithColumnAndUnitInfo(JTSizeTableColumn *column,
                                                       const JTUnitInformation &table);
    JTUnitHeaderCell(JTSizeTableColumn *column, const JTUnitInformation &table, const QFont &font);

    JTRolloverPopupCell &popupCell() const { return *popupCell_; }
    JTSizeTableColumn *tableColumn() const { return tableColumn_; }

    int64_t unit() const { return unit_; }
    // Only a tag the menu holds is taken.
    void setUnit(int64_t unit);
    const JTUnitInformation &unitInformation() const { return unitInformation_; }
    // Rebuilds the menu (unless it is the caller's) and starts on the first
    // entry's unit.
    void setUnitInformation(const JTUnitInformation &table);
    QMenu *unitMenu() const { return popupCell_->menu(); }
    void setUnitMenu(std::shared_ptr<QMenu> menu);
    // The pop-up gets the system font 2 points smaller than the header's.
    void setFont(const QFont &font);
    QFont font() const { return font_; }
    // The value whose singular or plural names the menu shows.
    void setRepresentedValue(std::optional<uint64_t> value) { representedValue_ = value; }

    using UnitChangedAction = std::function<void(JTUnitHeaderCell &)>;
    void setUnitChangedAction(UnitChangedAction action) { unitChangedAction_ = std::move(action); }

    // Pop-up frame after a title of the given width, by the unit field's rule.
    QRectF popupCellFrameFromFrame(const QRectF &frame, qreal titleWidth) const;
    bool wantsMouseDownEventForCellWithFrame(const QPointF &point, const QRectF &frame,
                                             qreal titleWidth) const;
    void trackMouse(QWidget *view, const QRectF &frame, qreal titleWidth);

    // The pop-up's action.
    void unitChanged();
    // A new menu from the table.
    void rebuildUnitMenu();

    const JTUnitInfo *infoForUnit(int64_t tag) const;
    uint64_t scaleFactorForUnit(int64_t tag) const;
    const JTUnitInfo *unitForName(const QString &name) const;
    QString nameForUnit(int64_t tag) const;

  private:
    std::shared_ptr<JTRolloverPopupCell> popupCell_;
    JTUnitInformation unitInformation_;
    int64_t unit_ = 0;
    bool usingCustomMenu_ = false;
    UnitChangedAction unitChangedAction_;
    bool canUsePopup_ = true;
    JTSizeTableColumn *tableColumn_;
    QFont font_;
    std::optional<uint64_t> representedValue_;
};
