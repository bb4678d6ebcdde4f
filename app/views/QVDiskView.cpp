/*
 * Shows the whole disk as a strip one pixel row high, stretched to a bar, with markers for the
 * visible range and the read and write positions. Two pictures are kept: paintEvent shows
 * cachedImage_ while a low-priority thread paints extents into drawImage_. When a render is
 * complete, the main queue runs switchToImage, which swaps the two. update() starts renders and
 * spaces them out, while setNeedsDisplay() only repaints what is there. Dropping the pictures also
 * cancels a running render, because the thread compares its picture with drawImageId_.
 */
#include "app/views/QVDiskView.h"

#include "InterfaceKit/JTBitmap.h"
#include "JTApp/JTBundle.h"
#include "JTApp/JTException.h"
#include "JTApp/JTLog.h"
#include "JTApp/JTMainQueue.h"
#include "app/blockmap/QVBlockExtentCursor.h"
#include "app/blockmap/QVStripPicture.h"
#include "app/controller/QVMainController.h"
#include "app/views/QVScrollyDiskBlockView.h"
#include "classification/QVClassificationEngine.h"
#include "volume/QVHFSExtentMap.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cmath>

// One row of pixels and the image over it; the render thread holds it
// while it paints, even if the view has dropped it meanwhile.
struct QVDiskView::StripImage {
    // The row length comes in bytes and a pixel takes four, hence the division. The row may hold
    // more pixels than width, so readers must stop at width.
    explicit StripImage(int w) : width(w), pixels(qvStripRowBytes(w) / 4, kQVStripWhite) {}
    QImage image() const {
        // QImage wraps these pixels without copying them, so the StripImage must outlive the
        // returned image.
        return QImage(reinterpret_cast<const uchar *>(pixels.data()), width, 1,
                      qsizetype(qvStripRowBytes(width)), QImage::Format_RGBA8888);
    }
    int width;
    std::vector<uint32_t> pixels;
};

namespace {

double stripClockSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QImage bundleImage(const char *name) {
    return QImage(
        JTBundle::mainBundle().pathForResourceOfType(QLatin1String(name), QStringLiteral("png")));
}

const QColor kGridColor(0xB0, 0xB0, 0xB0);
const QColor kBracketColor(0x80, 0x80, 0x80);
constexpr double kMarkerWidth = 8, kMarkerHeight = 6;

} // namespace

QVDiskView::QVDiskView(QWidget *parent)
    : QWidget(parent), delayTimer_(new QTimer(this)), clock_(stripClockSeconds) {
    upArrowImage_ = bundleImage("Mini Arrow Up");
    downArrowImage_ = bundleImage("Mini Arrow Down");
    readPointerTop_ = bundleImage("Read Pointer Top");
    readPointerBottom_ = bundleImage("Read Pointer Bottom");
    writePointerTop_ = bundleImage("Write Pointer Top");
    writePointerBottom_ = bundleImage("Write Pointer Bottom");
    for (const QImage *image : {&upArrowImage_, &downArrowImage_, &readPointerTop_,
                                &readPointerBottom_, &writePointerTop_, &writePointerBottom_})
        if (image->isNull())
            JTAssertionFailed(QStringLiteral("Unable to load images for disk view"), __func__,
                              __FILE__, __LINE__);
    // Qt does not clear the view first; paintEvent has to cover all of it, which its white fill
    // does.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setCursor(Qt::OpenHandCursor);
    delayTimer_->setSingleShot(true);
    connect(delayTimer_, &QTimer::timeout, this, [this] { delayedUpdate(); });
}

QVDiskView::~QVDiskView() {
    // A running render stops at its next extent; its swap finds the guard
    // cleared and is dropped.
    drawImageId_ = nullptr;
    if (renderThread_) renderThread_->wait();
}

void QVDiskView::setMainController(QVMainController *controller) {
    if (controller) classifier = [controller] { return controller->classifier; };
}

void QVDiskView::setMap(std::shared_ptr<QVHFSExtentMap> map) {
    if (map == map_) return;
    map_ = std::move(map);
    update();
}

void QVDiskView::setBitmap(JTBitmap *bitmap) {
    if (bitmap == bitmap_) return;
    bitmap_ = bitmap;
    // Both pictures were built from the old bitmap's free space, so neither can be kept.
    flushCachedImage();
    setNeedsDisplay();
}

void QVDiskView::setNeedsDisplay() {
    QWidget::update();
}

