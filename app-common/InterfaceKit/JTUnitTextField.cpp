/*
 * Runs a line edit that has two states, told apart by editing_. At rest the cell paints the number
 * and pop-up, and the line edit merely holds the same display text; during editing QLineEdit
 * paints and holds the number with its unit. Focus, a click on the number, Return and Escape lead
 * to beginEditing, while endEditing parses the text and hands the value to the cell. The cell
 * reports each new value through its observer, which refreshes the text at rest but leaves an edit
 * alone. Text that fails to parse never reaches the cell, so its last good value is there to go
 * back to.
 */
#include "InterfaceKit/JTUnitTextField.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QToolTip>

namespace {

// Assistive tools read the size with its unit ("1.50 KB"), as it is shown,
// not the bare number the line edit holds at rest.
class JTUnitTextFieldAccessible : public QAccessibleWidget {
  public:
    explicit JTUnitTextFieldAccessible(JTUnitTextField *field)
        : QAccessibleWidget(field, QAccessible::EditableText) {}
    QString text(QAccessible::Text t) const override {
        // The cast holds because the factory below creates this interface for a JTUnitTextField
        // only.
        auto *field = static_cast<JTUnitTextField *>(widget());
        if (t == QAccessible::Value) return field->accessibleValue();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface *unitTextFieldAccessible(const QString &, QObject *object) {
    if (auto *field = dynamic_cast<JTUnitTextField *>(object))
        return new JTUnitTextFieldAccessible(field);
    // Null lets Qt go on to its other accessibility factories for the remaining widgets.
    return nullptr;
}

} // namespace

JTUnitTextField::JTUnitTextField(QWidget *parent)
    : QLineEdit(parent), cell_(JTUnitTextFieldCell::create()) {
    cell_->setControlView(this);
    // The cell measures and draws with its own font, so it has to follow the field's; changeEvent
    // keeps the two in step later.
    cell_->setFont(font());
    cell_->setObjectValueObserver([this] { showDisplayText(); });
    // A click gives focus only when it does not land on the unit pop-up, so
    // focus by click is handled in mousePressEvent.
    setFocusPolicy(Qt::TabFocus);
    setMouseTracking(true);
    // The static initializer runs once per process, however many fields are made.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(unitTextFieldAccessible);
        return true;
    }();
    (void)factoryInstalled;
}

QString JTUnitTextField::accessibleValue() const {
    return editing_ ? text() : cell_->valueWithUnit();
}

void JTUnitTextField::showParseError() {
    QApplication::beep();
    setToolTip(errorDescription_);
    if (isVisible()) QToolTip::showText(mapToGlobal(QPoint(0, height())), errorDescription_, this);
}

void JTUnitTextField::cancelEditing() {
    errorDescription_.clear();
    setToolTip(QString());
    QToolTip::hideText();
    // This has to come before showDisplayText, which does nothing while editing_ is set. The typed
    // text is simply replaced, as the cell's value was not touched by typing.
    editing_ = false;
    showDisplayText();
}

void JTUnitTextField::setObjectValue(const QVariant &value) {
    cell_->setObjectValue(value);
    // The observer skips the text during an edit, so the editor is refilled here, and whatever was
    // typed is lost.
    if (editing_) setText(cell_->valueWithUnit());
}

QVariant JTUnitTextField::liveObjectValue() const {
    if (!editing_) return cell_->objectValue();
    QVariant value;
    // A trial parse: neither the cell's value nor errorDescription_ changes, so it can be called
    // in the middle of typing.
    if (!cell_->formatter().getObjectValueForStringErrorDescription(&value, text()))
        return QVariant();
    return value;
}

void JTUnitTextField::setUnit(int64_t unit) {
    cell_->setUnit(unit);
    // Needed even though the cell has an observer: a cell without a number changes its unit
    // without calling it.
    showDisplayText();
}

void JTUnitTextField::setUnitInformation(const JTUnitInformation &table) {
    cell_->setUnitInformation(table);
    showDisplayText();
}

void JTUnitTextField::setDecimalPlaces(uint32_t places) {
    cell_->setDecimalPlaces(places);
    showDisplayText();
}

void JTUnitTextField::setDividesByRoundingMultiple(bool divides) {
    cell_->setDividesByRoundingMultiple(divides);
    showDisplayText();
}

void JTUnitTextField::showDisplayText() {
    if (editing_) return;
    setText(cell_->displayString());
    // The pop-up may have changed while the text stayed the same, in which case setText alone need
    // not repaint.
    update();
}

QRectF JTUnitTextField::cellFrame() const {
    QStyleOptionFrame option;
    initStyleOption(&option);
    const QRect contents = style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
    // The same inset QLineEdit gives its own text.
    return QRectF(contents).adjusted(2, 0, -1, 0);
}

QSize JTUnitTextField::sizeHint() const {
    const QSize base = QLineEdit::sizeHint();
    const QSizeF cell = cell_->cellSize();
    // Never smaller than a plain line edit; otherwise the cell plus 12 by 6 points for the border.
    // A cell of 80.4 by 20 asks for at least 92 by 26.
    return QSize(qMax(base.width(), qRound(cell.width()) + 12),
                 qMax(base.height(), qRound(cell.height()) + 6));
}

void JTUnitTextField::paintEvent(QPaintEvent *event) {
    if (editing_) {
        QLineEdit::paintEvent(event);
        return;
    }
    // At rest the cell draws the number and the pop-up over the field's frame.
    QPainter painter(this);
    QStyleOptionFrame option;
    initStyleOption(&option);
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);
    cell_->drawInteriorWithFrameInView(painter, cellFrame(), this, false);
}

