// A headless driver of the disk controller: puts an image into the
// in-process disk arbitration back end as disk "image0", runs one read or
// defragment job on it and prints every delegate message with the thread it
// came on, then a summary of the run. "pause", "resume" and "abort" lines on
// standard input go to the controller while the job runs.
//
//   dc_driver --image PATH [--job read|defragment] [--mounted] [--engine NAME]
//             [--classes RULES] [--param KEY=VALUE]... [--select PATH]...
//             [--delete PATTERN]... [--fail-reads BLOCK]... [--fail-writes BLOCK]...
//             [--abort-after MOVES] [--helper PROGRAM]
//
// NAME is the identifier of a registered engine ("Full Defrag", "Optimize",
// ...), "compact-ordered" (the order-keeping compaction), or one of the test
// engine's kinds; an unknown name is refused with the list of the valid ones.
// --param lays scripting parameters over the engine's options, as a script
// would (the job runs "from a script"); only the engines' option keys are
// taken. --select names a file of the volume for "Selected Files".
// --fail-reads and --fail-writes put a cache that fails those allocation
// blocks under the controller's chunk cache. --abort-after aborts the job
// once that many extents have moved. --helper runs the on-line engines'
// requests through that helper program, with the image in a mount table of
// the driver's own that the helper reads; after each file an on-line engine
// reports done, the controller's free-block set is compared with the
// image's allocation file.
//
// Exit status: 0 finished, 3 finished with files skipped (left where they
// were for a hardware fault or because they could not be opened), 1 failed
// or aborted, 2 bad arguments or an image that holds no volume we can open
// (nothing is written then).
#include "DiskServices/JTDiskArbitration.h"
#include "JTApp/JTApplication.h"
#include "JTApp/JTBundle.h"
#include "JTApp/JTUserDefaults.h"
#include "JTApp/helper/JTHelperTool.h"
#include "block_fault_cache.h"
#include "classification/QVClassificationEngine.h"
#include "engine/controller/QVDiskController.h"
#include "engine/engines/QVCompactingDefragEngine.h"
#include "engine/engines/QVDefragEngine.h"
#include "engine/engines/QVQuickDefragEngine.h"
#include "engine/testing/DiskControllerMessageLog.h"
#include "engine/testing/ServicesTestSupport.h"
#include "engine/testing/TestDefragEngine.h"
#include "fragmentation.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"
#include "platform/diskarb/memory_backend.h"
#include "platform/diskarb/mount_table.h"
#include "volume/QVCatalog.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"
#include "volume/testing/VolumeTestSupport.h"
#include "volume_manifest.h"
#include "volume_verifier.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <optional>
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
        << "usage: dc_driver --image PATH [--job read|defragment] [--mounted] [--engine NAME]\n"
           "                 [--classes RULES] [--param KEY=VALUE]... [--select PATH]...\n"
           "                 [--delete PATTERN]... [--fail-reads BLOCK]... [--fail-writes "
           "BLOCK]...\n"
           "                 [--abort-after MOVES] [--helper PROGRAM]\n";
    return 2;
}

// Refuses a value that is not in `valid`, listing them.
int notOneOf(const char *what, const std::string &value, const QStringList &valid) {
    std::cerr << "dc_driver: unknown " << what << " \"" << value << "\"; valid " << what << "s: \""
              << valid.join(QStringLiteral("\", \"")).toStdString() << "\"\n";
    return 2;
}

// The test engine's kinds and the names that make an engine of its own.
const QStringList kTestEngineKinds{"succeed", "fail",   "fail-silently", "abort",
                                   "throw",   "online", "shuffle"};
const QStringList kOwnEngineNames{"quick", "compact", "compact-ordered"};

// A file hard link's creator and type ('hfs+', 'hlnk').
constexpr uint32_t kHardLinkCreator = 0x6866732b;
constexpr uint32_t kHardLinkType = 0x686c6e6b;