// Picture and id must change together. The render thread reads only the id, never the shared
// pointer that the main thread may be replacing.
void QVDiskView::setDrawImage(std::shared_ptr<StripImage> image) {
    drawImage_ = std::move(image);
    drawImageId_ = drawImage_.get();
}

void QVDiskView::flushCachedImage() {
    cachedImage_.reset();
    setDrawImage(nullptr);
}

void QVDiskView::setDisplaysReadWritePointers(bool displays) {
    if (displays == displayReadWritePointers_) return;
    displayReadWritePointers_ = displays;
    setReadPointer(kNoPosition);
    setWritePointer(kNoPosition);
    setNeedsDisplay();
}

std::vector<uint32_t> QVDiskView::shownPixels() const {
    if (!cachedImage_) return {};
    return {cachedImage_->pixels.begin(), cachedImage_->pixels.begin() + cachedImage_->width};
}

int QVDiskView::pixelWidth() const {
    // Rounded down to whole device pixels: 333 points at a ratio of 1.5 make 499.5, so 499.
    return int(std::floor(width() * devicePixelRatioF()));
}

// Hides QWidget::update and asks for a new render, not just a repaint. With the last render at
// 10.0 s, a delay of 2 s and the clock at 10.5 s, 1.5 s remain: the request is noted and the timer
// set to 1500 ms. Further requests in that time share the same timer.
void QVDiskView::update() {
    const double remaining = lastUpdateTime_ + updateDelay_ - clock_();
    if (remaining >= 0) {
        needsUpdate_ = true;
        if (!updatePending_) {
            updatePending_ = true;
            delayTimer_->start(int(std::ceil(remaining * 1000)));
        }
        return;
    }
    if (!map_ || !map_->built() || rendering_) return;
    if (!drawImage_) {
        setNeedsDisplay(); // the draw builds the pictures and asks again
        return;
    }
    rendering_ = true;
    ++rendersStarted_;
    // Destroying a QThread that still runs is fatal, and the flag is cleared shortly before the
    // thread ends.
    if (renderThread_) renderThread_->wait(); // done: it cleared `rendering`
    const std::shared_ptr<QVClassificationEngine> engine = classifier ? classifier() : nullptr;
    // The palette is worked out here, on the calling thread. Map and picture are captured as
    // shared pointers, so the render keeps its own even if the view is given others.
    renderThread_.reset(
        QThread::create([this, map = map_, palette = QVBlockPalette::fromClassifier(engine.get()),
                         image = drawImage_, size = diskSize_, haveClassifier = engine != nullptr] {
            if (!haveClassifier) {
                lastUpdateTime_ = clock_();
                needsUpdate_ = false;
                rendering_ = false;
                return;
            }
            renderExtents(map, palette, image, size);
        }));
    renderThread_->start(QThread::LowestPriority);
}

void QVDiskView::delayedUpdate() {
    updatePending_ = false;
    if (needsUpdate_) update();
}

void QVDiskView::renderExtents(std::shared_ptr<QVHFSExtentMap> map, QVBlockPalette palette,
                               std::shared_ptr<StripImage> image, uint64_t diskSize) {
    lastUpdateTime_ = clock_();
    // Cleared before the map is read, so a request that comes in during the render sets it again
    // and is not lost.
    needsUpdate_ = false;
    std::shared_ptr<StripImage> painted;
    try {
        std::unique_ptr<QVExtentMapCursor> cursor = QVExtentMapCursor::fromStart(*map);
        if (!cursor) {
            rendering_ = false;
            return;
        }
        // The render stops once the view has another draw picture or none. Comparing addresses is
        // enough: this thread still holds its picture, so a new one cannot take the same address.
        const bool done =
            qvStripRenderExtents(image->pixels.data(), image->width, diskSize, *cursor, palette,
                                 [this, id = image.get()] { return drawImageId_.load() != id; });
        // A stopped render leaves painted null, which makes switchToImage ask for a new one.
        if (done) painted = image;
    } catch (const std::exception &e) {
        JTLog("Ignoring exception during disk view rendering: %s", e.what());
        painted.reset();
    }
    // Must precede the hand-off, because update(), which switchToImage may call, refuses to start
    // while this is set.
    rendering_ = false;
    // Through the main queue, whose hand-off ThreadSanitizer can follow (a
    // call queued by Qt alone passes under Qt's own futex-based locks). The
    // strip is whole here, since its destructor waits for this thread; the
    // guard drops the swap when it has gone by the time the call runs.
    JTMainQueue::async([guard = QPointer<QVDiskView>(this), painted] {
        if (guard) guard->switchToImage(painted);
    });
}

