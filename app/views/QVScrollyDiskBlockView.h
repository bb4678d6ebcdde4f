// The block map's container: the GL block view and a vertical scroller at
// its right edge. It scrolls the map by whole lines from the scroller, the
// wheel and the keyboard (Home, End, arrows, Page Up and Page Down; Tab and
// Backtab move the focus on), keeps the scroller in step, applies the
// user's "diskViewBlockSize" (0 counts as 5, at start-up too) and has the
// strip redraw its range markers after each scroll. The main controller
// talks to the map through it.
#pragma once

#include "app/blockmap/QVScrollCommands.h"
#include "app/views/QVDiskBlockView.h"

#include <QWidget>

class QScrollBar;
class QVDiskView;

class QVScrollyDiskBlockView : public QWidget {
  public:
    explicit QVScrollyDiskBlockView(QWidget *parent = nullptr);
    ~QVScrollyDiskBlockView() override;

    void setDiskView(QVDiskView *diskView) { diskView_ = diskView; }
    // Applies the stored block size and hands the controller to the map.
    void awakeFromNib(QVMainController *controller);
    // The stored block size changed.
    void defaultsUpdated();

    QVDiskBlockView *blockView() const { return blockView_; }
    QScrollBar *verticalScrollBar() const { return scrollBar_; }
    void updateScrollbar();
    // The scroller's value in [0, 1] and its knob proportion.
    QVScrollerState scrollerState() const;

    void setDiskSize(uint32_t blocks);
    void setMap(std::shared_ptr<QVHFSExtentMap> map) { blockView_->setMap(std::move(map)); }
    void setBitmap(JTBitmap *bitmap);

    void selectCNID(uint32_t cnid) { blockView_->selectCNID(cnid); }
    void deselectCNID(uint32_t cnid) { blockView_->deselectCNID(cnid); }
    void deselectAll() { blockView_->deselectAll(); }
    bool blockIsVisible(uint32_t block) const { return blockView_->blockIsVisible(block); }
    void drawExtent(uint64_t start, uint64_t count) { blockView_->drawExtent(start, count); }
    uint32_t firstVisibleBlock() const { return blockView_->firstVisibleBlock(); }
    uint32_t numVisibleBlocks() const { return blockView_->numVisibleBlocks(); }

    void scrollToBlock(uint32_t block);
    void scrollToLine(uint32_t line);
    // The keyboard's and the scroller's commands.
    void perform(QVScrollCommand command);

    // Keys that reach the main window come here.
    void keyPressEvent(QKeyEvent *event) override;

  protected:
    void resizeEvent(QResizeEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    bool focusNextPrevChild(bool next) override;

  private:
    void scrollerMoved(int action);
    void layoutChildren();
    void redisplayStrip();

    QVDiskView *diskView_ = nullptr;
    QScrollBar *scrollBar_;
    QVDiskBlockView *blockView_;
    bool updatingScrollbar_ = false;
};
