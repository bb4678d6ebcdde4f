/*
 * Support for job tests: it attaches disk images to the in-process back end, runs a job on a
 * controller to its end and reduces the log to the messages worth comparing. The name attachImage
 * returns is what the run functions and diskIsMounted take. Class sets are loaded with the main
 * bundle path switched for the moment to a temporary folder, which both sets share.
 */
#include "JobTestSupport.h"

#include "DiskServices/JTDiskArbitration.h"
#include "JTApp/JTBundle.h"
#include "classification/QVClassificationEngine.h"
#include "engine/QVHFSExtentMap.h"
#include "fixture_support.h"
#include "platform/diskarb/memory_backend.h"

#include <QDir>
#include <QFile>

namespace engine_test {

bool JobController::buildExtentMap(QVHFSExtentMap *map, JTFolderTree *folderTree) {
    // fetch_add returns the count before this build, so the first build is number 0. With
    // failingHashes {0, 7}, build 0 fails without a hash, build 1 fails with hash 7 and build 2 is
    // real. The count runs on across jobs of the same controller.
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
    if (mounted)
        backend->set_value(name, diskarb::kDADiskDescriptionVolumePathKey, "/Volumes/" + name);
    JTDiskPtr disk = JTDiskArbitration::instance()->diskFromBSDName(QString::fromStdString(name));
    // The log finds the image by raw device name. The disk's name is returned even if no disk
    // object was found.
    if (disk && log) log->devices[disk->rawDiskDeviceName()] = path;
    return QString::fromStdString(name);
}

bool diskIsMounted(const QString &name) {
    // A disk the back end cannot describe counts as not mounted.
    auto d = diskBackend()->describe(name.toStdString());
    return d && !diskarb::desc_string(*d, diskarb::kDADiskDescriptionVolumePathKey).empty();
}

void runRead(QVDiskController &controller, const QString &name) {
    controller.readDiskInBackground(name);
    controller.closeDisk(QStringLiteral("no-such-disk"));
}

void runDefragment(QVDiskController &controller, const QString &name, bool fromScript) {
    controller.defragmentDiskInBackgroundFromScript(name, fromScript);
    controller.closeDisk(QStringLiteral("no-such-disk"));
}

namespace {
std::shared_ptr<QVClassificationEngine> loadClassSet(const QString &rules) {
    static hfs_test::TempDir dir;
    const QString root = QString::fromStdString(dir.path());
    QDir().mkpath(root + "/share/korvane");
    // QFile::copy does not overwrite, so later calls keep the first copy.
    if (!QFile::exists(root + "/share/korvane/builtin.classes"))
        QFile::copy(QStringLiteral(KORVANE_SOURCE_DIR "/share/korvane/builtin.classes"),
                    root + "/share/korvane/builtin.classes");
    const QString saved = JTBundle::mainBundle().bundlePath();
    JTBundle::mainBundle().setBundlePath(root);
    auto engine = QVClassificationEngine::classificationEngineFromFile(rules);
    // The bundle path is global to the process, so it is put back before other code reads it.
    JTBundle::mainBundle().setBundlePath(saved);
    return engine;
}
} // namespace

std::shared_ptr<QVClassificationEngine> benchClassSet() {
    return loadClassSet(QStringLiteral(ENGINE_TEST_DATA "/bench.classes"));
}

std::shared_ptr<QVClassificationEngine> nameOnlyClassSet() {
    static hfs_test::TempDir dir;
    const QString path = QString::fromStdString(dir.path()) + "/names.classes";
    QFile f(path);
    // C++ escaping halves the backslashes: four here are two in the file.
    if (f.open(QIODevice::WriteOnly))
        f.write("class \"Text\"\n{\n    match files where name ~= \"\\\\.txt$\"\n    colour "
                "\"#123\"\n}\n");
    // Closing flushes QFile's buffer, so the rules are on disk before they are loaded by path.
    f.close();
    return loadClassSet(path);
}

QStringList mainMessages(const DiskControllerMessageLog &log) {
    QStringList out;
    // Order and repeats are kept, so tests can compare sequences.
    for (const QString &n : log.names())
        if (n != "diskController:progress:" &&
            n != "diskController:gotExtent:forObject:fromExtentMap:" &&
            n != "openFileDescriptorForDiskController:withName:forWriting:" &&
            n != "diskController:didLog:withLevel:")
            out << n;
    return out;
}

} // namespace engine_test
