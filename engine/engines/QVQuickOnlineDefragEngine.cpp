/*
 * Defragments files on a mounted HFS volume by asking a helper process to rewrite them one at a
 * time through their paths, instead of moving blocks itself. A run scans the extent map for
 * fragmented file IDs, then hands each file on; a user's selection takes the same per-file path
 * but reports failures as warnings. The helper must be started and the mount point known before
 * the first file, because paths are built from that mount point. After each helper request the
 * free set, extent map and volume caches are brought back in step with the disk, since the blocks
 * changed without this process writing them.
 */
#include "engine/engines/QVQuickOnlineDefragEngine.h"

#include "JTApp/JTException.h"
#include "JTApp/JTLog.h"
#include "JTApp/helper/JTHelperTool.h"
#include "JTApp/helper/online_defrag_client.h"
#include "classification/QVClassificationEngine.h"
#include "engine/controller/QVDiskController.h"
#include "libfsutils/btree/btree.h"
#include "libfsutils/cache.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_set>

// Handed to posix_spawn, so that user commands inherit this process's environment.
extern char **environ;

namespace {

// Codes of this domain and errno values are both plain integers, so whoever receives an error must
// compare its domain before its code.
JTError onlineError(int code) {
    return JTError(QString::fromLatin1(kOnlineDefragErrorDomain), code);
}

// The run's progress after `done` of `total` files, in steps of at least a
// tenth of a percent.
void stepProgress(QVDiskController *controller, size_t done, size_t total, double &reported) {
    // `total` cannot be 0 here: both callers are inside a loop over that many files. With 5000
    // files each one is worth 0.02, so the first report comes at done = 5, when p reaches 0.1.
    const double p = 100.0 * double(done) / double(total);
    if (p - reported >= 0.1) {
        controller->defragProgress(p);
        reported = p;
    }
}

// Each run of the list, in list order.
template <class Each> void forEachExtent(const std::optional<QVExtentList> &list, Each each) {
    // A missing list counts as no extents, and entries of zero blocks are passed over, so `each`
    // never gets an empty range.
    if (!list) return;
    for (const QVExtentRecord &e : *list)
        if (e.blockCount) each(uint32_t(e.diskBlock), uint32_t(e.blockCount));
}

// The first extent of the data fork, else of the resource fork.
std::optional<uint32_t> firstBlockOf(QVCatalogObject &file) {
    // Both lists are fetched before the loop starts, even when the data fork already has an
    // extent. A file without blocks gives nullopt, and the callers then skip their position
    // notices.
    for (const auto &list : {file.dataForkExtents(), file.resourceForkExtents()})
        if (list)
            for (const QVExtentRecord &e : *list)
                if (e.blockCount) return uint32_t(e.diskBlock);
    return std::nullopt;
}

// What a run or a file loop may hand to the helper: ordinary file records,
// not the journal's two files.
bool isPlainFile(const QVCatalogObjectRef &object) {
    // Accepts null and answers false, so a failed catalog lookup can be passed straight in. The
    // kind and folder tests cover what defragmentFileError asserts, so each file must pass through
    // here first.
    return object && object->hfsCatalogObject() && !object->isFolder() &&
           object->kind() == QVCatalogObjectKindRecord && !object->isJournal() &&
           !object->isJournalInfoBlock();
}

// Used twice by reportOutcome for the same case, once as failure text and once as finish text.
const char *const kLockedFinish =
    "None of the fragmented files could be defragmented; some or all of the files were locked to "
    "prevent changes (which can be the case on disks that Time Machine uses). You should be able "
    "to defragment these files using an offline algorithm.";

} // namespace

// With a test helper set no process is started. Otherwise the shared tool's lock is held just for
// the start, and it is released before the result is returned, whether or not the start worked.
bool QVQuickOnlineDefragEngine::startHelper() {
    if (testHelper_) return true;
    JTHelperTool *tool = JTHelperTool::sharedInstance();
    tool->lock().lock();
    const bool started = tool->startHelper();
    tool->lock().unlock();
    return started;
}

// Sets the prefix that turns a path within the volume into one the helper and the shell can open.
// Of several mounts the first is taken. No disk, no mount or an empty path is a failure, and the
// caller then stops before touching any file.
bool QVQuickOnlineDefragEngine::updateMountPoint() {
    JTDiskPtr disk = diskController()->disk();
    const QByteArray name = disk ? disk->mediaBSDName().toUtf8() : QByteArray("(null)");
    const auto mounts = disk ? disk->currentMounts() : std::nullopt;
    if (!mounts || mounts->empty()) {
        JTLog("Disk %s is not mounted\n", name.constData());
        return false;
    }
    mountPoint_ = mounts->front().mountedAt;
    if (mountPoint_.isEmpty()) {
        JTLog("Unable to find mount point for disk %s\n", name.constData());
        return false;
    }
    return true;
}