qsizetype JTUnitTextField::displayPositionAt(qreal x) const {
    const QString text = cell_->displayString();
    const QFontMetricsF metrics(cell_->font());
    const qreal offset = x - cellFrame().x();
    for (qsizetype k = 0; k < text.size(); ++k) {
        const qreal left = metrics.horizontalAdvance(text.left(k));
        const qreal right = metrics.horizontalAdvance(text.left(k + 1));
        // The position changes at the middle of each character. With characters 7 wide, an offset
        // of 10 is past the first middle (3.5) but before the second (10.5), so the result is 1.
        // Left of the text gives 0, right of it the text's length.
        if (offset < (left + right) / 2) return k;
    }
    return text.size();
}

void JTUnitTextField::mousePressEvent(QMouseEvent *event) {
    if (!editing_ && event->button() == Qt::LeftButton) {
        // A click on the unit opens its menu and does not start editing.
        if (cell_->trackMouse(event->position(), cellFrame(), this)) {
            event->accept();
            return;
        }
        if (isEnabled() && !isReadOnly()) {
            // The mouse reason keeps focusInEvent from starting an edit with everything selected,
            // so that the next line can put the cursor where the click landed.
            setFocus(Qt::MouseFocusReason);
            beginEditing(displayPositionAt(event->position().x()), 0);
            event->accept();
            return;
        }
    }
    QLineEdit::mousePressEvent(event);
}

void JTUnitTextField::mouseMoveEvent(QMouseEvent *event) {
    // The I-beam covers the number; the pop-up keeps the arrow.
    const QRectF popup = cell_->popupCellFrameFromFrame(cellFrame());
    // Only x is compared, so everything right of the pop-up's left edge gets the arrow too. An
    // empty pop-up frame leaves the I-beam everywhere.
    const bool overPopup = !editing_ && popup.width() > 0 && event->position().x() >= popup.left();
    setCursor(overPopup ? Qt::ArrowCursor : Qt::IBeamCursor);
    QLineEdit::mouseMoveEvent(event);
}

void JTUnitTextField::focusInEvent(QFocusEvent *event) {
    QLineEdit::focusInEvent(event);
    // An edit that outlived a window switch or a menu is not started again, since beginEditing
    // would overwrite the typed text.
    if (!editing_ && event->reason() != Qt::MouseFocusReason)
        beginEditing(0, cell_->displayString().size());
}

void JTUnitTextField::focusOutEvent(QFocusEvent *event) {
    // Another window or a menu taking the keyboard for a while does not end
    // the editing.
    const bool away =
        event->reason() == Qt::ActiveWindowFocusReason || event->reason() == Qt::PopupFocusReason;
    // Text that does not parse is kept, with its error, until it parses or
    // Escape gives the value back.
    if (editing_ && !away && !endEditing()) showParseError();
    QLineEdit::focusOutEvent(event);
}

void JTUnitTextField::keyPressEvent(QKeyEvent *event) {
    if (editing_ && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        if (endEditing()) {
            // The focus is still here, so a new edit starts with the number selected, before the
            // signal goes out. Return does not reach QLineEdit, which is why the signal is emitted
            // by hand.
            beginEditing(0, cell_->displayString().size());
            emit editingFinished();
        } else {
            showParseError();
        }
        event->accept();
        return;
    }
    if (editing_ && event->key() == Qt::Key_Escape) {
        cancelEditing();
        if (hasFocus()) beginEditing(0, cell_->displayString().size());
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void JTUnitTextField::changeEvent(QEvent *event) {
    if (event->type() == QEvent::FontChange) cell_->setFont(font());
    QLineEdit::changeEvent(event);
}

void JTUnitTextField::beginEditing(qsizetype start, qsizetype length) {
    // Positions in the grouped display text differ from those in the ungrouped editing text: all 5
    // characters of "1,536" become the first 4 of "1536 bytes", leaving the unit unselected.
    const auto [editStart, editLength] = cell_->editingSelectionForDisplaySelection(start, length);
    editing_ = true;
    // Replacing the text resets the cursor and selection, so this has to precede both calls below.
    setText(cell_->valueWithUnit());
    if (editLength > 0)
        setSelection(static_cast<int>(editStart), static_cast<int>(editLength));
    else
        setCursorPosition(static_cast<int>(editStart));
    update();
}

bool JTUnitTextField::endEditing() {
    if (!editing_) return true;
    QVariant value;
    QString error;
    // On failure the field stays in editing with its text, and only the message is stored; showing
    // it is left to the caller through showParseError.
    if (!cell_->formatter().getObjectValueForStringErrorDescription(&value, text(), &error)) {
        errorDescription_ = error;
        return false;
    }
    errorDescription_.clear();
    setToolTip(QString());
    // Cleared before the value is set, because the cell's observer calls showDisplayText, which
    // would skip the text while editing.
    editing_ = false;
    cell_->setObjectValue(value);
    showDisplayText();
    return true;
}
