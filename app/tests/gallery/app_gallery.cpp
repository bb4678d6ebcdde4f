// Renders the main window and every picture of the style kit to PNG files
// for review: app_gallery OUTPUT-FOLDER. The window is set up as at start-up
// with stand-ins for the outside services; its log shows a line of each
// level and a rule. Then the window with the log collapsed, the preference
// window on each pane, the Jump to File sheet and the About panel.
#include "../AppFixture.h"
#include "../ProgressTestSupport.h"

#include "DiskServices/JTDiskArbitration.h"
#include "InterfaceKit/JTPreferencePanel.h"
#include "InterfaceKit/JTXCStatusBar.h"
#include "JTApp/JTApplication.h"
#include "app/log/QVMessageLogController.h"
#include "app/style/QVStyleKit.h"
#include "app/views/QVMainWindow.h"
#include "app/views/QVPanels.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "platform/diskarb/memory_backend.h"
#include "volume/QVCompressionInfoComputer.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFont>
#include <QLineEdit>
#include <QPainter>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// One picture on a white tile, its name's file at the scale.
void savePicture(const QString &folder, const QString &name, const QIcon &icon, QSize design,
                 qreal scale) {
    // The design gets a margin of 4 on each side before scaling: a 24 by 24 design at 2 gives a 64
    // by 64 image with the picture at 8, 8.
    QImage image((design + QSize(8, 8)) * scale, QImage::Format_ARGB32);
    image.fill(Qt::white);
    {
        QPainter p(&image);
        // Asking for a device pixel ratio of 1.0 counts the pixmap in real pixels, so the scale is
        // applied once, through the requested size.
        p.drawPixmap(QPointF(4 * scale, 4 * scale), icon.pixmap(design * scale, 1.0));
    }
    image.save(QStringLiteral("%1/%2@%3x.png").arg(folder, name).arg(int(scale)));
}

void saveLogo(const QString &folder, qreal scale) {
    const QSize size = QVStyleKit::kLogoSize * scale;
    QImage image(size, QImage::Format_ARGB32);
    image.fill(QColor(0xdd, 0xdd, 0xdd));
    {
        QPainter p(&image);
        // The logo is drawn afresh through a scaled painter, not enlarged from a finished picture.
        p.scale(scale, scale);
        QVStyleKit::drawKorvane5Logo(p);
    }
    image.save(QStringLiteral("%1/logo@%2x.png").arg(folder).arg(int(scale)));
}

void saveWindow(QVMainController &controller, const QString &base) {
    for (qreal scale : {1.0, 2.0}) {
        // The pixmap holds size times scale pixels and is then told its ratio, so the window
        // renders at its usual logical size with finer detail: 1000 by 820 at 2 becomes 2000 by
        // 1640 pixels. The base carries no extension, since the scale and .png are added here.
        QPixmap shot(controller.mainWindow->size() * scale);
        shot.setDevicePixelRatio(scale);
        shot.fill(Qt::white);
        controller.mainWindow->render(&shot);
        shot.save(QStringLiteral("%1@%2x.png").arg(base).arg(int(scale)));
    }
}

