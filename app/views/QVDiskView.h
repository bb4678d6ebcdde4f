// The strip above the block map that shows the whole volume at once: each
// pixel column an equal share of the blocks, coloured by what lies there,
// with arrows and a bracket at the range the block map shows and, during a
// run, markers at the blocks last read and written. Clicking or dragging
// scrolls the block map there.
//
// The picture is one row of pixels in two buffers: the first draw after
// they were dropped paints free space from the free-block set; then a
// thread of the lowest priority paints the extents into the other buffer,
// and the two are swapped on the main thread. Renders start at most once
// per updateDelay seconds, one at a time. The read and write markers are
// set from the disk controller's worker thread; they, and the flags the
// render thread shares with the main thread, are atomics.
#pragma once

#include "app/blockmap/QVBlockPalette.h"

#include <QImage>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class JTBitmap;
class QThread;
class QTimer;
class QVClassificationEngine;
class QVHFSExtentMap;
class QVMainController;
class QVScrollyDiskBlockView;

class QVDiskView : public QWidget {
  public:
    static constexpr uint64_t kNoPosition = 0xFFFFFFFF;

    // Throws a JTException "Unable to load images for disk view" when a
    // marker image is missing from the bundle.
    explicit QVDiskView(QWidget *parent = nullptr);
    ~QVDiskView() override;

    void setBlockView(QVScrollyDiskBlockView *blockView) { blockView_ = blockView; }
    // The classifier whose colours the render uses.
    std::function<std::shared_ptr<QVClassificationEngine>()> classifier;
    void setMainController(QVMainController *controller);

    void setDiskSize(uint64_t blocks) { diskSize_ = blocks; }
    uint64_t diskSize() const { return diskSize_; }
    void setMap(std::shared_ptr<QVHFSExtentMap> map);
    // Not owned: the disk controller keeps it while the volume is open.
    void setBitmap(JTBitmap *bitmap);
    double updateDelay() const { return updateDelay_; }
    void setUpdateDelay(double seconds) { updateDelay_ = seconds; }

    // Asks for a render of the extents; renders start at most once per
    // updateDelay (a later one is scheduled) and one at a time.
    void update();
    // Drops both pictures; the next draw starts from free space again.
    void flushCachedImage();
    void setNeedsDisplay();

    void setDisplaysReadWritePointers(bool displays);
    bool displaysReadWritePointers() const { return displayReadWritePointers_; }
    // Any thread.
    void setReadPointer(uint64_t block) { readPointer_.store(block, std::memory_order_relaxed); }
    void setWritePointer(uint64_t block) { writePointer_.store(block, std::memory_order_relaxed); }
    uint64_t readPointer() const { return readPointer_.load(std::memory_order_relaxed); }
    uint64_t writePointer() const { return writePointer_.load(std::memory_order_relaxed); }

    // What is shown: the row of pixels (empty before the first draw).
    std::vector<uint32_t> shownPixels() const;
    bool rendering() const { return rendering_.load(); }
    bool updatePending() const { return updatePending_; }
    int rendersStarted() const { return rendersStarted_; }
    // Seconds of a steady clock; tests put their own.
    void setClock(std::function<double()> clock) { clock_ = std::move(clock); }

  protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

  private:
    struct StripImage;
    void buildFreeSpacePicture(int width);
    void renderExtents(std::shared_ptr<QVHFSExtentMap> map, QVBlockPalette palette,
                       std::shared_ptr<StripImage> image, uint64_t diskSize);
    void switchToImage(const std::shared_ptr<StripImage> &image);
    void setDrawImage(std::shared_ptr<StripImage> image);
    void delayedUpdate();
    void handlePosition(double x);
    int pixelWidth() const;

    QVScrollyDiskBlockView *blockView_ = nullptr;
    uint64_t diskSize_ = 0;
    std::shared_ptr<QVHFSExtentMap> map_;
    JTBitmap *bitmap_ = nullptr;
    std::shared_ptr<StripImage> cachedImage_;
    std::shared_ptr<StripImage> drawImage_;
    // The render thread's question "am I still painting the draw image?".
    std::atomic<const StripImage *> drawImageId_{nullptr};
    QImage upArrowImage_, downArrowImage_;
    QImage readPointerTop_, readPointerBottom_, writePointerTop_, writePointerBottom_;
    bool displayReadWritePointers_ = false;
    std::atomic<uint64_t> readPointer_{kNoPosition};
    std::atomic<uint64_t> writePointer_{kNoPosition};
    std::atomic<double> lastUpdateTime_{-1e9};
    double updateDelay_ = 1.0;
    bool updatePending_ = false;
    std::atomic<bool> needsUpdate_{false};
    std::atomic<bool> rendering_{false};
    QTimer *delayTimer_;
    std::unique_ptr<QThread> renderThread_;
    std::function<double()> clock_;
    int rendersStarted_ = 0;
};
