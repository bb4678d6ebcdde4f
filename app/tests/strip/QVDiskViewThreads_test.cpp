// The whole-volume strip's render thread against the main thread and the
// disk controller's worker, built without the rest of the window so that it
// also runs under ThreadSanitizer: renders asked for again and dropped
// half-way, the markers moved while the strip renders and draws, the strip
// destroyed while its thread paints. The
// strip's pixels and its clicks are tested with the window's views.
#include "app/blockmap/QVBlockExtentCursor.h"
#include "app/blockmap/QVStripPicture.h"
#include "app/tests/BlockMapVolume.h"
#include "app/views/QVDiskView.h"
#include "app/views/QVScrollyDiskBlockView.h"

#include "JTApp/JTBundle.h"
#include "JTApp/testing/JTTestMain.h"
#include "classification/QVClassificationEngine.h"

#include <QApplication>
#include <QElapsedTimer>

#include <atomic>
#include <thread>

// Clicks scroll a block view, which this program does not build; no test
// here clicks.
void QVScrollyDiskBlockView::scrollToBlock(uint32_t) {}

using apptest::BlockMapVolume;

namespace {

// Runs the event loop until the condition holds; the limit only ends a
// failing test, so it is generous for a loaded machine.
template <class Condition> bool waitFor(Condition done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 30000)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

std::shared_ptr<QVClassificationEngine> defaultClasses() {
    return QVClassificationEngine::classificationEngineFromFile(
        QStringLiteral(KORVANE_SOURCE_DIR "/share/korvane/Default.classes"));
}

// The row the strip must end up showing: the extents as the row painter
// paints them over the whole volume.
std::vector<uint32_t> expectedRow(const BlockMapVolume &volume,
                                  const std::shared_ptr<QVClassificationEngine> &engine,
                                  int width) {
    std::vector<uint32_t> row(qvStripRowBytes(width) / 4);
    auto cursor = QVExtentMapCursor::fromStart(*volume.map);
    qvStripRenderExtents(row.data(), width, volume.blocks, *cursor,
                         QVBlockPalette::fromClassifier(engine.get()), nullptr);
    row.resize(size_t(width));
    return row;
}

class StripThreads : public testing::Test {
  protected:
    StripThreads() {
        // The marker images and the built-in rules come from the
        // repository's resources.
        JTBundle::mainBundle().setBundlePath(QStringLiteral(KORVANE_SOURCE_DIR));
        engine = defaultClasses();
    }
    std::shared_ptr<QVClassificationEngine> engine;
};

TEST_F(StripThreads, RendersDroppedAndAskedForAgainWhileTheWorkerMovesTheMarkers) {
    BlockMapVolume volume;
    ASSERT_TRUE(volume.ok()) << volume.error;
    ASSERT_TRUE(engine);
    uint32_t start = 0, count = 0, cnid = 0;
    ASSERT_TRUE(volume.firstFileExtent(&start, &count, &cnid));
    volume.setDisplayClassOfFile(cnid, 1);
    // Walked before the strip's thread starts: walks in block order set the
    // extents' drawing parity as they go.
    const std::vector<uint32_t> expected = expectedRow(volume, engine, 400);

    QVDiskView strip;
    strip.resize(400, 36);
    strip.classifier = [this] { return engine; };
    strip.setUpdateDelay(0);
    strip.setDiskSize(volume.blocks);
    strip.setMap(volume.map);
    strip.setBitmap(volume.bitmap.get());
    strip.setDisplaysReadWritePointers(true);

    // The worker reports where it reads and writes while the strip draws.
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        for (uint64_t block = 0; !stop.load(); block = (block + 7) % volume.blocks) {
            strip.setReadPointer(block);
            strip.setWritePointer(volume.blocks - 1 - block);
            std::this_thread::yield();
        }
    });

    // Renders started, asked for again while one runs and dropped half-way;
    // each draw reads the markers.
    for (int round = 0; round < 40; ++round) {
        strip.grab();
        strip.update();
        if (round % 3 == 0) strip.flushCachedImage();
        QApplication::processEvents();
    }
    ASSERT_TRUE(waitFor([&] { return !strip.rendering(); }));

    // Asked once more when all is still, the strip shows the volume as it
    // now is.
    strip.flushCachedImage();
    strip.grab();
    EXPECT_TRUE(waitFor([&] { return strip.shownPixels() == expected; }));
    EXPECT_GT(strip.rendersStarted(), 1);
    stop = true;
    worker.join();
    EXPECT_LT(strip.readPointer(), volume.blocks);
}

TEST_F(StripThreads, DestroyedWhileItsThreadRenders) {
    BlockMapVolume volume;
    ASSERT_TRUE(volume.ok()) << volume.error;
    ASSERT_TRUE(engine);
    for (int round = 0; round < 5; ++round) {
        auto strip = std::make_unique<QVDiskView>();
        strip->resize(2000, 36);
        strip->classifier = [this] { return engine; };
        strip->setUpdateDelay(0);
        strip->setDiskSize(volume.blocks);
        strip->setMap(volume.map);
        strip->setBitmap(volume.bitmap.get());
        strip->grab(); // paints free space and starts the render
        EXPECT_EQ(strip->rendersStarted(), 1);
        strip.reset();
        // The swap the render posted goes with the strip.
        QApplication::processEvents();
    }
}

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return runAllTests<QApplication>(argc, argv);
}