void QVDiskView::switchToImage(const std::shared_ptr<StripImage> &image) {
    // The null test matters after a flush, when drawImage_ is null as well and a cancelled render
    // would seem to match. After the swap, the picture shown until now becomes the next one to
    // paint.
    if (image && image == drawImage_) {
        std::swap(cachedImage_, drawImage_);
        drawImageId_ = drawImage_.get();
        setNeedsDisplay();
    } else {
        update();
    }
}

// Needs a bitmap; paintEvent checks for one first. The second picture is a full copy, so both
// start from the same free space but the thread never writes to the pixels being shown.
void QVDiskView::buildFreeSpacePicture(int width) {
    auto first = std::make_shared<StripImage>(width);
    qvStripFreeSpacePicture(first->pixels.data(), width, diskSize_, bitmap_->bitmap());
    auto second = std::make_shared<StripImage>(*first);
    cachedImage_ = first;
    setDrawImage(second);
}

void QVDiskView::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const double w = width(), h = height();
    uint32_t first = 0, count = 0;
    if (blockView_) {
        first = blockView_->firstVisibleBlock();
        count = blockView_->numVisibleBlocks();
    }
    painter.fillRect(rect(), Qt::white);
    painter.fillRect(QRectF(0, 0, w, 1), kGridColor);
    // Leaves 6 points above and 5 below for the markers: a view 28 high gets a bar from 6 to 23.
    const QRectF bar(0, 6, w, h - 11);
    if (!bitmap_) {
        painter.fillRect(bar, palette().color(QPalette::Window));
        return;
    }
    if (!cachedImage_) {
        // At least one pixel, so that a very narrow view still has a valid picture.
        buildFreeSpacePicture(std::max(pixelWidth(), 1));
        if (map_ && map_->built()) update();
    }
    painter.drawImage(bar, cachedImage_->image());

    auto marker = [&](const QImage &image, double x, bool top) {
        painter.drawImage(QRectF(x, top ? 0 : h - kMarkerHeight, kMarkerWidth, kMarkerHeight),
                          image);
    };
    const QVStripRange range = qvStripRange(first, count, w, diskSize_);
    // With x1 at 100 and a span of 40, the lines run from 100 to 139. The 8-point arrows start at
    // 96 and 135, which centres them on those ends. Without brackets only the arrows at x1 are
    // drawn.
    if (range.brackets) {
        painter.setPen(QPen(kBracketColor, 1));
        painter.drawLine(QPointF(range.x1, 1.5), QPointF(range.x1 + range.span - 1, 1.5));
        painter.drawLine(QPointF(range.x1, h - 0.5), QPointF(range.x1 + range.span - 1, h - 0.5));
        marker(downArrowImage_, range.x1 + range.span - 5, true);
        marker(upArrowImage_, range.x1 + range.span - 5, false);
    }
    marker(downArrowImage_, range.x1 - 4, true);
    marker(upArrowImage_, range.x1 - 4, false);
    if (displayReadWritePointers_) {
        const double xr = qvStripPointerX(readPointer(), w, diskSize_);
        marker(readPointerTop_, xr, true);
        marker(readPointerBottom_, xr, false);
        const double xw = qvStripPointerX(writePointer(), w, diskSize_);
        marker(writePointerTop_, xw, true);
        marker(writePointerBottom_, xw, false);
    }
}

void QVDiskView::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // The pictures have one column per device pixel, so a new size needs new ones; the next paint
    // builds them.
    flushCachedImage();
}

// Turns a position along the strip into a block and scrolls the block view there, for a click and
// for each step of a drag.
void QVDiskView::handlePosition(double x) {
    if (blockView_) blockView_->scrollToBlock(qvStripBlockAtX(x, width(), diskSize_));
}

void QVDiskView::mousePressEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton) return;
    setCursor(Qt::ClosedHandCursor);
    handlePosition(event->position().x());
}

void QVDiskView::mouseMoveEvent(QMouseEvent *event) {
    if (event->buttons() & Qt::LeftButton) handlePosition(event->position().x());
}

void QVDiskView::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) setCursor(Qt::OpenHandCursor);
}
