// A whole run through the window against the engine alone, in one program:
// the Compact run of a fresh copy of small-frag started by Go in the main
// window (the real disk controller reporting to the window, the log, the
// extent-change ring, the end of the run) against the same run by a disk
// controller that only writes its messages down, as the headless driver
// runs it: at most 1.2x (the window must not slow the engine).
#include "DiskServices/JTDiskArbitration.h"
#include "JTApp/JTApplication.h"
#include "JTApp/JTBundle.h"
#include "JTApp/JTUserDefaults.h"
#include "app/controller/QVMainController.h"
#include "app/services/QVAppServices.h"
#include "classification/QVClassificationEngine.h"
#include "engine/controller/QVDiskController.h"
#include "engine/engines/QVCompactingDefragEngine.h"
#include "engine/engines/QVDefragEngine.h"
#include "engine/testing/DiskControllerMessageLog.h"
#include "fixture_support.h"
#include "platform/diskarb/memory_backend.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

std::shared_ptr<diskarb::MemoryBackend> backend() {
    static const std::shared_ptr<diskarb::MemoryBackend> made = [] {
        auto b = diskarb::MemoryBackend::create();
        JTDiskArbitration::setBackend(b);
        return b;
    }();
    return made;
}

// An app folder with the rule files and pictures the window reads at
// start-up.
QString appFolder() {
    static QTemporaryDir dir;
    static const bool made = [] {
        const QString resources = dir.path() + QStringLiteral("/share/korvane/");
        QDir().mkpath(resources);
        for (const char *file :
             {"Default.classes", "builtin.classes", "media.rules", "Mini Arrow Up.png",
              "Mini Arrow Down.png", "Read Pointer Top.png", "Read Pointer Bottom.png",
              "Write Pointer Top.png", "Write Pointer Bottom.png"})
            QFile::copy(QStringLiteral(KORVANE_SOURCE_DIR "/share/korvane/") + QLatin1String(file),
                        resources + QLatin1String(file));
        return true;
    }();
    (void)made;
    return dir.path();
}

class QuietAlerts : public QVAlertPresenter {
  public:
    int runModal(const QVAlert &) override { return 0; }
    void beginSheet(QWidget *, const QVAlert &, std::function<void(int)> done) override {
        if (done) done(0);
    }
};

// The window's controller opening the bench's image in place of the device.
class ImageWindow : public QVMainController {
  public:
    std::map<QString, std::string> devices;
    std::optional<int>
    openFileDescriptorForDiskControllerWithNameForWriting(QVDiskController *, const QString &name,
                                                          bool writing) override {
        const auto it = devices.find(name);
        if (it == devices.end()) return std::nullopt;
        return ::open(it->second.c_str(), (writing ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    }
};

// A fresh copy of the image attached as a disk; detached when it goes.
struct AttachedCopy {
    AttachedCopy() : image("small-frag") {
        name = QString::fromStdString(backend()->attach_image(image.path()));
        backend()->settle();
        disk = JTDiskArbitration::instance()->diskFromBSDName(name);
    }
    ~AttachedCopy() {
        backend()->remove_disk(name.toStdString());
        backend()->settle();
    }
    hfs_test::FixtureImage image;
    QString name;
    JTDiskPtr disk;
};

// Serves the event loop as the application does: asleep until an event
// comes (a spinning wait would take a processor from the run it measures,
// where the engine alone is waited for asleep).
void runEvents() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void BM_CompactThroughTheWindow(benchmark::State &state) {
    JTBundle::mainBundle().setBundlePath(appFolder());
    QVAppServices &services = QVAppServices::shared();
    services.alerts = std::make_shared<QuietAlerts>();
    JTUserDefaults::standardUserDefaults().setBoolForKey(false,
                                                         QStringLiteral("playSoundWhenDone"));
    JTUserDefaults::standardUserDefaults().setBoolForKey(
        true, QStringLiteral("disableThermalMonitorWarning"));
    QVDefragEngineRegistryScope registry;
    QVMainController::initialize();
    ImageWindow window;
    window.awakeFromNib();
    const auto engines = *QVDefragEngine::engines();
    for (size_t i = 0; i < engines.size(); ++i)
        if (engines[i].identifier == QLatin1String("Compact"))
            window.selectAlgorithmByIndex(int(i));
    for (auto _ : state) {
        state.PauseTiming();
        AttachedCopy copy;
        window.devices[copy.disk->rawDiskDeviceName()] = copy.image.path();
        window.selectedDisk = copy.disk;
        window.readSelectedVolume();
        // The read's end lists the most fragmented files.
        while (!window.mostFragmented) runEvents();
        state.ResumeTiming();
        window.go();
        while (window.waitingToGo || window.weAreBusy) runEvents();
        state.PauseTiming();
        // The end of the run reads the volume again.
        while (!window.mostFragmented) runEvents();
        window.diskController->closeDisk(copy.name);
        window.selectedDisk.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CompactThroughTheWindow)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CompactByTheDiskControllerAlone(benchmark::State &state) {
    JTBundle::mainBundle().setBundlePath(appFolder());
    const auto rules = QVClassificationEngine::classificationEngineFromFile(
        QStringLiteral(KORVANE_SOURCE_DIR "/share/korvane/Default.classes"));
    for (auto _ : state) {
        state.PauseTiming();
        AttachedCopy copy;
        DiskControllerMessageLog log;
        log.keepExtentLines = false;
        log.devices[copy.disk->rawDiskDeviceName()] = copy.image.path();
        QVDiskController controller;
        controller.setDelegate(&log);
        controller.setClassifier(rules);
        controller.setDefragmenter(
            QVDefragEngine::engineWithDiskController<QVCompactingDefragEngine>(&controller));
        state.ResumeTiming();
        controller.defragmentDiskInBackgroundFromScript(copy.name, false);
        while (log.count(QStringLiteral("diskControllerDidFinish:")) == 0 &&
               log.count(QStringLiteral("diskControllerDefragmentationDidFail:")) == 0)
            usleep(1000);
        state.PauseTiming();
        controller.closeDisk(copy.name);
        controller.setDefragmenter(nullptr);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CompactByTheDiskControllerAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    JTSafeDispatchApplication<QApplication> app(argc, argv);
    QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
    // The in-process back end before the disk layer starts.
    backend();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
