/*
 * Holds one size value and keeps three things in agreement with it: the formatter, which owns the
 * current unit, the pop-up's selection and the names in the menu. A menu choice runs through
 * unitChanged and setUnit to setObjectValue, which updates the formatter and pop-up before calling
 * the observer. A new value only marks the cell's own menu as out of date, and the next drawing
 * rebuilds it. Cells have to be owned by a shared_ptr, as create and copy arrange, because the
 * pop-up's action and the copies refer back to them that way.
 */
#include "InterfaceKit/JTUnitTextFieldCell.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QWidget>

JTUnitTextFieldCell::JTUnitTextFieldCell()
    : popupCell_(std::make_shared<JTRolloverPopupCell>()),
      formatter_(std::make_shared<JTUnitFormatter>()), font_(QApplication::font()) {
    // The pop-up shows the unit, so the text does not.
    formatter_->setDisplaysUnit(false);
    popupCell_->setFont(font_);
}

std::shared_ptr<JTUnitTextFieldCell> JTUnitTextFieldCell::create() {
    std::shared_ptr<JTUnitTextFieldCell> cell(new JTUnitTextFieldCell);
    // Done after construction because weak_from_this gives nothing until a shared_ptr owns the
    // cell.
    cell->connectPopup();
    return cell;
}

void JTUnitTextFieldCell::connectPopup() {
    // The cell owns the pop-up and the pop-up owns the action, so a strong pointer here would keep
    // both alive forever.
    std::weak_ptr<JTUnitTextFieldCell> weak = weak_from_this();
    popupCell_->setAction([weak] {
        if (auto cell = weak.lock()) cell->unitChanged();
    });
}

// Until it is disassociated, a unit or decimals set on the copy also change the original, and the
// shared pop-up's action still leads to the cell that connected it. The observer is not copied, so
// new values in the copy do not notify the original's field. The copy keeps its original alive.
std::shared_ptr<JTUnitTextFieldCell> JTUnitTextFieldCell::copy() {
    std::shared_ptr<JTUnitTextFieldCell> cell(new JTUnitTextFieldCell);
    cell->original_ = shared_from_this();
    cell->popupCell_ = popupCell_;
    cell->formatter_ = formatter_;
    cell->usingCustomMenu_ = usingCustomMenu_;
    cell->unitChangedAction_ = unitChangedAction_;
    cell->menuNeedsRebuilding_ = menuNeedsRebuilding_;
    cell->objectValue_ = objectValue_;
    cell->font_ = font_;
    cell->controlView_ = controlView_;
    return cell;
}

void JTUnitTextFieldCell::disassociateFromOriginal() {
    if (!original_) return;
    // Only what is still shared is duplicated, which the pointer comparison tells. original_ is
    // released last because both tests read it.
    if (formatter_ == original_->formatter_)
        formatter_ = std::make_shared<JTUnitFormatter>(*formatter_);
    if (popupCell_ == original_->popupCell_) {
        popupCell_ = popupCell_->copy();
        // The new pop-up has to call this cell instead of the original.
        connectPopup();
    }
    original_.reset();
}

void JTUnitTextFieldCell::setObjectValue(const QVariant &value) {
    if (value.metaType() == QMetaType::fromType<JTNumberWithUnit>()) {
        const int64_t unit = value.value<JTNumberWithUnit>().unit();
        // The unit moves to the formatter and pop-up before the observer runs, so the text it asks
        // for is already in the new unit. A value of any other type leaves the unit as it is.
        if (unit != formatter_->unit()) {
            formatter_->setUnit(unit);
            popupCell_->selectItemWithTag(unit);
        }
    }
    objectValue_ = value;
    // Unit names are singular or plural by value, so the menu is out of date now. Waiting for the
    // next drawing makes several values in a row cost one rebuild.
    if (!usingCustomMenu_) menuNeedsRebuilding_ = true;
    if (objectValueObserver_) objectValueObserver_();
}

void JTUnitTextFieldCell::setUnit(int64_t unit) {
    const std::optional<uint64_t> bytes = JTNumberWithUnit::unsignedValueOf(objectValue_);
    if (bytes) {
        // The byte count is kept and only the unit differs: 1536 bytes set to KB is still 1536
        // bytes. The formatter and pop-up are changed by setObjectValue.
        setObjectValue(JTNumberWithUnit::numberUnit(*bytes, unit));
    } else {
        // No number to carry the unit: the unit alone changes.
        formatter_->setUnit(unit);
        popupCell_->selectItemWithTag(unit);
    }
}

