// The block map's Qt views on the offscreen platform: the strip over a real
// volume, the scrolling container's commands and block size, the small
// views' pixels.
#include "AppFixture.h"
#include "BlockMapVolume.h"

#include "app/blockmap/QVStripPicture.h"
#include "app/views/JTWindow.h"
#include "app/views/QVBackgroundViews.h"
#include "app/views/QVColorIndicator.h"
#include "app/views/QVDiskView.h"
#include "app/views/QVFileExtentsView.h"
#include "app/views/QVMainView.h"
#include "app/views/QVPanels.h"
#include "app/views/QVScrollyDiskBlockView.h"
#include "app/views/QVTableCellViews.h"
#include "classification/QVClassificationEngine.h"
#include "libfsutils/tree_bitmap.h"

#include "InterfaceKit/JTFadeView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollBar>
#include <gtest/gtest.h>

using namespace apptest;

namespace {

JTUserDefaults &defaults() {
    return JTUserDefaults::standardUserDefaults();
}

// Runs the event loop until the condition holds; the limit only ends a
// failing test, so it is generous for a loaded machine.
template <class Condition> bool waitFor(Condition done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 30000)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

QColor pixel(const QImage &image, int x, int y) {
    return image.pixelColor(x, y);
}

bool near(const QColor &a, const QColor &b, int tolerance = 2) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

bool hasColour(const QImage &image, const QColor &colour) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (near(image.pixelColor(x, y), colour, 40) && image.pixelColor(x, y).alpha() > 200)
                return true;
    return false;
}

class BlockMapViews : public testing::Test {
  protected:
    BlockMapViews() : env(folder.path()) {
        clearDefaults();
        engine = QVClassificationEngine::classificationEngineFromFile(
            folder.path() + QStringLiteral("/share/korvane/Default.classes"));
    }
    ~BlockMapViews() override { clearDefaults(); }

    AppFolder folder;
    AppEnvironment env;
    std::shared_ptr<QVClassificationEngine> engine;
};

} // namespace

TEST_F(BlockMapViews, StripRendersTheVolumeAndSchedulesOneDelayedRender) {
    BlockMapVolume volume;
    ASSERT_TRUE(volume.ok()) << volume.error;
    ASSERT_TRUE(engine);
    uint32_t start = 0, count = 0, cnid = 0;
    ASSERT_TRUE(volume.firstFileExtent(&start, &count, &cnid));
    volume.setDisplayClassOfFile(cnid, 1);

    QVScrollyDiskBlockView blocks;
    blocks.resize(300, 200);
    blocks.awakeFromNib(nullptr);
    blocks.setDiskSize(volume.blocks);
    QVDiskView strip;
    strip.resize(200, 36);
    strip.setBlockView(&blocks);
    blocks.setDiskView(&strip);
    strip.classifier = [this] { return engine; };
    double now = 100;
    strip.setClock([&now] { return now; });
    strip.setUpdateDelay(0.05);
    strip.setDiskSize(volume.blocks);
    strip.setMap(volume.map);
    strip.setBitmap(volume.bitmap.get());

    // The first draw paints free space and starts a render; its swap shows
    // the extents, exactly as the row painter paints them.
    strip.grab();
    std::vector<uint32_t> freeOnly(qvStripRowBytes(200) / 4);
    qvStripFreeSpacePicture(freeOnly.data(), 200, volume.blocks, volume.bitmap->bitmap());
    ASSERT_TRUE(waitFor([&] { return strip.rendersStarted() == 1 && !strip.rendering(); }));
    std::vector<uint32_t> expected(qvStripRowBytes(200) / 4);
    auto cursor = QVExtentMapCursor::fromStart(*volume.map);
    qvStripRenderExtents(expected.data(), 200, volume.blocks, *cursor,
                         QVBlockPalette::fromClassifier(engine.get()), nullptr);
    cursor.reset();
    expected.resize(200);
    ASSERT_TRUE(waitFor([&] { return strip.shownPixels() == expected; }));
    EXPECT_NE(std::vector<uint32_t>(freeOnly.begin(), freeOnly.begin() + 200), expected);

    // Asked three times inside the delay: one render, scheduled.
    now = 100.02;
    strip.update();
    strip.update();
    strip.update();
    EXPECT_TRUE(strip.updatePending());
    EXPECT_EQ(strip.rendersStarted(), 1);
    now = 101;
    ASSERT_TRUE(waitFor([&] { return strip.rendersStarted() == 2 && !strip.rendering(); }));
    QApplication::processEvents();
    EXPECT_FALSE(strip.updatePending());
    EXPECT_EQ(strip.rendersStarted(), 2);

    // A click scrolls the block map to the block under it.
    const int perLine = int(blocks.blockView()->blocksPerLine());
    ASSERT_GT(blocks.blockView()->totalLines(), blocks.blockView()->visibleLines());
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(151, 10), QPointF(151, 10), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&strip, &press);
    const uint32_t block = uint32_t(150.0 * (double(volume.blocks) / 200));
    QVBlockMapLayout want = blocks.blockView()->layout();
    want.goToBlock(block);
    EXPECT_EQ(blocks.blockView()->firstLine(), want.firstLine);
    EXPECT_TRUE(blocks.blockIsVisible(block));
    EXPECT_GT(perLine, 0);
}

