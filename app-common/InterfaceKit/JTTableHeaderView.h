// A table's horizontal header whose sections may carry a unit header cell:
// the cell's pop-up is drawn after the section title, and a click on it
// opens the unit menu instead of selecting, sorting or dragging the column.
#pragma once

#include "InterfaceKit/JTUnitHeaderCell.h"

#include <QHeaderView>

#include <map>
#include <memory>

class JTTableHeaderView : public QHeaderView {
  public:
    explicit JTTableHeaderView(QWidget *parent = nullptr);

    void setUnitHeaderCell(int section, std::unique_ptr<JTUnitHeaderCell> cell);
    JTUnitHeaderCell *unitHeaderCell(int section) const;
    // The frame a section's header cell draws in, and its title's width.
    QRectF cellFrameForSection(int section) const;
    qreal titleWidthForSection(int section) const;
    // The width that shows the section's title and, after it, its unit
    // pop-up (if any) with the widest unit of the menu.
    int widthToFitSection(int section) const;

  protected:
    void paintSection(QPainter *painter, const QRect &rect, int logicalIndex) const override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

  private:
    QRectF cellFrameFromSectionRect(const QRect &rect) const;

    std::map<int, std::unique_ptr<JTUnitHeaderCell>> cells_;
    bool pressTaken_ = false;
};