// The keys the engines read from a script's parameters.
const QStringList kOptionKeys{
    kCompactMetadata,        kCompactAllowUnsafeMoves, kCompactFully,
    kCompactBTrees,          kCompactRebuildBTrees,    kCompactLimit,
    kCompactMaintainOrder,   kMetadataLimitsAreHard,   kMetadataEnableBTreeOptimizations,
    kOptimizeUsePerClassSort};

// A block or count argument; false when it is not a whole number.
bool number(const std::string &text, uint64_t *out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    *out = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

// What the summary tells of a volume.
struct Layout {
    // Counted by the tools' one rule (korvanectl's, the window's).
    Fragmentation fragmentation;
    uint32_t freeRuns = 0, blockSize = 4096;
};
// Of the HFS+ volume the engines work on: the embedded one of a wrapper.
std::optional<Layout> layoutOf(const std::string &image, std::string *error) {
    engine_bench::OpenImage open(image, "r");
    if (!open.volume()) {
        *error = open.error();
        return std::nullopt;
    }
    HFSVolume *inner =
        hfs_is_wrapped(open.volume()) ? hfs_open_embedded(open.volume(), "r") : nullptr;
    if (hfs_is_wrapped(open.volume()) && !inner) {
        *error = "cannot open the volume inside the wrapper";
        return std::nullopt;
    }
    HFSVolume *v = inner ? inner : open.volume();
    const engine_bench::VolumeStats stats =
        engine_bench::volume_stats(v, engine_bench::take_manifest(v));
    const std::optional<Fragmentation> counted = countVolumeFragmentation(v, error);
    std::optional<Layout> layout;
    if (counted) layout = Layout{*counted, stats.free_runs, hfs_block_size(v)};
    if (inner) (void)hfs_fs_close(inner); // read-only: closing writes nothing
    return layout;
}

// The message log, counting what the summary tells of the run.
class DriverLog : public DiskControllerMessageLog {
  public:
    std::atomic<uint64_t> moves{0}, movedBlocks{0}, skippedFiles{0};
    // The on-line engines' files: after each, the free-block set against
    // the image's allocation file.
    QVDiskController *controller = nullptr;
    std::string freeSetImage;
    std::atomic<uint64_t> freeSetChecks{0}, freeSetDifferences{0};
    void diskControllerDidDefragmentFileWithID(uint32_t cnid) override {
        if (controller && !freeSetImage.empty()) {
            engine_bench::OpenImage open(freeSetImage, "r");
            const std::vector<uint8_t> bits = open.volume()
                                                  ? services_test::allocationBits(open.volume())
                                                  : std::vector<uint8_t>();
            tree_bitmap *set = controller->bitmap();
            ++freeSetChecks;
            if (bits.empty() || !set ||
                !tb_equals_bitmap(set, bits.data(), controller->totalBlocks(), true))
                ++freeSetDifferences;
        }
        DiskControllerMessageLog::diskControllerDidDefragmentFileWithID(cnid);
    }
    void diskControllerDefragMovedExtentFromBlock(QVDiskController *c, QVHFSExtentMapObject *e,
                                                  uint32_t from) override {
        ++moves;
        if (e) movedBlocks += e->blockCount();
        DiskControllerMessageLog::diskControllerDefragMovedExtentFromBlock(c, e, from);
    }
    void diskControllerDidLogWithLevel(QVDiskController *c, const QString &text,
                                       int level) override {
        // A file the run left where it was.
        if (text.contains(QLatin1String("cannot be defragmented due to a hardware fault")) ||
            text.contains(QLatin1String("treating it as locked")))
            ++skippedFiles;
        DiskControllerMessageLog::diskControllerDidLogWithLevel(c, text, level);
    }
};

} // namespace