// The window during a run on a volume of ten fragmented files read by the
// real read job: the status line with its estimate, the statistics and the
// list; then paused.
void saveRunAndPause(const QString &out) {
    // Declared before the fixture that reads the image, so the folder is destroyed after it.
    hfs_test::TempDir dir;
    const std::string image = dir.path() + "/run.img";
    {
        hfs_test::BuilderOptions o;
        o.size = 16 << 20;
        o.volume_name = "Macintosh HD";
        hfs_test::ImageBuilder b(o);
        const char *names[] = {"Mail Index.db",       "Photos Library.photoslibrary",
                               "iTunes Library.itl",  "Xcode.dmg",
                               "Safari History.db",   "swapfile0",
                               "Movie.mov",           "Archive.zip",
                               "Backup.sparsebundle", "Notes.sqlite",
                               "readme.txt",          "small.png"};
        for (int i = 0; i < 12; ++i) {
            // The first ten files get 12 down to 3 fragments and the last two get one. Each
            // fragment is an extent of 2 with 2 * 4096 bytes of content, so the first file holds
            // 12 * 2 * 4096 = 98304 bytes.
            const uint32_t fragments = i < 10 ? uint32_t(12 - i) : 1;
            b.add_file(hfs_test::ImageBuilder::kRoot, names[i],
                       std::string(size_t(fragments) * 2 * 4096, char('a' + i)),
                       std::vector<uint32_t>(fragments, 2));
        }
        std::string error;
        if (!b.write(image, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return;
        }
    }
    apptest::ProgressFixture run;
    QVMainController &c = *run.controller;
    run.readImage(image);
    // There may be no summary. When there is one, its work has to end first, or the statistics
    // would be pictured half counted.
    if (auto summary = run.job().compressionInfoComputer())
        apptest::runMainUntil([&] { return !summary->running(); });
    c.updatedStats();
    // No defragmenting job is started here; the progress and the estimate are put in by hand,
    // which makes the picture the same each time.
    c.QVMCsetProgressInfo({{QStringLiteral("Text"), QStringLiteral("Defragmenting")},
                           {QStringLiteral("Progress"), 40.0}});
    c.setTimeEstimate(QStringLiteral("about an hour remaining"));
    c.mainWindow->resize(1000, 820);
    c.mainWindow->show();
    c.tabView->setCurrentIndex(0);
    QApplication::processEvents();
    saveWindow(c, out + QStringLiteral("/run"));
    // The busy flag is also set by hand, so that the pause arrives at a controller that counts
    // itself as busy.
    c.weAreBusy = true;
    c.QVMC_didPause();
    QApplication::processEvents();
    saveWindow(c, out + QStringLiteral("/paused"));
}

// A run paused for cooling (the status line with the temperature), and the
// warning sheet of a drive that cannot report its temperature.
void saveThermal(const QString &out) {
    apptest::AppFolder folder;
    apptest::AppEnvironment env(folder.path());
    std::vector<uint8_t> smart(iokit::kATABlockSize);
    iokit::smart_data_for_temperature(61, smart.data());
    // The reading of 61 is one above the overheat threshold of 60 set below, and the data is not
    // changed afterwards, so it does not sink to the end threshold of 55.
    env.smart->set_disk("sdb", {std::nullopt, smart, 0});
    QVMainController c;
    c.awakeFromNib();
    c.applicationDidFinishLaunching();
    c.mainWindow->resize(1000, 820);
    c.mainWindow->show();
    c.weAreBusy = true;
    c.QVMCsetProgressInfo({{QStringLiteral("Text"), QStringLiteral("Defragmenting")},
                           {QStringLiteral("Progress"), 40.0}});
    c.thermalMonitor =
        JTDiskTemperatureMonitor::temperatureMonitorForBSDDevice(QStringLiteral("sdb"));
    c.thermalMonitor->setOverheatThreshold(60);
    c.thermalMonitor->setOverheatEndThreshold(55);
    c.startThermalMonitor();
    c.QVMC_didPause();
    QApplication::processEvents();
    saveWindow(c, out + QStringLiteral("/cooling"));
    // The cooling picture is done; the sheet that follows is for the opposite case, a drive
    // without a temperature, so the monitor goes first.
    c.dropThermalMonitor();
    // The callback does nothing, because only the look of the sheet matters and not which button
    // is passed in afterwards.
    c.showThermalMonitorWarningSheet([](int) {});
    QApplication::processEvents();
    c.thermalMonitorWarningSheet->grab().save(out + QStringLiteral("/thermal-sheet@1x.png"));
    c.thermalMonitorWarningSheetButtonPressed(1);
    // Takes back the flag set by hand above before the controller is destroyed.
    c.weAreBusy = false;
}

// One top-level widget at 1x and 2x.
void saveWidget(QWidget *widget, const QString &base) {
    // Uses the widget's size as it is now, so callers show the widget and let pending events run
    // before calling.
    for (qreal scale : {1.0, 2.0}) {
        QPixmap shot(widget->size() * scale);
        shot.setDevicePixelRatio(scale);
        shot.fill(Qt::white);
        widget->render(&shot);
        shot.save(QStringLiteral("%1@%2x.png").arg(base).arg(int(scale)));
    }
}

// The log collapsed, the preference window on each of its own panes, the
// Jump to File sheet and the About panel.
void saveWindowParts(QVMainController &c, const QString &out) {
    // The picture shows a collapsed log only if the log is open on entry. The second toggle puts
    // it back for whatever comes next.
    c.toggleLog();
    QApplication::processEvents();
    saveWindow(c, out + QStringLiteral("/mainwindow-log-collapsed"));
    c.toggleLog();

    c.orderFrontPreferencePanel();
    for (const QString &id : c.preferencePaneIdentifiers()) {
        // The identifiers also name the gaps and separators between panes, which have nothing to
        // select.
        if (JTPreferencePanel::isSpaceOrSeparator(id)) continue;
        c.preferencePanel->setSelectedPrefPane(id);
        // The frame's animation ends before the pane's view is put in.
        apptest::runMainUntil([&] { return !c.preferencePanel->isSwitching(); });
        QApplication::processEvents();
        QString name = id;
        name.replace(QLatin1Char(' '), QLatin1Char('-'));
        name.remove(QLatin1Char('{')).remove(QLatin1Char('}'));
        saveWidget(c.preferencePanel, out + QStringLiteral("/preferences-") + name);
    }
    c.preferencePanel->hide();

    c.runJumpToFilePanel();
    // Filled in once the sheet is open, so that opening it cannot overwrite these values.
    c.jumpToFilePopUpButton->setCurrentIndex(2);
    c.jumpToFileTextField->setText(QStringLiteral("4096"));
    QApplication::processEvents();
    saveWidget(c.jumpToFilePanel, out + QStringLiteral("/jump-to-file"));
    c.cancelSheet();

    c.orderFrontAboutPanel();
    QApplication::processEvents();
    saveWidget(c.aboutPanel, out + QStringLiteral("/about"));
    c.aboutPanel->hide();
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: app_gallery OUTPUT-FOLDER\n");
        return 2;
    }
    // Qt picks its platform plugin while the application object is built, so this has to come
    // first. With it the gallery needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    JTSafeDispatchApplication<QApplication> app(argc, argv);
    // A fixed font and size keep the text from following the desktop's default.
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    QTemporaryDir settings;
    // QSettings objects made earlier would keep their old path, so this precedes the first
    // controller. The temporary folder lives until main returns.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    JTDiskArbitration::setBackend(apptest::diskBackend());
    const QString out = QString::fromLocal8Bit(argv[1]);
    // Creates the output folder as well, being its parent; the save functions create no folders
    // themselves.
    QDir().mkpath(out + QStringLiteral("/stylekit"));

    // A fixed highlight colour, so the glyphs do not vary with the system's setting.
    const QColor highlight(0, 99, 225);
    using namespace QVStyleKit;
    // Holds addresses of the icons, which both the single files and the sheet below use, so the
    // style kit's references must stay valid throughout.
    const std::pair<const char *, const QIcon *> fixed[] = {
        {"key", &imageOfKey()},
        {"file", &imageOfFile()},
        {"disk", &imageOfDisk()},
        {"selectedKey", &imageOfSelectedKey()},
        {"selectedFile", &imageOfSelectedFile()},
        {"selectedDisk", &imageOfSelectedDisk()},
        {"info", &imageOfInfo()},
        {"warning", &imageOfWarning()},
        {"error", &imageOfError()}};
    using Glyph = QIcon (*)(const QColor &, bool, bool);
    const std::pair<const char *, Glyph> glyphs[] = {
        {"leftSidebar", imageOfLeftSidebarWithSystemHighlightColor},
        {"bottomBar", imageOfBottomBarWithSystemHighlightColor},
        {"rightSidebar", imageOfRightSidebarWithSystemHighlightColor},
        {"go", imageOfGoWithSystemHighlightColor},
        {"stop", imageOfStopWithSystemHighlightColor}};
    for (qreal scale : {1.0, 2.0}) {
        for (const auto &[name, icon] : fixed)
            savePicture(out + QStringLiteral("/stylekit"), QLatin1String(name), *icon, kTabIconSize,
                        scale);
        for (const auto &[name, glyph] : glyphs)
            for (auto [state, disabled, highlit] :
                 {std::tuple{"plain", false, false}, std::tuple{"highlit", false, true},
                  std::tuple{"disabled", true, false}})
                savePicture(out + QStringLiteral("/stylekit"),
                            QStringLiteral("%1-%2").arg(QLatin1String(name), QLatin1String(state)),
                            glyph(highlight, disabled, highlit), kGlyphSize, scale);
        saveLogo(out + QStringLiteral("/stylekit"), scale);
    }
    // One sheet of every picture at 4x for a quick look.
    {
        // A cell is 24 * 4 + 12 = 108 pixels, leaving 6 on each side of a 96 pixel picture, so the
        // sheet is 1080 by 324. A design wider than 24 would run into its neighbour.
        const int cell = 24 * 4 + 12;
        QImage sheet(cell * 10, cell * 3, QImage::Format_ARGB32);
        sheet.fill(QColor(0xf4, 0xf4, 0xf4));
        QPainter p(&sheet);
        int x = 0;
        // This row does not wrap: nine icons fit in its ten cells, and an eleventh would fall off
        // the sheet.
        for (const auto &[name, icon] : fixed) {
            p.drawPixmap(x * cell + 6, 6, icon->pixmap(kTabIconSize * 4, 1.0));
            ++x;
        }
        int y = 1;
        x = 0;
        for (const auto &[name, glyph] : glyphs)
            for (auto [disabled, highlit] :
                 {std::pair{false, false}, std::pair{false, true}, std::pair{true, false}}) {
                p.drawPixmap(x * cell + 6, y * cell + 6,
                             glyph(highlight, disabled, highlit).pixmap(kGlyphSize * 4, 1.0));
                // The 15 glyph pictures fill row 1 and half of row 2, ending at x = 5, y = 2. The
                // logo then starts in the next free cell, at 5 * 108 + 6 = 546 across and 2 * 108
                // + 6 = 222 down.
                if (++x == 10) x = 0, ++y;
            }
        p.translate(x * cell + 6, y * cell + 6);
        p.scale(1.5, 1.5);
        drawKorvane5Logo(p);
        // The painter is still in scope here, so it is ended by hand before the sheet is saved.
        p.end();
        sheet.save(out + QStringLiteral("/stylekit/sheet.png"));
    }

    {
        // The block destroys this controller and its environment before the functions below build
        // their own.
        apptest::AppFolder folder;
        apptest::AppEnvironment env(folder.path());
        QVMainController controller;
        controller.awakeFromNib();
        controller.applicationDidFinishLaunching();
        // Logged after start-up, so these lines follow whatever start-up itself has written.
        QVMessageLogController *log = QVMessageLogController::sharedController();
        log->logMessageWithLevel(QStringLiteral("Starting Quick on Macintosh HD"), 0);
        log->logMessageWithLevel(
            QStringLiteral("The volume's catalog has 12 badly fragmented files"), 1);
        log->logMessageWithLevel(QStringLiteral("Could not write block 1024 of sdb2"), 2);
        log->ruleOff();
        log->logMessageWithLevel(QStringLiteral("Starting Compact on Macintosh HD"), 0);
        controller.mainWindow->show();
        QApplication::processEvents();
        saveWindow(controller, out + QStringLiteral("/mainwindow"));
        saveWindowParts(controller, out);
    }
    saveRunAndPause(out);
    saveThermal(out);
    return 0;
}