// Returns 0 for success, else an errno value, and a test helper must answer in the same way. errno
// is read straight after the failed request, before another call can overwrite it.
int QVQuickOnlineDefragEngine::getHelperToDefragment(const QString &path) {
    if (testHelper_) return testHelper_(path);
    const QByteArray bytes = QFile::encodeName(path);
    return request_online_defrag(bytes.constData(), true, true, nullptr) == 0 ? 0 : errno;
}

// Blocks until the command ends. Returns its exit status, or -1 when it could not be spawned or
// did not exit normally, so any value but 0 means failure.
int QVQuickOnlineDefragEngine::runCommandForFile(const QString &command, const QString &path) {
    // The shell sees the path as its zeroth argument. Spawned directly: the
    // worker is not a thread with an event loop.
    const QString folder = QFileInfo(path).absolutePath();
    // The command starts in the file's own folder, or at the mount point when that folder does not
    // exist at this moment.
    const QByteArray where = QFile::encodeName(QFileInfo(folder).isDir() ? folder : mountPoint_);
    QByteArray shell("/bin/sh"), dashC("-c"), text = command.toUtf8(),
                                              zeroth = QFile::encodeName(path);
    // argv needs writable char pointers, so the strings are named local arrays that outlive the
    // spawn call.
    char *const argv[] = {shell.data(), dashC.data(), text.data(), zeroth.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The directory change takes effect in the child alone; this process keeps its own working
    // directory, which all its threads share.
    posix_spawn_file_actions_addchdir_np(&actions, where.constData());
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number directly, so the result is tested rather than errno. No
    // child exists in this case and there is nothing to wait for.
    if (spawned != 0) {
        JTLog("Exception caught whilst trying to run user command.\n");
        return -1;
    }
    int wait = 0;
    // A signal to this process can interrupt the wait while the child still runs; waiting again
    // collects the child's status.
    while (waitpid(pid, &wait, 0) < 0 && errno == EINTR) {
    }
    // A command killed by a signal has no exit status: it failed.
    const int status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
    if (status != 0)
        JTLog("%s %s returned status %d\n", text.constData(), zeroth.constData(), status);
    return status;
}

// Handles one file: pre-command, helper, post-command, then the refresh of the free set and map.
// True means the helper succeeded or the file no longer exists; on false `error`, if given, holds
// the reason. The helper must be running and mountPoint_ set.
bool QVQuickOnlineDefragEngine::defragmentFileError(const QVCatalogObjectRef &file,
                                                    std::optional<JTError> *error) {
    QVDiskController *controller = diskController();
    // Both callers filter with isPlainFile, so this fires for a new caller that forgets to.
    if (!file || file->kind() != QVCatalogObjectKindRecord || file->isFolder())
        JTAssertionFailed(QStringLiteral("Unexpected file kind"), "QVQuickOnlineDefragEngine",
                          __FILE__, __LINE__);
    // For a file with several paths the first one stands for all: the extents belong to the file,
    // not to the path.
    const QString path = mountPoint_ + file->firstPath();
    if (const std::optional<uint32_t> first = firstBlockOf(*file)) {
        controller->notifyDelegateOfDefragAt(*first);
        controller->notifyDelegateOfReadAt(*first);
    }
    // The extents it has now stay readable after the helper moved it.
    if (auto *hfs = dynamic_cast<QVHFSCatalogFile *>(file.get())) hfs->cacheExtents();

    auto classifier = controller->classifier();
    QVClassificationClass *cls = classifier ? classifier->classFromCatalogFile(*file) : nullptr;
    // The pre-command can veto the file: on a status other than 0 the helper is not asked, the
    // post-command does not run and no refresh is needed.
    if (cls && !cls->preCommand().isEmpty() && runCommandForFile(cls->preCommand(), path) != 0) {
        if (error) *error = onlineError(QVOnlineDefragPreCommandFailed);
        return false;
    }

    const int result = getHelperToDefragment(path);
    // A file that is gone meanwhile counts as done.
    const bool done = result == 0 || result == ENOENT;
    // EBUSY and EAGAIN become "in use" and ENOSPC "no space", which the callers handle by name.
    // Other values keep their number in the POSIX domain, so EPERM, for example, reaches
    // reportOutcome as EPERM.
    if (!done && error) {
        if (result == EBUSY || result == EAGAIN)
            *error = onlineError(QVOnlineDefragInUse);
        else if (result == ENOSPC)
            *error = onlineError(QVOnlineDefragNoSpace);
        else
            *error = JTError(QString::fromLatin1(kPOSIXErrorDomain), result);
    }

    // Runs after a failed request too, so that it can undo what the pre-command did; its status
    // changes nothing. The refresh comes after it, so the file's record is read back once the
    // command has ended.
    if (cls && !cls->postCommand().isEmpty()) (void)runCommandForFile(cls->postCommand(), path);
    refreshExtentsFor(file);
    controller->didDefragmentFileWithID(file->cnid());
    return done;
}

// Brings this process's view in step after a helper request, successful or not. The order matters:
// release the old runs, drop stale buffers, update the map, read the file again, claim its new
// runs. If a file went from blocks 100-109 to 105-114, releasing first and claiming second leaves
// 100-104 free; the other way round, 105-109 would be marked free while in use.
void QVQuickOnlineDefragEngine::refreshExtentsFor(const QVCatalogObjectRef &file) {
    QVDiskController *controller = diskController();
    tree_bitmap *freeSet = controller->bitmap();
    // What the file held is free now, unless the helper left it alone: its
    // runs come back below from the file's record.
    auto release = [&](uint32_t start, uint32_t count) {
        // A free set that cannot take the run (no memory) only leaves it unused.
        if (freeSet) (void)tb_set_range(freeSet, tb_range_make(start, count));
        controller->defragUpdatedExtentAtOfLength(start, count);
    };
    // `file` is the object from before the request, so these must be its old extents. That is why
    // defragmentFileError caches them before it calls the helper.
    forEachExtent(file->dataForkExtents(), release);
    forEachExtent(file->resourceForkExtents(), release);

    auto holder = controller->diskVolumeHolder();
    {
        QVHFSVolumeBorrow volume(holder.get());
        if (volume) {
            // The helper wrote through a descriptor of its own and made its
            // writes durable before it answered: nothing this read-only view
            // buffered may stand. (No sync of every file system: the page
            // cache the helper wrote through is the one read here.)
            cache_invalidate(hfs_volume_cache(volume.get()));
            // The catalog record holds a fork's first eight extents and the extents tree holds the
            // rest, so stale nodes in either could bring back the old layout.
            for (unsigned tree : {HFS_BTREE_EXTENTS, HFS_BTREE_CATALOG})
                if (bt_tree *t = hfs_volume_btree(volume.get(), tree)) bt_invalidate_buffers(t);
        }
    }
    auto map = controller->extentMap();
    // Must follow the invalidation above, so that whatever is read from the trees here is current.
    if (map) map->updateExtentsForFileObject(std::dynamic_pointer_cast<QVHFSCatalogFile>(file));

    QVCatalogObjectRef now = catalogObjectOf(file->cnid());
    // The file is gone: its old runs stay free and there is nothing to claim.
    if (!now || !now->hfsCatalogObject()) return;
    auto claim = [&](uint32_t start, uint32_t count) {
        // A failed clear still takes the run out; it may only drop free
        // blocks beside it, which this run then leaves alone.
        if (freeSet) (void)tb_clear_range(freeSet, tb_range_make(start, count));
        controller->defragUpdatedExtentAtOfLength(start, count);
    };
    forEachExtent(now->dataForkExtents(), claim);
    forEachExtent(now->resourceForkExtents(), claim);
    if (const std::optional<uint32_t> first = firstBlockOf(*now))
        controller->notifyDelegateOfWriteAt(*first);
}

// Lists each fragmented file once, in the order its first later extent is met in the map. Without
// a map the list is empty, and after an abort it holds what was found so far.
std::vector<uint32_t> QVQuickOnlineDefragEngine::fragmentedFiles() {
    QVDiskController *controller = diskController();
    std::vector<uint32_t> list;
    auto map = controller->extentMap();
    auto classifier = controller->classifier();
    if (!map) return list;
    // A fork of five extents shows up four times with a file block other than 0, and both forks
    // share one ID, so IDs already listed have to be remembered.
    std::unordered_set<uint32_t> listed;
    const double total = map->totalExtents();
    double reported = 0;
    uint64_t i = 0;
    auto it = map->inOrderIterator();
    while (it && !controller->shouldAbort() && it->moveToNext()) {
        ++i;
        const uint32_t id = it->fileID();
        // An extent past its fork's first: the file is fragmented. System
        // files, and files whose class keeps them in place, stay.
        if (id >= 16 && it->fileBlock() != 0 && !listed.count(id)) {
            // A file with no class is listed. A file turned down here is not remembered, so its
            // class is looked up again at its next extent.
            QVClassificationClass *cls =
                classifier ? classifier->classFromID(it->category()) : nullptr;
            if (!cls || !(cls->positionsAreLocked() || cls->isSpecialFile())) {
                listed.insert(id);
                list.push_back(id);
            }
        }
        // Here the step is a tenth of the whole, not of a percent: with 200 extents the first
        // report is 10, at the 20th.
        if (total > 0 && double(i) / total - reported >= 0.1) {
            reported = double(i) / total;
            controller->defragProgress(100.0 * reported);
        }
    }
    return list;
}

// Turns the loop's three results into the job's text and return value. Once one file succeeded the
// run counts as good and gaps are only noted. If none did, lack of space outranks any errno. Files
// in use and vetoed by a pre-command set none of the three.
bool QVQuickOnlineDefragEngine::reportOutcome(bool succeeded, bool noSpace, int lastErrno) {
    QVDiskController *controller = diskController();
    auto finish = [&](const QString &text) {
        controller->setAdditionalFinishInfo(text);
        return true;
    };
    // `finish` and `fail` record the text and also give the value to return, so a case can end in
    // a single statement.
    auto fail = [&](const QString &text) {
        controller->setFailureInfo(defragmentFailure(text));
        return false;
    };
    if (succeeded) {
        // The combined case must be tested first, or the space note alone would hide the other
        // error.
        if (noSpace && lastErrno)
            return finish(
                QStringLiteral(
                    "\n\nNOTE: Some files were skipped due to lack of contiguous free space and "
                    "therefore remain fragmented. Some other files were skipped for a different "
                    "reason (code %1) which is generally unexpected and, whilst it it is nothing "
                    "to worry about, we would like to know about it; please report this to our "
                    "support team. If you need all files to be completely defragmented, please "
                    "use one of the other algorithms instead.")
                    .arg(lastErrno));
        if (noSpace)
            return finish(QStringLiteral("\n\nNOTE: Some files were skipped due to lack of "
                                         "contiguous free space and therefore remain fragmented."));
        if (lastErrno == EPERM)
            return finish(QStringLiteral(
                "\n\nNOTE: Some files could not be defragmented because they are locked to "
                "prevent changes (which can be the case on volumes that Time Machine uses). You "
                "should be able to defragment these files using an offline algorithm."));
        if (lastErrno)
            return finish(
                QStringLiteral(
                    "\n\nNOTE: Some files could not be defragmented. Korvane encountered an error "
                    "(code %1) which is generally unexpected and, whilst it is nothing to worry "
                    "about, we would like to know about it; please report this to our support "
                    "team. If you need all files to be completely defragmented, please use one of "
                    "the other algorithms instead.")
                    .arg(lastErrno));
        return true;
    }
    if (noSpace)
        return fail(QStringLiteral("There is not enough contiguous free space on the disk. Please "
                                   "try running one of the other algorithms."));
    // Nothing was done but nothing was recorded either, as with an empty list, an abort before the
    // first file, or files that were all in use. That is a normal end.
    if (lastErrno == 0) return true;
    if (lastErrno == EPERM) {
        // The run finishes, and a finished job shows only its finish text.
        fail(QString::fromLatin1(kLockedFinish));
        return finish(QStringLiteral("\n\n") + QString::fromLatin1(kLockedFinish));
    }
    return fail(QStringLiteral("None of the fragmented files could be defragmented. Korvane "
                               "encountered an error (code %1) which is generally unexpected and, "
                               "whilst it is nothing to worry about, we would like to know about "
                               "it; please report this to our support team. If you need all files "
                               "to be completely defragmented, please use one of the other "
                               "algorithms instead.")
                    .arg(lastErrno));
}

// Returns false early when the volume is not open, the helper does not start or no mount point is
// found; after that reportOutcome decides. The volume borrow lasts for the whole run.
bool QVQuickOnlineDefragEngine::run() {
    QVDiskController *controller = diskController();
    auto holder = controller->diskVolumeHolder();
    QVHFSVolumeBorrow volume(holder.get());
    if (!volume) return false;
    if (!startHelper() || !updateMountPoint()) return false;

    controller->defragOperationText(QStringLiteral("Analyzing"));
    controller->defragProgress(0);
    const std::vector<uint32_t> files = fragmentedFiles();

    controller->defragOperationText(QStringLiteral("Defragmenting"));
    controller->defragProgress(0);
    bool succeeded = false, noSpace = false;
    // Keeps only the latest POSIX error: EPERM on one file followed by EIO on another is reported
    // as EIO.
    int lastErrno = 0;
    double reported = 0;
    for (size_t i = 0; i < files.size() && !controller->shouldAbort(); ++i) {
        stepProgress(controller, i, files.size(), reported);
        const uint32_t cnid = files[i];
        if (cnid == 0) {
            JTLog("Found file ID 0 in list of fragmented files.\n");
            continue;
        }
        // Looked up when its turn comes, as the volume is in use and the file may have been
        // deleted since the analysis.
        QVCatalogObjectRef file = catalogObjectOf(cnid);
        // Hard-link inodes can be in the list, as the analysis goes by extents and class, but they
        // are not of the record kind and drop out here.
        if (!isPlainFile(file)) continue;
        std::optional<JTError> error;
        if (defragmentFileError(file, &error)) {
            succeeded = true;
            continue;
        }
        if (!error) continue;
        if (error->domain() == QString::fromLatin1(kOnlineDefragErrorDomain)) {
            if (error->code() == QVOnlineDefragNoSpace) {
                noSpace = true;
            } else if (error->code() == QVOnlineDefragInUse) {
                // Keeps the slash: "/a/b.txt" gives "/a/", to which the log line adds the file's
                // name.
                const QString first = file->firstPath();
                const QString folder = first.left(first.lastIndexOf(QLatin1Char('/')) + 1);
                controller->logWithLevelMessage(
                    1, "The file %s%s (CNID %u) cannot be defragmented as it is currently in use.",
                    folder.toUtf8().constData(), file->name().toUtf8().constData(), cnid);
            }
        } else if (error->domain() == QString::fromLatin1(kPOSIXErrorDomain)) {
            lastErrno = error->code();
        } else {
            JTLog("Ignoring error %s", error->description().toUtf8().constData());
        }
    }
    return reportOutcome(succeeded, noSpace, lastErrno);
}

// Runs the chosen files through the same steps as a run, without an analysis. Each failure it
// names becomes a warning, and the result is true as soon as one file was done or found gone. An
// empty selection gives false.
bool QVQuickOnlineDefragEngine::defragmentFiles(const std::vector<QVCatalogObjectRef> &files) {
    QVDiskController *controller = diskController();
    controller->defragOperationText(QStringLiteral("Defragmenting"));
    controller->defragProgress(0);
    if (!startHelper() || !updateMountPoint()) return false;
    bool succeeded = false;
    double reported = 0;
    for (size_t i = 0; i < files.size() && !controller->shouldAbort(); ++i) {
        stepProgress(controller, i, files.size(), reported);
        // Must come before the operation text, which asks the object for its name.
        if (!files[i]) continue;
        controller->defragOperationText(QStringLiteral("Defragmenting %1").arg(files[i]->name()));
        if (!isPlainFile(files[i])) continue;
        // The selection was read from an earlier open of the volume: the
        // file as this open sees it. One no longer there counts as done.
        const QVCatalogObjectRef file = catalogObjectOf(files[i]->cnid());
        // Two cases meet here: no object means the file was deleted and counts as done, while an
        // object that is no longer a plain file is passed over without counting.
        if (!isPlainFile(file)) {
            succeeded |= !file;
            continue;
        }
        std::optional<JTError> error;
        if (defragmentFileError(file, &error)) {
            succeeded = true;
            continue;
        }
        if (!error) continue;
        const QByteArray path = (mountPoint_ + file->firstPath()).toUtf8();
        if (error->domain() == QString::fromLatin1(kOnlineDefragErrorDomain)) {
            if (error->code() == QVOnlineDefragNoSpace)
                controller->warn("Insufficient contiguous space to defragment %s",
                                 path.constData());
            else if (error->code() == QVOnlineDefragInUse)
                controller->warn("Skipping %s as it is in use", path.constData());
        } else if (error->domain() == QString::fromLatin1(kPOSIXErrorDomain)) {
            controller->warn("Cannot defragment %s: %d - %s", path.constData(), error->code(),
                             strerror(error->code()));
        } else {
            controller->warn("Cannot defragment %s: %s", path.constData(),
                             error->description().toUtf8().constData());
        }
    }
    return succeeded;
}
