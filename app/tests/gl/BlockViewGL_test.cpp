// The block view drawn by GL (Mesa under Xvfb) over a real volume, read back
// from the frame buffer; and the pictures of the block map's views for
// scripts/screenshots.sh.
#include "../AppFixture.h"
#include "../BlockMapVolume.h"

#include "app/views/QVBackgroundViews.h"
#include "app/views/QVDiskBlockView.h"
#include "app/views/QVDiskView.h"
#include "app/views/QVFileExtentsView.h"
#include "app/views/QVPanels.h"
#include "app/views/QVScrollyDiskBlockView.h"
#include "classification/QVClassificationEngine.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace apptest;

namespace {

// Draws the block map through the GL view and checks the result by sampling single pixels of the
// grabbed frame. The fixture owns the volume and the class engine and passes them to the view in
// setUp, so expected colours and block positions come from the same data the view draws. One test
// also drives the view's clock by hand to count redraws, one gives the view nothing to draw, and
// the last saves pictures and checks little else.
bool near(const QColor &a, const QColor &b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// The class is dereferenced unchecked, so the id must be one the engine knows. Only the first
// three components are used, as red, green and blue from 0 to 1.
QColor classColour(const QVClassificationEngine &engine, uint16_t id) {
    const float *c = engine.classFromID(id)->colorComponents();
    return QColor::fromRgbF(c[0], c[1], c[2]);
}

// Where PNG files go: KORVANE_SCREENSHOT_DIR, else the build's folder.
QString shotPath(const QString &name) {
    QString dir = qEnvironmentVariable("KORVANE_SCREENSHOT_DIR");
    // An unset variable and one set to nothing both read as empty, so either falls back to the
    // build's folder.
    if (dir.isEmpty()) dir = QStringLiteral(KORVANE_GL_SHOTS);
    QDir().mkpath(dir);
    return dir + QLatin1Char('/') + name;
}

// Member order matters: env is built from folder's path, so folder must be declared before it. The
// views are locals of the test bodies and are gone before the fixture, whose map, bitmap and
// engine they use.
class BlockViewGL : public testing::Test {
  protected:
    BlockViewGL() : env(folder.path()) {
        clearDefaults();
        engine = QVClassificationEngine::classificationEngineFromFile(
            folder.path() + QStringLiteral("/share/korvane/Default.classes"));
    }
    ~BlockViewGL() override { clearDefaults(); }

    // The map over the volume, its first file in class 1 and selected.
    void setUp(QVDiskBlockView &view, uint32_t blockSize, int w, int h) {
        // The ASSERT macros leave the function by a plain return, which is why this helper returns
        // void.
        ASSERT_TRUE(volume.ok()) << volume.error;
        ASSERT_TRUE(engine);
        ASSERT_TRUE(volume.firstFileExtent(&start, &count, &cnid));
        // The class is set before the view gets the map, so the first frame already has the file
        // in its class colour.
        volume.setDisplayClassOfFile(cnid, 1);
        view.resize(w, h);
        view.setBlockSize(blockSize);
        view.setDiskSize(volume.blocks);
        view.setMap(volume.map);
        view.setBitmap(volume.bitmap.get());
        // Captures the fixture and hands out its shared engine, the one classColour reads the
        // expected colours from.
        view.classifier = [this] { return engine; };
        view.selectCNID(cnid);
        view.show();
    }

    AppFolder folder;
    AppEnvironment env;
    std::shared_ptr<QVClassificationEngine> engine;
    BlockMapVolume volume;
    // The first file's first extent, as start block and length in blocks, and the file's id; setUp
    // fills them from the volume.
    uint32_t start = 0, count = 0, cnid = 0;
};

} // namespace

TEST_F(BlockViewGL, FrameBufferShowsClassFreeAndSelection) {
    QVDiskBlockView view;
    double now = 10;
    // The view reads time through this reference, so assigning to now moves its clock without any
    // waiting.
    view.setClock([&now] { return now; });
    setUp(view, 5, 400, 300);
    ASSERT_TRUE(view.blockIsVisible(start));
    const QImage shot = view.grabFramebuffer();
    ASSERT_FALSE(shot.isNull());
    shot.save(shotPath(QStringLiteral("blockview-gl.png")));
    // The view is laid out in points but the image is in device pixels, so each position sampled
    // below is multiplied by this ratio.
    const double dpr = shot.devicePixelRatio();
    ASSERT_EQ(shot.width(), int(400 * dpr));
    const uint32_t bpl = view.blocksPerLine();
    // The top row of a block's square (top-down: line l from 6 l + 1).
    auto topOf = [&](uint32_t block) {
        return QPoint(int((1 + (block % bpl) * 6 + 2) * dpr), int((6 * (block / bpl) + 1.5) * dpr));
    };
    // A block inside the file's first extent away from its outline.
    const uint32_t inside = count > 2 ? start + 1 : start;
    EXPECT_TRUE(near(shot.pixelColor(topOf(inside)), classColour(*engine, 1), 12))
        << shot.pixelColor(topOf(inside)).name().toStdString();
    const uint32_t free = volume.firstFreeBlock();
    ASSERT_LT(free, volume.blocks);
    // A free block scrolled out of sight has no pixel to sample, so the exact white check runs
    // only when it is visible.
    if (view.blockIsVisible(free)) {
        EXPECT_EQ(shot.pixelColor(topOf(free)), QColor(Qt::white));
    }
    // The outline's left edge half a point left of the first square.
    const QColor selection = view.palette().color(QPalette::Highlight);
    // The height is taken within the square, 3 points into its line. The x is the point just
    // before the square, 6 times the column where the square itself starts at 6 times the column
    // plus 1.
    const int lineY = int((6 * (start / bpl) + 3) * dpr);
    const int edgeX = int(6 * (start % bpl) * dpr);
    EXPECT_TRUE(near(shot.pixelColor(edgeX, lineY), selection, 30))
        << shot.pixelColor(edgeX, lineY).name().toStdString() << " want "
        << selection.name().toStdString();

    // Extent changes: at most one redraw a second, none for hidden blocks.
    const int before = view.redisplayCount();
    // Only 0.2 seconds after the frame drawn at 10, so a change to a visible block is left pending
    // and the redraw count stays as it was.
    now = 10.2;
    view.drawExtent(start, 1);
    EXPECT_TRUE(view.updatePending());
    view.drawExtent(start, 1);
    // Starts 10 blocks past the volume's end. The cast makes the sum 64 bits wide, so it cannot
    // wrap round to a low, visible block.
    view.drawExtent(uint64_t(volume.blocks) + 10, 5);
    EXPECT_EQ(view.redisplayCount(), before);
    // Now 1.5 seconds past the first frame, so the next change redraws within the call itself: no
    // event loop runs before the count is read.
    now = 11.5;
    view.drawExtent(start, 1);
    EXPECT_EQ(view.redisplayCount(), before + 1);
}

TEST_F(BlockViewGL, BadInputDrawsOnlyTheBackground) {
    QVDiskBlockView view;
    view.resize(100, 60);
    view.show();
    const QColor background = view.palette().color(QPalette::Window);
    EXPECT_TRUE(near(view.grabFramebuffer().pixelColor(50, 30), background, 2)); // no bitmap
    JTBitmap empty(nullptr);
    view.setBitmap(&empty);
    // A bitmap is present this time but the disk has no blocks, and the centre pixel must still be
    // the window colour.
    view.setDiskSize(0);
    EXPECT_TRUE(near(view.grabFramebuffer().pixelColor(50, 30), background, 2));
    // Nothing is compared for an empty view; the grab only has to return.
    view.resize(0, 0);
    view.grabFramebuffer();
}

// Pictures for scripts/screenshots.sh (written where KORVANE_SCREENSHOT_DIR
// says): the map at block sizes 1, 5 and 15 with a selected file, the strip
// during a run with its markers, the extents bar and the about panel.
TEST_F(BlockViewGL, Gallery) {
    for (uint32_t size : {1u, 5u, 15u}) {
        QVDiskBlockView view;
        setUp(view, size, 480, 320);
        const QImage shot = view.grabFramebuffer();
        EXPECT_FALSE(shot.isNull());
        shot.save(shotPath(QStringLiteral("blockmap-size%1.png").arg(size)));
    }

    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *strip = new QVDiskView(&window);
    strip->setFixedHeight(36);
    auto *blocks = new QVScrollyDiskBlockView(&window);
    layout->addWidget(strip);
    layout->addWidget(blocks, 1);
    window.resize(600, 360);
    // The two views are linked both ways before either has data, then get the disk size, map and
    // bitmap in the same order as in setUp.
    strip->setBlockView(blocks);
    blocks->setDiskView(strip);
    strip->classifier = [this] { return engine; };
    blocks->blockView()->classifier = [this] { return engine; };
    blocks->setDiskSize(volume.blocks);
    blocks->setMap(volume.map);
    blocks->setBitmap(volume.bitmap.get());
    strip->setDiskSize(volume.blocks);
    strip->setMap(volume.map);
    strip->setBitmap(volume.bitmap.get());
    strip->setDisplaysReadWritePointers(true);
    // On a volume of 1000 blocks the read marker would stand at 750 and the write marker at 200,
    // far enough apart to tell them in the picture.
    strip->setReadPointer(volume.blocks * 3 / 4);
    strip->setWritePointer(volume.blocks / 5);
    window.show();
    blocks->scrollToBlock(volume.blocks / 2);
    // The strip renders on its own thread, so events are run for at least half a second and then
    // until no render is left; a grab straight after show() could miss the finished strip.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 500 || strip->rendering()) QApplication::processEvents();
    window.grab().save(shotPath(QStringLiteral("strip-during-run.png")));

    QVFileExtentsView bar;
    bar.resize(24, 160);
    bar.setTotalSize(100);
    QVariantList extents;
    // Gives six extents of 12 blocks, at file blocks 0, 15 and so on to 75, which leaves 3
    // uncovered blocks after each. On disk they start at 4000, 4105 and so on to 4525, so no two
    // adjoin.
    for (uint64_t b = 0, i = 0; b < 90; b += 15, ++i)
        extents.append(QVariantMap{{QStringLiteral("FileBlock"), qulonglong(b)},
                                   {QStringLiteral("DiskBlock"), qulonglong(4000 + 7 * b)},
                                   {QStringLiteral("BlockCount"), qulonglong(12)}});
    bar.setExtents(extents);
    bar.grab().save(shotPath(QStringLiteral("extents-bar.png")));

    QVAboutPanel about;
    auto *aboutLayout = new QVBoxLayout(&about);
    auto *background = new JTGradientBackgroundView(&about);
    // Without margins the gradient reaches the panel's edges; the logo and label lie in a second
    // layout on the gradient itself.
    aboutLayout->setContentsMargins(0, 0, 0, 0);
    aboutLayout->addWidget(background);
    auto *inner = new QVBoxLayout(background);
    auto *logo = new QVLogoView(background);
    logo->setFixedSize(96, 96);
    inner->addWidget(logo, 0, Qt::AlignHCenter);
    inner->addWidget(new QLabel(QStringLiteral("Korvane 5.0.0 (500)"), background), 0,
                     Qt::AlignHCenter);
    about.resize(280, 200);
    about.grab().save(shotPath(QStringLiteral("about-panel.png")));
}
