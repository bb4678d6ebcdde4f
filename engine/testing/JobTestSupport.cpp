/*
 * Runs controller jobs to their end from the calling thread and gathers what they reported.
 * attachImage() makes an image file a disk of the shared back end and, given a log, routes the raw
 * device to that file. runRead() and runDefragment() queue a job, then wait until the controller's
 * count of ended jobs has gone up and its worker is idle. The rest loads class sets from rule
 * files and reduces a log to its main messages.
 */
#include "engine/testing/JobTestSupport.h"

#include "DiskServices/JTDiskArbitration.h"
#include "JTApp/JTBundle.h"
#include "classification/QVClassificationEngine.h"
#include "engine/engines/QVDefragEngine.h"
#include "fixture_support.h"
#include "platform/diskarb/memory_backend.h"
#include "volume/QVHFSExtentMap.h"

#include <QDir>
#include <QFile>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace engine_test {

bool JobController::buildExtentMap(QVHFSExtentMap *map, JTFolderTree *folderTree) {
    // Build n takes entry n of the script. With failingHashes {7, 0} the first build fails with
    // hash 7, the second fails with a reason only, and the third goes to the real builder.
    const size_t n = size_t(builds.fetch_add(1));
    if (n < failingHashes.size()) {
        if (failingHashes[n])
            map->setFailureReasonWithHash(QStringLiteral("scripted failure %1").arg(n),
                                          failingHashes[n]);
        else
            map->setFailureReason(QStringLiteral("scripted failure %1").arg(n));
        return false;
    }
    return QVDiskController::buildExtentMap(map, folderTree);
}

QString attachImage(const std::string &path, bool mounted, DiskControllerMessageLog *log) {
    auto backend = diskBackend();
    const std::string name = backend->attach_image(path);
    if (name.empty()) return {};
    // The path makes the disk count as mounted: diskIsMounted() and the mount table of
    // diskBackend() both test it.
    if (mounted)
        backend->set_value(name, diskarb::kDADiskDescriptionVolumePathKey, "/Volumes/" + name);
    JTDiskPtr disk = JTDiskArbitration::instance()->diskFromBSDName(QString::fromStdString(name));
    if (disk && log) log->devices[disk->rawDiskDeviceName()] = path;
    return QString::fromStdString(name);
}

bool diskIsMounted(const QString &name) {
    auto d = diskBackend()->describe(name.toStdString());
    return d && !diskarb::desc_string(*d, diskarb::kDADiskDescriptionVolumePathKey).empty();
}

namespace {
struct CountDone {
    std::atomic<int> &count;
    // Runs on return and on exception alike, so a job that throws is counted too and waitForJobs()
    // does not wait for it in vain.
    ~CountDone() { ++count; }
};
} // namespace

bool JobController::readDiskWithName(const QString *name) {
    CountDone done{jobsDone};
    return QVDiskController::readDiskWithName(name);
}

bool JobController::defragmentDiskWithNameFromScript(const QString &name, bool fromScript) {
    CountDone done{jobsDone};
    return QVDiskController::defragmentDiskWithNameFromScript(name, fromScript);
}

// `count` is a total for this controller, not a number of further jobs; callers pass the earlier
// count plus one.
bool JobController::waitForJobs(int count) {
    // Done, and the worker idle: a job that threw is cleaned up after it
    // left.
    return waitUntil([&] { return jobsDone.load() >= count && !isBusy(); });
}

namespace {
// Waits for the job queued as `id`; a job still running at the bound stops
// the program with what the worker was doing, instead of the test going on
// beside it and failing on a result the job has not yet given. (The benches
// link this library without the test framework, so no test macro here.)
void waitForJob(JobController &controller, int before, uint32_t id, const char *what) {
    if (controller.waitForJobs(before + 1)) return;
    std::fprintf(stderr,
                 "the %s job %u did not end within %lld s (jobs done %d of %d, worker on job %u)\n",
                 what, unsigned(id), (long long)kWorkerWaitBound.count(),
                 controller.jobsDone.load(), before + 1, unsigned(controller.currentJobId()));
    std::abort();
}
} // namespace

uint32_t runRead(JobController &controller, const QString &name) {
    // Taken before the job is queued: a quick job could otherwise end first, and the wait would
    // then be for one job too many. This holds only while nobody else queues jobs on the
    // controller.
    const int before = controller.jobsDone.load();
    const uint32_t id = controller.readDiskInBackground(name);
    waitForJob(controller, before, id, "read");
    return id;
}

