/*
 * Draws a scrollable map of disk blocks with OpenGL and turns pointer events into callbacks.
 * Scrolling, selection and bitmap changes go through redisplay(), which requests a paint; paintGL
 * then reads the layout, map, bitmap and selection as they stand. Changed extents take a throttled
 * path instead: drawExtent either repaints at once or starts a timer, and each paint resets that
 * throttle. Mouse handlers pass through pointerAt, which lets a helper decide what happened and
 * calls the matching callback if one is set.
 */
#include "app/views/QVDiskBlockView.h"

#include "InterfaceKit/JTBitmap.h"
#include "app/blockmap/QVBlockExtentCursor.h"
#include "app/controller/QVMainController.h"
#include "classification/QVClassificationEngine.h"
#include "volume/QVHFSExtentMap.h"

#include <QCursor>
#include <QMouseEvent>
#include <QOpenGLFunctions_1_1>
#include <QOpenGLVersionFunctionsFactory>
#include <QSurfaceFormat>
#include <QTimer>

#include <chrono>
#include <cmath>

namespace {

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

QVDiskBlockView::QVDiskBlockView(QWidget *parent)
    : QOpenGLWidget(parent), quads_(std::make_unique<QVBlockQuadBuilder>()),
      delayedUpdateTimer_(new QTimer(this)), clock_(steadySeconds) {
    // The format must be set before the widget gets its context. paintGL uses client-side arrays
    // and GL_QUADS, which a core profile lacks.
    QSurfaceFormat format;
    format.setVersion(2, 1);
    format.setProfile(QSurfaceFormat::CompatibilityProfile);
    format.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
    setFormat(format);
    // Without tracking, Qt sends move events only while a button is down, and hovering would go
    // unnoticed.
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
    layout_.setBlockSize(5);
    delayedUpdateTimer_->setSingleShot(true);
    connect(delayedUpdateTimer_, &QTimer::timeout, this, [this] { delayedUpdate(); });
    reshape();
}

QVDiskBlockView::~QVDiskBlockView() = default;

void QVDiskBlockView::setMainController(QVMainController *controller) {
    // A null controller leaves the present callbacks in place. The lambdas hold a raw pointer, so
    // the controller must outlive their use.
    if (!controller) return;
    hoveringOverBlock = [controller](uint32_t block) { controller->hoveringOverBlock(block); };
    notHoveringOverBlock = [controller] { controller->notHoveringOverBlock(); };
    classifier = [controller] { return controller->classifier; };
}

void QVDiskBlockView::setMap(std::shared_ptr<QVHFSExtentMap> map) {
    map_ = std::move(map);
}

void QVDiskBlockView::setBitmap(JTBitmap *bitmap) {
    if (bitmap == bitmap_) return;
    bitmap_ = bitmap;
    redisplay();
}

void QVDiskBlockView::setDiskSize(uint32_t blocks) {
    layout_.diskSize = blocks;
    reshape();
}

void QVDiskBlockView::setBlockSize(uint32_t size) {
    layout_.setBlockSize(size);
    reshape();
    redisplay();
}

void QVDiskBlockView::reshape() {
    layout_.reshape(width(), height());
}

void QVDiskBlockView::redisplay() {
    ++redisplays_;
    update();
}

void QVDiskBlockView::goToBlock(uint32_t block) {
    if (layout_.goToBlock(block)) scrolled();
}

void QVDiskBlockView::goToLine(uint32_t line) {
    if (layout_.goToLine(line)) scrolled();
}

void QVDiskBlockView::scrolled() {
    redisplay();
    // The pointer now stands over another block.
    const QPoint at = mapFromGlobal(QCursor::pos());
    if (rect().contains(at)) pointerAt(at, true, false);
}

void QVDiskBlockView::selectCNID(uint32_t cnid) {
    if (selected_.select(cnid)) redisplay();
}

void QVDiskBlockView::deselectCNID(uint32_t cnid) {
    selected_.deselect(cnid);
    redisplay();
}

void QVDiskBlockView::deselectAll() {
    if (!selected_.deselectAll()) return;
    // The pointer state must forget its selected block together with the list.
    pointer_.gotSelectedBlock = false;
    redisplay();
}

void QVDiskBlockView::drawExtent(const extent_update &update) {
    drawExtent(update.start, update.count);
}

// The helper weighs the extent against the layout, the last paint and a pending update; an answer
// other than the two below does nothing. The delay is rounded up so that the timer does not fire
// early: 0.2504 s becomes 251 ms.
void QVDiskBlockView::drawExtent(uint64_t start, uint64_t count) {
    const QVExtentRedraw r =
        qvExtentRedraw(layout_, start, count, clock_(), lastUpdateTime_, updatePending_);
    if (r.kind == QVExtentRedraw::RedrawNow) {
        redisplay();
    } else if (r.kind == QVExtentRedraw::Schedule) {
        updatePending_ = true;
        delayedUpdateTimer_->start(int(std::ceil(r.delay * 1000)));
    }
}

void QVDiskBlockView::delayedUpdate() {
    // A paint made since the timer started has cleared the flag, and then no second one is needed.
    if (updatePending_) redisplay();
}

void QVDiskBlockView::initializeGL() {
    gl_ = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_1_1>(context());
    if (!gl_ || !gl_->initializeOpenGLFunctions()) {
        // A null gl_ makes paintGL return before its first GL call.
        gl_ = nullptr;
        return;
    }
    gl_->glClearColor(1, 1, 1, 1);
    gl_->glEnableClientState(GL_VERTEX_ARRAY);
    gl_->glEnableClientState(GL_COLOR_ARRAY);
}

void QVDiskBlockView::resizeGL(int, int) {
    reshape();
}

void QVDiskBlockView::resizeEvent(QResizeEvent *event) {
    // The layout is brought up to date here without relying on the base handler to reach resizeGL.
    reshape();
    QOpenGLWidget::resizeEvent(event);
}

void QVDiskBlockView::paintGL() {
    // Reset before the early returns, so a paint that draws no blocks still restarts the throttle.
    updatePending_ = false;
    lastUpdateTime_ = clock_();
    if (!gl_) return;
    const double w = width(), h = height();
    // One unit is one point, y upwards.
    gl_->glMatrixMode(GL_PROJECTION);
    gl_->glLoadIdentity();
    gl_->glOrtho(0, w, 0, h, -1, 1);
    gl_->glMatrixMode(GL_MODELVIEW);
    gl_->glLoadIdentity();
    // Line width counts device pixels while the projection counts points: at a ratio of 2, a width
    // of 2 gives a one-point line.
    gl_->glLineWidth(GLfloat(devicePixelRatioF()));

    tree_bitmap *free = bitmap_ ? bitmap_->bitmap() : nullptr;
    if (layout_.visibleLines == 0 || !free) {
        const QColor background = palette().color(QPalette::Window);
        gl_->glClearColor(background.redF(), background.greenF(), background.blueF(), 1);
        gl_->glClear(GL_COLOR_BUFFER_BIT);
        // White goes back as the clear colour because the normal path below clears without setting
        // one.
        gl_->glClearColor(1, 1, 1, 1);
        return;
    }
    gl_->glClear(GL_COLOR_BUFFER_BIT);
    const std::shared_ptr<QVClassificationEngine> engine = classifier ? classifier() : nullptr;
    const QVBlockPalette colours = QVBlockPalette::fromClassifier(engine.get());
    std::unique_ptr<QVExtentMapCursor> cursor =
        map_ ? QVExtentMapCursor::fromBlock(*map_, layout_.firstVisibleBlock()) : nullptr;
    std::vector<QVBlockExtent> outlined;
    // The builder hands over the quads in batches and collects the extents to outline on the way.
    // A vertex has two floats for position and four for colour, and a quad has four vertices, so
    // 100 quads draw 400.
    quads_->build(layout_, cursor.get(), free, colours, colors_, selected_.list(), &outlined,
                  [this](const float *vertices, const float *colors, int quads) {
                      gl_->glVertexPointer(2, GL_FLOAT, 0, vertices);
                      gl_->glColorPointer(4, GL_FLOAT, 0, colors);
                      gl_->glDrawArrays(GL_QUADS, 0, quads * 4);
                  });
    cursor.reset();

    const QColor selection = palette().color(QPalette::Highlight);
    // While the colour array is on, glDrawArrays takes colours from it and ignores glColor4f. It
    // is switched on again after the outlines because initializeGL does so only once.
    gl_->glDisableClientState(GL_COLOR_ARRAY);
    gl_->glColor4f(selection.redF(), selection.greenF(), selection.blueF(), 1);
    for (const QVBlockExtent &e : outlined)
        for (const QVOutlineLoop &loop : qvBlockOutline(layout_, e.start, e.count)) {
            gl_->glVertexPointer(2, GL_FLOAT, 0, loop.data());
            gl_->glDrawArrays(GL_LINE_LOOP, 0, GLsizei(loop.size()));
        }
    gl_->glEnableClientState(GL_COLOR_ARRAY);
    gl_->glFlush();
}

void QVDiskBlockView::pointerAt(QPointF point, bool hover, bool extend) {
    const QVBlockPointerReport r = qvBlockPointerMoved(pointer_, layout_, point.x(), point.y(),
                                                       hover, extend, map_ != nullptr);
    switch (r.kind) {
    case QVBlockPointerReport::None:
        break;
    case QVBlockPointerReport::Hovering:
        if (hoveringOverBlock) hoveringOverBlock(r.block);
        break;
    case QVBlockPointerReport::NotHovering:
        if (notHoveringOverBlock) notHoveringOverBlock();
        break;
    case QVBlockPointerReport::SelectedBlock:
        if (selectedBlockExtendSelection) selectedBlockExtendSelection(r.block, r.extend);
        break;
    case QVBlockPointerReport::DeselectAllFiles:
        if (deselectAllFiles) deselectAllFiles();
        break;
    }
}

namespace {

bool extends(const QMouseEvent *event) {
    return event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier);
}

} // namespace

void QVDiskBlockView::mousePressEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) pointerAt(event->position(), false, extends(event));
}

void QVDiskBlockView::mouseMoveEvent(QMouseEvent *event) {
    // A move event carries no single button, so the held ones are tested: dragging counts as
    // selecting, anything else as hovering.
    if (event->buttons() & Qt::LeftButton)
        pointerAt(event->position(), false, extends(event));
    else
        pointerAt(event->position(), true, false);
}

void QVDiskBlockView::leaveEvent(QEvent *event) {
    // A point outside the view stands for the pointer having left.
    pointerAt(QPointF(-1, -1), true, false);
    QOpenGLWidget::leaveEvent(event);
}
