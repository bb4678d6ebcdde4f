// A headless driver of the disk controller: puts an image into the
// in-process disk arbitration back end as disk "image0", runs one read or
// defragment job on it and prints every delegate message with the thread it
// came on. "pause", "resume" and "abort" lines on standard input go to the
// controller while the job runs.
//
//   dc_driver --image PATH [--job read|defragment] [--mounted]
//             [--engine succeed|fail|fail-silently|abort|throw|online|shuffle|quick|
//                       compact|compact-ordered]
//             [--classes RULES] [--param KEY=VALUE]... [--delete PATTERN]...
//             [--fail-reads BLOCK]... [--fail-writes BLOCK]... [--abort-after MOVES]
//
// An engine named by the identifier of a registered engine ("Optimize")
// is that engine; the other kinds are the test engine's.
// --param lays scripting parameters over the engine's options, as a script
// would (the job runs "from a script"). "compact" is the registered
// compaction engine, "compact-ordered" the order-keeping one. --fail-reads and --fail-writes put
// a cache that fails those allocation blocks under the controller's chunk
// cache. --abort-after aborts the job once that many extents have moved.
// The exit status is 0 when the job ended with success.
#include "DiskServices/JTDiskArbitration.h"
#include "JTApp/JTApplication.h"
#include "JTApp/JTBundle.h"
#include "JTApp/JTUserDefaults.h"
#include "block_fault_cache.h"
#include "classification/QVClassificationEngine.h"
#include "engine/controller/QVDiskController.h"
#include "engine/engines/QVCompactingDefragEngine.h"
#include "engine/engines/QVDefragEngine.h"
#include "engine/engines/QVQuickDefragEngine.h"
#include "engine/testing/DiskControllerMessageLog.h"
#include "engine/testing/TestDefragEngine.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"
#include "platform/diskarb/memory_backend.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The controller with a fault cache under its chunk cache when asked.
class DriverController : public QVDiskController {
  public:
    ~DriverController() override { stopWorker(); }
    std::string image;
    engine_bench::BlockFaults *faults = nullptr;
    std::atomic<int> jobsDone{0};

  protected:
    cache_ref deviceCacheForDescriptor(int fd, bool forWriting, const JTDiskPtr &disk) override {
        if (!faults) return QVDiskController::deviceCacheForDescriptor(fd, forWriting, disk);
        ::close(fd);
        return engine_bench::block_fault_cache_create(image, forWriting, faults);
    }
    bool readDiskWithName(const QString *name) override {
        struct Count {
            std::atomic<int> &n;
            ~Count() { ++n; }
        } count{jobsDone};
        return QVDiskController::readDiskWithName(name);
    }
    bool defragmentDiskWithNameFromScript(const QString &name, bool fromScript) override {
        struct Count {
            std::atomic<int> &n;
            ~Count() { ++n; }
        } count{jobsDone};
        return QVDiskController::defragmentDiskWithNameFromScript(name, fromScript);
    }
};

int usage() {
    std::cerr
        << "usage: dc_driver --image PATH [--job read|defragment] [--mounted] [--engine KIND]\n"
           "                 [--classes RULES] [--param KEY=VALUE]... [--delete PATTERN]...\n"
           "                 [--fail-reads BLOCK]... [--fail-writes BLOCK]...\n"
           "                 [--abort-after MOVES]\n";
    return 2;
}

uint32_t blockSizeOf(const std::string &image) {
    FILE *f = fopen(image.c_str(), "rb");
    if (!f) return 4096;
    unsigned char b[4] = {};
    if (fseek(f, 1024 + 40, SEEK_SET) != 0 || fread(b, 1, 4, f) != 4) b[2] = 0x10;
    fclose(f);
    const uint32_t size = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    return size ? size : 4096;
}

} // namespace