void JTUnitTextFieldCell::setUnitInformation(const JTUnitInformation &table) {
    formatter_->setUnitInformation(table);
    if (!usingCustomMenu_) rebuildUnitMenu();
}

void JTUnitTextFieldCell::setUnitMenu(std::shared_ptr<QMenu> menu) {
    if (menu) {
        usingCustomMenu_ = true;
        popupCell_->setMenu(std::move(menu));
        popupCell_->selectItemWithTag(unit());
    } else {
        usingCustomMenu_ = false;
        // The caller's menu must leave the pop-up before the rebuild, which edits and deletes
        // items in place.
        popupCell_->setMenu(nullptr);
        rebuildUnitMenu();
    }
}

void JTUnitTextFieldCell::setFont(const QFont &font) {
    popupCell_->setFont(font);
    font_ = font;
}

QString JTUnitTextFieldCell::displayString() const {
    return formatter_->stringForObjectValue(objectValue_);
}

QRectF JTUnitTextFieldCell::popupCellFrameFromFrame(const QRectF &frame) const {
    const QString text = displayString();
    // Without text there is no pop-up: the empty frame also makes the hit test fail.
    if (text.isEmpty()) return QRectF();
    return popupCell_->frameAfterTextInFrame(QFontMetricsF(font_).horizontalAdvance(text), frame);
}

bool JTUnitTextFieldCell::hitsPopupCellWithFrame(const QPointF &point, const QRectF &frame) const {
    const QRectF popup = popupCellFrameFromFrame(frame);
    return !popup.isEmpty() && JTRolloverPopupCell::pointHitsCellWithFrame(point, popup);
}

QSizeF JTUnitTextFieldCell::cellSize() const {
    const QFontMetricsF metrics(font_);
    const QSizeF text(metrics.horizontalAdvance(displayString()) + 4, metrics.height() + 2);
    // Text 30 wide beside a pop-up 20 wide asks for 30 + 4 + 20 + 6 = 60; the taller of the two
    // sets the height.
    return QSizeF(text.width() + popupCell_->cellSize().width() + 6,
                  qMax(text.height(), popupCell_->cellSize().height()));
}

void JTUnitTextFieldCell::drawInteriorWithFrameInView(QPainter &painter, const QRectF &frame,
                                                      QWidget *view, bool editorActive) {
    // The rebuild comes before the pop-up is drawn, so that it shows the name fitting the current
    // value.
    if (menuNeedsRebuilding_) {
        menuNeedsRebuilding_ = false;
        rebuildUnitMenu();
    }
    const QString text = displayString();
    painter.save();
    painter.setFont(font_);
    painter.setPen(view ? view->palette().color(QPalette::Text) : QColor(Qt::black));
    const QFontMetricsF metrics(font_);
    // Centres the line on the frame: with the centre at 12, ascent 11 and descent 3 the baseline
    // is 16, and the text covers 5 to 19.
    const qreal baseline = frame.center().y() + (metrics.ascent() - metrics.descent()) / 2;
    painter.drawText(QPointF(frame.x(), baseline), text);
    painter.restore();
    if (!view || editorActive || text.isEmpty() || !JTNumberWithUnit::isNumber(objectValue_))
        return;
    updatePopupDisplayValue();
    const QRectF popup = popupCellFrameFromFrame(frame);
    if (popup.width() > 0) popupCell_->drawWithFrameInView(painter, popup, view);
}

void JTUnitTextFieldCell::updatePopupDisplayValue() {
    bool mapped = false;
    const JTUnitInfo *info =
        formatter_->mappedInfoForUnitObjectValueWasMapped(unit(), objectValue_, &mapped);
    // The name comes from the menu item, so a mapped unit that the menu lacks is not shown. In
    // that case, and when nothing was mapped, the display value is cleared.
    QAction *item = mapped && info ? popupCell_->itemWithTag(info->tag) : nullptr;
    popupCell_->setDisplayValue(item ? std::optional<QString>(item->text()) : std::nullopt);
}

bool JTUnitTextFieldCell::trackMouse(const QPointF &point, const QRectF &frame, QWidget *view) {
    if (!hitsPopupCellWithFrame(point, frame)) return false;
    popupCell_->popUpMenu(view, popupCellFrameFromFrame(frame));
    // True means that the click was used, even if the user picked nothing; the field then does not
    // start editing.
    return true;
}