uint32_t runDefragment(JobController &controller, const QString &name, bool fromScript) {
    const int before = controller.jobsDone.load();
    const uint32_t id = controller.defragmentDiskInBackgroundFromScript(name, fromScript);
    waitForJob(controller, before, id, "defragment");
    return id;
}

// The job gets the preset device instead of the opened file, so the descriptor is closed here or
// it would leak. The added reference is for the caller, and device_ keeps its own.
cache_ref DeviceController::deviceCacheForDescriptor(int fd, bool, const JTDiskPtr &) {
    ::close(fd);
    return cache_retain(device_);
}

DeviceJob runDefragmentOnDevice(
    cache_ref device, const std::string &image, DiskControllerMessageLog &log,
    const std::function<std::shared_ptr<QVDefragEngine>(QVDiskController *)> &engine) {
    DeviceController controller(device);
    controller.setDelegate(&log);
    controller.setClassifier(benchClassSet());
    controller.setDefragmenter(engine(&controller));
    // The delegate, classifier and engine have to be set before this call. It returns only after
    // the job has ended, so the log and the failure text can be read below.
    runDefragment(controller, attachImage(image, false, &log));
    return {mainMessages(log), controller.failureString()};
}

namespace {
std::shared_ptr<QVClassificationEngine> loadClassSet(const QString &rules) {
    static hfs_test::TempDir dir;
    const QString root = QString::fromStdString(dir.path());
    QDir().mkpath(root + "/share/korvane");
    // QFile::copy() does not overwrite, and the folder is kept between calls, so one copy serves
    // them all.
    if (!QFile::exists(root + "/share/korvane/builtin.classes"))
        QFile::copy(QStringLiteral(KORVANE_SOURCE_DIR "/share/korvane/builtin.classes"),
                    root + "/share/korvane/builtin.classes");
    const QString saved = JTBundle::mainBundle().bundlePath();
    // The bundle path is shared by the whole process. It points at the prepared folder only during
    // the load and is put back afterwards, so two loads must not overlap.
    JTBundle::mainBundle().setBundlePath(root);
    auto engine = QVClassificationEngine::classificationEngineFromFile(rules);
    JTBundle::mainBundle().setBundlePath(saved);
    return engine;
}
} // namespace

std::shared_ptr<QVClassificationEngine> benchClassSet() {
    return loadClassSet(QStringLiteral(ENGINE_TEST_DATA "/bench.classes"));
}

std::shared_ptr<QVClassificationEngine> classSetWithRules(const std::string &rules) {
    static hfs_test::TempDir dir;
    static int made = 0;
    // Each call gets a new file, set1, set2 and so on, so that earlier sets are not overwritten.
    const QString path =
        QString::fromStdString(dir.path()) + QStringLiteral("/set%1.classes").arg(++made);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return nullptr;
    f.write(rules.data(), qint64(rules.size()));
    // Closing flushes the rules before the loader opens the file by its path.
    f.close();
    return loadClassSet(path);
}

std::shared_ptr<QVClassificationEngine> nameOnlyClassSet() {
    static hfs_test::TempDir dir;
    const QString path = QString::fromStdString(dir.path()) + "/names.classes";
    QFile f(path);
    // Once the C++ escapes are resolved, the file holds two backslashes before .txt.
    if (f.open(QIODevice::WriteOnly))
        f.write("class \"Text\"\n{\n    match files where name ~= \"\\\\.txt$\"\n    colour "
                "\"#123\"\n}\n");
    f.close();
    return loadClassSet(path);
}

QStringList mainMessages(const DiskControllerMessageLog &log) {
    QStringList out;
    for (const DiskControllerMessageLog::Line &line : log.lines()) {
        // The compression summary reports on its own thread, at any time.
        if (line.thread == kCompressionThread) continue;
        const QString n = line.text.section(QLatin1Char(' '), 0, 0);
        // Whole names are compared, so "diskController:progressIsLinear:" is kept although
        // "diskController:progress:" is dropped.
        if (n != "diskController:progress:" &&
            n != "diskController:gotExtent:forObject:fromExtentMap:" &&
            n != "openFileDescriptorForDiskController:withName:forWriting:" &&
            n != "diskController:didLog:withLevel:" && n != "diskController:operationText:")
            out << n;
    }
    return out;
}

} // namespace engine_test