int main(int argc, char **argv) {
    JTCoreApplication app(argc, argv);
    std::string image, job = "read", engineName = "succeed", classes, helper;
    bool mounted = false;
    QVariantMap params;
    QStringList deletes;
    std::vector<std::string> selects;
    std::vector<uint64_t> readFaults, writeFaults;
    uint64_t abortAfter = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mounted") {
            mounted = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        uint64_t n = 0;
        if (a == "--image") {
            image = value;
        } else if (a == "--job") {
            job = value;
        } else if (a == "--engine") {
            engineName = value;
        } else if (a == "--classes") {
            classes = value;
        } else if (a == "--param") {
            const QString kv = QString::fromStdString(value);
            const int eq = kv.indexOf('=');
            if (eq <= 0) return usage();
            if (!kOptionKeys.contains(kv.left(eq)))
                return notOneOf("option key", kv.left(eq).toStdString(), kOptionKeys);
            params.insert(kv.left(eq), kv.mid(eq + 1));
        } else if (a == "--helper") {
            helper = value;
        } else if (a == "--select") {
            selects.push_back(value);
        } else if (a == "--delete") {
            deletes << QString::fromStdString(value);
        } else if ((a == "--fail-reads" || a == "--fail-writes" || a == "--abort-after") &&
                   number(value, &n)) {
            if (a == "--fail-reads")
                readFaults.push_back(n);
            else if (a == "--fail-writes")
                writeFaults.push_back(n);
            else
                abortAfter = n;
        } else {
            return usage();
        }
    }
    if (image.empty()) return usage();
    if (job != "read" && job != "defragment")
        return notOneOf("job", job, {QStringLiteral("read"), QStringLiteral("defragment")});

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

    // The volume as it is: one our library cannot open is refused here,
    // with its reason, before anything writes.
    std::string why;
    const std::optional<Layout> before = layoutOf(image, &why);
    if (!before) {
        std::cerr << "dc_driver: cannot open the volume in " << image << ": " << why << "\n";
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
    if (!helper.empty()) {
        // The helper finds the volume by the folder it is mounted at.
        const std::string state = scratch.path().toStdString() + "/state";
        setenv("KORVANE_STATE_DIR", state.c_str(), 1);
        if (diskarb::mt_add(state, {image, mountRoot + "/" + disk, "hfs", 0}) != 0) {
            std::cerr << "dc_driver: cannot record the mount of " << image << "\n";
            return 2;
        }
        JTHelperTool::sharedInstance()->setHelperPath(QString::fromStdString(helper));
    }

    DriverLog log;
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

    // The engine, known by name before anything is opened.
    QVRegisterDefragEngines(&controller, false);
    QStringList valid;
    std::shared_ptr<QVDefragEngine> engine;
    for (const auto &entry :
         QVDefragEngine::engines().value_or(std::vector<QVDefragEngineRegistration>{})) {
        valid << entry.identifier;
        if (entry.identifier == QString::fromStdString(engineName)) engine = entry.instance;
    }
    valid << kOwnEngineNames << kTestEngineKinds;
    const QString name = QString::fromStdString(engineName);
    if (name == "quick")
        engine = std::make_shared<QVQuickDefragEngine>(&controller);
    else if (name == "compact")
        engine = std::make_shared<QVCompactingDefragEngine>(&controller);
    else if (name == "compact-ordered")
        engine = std::make_shared<QVSimpleCompactingDefragEngine>(&controller);
    else if (kTestEngineKinds.contains(name))
        engine = std::make_shared<TestDefragEngine>(&controller, engineName);
    if (!engine) return notOneOf("engine", engineName, valid);
    if (!selects.empty() && engineName != "Selected Files") {
        std::cerr << "dc_driver: --select is for the engine \"Selected Files\"\n";
        return 2;
    }

    // The files to select.
    std::vector<QVCatalogObjectRef> selection;
    if (!selects.empty()) {
        auto holder = volume_test::openHolder(image, "r", &why);
        // A wrapper's files are those of the volume inside it, opened where
        // it lies on a device of its own.
        if (holder && hfs_is_wrapped(holder->hfsVolume())) {
            HFSVolume *inner = hfs_open_embedded(holder->hfsVolume(), "r");
            const uint64_t at = inner ? hfs_volume_offset(inner) : 0;
            const uint64_t length = inner ? hfs_volume_length(inner) : 0;
            if (inner) (void)hfs_fs_close(inner); // read-only: closing writes nothing
            holder.reset();
            cache_ref fd = length ? jt_fd_open(nullptr, image.c_str(), O_RDONLY) : nullptr;
            HFSVolume *v = fd ? hfs_open(fd, at, 0, length, "r") : nullptr;
            if (fd) cache_release(fd);
            if (v) {
                holder = QVHFSVolumeHolder::volumeHolder();
                holder->setHFSVolume(v);
            }
        }
        auto catalog = holder ? holder->catalog() : nullptr;
        if (!catalog) {
            std::cerr << "dc_driver: cannot read the catalog of " << image << ": " << why << "\n";
            return 2;
        }
        for (const std::string &path : selects) {
            QVCatalogObjectRef object = catalog->catalogObjectForPath(QString::fromStdString(path));
            if (!object) {
                std::cerr << "dc_driver: no file " << path << " on the volume in " << image << "\n";
                return 2;
            }
            // A hard link stands for the file it names.
            QVHFSCatalogObject *hfs = object->hfsCatalogObject();
            if (hfs && object->creator() == kHardLinkCreator && object->type() == kHardLinkType)
                object = hfs->linkTarget();
            if (!object) {
                std::cerr << "dc_driver: no file behind the link " << path << "\n";
                return 2;
            }
            selection.push_back(object);
        }
    }

    if (!readFaults.empty() || !writeFaults.empty()) {
        faults.block_size = before->blockSize;
        for (uint64_t b : readFaults) faults.fail_reads(b);
        for (uint64_t b : writeFaults) faults.fail_writes(b);
        controller.faults = &faults;
    }
    if (!engine->isOffline()) {
        log.controller = &controller;
        log.freeSetImage = image;
    }
    controller.setDelegate(&log);
    controller.setClassifier(classSet);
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
    controller.setSelectedFiles(selection);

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
    const bool aborted = names.contains("diskController:didAbortJob:");
    const bool failed =
        controller.weFailed() || aborted || !names.contains("diskControllerDidFinish:");
    const QString failure = controller.failureString();
    controller.closeDisk(QString::fromStdString(disk));
    if (!helper.empty()) JTHelperTool::sharedInstance()->terminateHelper();

    // The summary.
    const bool skipped = !failed && log.skippedFiles.load() > 0;
    std::printf("dc_driver: %s\n", aborted   ? "aborted"
                                   : failed  ? "failed"
                                   : skipped ? "finished with files skipped"
                                             : "finished");
    if (failed && !aborted && !failure.isEmpty())
        std::printf("dc_driver: %s\n", failure.toUtf8().constData());
    const uint64_t blockSize = before->blockSize;
    std::printf("moves: %llu, bytes moved: %llu\n", (unsigned long long)log.moves.load(),
                (unsigned long long)(log.movedBlocks.load() * blockSize));
    const std::optional<Layout> after = layoutOf(image, &why);
    std::printf("fragmented files: %llu of %llu before, %s after\n",
                (unsigned long long)before->fragmentation.fragmentedFiles,
                (unsigned long long)before->fragmentation.files,
                after ? std::to_string(after->fragmentation.fragmentedFiles).c_str() : "?");
    std::printf("free runs: %u before, %s after\n", before->freeRuns,
                after ? std::to_string(after->freeRuns).c_str() : "?");
    if (!after) std::printf("dc_driver: cannot open the volume afterwards: %s\n", why.c_str());
    if (log.freeSetChecks.load())
        std::printf("free set checks: %llu, differing: %llu\n",
                    (unsigned long long)log.freeSetChecks.load(),
                    (unsigned long long)log.freeSetDifferences.load());
    std::fflush(stdout);
    return failed ? 1 : skipped ? 3 : 0;
}
