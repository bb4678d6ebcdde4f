// A text field for a size: the number is edited as text and the unit is
// picked from a small pop-up right after it. The unit settings live in the
// field's cell, which the size column's rows share the code of.
#pragma once

#include "InterfaceKit/JTUnitTextFieldCell.h"

#include <QLineEdit>

#include <memory>

class JTUnitTextField : public QLineEdit {
  public:
    explicit JTUnitTextField(QWidget *parent = nullptr);

    JTUnitTextFieldCell &cell() const { return *cell_; }

    QVariant objectValue() const { return cell_->objectValue(); }
    void setObjectValue(const QVariant &value);
    // While editing: the typed text parsed (none when it does not parse);
    // otherwise the object value.
    QVariant liveObjectValue() const;
    bool isEditing() const { return editing_; }
    // The message of the last text that did not parse; empty after a good
    // one. Such text stays in the field, the message shown as its tool tip,
    // until it parses or Escape gives the value back.
    QString errorDescription() const { return errorDescription_; }
    // What assistive tools read: the value with its unit.
    QString accessibleValue() const;

    int64_t unit() const { return cell_->unit(); }
    void setUnit(int64_t unit);
    QMenu *unitMenu() const { return cell_->unitMenu(); }
    void setUnitMenu(std::shared_ptr<QMenu> menu) { cell_->setUnitMenu(std::move(menu)); }
    void setUnitChangedAction(JTUnitTextFieldCell::UnitChangedAction action) {
        cell_->setUnitChangedAction(std::move(action));
    }
    const JTUnitInformation &unitInformation() const { return cell_->unitInformation(); }
    void setUnitInformation(const JTUnitInformation &table);
    uint32_t decimalPlaces() const { return cell_->decimalPlaces(); }
    void setDecimalPlaces(uint32_t places);
    uint64_t roundingMultiple() const { return cell_->roundingMultiple(); }
    void setRoundingMultiple(uint64_t multiple) { cell_->setRoundingMultiple(multiple); }
    bool dividesByRoundingMultiple() const { return cell_->dividesByRoundingMultiple(); }
    void setDividesByRoundingMultiple(bool divides);

    // The frame the cell draws in: inside the field's border.
    QRectF cellFrame() const;
    // Starts editing with a selection given in positions of the displayed
    // text.
    void beginEditing(qsizetype start, qsizetype length);
    // Parses the typed text; false (still editing) when it does not parse.
    bool endEditing();
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;

  private:
    void showDisplayText();
    void showParseError();
    void cancelEditing();
    qsizetype displayPositionAt(qreal x) const;

    std::shared_ptr<JTUnitTextFieldCell> cell_;
    bool editing_ = false;
    QString errorDescription_;
};
