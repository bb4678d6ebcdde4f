// The cell of a size field and of each row of a size column: formats and
// parses through a JTUnitFormatter, draws the number and a unit pop-up right
// after it, keeps the pop-up's menu in step with the unit table and turns a
// menu choice into the same byte count in another unit.
//
// At rest the number is grouped and the unit is in the pop-up ("1,536" and
// "bytes"); the text being edited holds both, ungrouped ("1536 bytes"), so
// that the unit can be typed too.
#pragma once

#include "InterfaceKit/JTRolloverPopupCell.h"
#include "InterfaceKit/JTUnitFormatter.h"

#include <QFont>
#include <QPointer>
#include <QRectF>
#include <QVariant>

#include <functional>
#include <memory>

class QPainter;
class QWidget;

class JTUnitTextFieldCell : public std::enable_shared_from_this<JTUnitTextFieldCell> {
  public:
    static std::shared_ptr<JTUnitTextFieldCell> create();

    // A copy shares this cell's formatter and pop-up until
    // disassociateFromOriginal gives it its own.
    std::shared_ptr<JTUnitTextFieldCell> copy();
    void disassociateFromOriginal();
    const JTUnitTextFieldCell *original() const { return original_.get(); }

    JTUnitFormatter &formatter() const { return *formatter_; }
    std::shared_ptr<JTRolloverPopupCell> popupCell() const { return popupCell_; }

    // The widget that draws the cell: redrawn after a unit change.
    void setControlView(QWidget *view) { controlView_ = view; }
    QWidget *controlView() const { return controlView_; }

    QVariant objectValue() const { return objectValue_; }
    // Called after every new object value (the field shows its new text).
    void setObjectValueObserver(std::function<void()> observer) {
        objectValueObserver_ = std::move(observer);
    }
    // A JTNumberWithUnit of another unit also changes the unit.
    void setObjectValue(const QVariant &value);

    int64_t unit() const { return formatter_->unit(); }
    // The same byte count in the unit.
    void setUnit(int64_t unit);
    const JTUnitInformation &unitInformation() const { return formatter_->unitInformation(); }
    void setUnitInformation(const JTUnitInformation &table);
    QMenu *unitMenu() const { return popupCell_->menu(); }
    // A menu of the caller's that the cell never rebuilds; none goes back to
    // the cell's own.
    void setUnitMenu(std::shared_ptr<QMenu> menu);
    bool usingCustomMenu() const { return usingCustomMenu_; }
    uint32_t decimalPlaces() const { return formatter_->decimalPlaces(); }
    void setDecimalPlaces(uint32_t places) { formatter_->setDecimalPlaces(places); }
    uint64_t roundingMultiple() const { return formatter_->roundingMultiple(); }
    void setRoundingMultiple(uint64_t multiple) { formatter_->setRoundingMultiple(multiple); }
    bool dividesByRoundingMultiple() const { return formatter_->dividesByRoundingMultiple(); }
    void setDividesByRoundingMultiple(bool divides) {
        formatter_->setDividesByRoundingMultiple(divides);
    }

    // Called with the cell after the user picked another unit.
    using UnitChangedAction = std::function<void(JTUnitTextFieldCell &)>;
    void setUnitChangedAction(UnitChangedAction action) { unitChangedAction_ = std::move(action); }

    QFont font() const { return font_; }
    void setFont(const QFont &font);

    // The text shown at rest ("1,536"): grouped, without the unit.
    QString displayString() const;
    // The text being edited ("1536 bytes").
    QString valueWithUnit() { return formatter_->editingStringForObjectValue(objectValue_); }

    // Where the pop-up goes in a cell frame: after the number, vertically
    // centred, pushed left to stay 2 points inside; empty when it does not
    // fit or there is no text.
    QRectF popupCellFrameFromFrame(const QRectF &frame) const;
    bool hitsPopupCellWithFrame(const QPointF &point, const QRectF &frame) const;
    QSizeF cellSize() const;
    // The number; then, unless an editor is active, the pop-up after it.
    void drawInteriorWithFrameInView(QPainter &painter, const QRectF &frame, QWidget *view,
                                     bool editorActive);
    // An automatic unit shows the unit chosen for the value ("KB") while
    // "Auto" stays selected.
    void updatePopupDisplayValue();
    // Opens the unit menu when the point hits the pop-up; false otherwise.
    bool trackMouse(const QPointF &point, const QRectF &frame, QWidget *view);

    // The pop-up's action.
    void unitChanged();
    // Reuses the menu's items in place where they match the table.
    void rebuildUnitMenu();

    // The selection of the editing text for a selection of the displayed
    // text, whose whole part is grouped in threes.
    std::pair<qsizetype, qsizetype> editingSelectionForDisplaySelection(qsizetype start,
                                                                        qsizetype length) const;
    static std::pair<qsizetype, qsizetype> mapSelection(qsizetype digits, qsizetype start,
                                                        qsizetype length);

  private:
    JTUnitTextFieldCell();
    void connectPopup();

    std::shared_ptr<JTUnitTextFieldCell> original_;
    std::shared_ptr<JTRolloverPopupCell> popupCell_;
    std::shared_ptr<JTUnitFormatter> formatter_;
    bool usingCustomMenu_ = false;
    UnitChangedAction unitChangedAction_;
    bool menuNeedsRebuilding_ = false;
    QVariant objectValue_;
    QFont font_;
    QPointer<QWidget> controlView_;
    std::function<void()> objectValueObserver_;
};