TEST_F(BlockMapViews, StripMarkersAndEdgeCases) {
    BlockMapVolume volume;
    ASSERT_TRUE(volume.ok()) << volume.error;
    QVDiskView strip;
    strip.resize(200, 36);
    strip.setDiskSize(volume.blocks);
    strip.setBitmap(volume.bitmap.get());
    const QColor green(0, 150, 40), red(205, 20, 20);

    // Before the first read and write the markers lie beyond the right end.
    strip.setDisplaysReadWritePointers(true);
    EXPECT_EQ(strip.readPointer(), QVDiskView::kNoPosition);
    QImage shot = strip.grab().toImage();
    EXPECT_FALSE(hasColour(shot, green));
    EXPECT_FALSE(hasColour(shot, red));
    strip.setReadPointer(volume.blocks / 2);
    strip.setWritePointer(volume.blocks / 4);
    shot = strip.grab().toImage();
    EXPECT_TRUE(near(pixel(shot, 100, 1), green, 60));
    EXPECT_TRUE(near(pixel(shot, 50, 1), red, 60));
    // Turning them off and on again forgets the positions.
    strip.setDisplaysReadWritePointers(false);
    strip.setDisplaysReadWritePointers(true);
    EXPECT_EQ(strip.writePointer(), QVDiskView::kNoPosition);

    // An unbuilt map: the free-space picture stays; no render starts.
    auto unbuilt = std::make_shared<QVHFSExtentMap>(nullptr);
    strip.setMap(unbuilt);
    strip.flushCachedImage();
    strip.grab();
    QApplication::processEvents();
    EXPECT_EQ(strip.rendersStarted(), 0);
    std::vector<uint32_t> freeOnly(qvStripRowBytes(200) / 4);
    qvStripFreeSpacePicture(freeOnly.data(), 200, volume.blocks, volume.bitmap->bitmap());
    freeOnly.resize(200);
    EXPECT_EQ(strip.shownPixels(), freeOnly);

    // No bitmap, no volume, no width: the background, nothing else.
    QVDiskView empty;
    empty.resize(0, 36);
    empty.grab();
    empty.resize(100, 36);
    empty.setDiskSize(0);
    tree_bitmap *none = tb_create();
    JTBitmap noBlocks(none);
    empty.setBitmap(&noBlocks);
    shot = empty.grab().toImage();
    EXPECT_EQ(empty.shownPixels(), std::vector<uint32_t>(100, kQVStripWhite));
}

TEST_F(BlockMapViews, ScrollingCommandsBlockSizeAndScroller) {
    // A stored 0 gives 5-point squares at start-up (a change reaches the view
    // through the window: WindowControls.ViewMenuBlockSizesReachTheMapAtOnce).
    defaults().setIntegerForKey(0, QStringLiteral("diskViewBlockSize"));
    QVScrollyDiskBlockView view;
    view.resize(120, 100);
    view.awakeFromNib(nullptr);
    EXPECT_EQ(view.blockView()->blockSize(), 5u);

    // Without a bitmap the scroller is off and full.
    EXPECT_FALSE(view.verticalScrollBar()->isEnabled());
    tree_bitmap *none = tb_create();
    JTBitmap bitmap(none);
    view.setBitmap(&bitmap);
    EXPECT_TRUE(view.verticalScrollBar()->isEnabled());

    view.setDiskSize(100000);
    QVDiskBlockView *map = view.blockView();
    const uint32_t T = map->totalLines(), V = map->visibleLines();
    ASSERT_GT(T, V);
    auto key = [&](int k) {
        QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
        view.keyPressEvent(&press);
        return map->firstLine();
    };
    EXPECT_EQ(key(Qt::Key_End), T - V);
    EXPECT_EQ(view.scrollerState(), (QVScrollerState{1.0, double(V) / T}));
    EXPECT_EQ(view.verticalScrollBar()->value(), view.verticalScrollBar()->maximum());
    EXPECT_EQ(key(Qt::Key_PageDown), T - V);
    EXPECT_EQ(key(Qt::Key_Up), T - V - 1);
    EXPECT_EQ(key(Qt::Key_PageDown), T - V);
    EXPECT_EQ(key(Qt::Key_Home), 0u);
    EXPECT_EQ(key(Qt::Key_Up), 0u);
    EXPECT_EQ(key(Qt::Key_Down), 1u);
    EXPECT_EQ(key(Qt::Key_PageUp), 0u);
    view.scrollToLine((T - V) / 2);
    EXPECT_DOUBLE_EQ(view.scrollerState().value, double((T - V) / 2) / (T - V));

    // Everything fits: every command stays on line 0, the knob is full.
    view.setDiskSize(10);
    EXPECT_EQ(key(Qt::Key_End), 0u);
    EXPECT_EQ(key(Qt::Key_PageDown), 0u);
    EXPECT_EQ(view.scrollerState(), (QVScrollerState{0, 1}));
    view.setBitmap(nullptr);
}

