// The block map: one square per allocation block of the visible lines,
// coloured by the display class of the extent that owns it (free blocks
// show the white background, allocated blocks without an extent grey,
// places past the end white), the extents of the selected files outlined.
// Drawn with a GL 2.1 compatibility context from vertex and colour arrays
// in batches of 4,096 quads; the geometry is QVBlockMapLayout's. The
// pointer's block goes to the main controller: hovering, clicking and
// dragging. Main thread only.
#pragma once

#include "app/blockmap/QVBlockMapLayout.h"
#include "app/blockmap/QVBlockPointer.h"
#include "app/blockmap/QVBlockQuads.h"

#include <QColor>
#include <QOpenGLWidget>

#include <functional>
#include <memory>

class JTBitmap;
class QOpenGLFunctions_1_1;
class QTimer;
class QVClassificationEngine;
class QVHFSExtentMap;
class QVMainController;
struct extent_update;

class QVDiskBlockView : public QOpenGLWidget {
  public:
    explicit QVDiskBlockView(QWidget *parent = nullptr);
    ~QVDiskBlockView() override;

    // What the view tells the main controller; setMainController fills
    // the hover reports and the classifier with the controller's own.
    std::function<void(uint32_t block)> hoveringOverBlock;
    std::function<void()> notHoveringOverBlock;
    std::function<void(uint32_t block, bool extend)> selectedBlockExtendSelection;
    std::function<void()> deselectAllFiles;
    std::function<std::shared_ptr<QVClassificationEngine>()> classifier;
    void setMainController(QVMainController *controller);

    void setMap(std::shared_ptr<QVHFSExtentMap> map);
    const std::shared_ptr<QVHFSExtentMap> &map() const { return map_; }
    // Not owned: the disk controller keeps it while the volume is open.
    void setBitmap(JTBitmap *bitmap);
    void setDiskSize(uint32_t blocks);
    void setBlockSize(uint32_t size);

    uint32_t blockSize() const { return uint32_t(layout_.blockSize); }
    uint32_t blocksPerLine() const { return layout_.blocksPerLine; }
    uint32_t totalLines() const { return layout_.totalLines; }
    uint32_t visibleLines() const { return layout_.visibleLines; }
    uint32_t firstLine() const { return layout_.firstLine; }
    uint32_t firstVisibleBlock() const { return layout_.firstVisibleBlock(); }
    uint32_t numVisibleBlocks() const { return layout_.numVisibleBlocks(); }
    bool blockIsVisible(uint32_t block) const { return layout_.blockIsVisible(block); }
    const QVBlockMapLayout &layout() const { return layout_; }
    void goToBlock(uint32_t block);
    void goToLine(uint32_t line);
    // Lays the blocks out for the current bounds (also before the view is
    // shown, when no resize event arrives).
    void reshape();

    void selectCNID(uint32_t cnid);
    void deselectCNID(uint32_t cnid);
    void deselectAll();
    const std::vector<uint32_t> &selectedCNIDs() const { return selected_.list(); }

    // A changed run of blocks: redrawn when visible, at most once a second.
    void drawExtent(const extent_update &update);
    void drawExtent(uint64_t start, uint64_t count);
    void delayedUpdate();
    bool updatePending() const { return updatePending_; }

    // Seconds of a steady clock; tests put their own.
    void setClock(std::function<double()> clock) { clock_ = std::move(clock); }
    // Redraws asked for (each repaint request counts).
    int redisplayCount() const { return redisplays_; }

  protected:
    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;

    void resizeEvent(QResizeEvent *event) override;

  private:
    void redisplay();
    void scrolled();
    void pointerAt(QPointF point, bool hover, bool extend);

    QVBlockMapLayout layout_;
    std::shared_ptr<QVHFSExtentMap> map_;
    JTBitmap *bitmap_ = nullptr;
    QVBlockPointerState pointer_;
    QVSelectedCNIDs selected_;
    QVBlockQuadColors colors_;
    std::unique_ptr<QVBlockQuadBuilder> quads_;
    QOpenGLFunctions_1_1 *gl_ = nullptr;
    QTimer *delayedUpdateTimer_;
    bool updatePending_ = false;
    double lastUpdateTime_ = -1e9;
    std::function<double()> clock_;
    int redisplays_ = 0;
};