int main(int argc, char **argv) {
    JTCoreApplication app(argc, argv);
    std::string image, job = "read", engineKind = "succeed", classes;
    bool mounted = false;
    QVariantMap params;
    QStringList deletes;
    std::vector<uint64_t> readFaults, writeFaults;
    uint64_t abortAfter = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--image")
            image = value();
        else if (a == "--job")
            job = value();
        else if (a == "--engine")
            engineKind = value();
        else if (a == "--classes")
            classes = value();
        else if (a == "--mounted")
            mounted = true;
        else if (a == "--param") {
            const QString kv = QString::fromStdString(value());
            const int eq = kv.indexOf('=');
            if (eq <= 0) return usage();
            params.insert(kv.left(eq), kv.mid(eq + 1));
        } else if (a == "--delete")
            deletes << QString::fromStdString(value());
        else if (a == "--fail-reads")
            readFaults.push_back(std::stoull(value()));
        else if (a == "--fail-writes")
            writeFaults.push_back(std::stoull(value()));
        else if (a == "--abort-after")
            abortAfter = std::stoull(value());
        else
            return usage();
    }
    if (image.empty() || (job != "read" && job != "defragment")) return usage();

    // Settings of this run only, and the built-in rules beside the class set.
    QTemporaryDir scratch;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, scratch.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, scratch.path());
    QVRegisterDefragEngineDefaults();
    JTUserDefaults::standardUserDefaults().registerDefaults(
        {{QStringLiteral("numFragmentedFilesToList"), 20}});
    QDir().mkpath(scratch.path() + "/share/korvane");
    QFile::copy(QStringLiteral(KORVANE_SOURCE_DIR "/share/korvane/builtin.classes"),
                scratch.path() + "/share/korvane/builtin.classes");
    JTBundle::mainBundle().setBundlePath(scratch.path());
    const QString rules =
        classes.empty() ? QStringLiteral(KORVANE_SOURCE_DIR "/engine/testing/data/bench.classes")
                        : QString::fromStdString(classes);
    auto classSet = QVClassificationEngine::classificationEngineFromFile(rules);
    if (!classSet) {
        std::cerr << "dc_driver: cannot load the class set " << rules.toStdString() << "\n";
        return 2;
    }

    // The back end with the image as "image0", mounted at a folder of ours.
    auto backend = diskarb::MemoryBackend::create();
    JTDiskArbitration::setBackend(backend);
    const std::string mountRoot = scratch.path().toStdString() + "/mounts";
    mkdir(mountRoot.c_str(), 0755);
    std::weak_ptr<diskarb::MemoryBackend> weak = backend;
    JTDiskArbitration::instance()->setMountTableSource([weak, mountRoot]()
                                                           -> std::optional<
                                                               std::vector<JTMountEntry>> {
        std::vector<JTMountEntry> out;
        auto b = weak.lock();
        if (!b) return out;
        for (const auto &name : b->disk_names()) {
            auto d = b->describe(name);
            if (!d || diskarb::desc_string(*d, diskarb::kDADiskDescriptionVolumePathKey).empty())
                continue;
            const std::string at = mountRoot + "/" + name;
            mkdir(at.c_str(), 0755);
            out.push_back({QString::fromStdString("/dev/" + name), QString::fromStdString(at), 0});
        }
        return out;
    });
    const std::string disk = backend->attach_image(image);
    if (disk.empty()) {
        std::cerr << "dc_driver: cannot attach " << image << "\n";
        return 2;
    }
    if (mounted)
        backend->set_value(disk, diskarb::kDADiskDescriptionVolumePathKey, "/Volumes/" + disk);

    DiskControllerMessageLog log;
    log.setPrinter([](const DiskControllerMessageLog::Line &line) {
        std::printf("[%s] %s\n", line.thread.c_str(), line.text.toUtf8().constData());
        std::fflush(stdout);
    });
    JTDiskPtr diskObject =
        JTDiskArbitration::instance()->diskFromBSDName(QString::fromStdString(disk));
    if (diskObject) log.devices[diskObject->rawDiskDeviceName()] = image;

    engine_bench::BlockFaults faults;
    DriverController controller;
    controller.image = image;
    if (!readFaults.empty() || !writeFaults.empty()) {
        faults.block_size = blockSizeOf(image);
        for (uint64_t b : readFaults) faults.fail_reads(b);
        for (uint64_t b : writeFaults) faults.fail_writes(b);
        controller.faults = &faults;
    }
    controller.setDelegate(&log);
    controller.setClassifier(classSet);
    std::shared_ptr<QVDefragEngine> engine;
    if (engineKind == "quick")
        engine = std::make_shared<QVQuickDefragEngine>(&controller);
    else if (engineKind == "compact")
        engine = std::make_shared<QVCompactingDefragEngine>(&controller);
    else if (engineKind == "compact-ordered")
        engine = std::make_shared<QVSimpleCompactingDefragEngine>(&controller);
    else {
        QVRegisterDefragEngines(&controller, false);
        for (const auto &entry :
             QVDefragEngine::engines().value_or(std::vector<QVDefragEngineRegistration>{}))
            if (entry.identifier == QString::fromStdString(engineKind)) engine = entry.instance;
    }
    if (!engine) engine = std::make_shared<TestDefragEngine>(&controller, engineKind);
    engine->setScriptingParameters(params);
    if (abortAfter) {
        auto print = log.printer();
        auto moved = std::make_shared<uint64_t>(0);
        log.setPrinter([print, moved, abortAfter, &controller](const auto &line) {
            print(line);
            if (line.text.startsWith("diskController:defragMovedExtent:") && ++*moved == abortAfter)
                controller.abort();
        });
    }
    controller.setDefragmenter(engine);
    controller.setFilesToDelete(deletes);

    if (job == "read")
        controller.readDiskInBackground(QString::fromStdString(disk));
    else
        controller.defragmentDiskInBackgroundFromScript(QString::fromStdString(disk),
                                                        !params.isEmpty());

    // Commands from standard input until the job is done.
    std::string pending;
    bool inputOpen = true;
    while (controller.jobsDone.load() == 0 || controller.isBusy()) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (!inputOpen || poll(&p, 1, 50) <= 0) {
            if (!inputOpen) usleep(50000);
            continue;
        }
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            inputOpen = false;
            continue;
        }
        pending.append(buffer, size_t(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            const std::string command = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (command == "pause")
                controller.pause();
            else if (command == "resume")
                controller.resume();
            else if (command == "abort")
                controller.abort();
            else if (!command.empty())
                std::fprintf(stderr, "dc_driver: unknown command %s\n", command.c_str());
        }
    }
    const QStringList names = log.names();
    const bool failed = controller.weFailed() || names.contains("diskController:didAbortJob:") ||
                        !names.contains("diskControllerDidFinish:");
    controller.closeDisk(QString::fromStdString(disk));
    return failed ? 1 : 0;
}