TEST_F(BlockMapViews, SmallViewsPixels) {
    // The extents bar: two bands, even and odd; light grey where no extent is.
    QVFileExtentsView bar;
    bar.resize(20, 102);
    bar.setTotalSize(100);
    auto extent = [](uint64_t fileBlock, uint64_t count) {
        return QVariantMap{{QStringLiteral("FileBlock"), qulonglong(fileBlock)},
                           {QStringLiteral("DiskBlock"), qulonglong(1000 + fileBlock)},
                           {QStringLiteral("BlockCount"), qulonglong(count)}};
    };
    bar.setExtents({extent(0, 40), extent(40, 40)});
    QImage shot = bar.grab().toImage();
    EXPECT_TRUE(near(pixel(shot, 10, 20), QColor(153, 153, 204)));
    EXPECT_TRUE(near(pixel(shot, 10, 60), QColor(102, 102, 136)));
    EXPECT_TRUE(near(pixel(shot, 10, 95), QColor(170, 170, 170)));
    EXPECT_TRUE(near(pixel(shot, 0, 20), QColor(170, 170, 170)));
    bar.setExtents({});
    shot = bar.grab().toImage();
    EXPECT_TRUE(near(pixel(shot, 10, 20), QColor(170, 170, 170)));

    // The swatch: the lower right triangle a third darker.
    QVColorIndicator swatch;
    swatch.resize(20, 20);
    swatch.setColor(QColor(255, 0, 0));
    shot = swatch.grab().toImage();
    EXPECT_TRUE(near(pixel(shot, 4, 4), QColor(255, 0, 0)));
    EXPECT_TRUE(near(pixel(shot, 15, 15), QColor(171, 0, 0)));
    EXPECT_TRUE(near(pixel(shot, 0, 10), QColor(128, 128, 128)));
    QVKeyTableCellView cell;
    cell.setColorIndicator(&swatch);
    EXPECT_EQ(cell.colorIndicator(), &swatch);

    // The gradient: 0.9 at the bottom, 0.95 at the top.
    JTGradientBackgroundView gradient;
    gradient.resize(10, 100);
    shot = gradient.grab().toImage();
    EXPECT_TRUE(near(pixel(shot, 5, 99), QColor(230, 230, 230)));
    EXPECT_TRUE(near(pixel(shot, 5, 0), QColor(242, 242, 242)));
    EXPECT_TRUE(near(pixel(shot, 5, 50), QColor(236, 236, 236)));

    // With miniaturising disabled a new window has no minimise button.
    JTWindow::setMiniaturizeDisabledForTesting(true);
    {
        JTWindow window;
        EXPECT_FALSE(window.windowFlags() & Qt::WindowMinimizeButtonHint);
    }
    JTWindow::setMiniaturizeDisabledForTesting(false);
}

TEST_F(BlockMapViews, OverlayAndPanels) {
    QVMainView main;
    main.resize(200, 100);
    auto *fade = new JTFadeView(&main);
    main.setContent(fade);
    main.awakeFromNib();
    EXPECT_EQ(main.fadeView(), fade);
    EXPECT_TRUE(fade->useImage());
    QLabel overlay(QStringLiteral("Nothing selected"));
    main.showOverlay(&overlay, false);
    EXPECT_TRUE(main.showingOverlay());
    EXPECT_EQ(overlay.parentWidget(), &main);
    EXPECT_EQ(fade->fadeState(), JTFadeView::Hidden);
    main.show();
    EXPECT_EQ(overlay.geometry(), main.rect()); // pinned to the edges
    main.showOverlay(&overlay, false);          // already shown: nothing
    EXPECT_EQ(main.overlayView(), &overlay);
    main.hideOverlay();
    EXPECT_FALSE(main.showingOverlay()); // fading in
    ASSERT_TRUE(waitFor([&] { return main.overlayView() == nullptr; }));
    EXPECT_EQ(overlay.parentWidget(), nullptr);
    // (The completion sound's chooser is pressed in
    // WindowControls.CompletionSoundIsChosenFromTheGeneralPane.)
}