void JTUnitTextFieldCell::unitChanged() {
    // The pop-up's selection has already moved at this point, while the formatter still holds the
    // unit from before the choice.
    const int64_t current = unit();
    const int64_t chosen = popupCell_->selectedTag();
    if (chosen < 0) {
        // A separator: back to the unit in use.
        popupCell_->selectItemWithTag(current);
        return;
    }
    if (chosen == current) return;
    setUnit(chosen);
    if (unitChangedAction_) unitChangedAction_(*this);
    if (controlView_) controlView_->update();
}

void JTUnitTextFieldCell::rebuildUnitMenu() {
    QMenu *menu = popupCell_->menu();
    QList<QAction *> items = menu->actions();
    // The count before any change, used below to remove leftovers. k is the position in the menu
    // and falls behind the table wherever an entry is left out of the menu.
    const qsizetype n = items.size();
    qsizetype k = 0;
    // Puts a new item in place of item k, or after the last one.
    auto place = [&](QAction *item) {
        if (k < items.size()) {
            // The old item marks the position, so the new one goes in before the old is removed
            // and deleted.
            menu->insertAction(items[k], item);
            menu->removeAction(items[k]);
            delete items[k];
            items[k] = item;
        } else {
            menu->addAction(item);
            items.append(item);
        }
    };
    const bool number = JTNumberWithUnit::isNumber(objectValue_);
    for (const JTUnitInfo &info : formatter_->unitInformation()) {
        if (!info.isSeparator && !info.inMenu) continue;
        if (info.isSeparator) {
            // An existing separator is kept as it is; an item of the other kind is replaced, here
            // and in the branch for units.
            if (k >= items.size() || !items[k]->isSeparator()) {
                QAction *separator = new QAction(menu);
                separator->setSeparator(true);
                separator->setData(-1);
                place(separator);
            }
        } else {
            if (k >= items.size() || items[k]->isSeparator()) place(new QAction(menu));
            const bool plural =
                !number || formatter_->objectValueIsPluralWithUnitInfo(objectValue_, info);
            items[k]->setText(JTUnitFormatter::unitNameFromInfoPlural(info, plural));
            items[k]->setData(QVariant::fromValue<qlonglong>(info.tag));
        }
        ++k;
    }
    // Removes what the shorter table no longer fills: with 5 old items and k at 3, items 4 and 3
    // go. If the menu grew, k is at least n and nothing is removed.
    for (qsizetype last = n - 1; last >= k; --last) {
        menu->removeAction(items[last]);
        delete items[last];
    }
    // Replaced items may have taken the selection with them, so it is set again from the
    // formatter's unit.
    popupCell_->selectItemWithTag(unit());
}

std::pair<qsizetype, qsizetype> JTUnitTextFieldCell::mapSelection(qsizetype n, qsizetype start,
                                                                  qsizetype length) {
    // Separators follow the i-th digit when the digits after it are a
    // multiple of three; each one before the start moves it left, each one
    // inside the selection shortens it.
    if (n > 1 && start > 0) {
        // n counts the digits still to the right of the i-th. For "1,234,567" with the start at 5,
        // n falls from 7 to 6 at i = 1 and the start becomes 4, which is the place after "1234" in
        // the ungrouped text.
        qsizetype i = 1;
        do {
            --n;
            if (n % 3 == 0) {
                if (i < start)
                    --start;
                else if (length > 0)
                    --length;
            }
            ++i;
        } while (n > 1 && i < start);
    }
    // n goes on from where the first loop stopped, so separators before the start are not counted
    // twice. For "1,536" selected whole, n drops to 3 at once and the length goes from 5 to 4.
    if (n > 1 && length > 0) {
        qsizetype i = 1;
        do {
            --n;
            if (n % 3 == 0) --length;
            if (length == 0 || n < 2) break;
            ++i;
        } while (i < length);
    }
    return {start, length};
}

std::pair<qsizetype, qsizetype>
JTUnitTextFieldCell::editingSelectionForDisplaySelection(qsizetype start, qsizetype length) const {
    const std::optional<QString> whole =
        formatter_->stringForObjectValueWithThousandsSeparatorDecimalsUnit(objectValue_, false,
                                                                           false, false);
    // Only the whole part's digits count, since no separators follow them. Without a formatted
    // value the count is 0 and the selection comes back unchanged.
    return mapSelection(whole ? whole->size() : 0, start, length);
}
