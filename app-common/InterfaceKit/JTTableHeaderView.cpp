/*
 * Draws a unit pop-up after the title of sections that have a unit cell, and hands presses on it
 * to that cell. Painting and mouse handling both work from the section's rectangle less the
 * style's margin and from the title's width, so the pop-up reacts where it is drawn. Presses that
 * no cell wants go on to QHeaderView for its usual handling. Cells are keyed by logical section,
 * so they stay with their column when sections are moved.
 */
#include "InterfaceKit/JTTableHeaderView.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>

#include <cmath>

JTTableHeaderView::JTTableHeaderView(QWidget *parent) : QHeaderView(Qt::Horizontal, parent) {
    // Titles start at the left so the pop-up can follow them.
    setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setSectionsClickable(true);
}

// Takes ownership and destroys any earlier cell of the section, so pointers got from
// unitHeaderCell() before are then invalid. A null cell leaves the section with its title only.
void JTTableHeaderView::setUnitHeaderCell(int section, std::unique_ptr<JTUnitHeaderCell> cell) {
    cells_[section] = std::move(cell);
    viewport()->update();
}

JTUnitHeaderCell *JTTableHeaderView::unitHeaderCell(int section) const {
    const auto found = cells_.find(section);
    return found == cells_.end() ? nullptr : found->second.get();
}

QRectF JTTableHeaderView::cellFrameFromSectionRect(const QRect &rect) const {
    // Where the style puts the title's left edge.
    const int margin = style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, this);
    // Only the left edge moves: a section from 100 to 180 with a margin of 4 gives a frame from
    // 104 to 180.
    return QRectF(rect).adjusted(margin, 0, 0, 0);
}

QRectF JTTableHeaderView::cellFrameForSection(int section) const {
    return cellFrameFromSectionRect(
        QRect(sectionViewportPosition(section), 0, sectionSize(section), viewport()->height()));
}

qreal JTTableHeaderView::titleWidthForSection(int section) const {
    const QString title =
        model() ? model()->headerData(section, orientation(), Qt::DisplayRole).toString()
                : QString();
    return QFontMetricsF(font()).horizontalAdvance(title);
}

// With a title section of 50 and a pop-up of 30.4, ceil(38.4) adds 39 and gives 89; rounding down
// would leave the pop-up short of room.
int JTTableHeaderView::widthToFitSection(int section) const {
    const int title = sectionSizeFromContents(section).width();
    JTUnitHeaderCell *cell = unitHeaderCell(section);
    if (!cell) return title;
    // The pop-up sits 6 after the title and stays 2 inside the section.
    return title + int(std::ceil(6 + cell->popupCell().widestCellWidth() + 2));
}

void JTTableHeaderView::paintSection(QPainter *painter, const QRect &rect, int logicalIndex) const {
    QHeaderView::paintSection(painter, rect, logicalIndex);
    JTUnitHeaderCell *cell = unitHeaderCell(logicalIndex);
    const qreal titleWidth = titleWidthForSection(logicalIndex);
    if (!cell || titleWidth <= 0) return;
    const QRectF popup = cell->popupCellFrameFromFrame(cellFrameFromSectionRect(rect), titleWidth);
    if (popup.width() <= 0) return;
    painter->save();
    // The style leaves the clip on the title's text rectangle.
    painter->setClipRect(rect);
    cell->popupCell().drawWithFrameInView(*painter, popup, viewport());
    painter->restore();
}

void JTTableHeaderView::mousePressEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) {
        // The section count is read again at every step: a cell's menu may
        // change the columns.
        for (int section = 0; section < count(); ++section) {
            JTUnitHeaderCell *cell = unitHeaderCell(section);
            const QRect sectionRect(sectionViewportPosition(section), 0, sectionSize(section),
                                    viewport()->height());
            if (!cell || !QRectF(sectionRect).contains(event->position())) continue;
            const QRectF frame = cellFrameFromSectionRect(sectionRect);
            const qreal titleWidth = titleWidthForSection(section);
            if (!cell->wantsMouseDownEventForCellWithFrame(event->position(), frame, titleWidth))
                continue;
            // Set before tracking, so that a release delivered while the cell tracks the mouse is
            // already known to belong to this press.
            pressTaken_ = true;
            cell->trackMouse(viewport(), frame, titleWidth);
            viewport()->update(frame.toAlignedRect());
            event->accept();
            return;
        }
    }
    QHeaderView::mousePressEvent(event);
}

// QHeaderView never saw a taken press, so the matching release is kept from it too; the flag
// covers one release.
void JTTableHeaderView::mouseReleaseEvent(QMouseEvent *event) {
    if (pressTaken_) {
        pressTaken_ = false;
        event->accept();
        return;
    }
    QHeaderView::mouseReleaseEvent(event);
}
