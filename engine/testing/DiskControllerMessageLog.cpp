/*
 * Turns delegate calls from a disk controller into text lines, each starting with a message name,
 * and keeps them in order of arrival. The callbacks format their arguments and go through add(),
 * which stores the line under lock_ and then hands it to the printer. The query methods copy what
 * they need under the same lock, so a test thread can look while a worker is still sending. The
 * devices table and the option fields are read without that lock, so they have to be set before a
 * job starts.
 */
#include "engine/testing/DiskControllerMessageLog.h"

#include "engine/controller/QVDiskController.h"
#include "volume/QVCatalogObject.h"
#include "volume/QVHFSExtentMapObject.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <pthread.h>

namespace {

// The buffer starts zeroed and the call's result is ignored, so a failed lookup gives an empty
// name.
std::string currentThreadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Starts with a space so that names() still cuts the line right after the message name. With no
// recorded error the suffix is empty; an error with code 5 gives code=5 and then the description
// in quotes.
QString failureSuffix(QVDiskController *c) {
    auto e = c->failureError();
    if (!e) return {};
    return QStringLiteral(" code=%1 \"%2\"").arg(e->code()).arg(e->localizedDescription());
}

} // namespace

void DiskControllerMessageLog::add(const QString &text) {
    // The thread name has to be taken here, on the sender's own thread, because the stored line is
    // read later from other threads.
    Line line{text, currentThreadName()};
    Printer print;
    {
        std::lock_guard<std::mutex> g(lock_);
        lines_.push_back(line);
        // The printer is copied so that it can run after the lock is released: lock_ is not
        // recursive, and a printer that asks for names() or lines() would otherwise block on it.
        // In return, two threads may be in the printer at once, in another order than their lines
        // were stored, and a printer just replaced may still get a last line.
        print = printer_;
    }
    if (print) print(line);
}

// An empty function turns printing off, because add() tests it before the call.
void DiskControllerMessageLog::setPrinter(Printer p) {
    std::lock_guard<std::mutex> g(lock_);
    printer_ = std::move(p);
}

DiskControllerMessageLog::Printer DiskControllerMessageLog::printer() const {
    std::lock_guard<std::mutex> g(lock_);
    return printer_;
}

// A line such as "diskController:progress: 42.0" yields "diskController:progress:", so the
// trailing colon is part of the name.
QStringList DiskControllerMessageLog::names() const {
    std::lock_guard<std::mutex> g(lock_);
    QStringList out;
    for (const auto &l : lines_) out << l.text.section(QLatin1Char(' '), 0, 0);
    return out;
}

std::vector<DiskControllerMessageLog::Line> DiskControllerMessageLog::lines() const {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
}

// Matches whole names, colons included: "diskControllerDidFinish" without its colon counts 0.
int DiskControllerMessageLog::count(const QString &name) const {
    return int(names().count(name));
}

// Resets the extent count together with the lines; the printer, the devices table and the options
// stay as they are.
void DiskControllerMessageLog::clear() {
    std::lock_guard<std::mutex> g(lock_);
    lines_.clear();
    extents_ = 0;
}

// Polls every 5 ms and also accepts a message that arrived before the call, so clear() has to come
// first when a new occurrence is wanted.
bool DiskControllerMessageLog::waitFor(const QString &name, double seconds) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (count(name) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Three answers are possible: no value when the name is not in the table, -1 with errno set for a
// refused write, or the result of open(), which may be -1 too. The request is logged first, so
// refused and unknown names show up as well. A descriptor that is returned belongs to the caller.
std::optional<int> DiskControllerMessageLog::openFileDescriptorForDiskControllerWithNameForWriting(
    QVDiskController *, const QString &name, bool writing) {
    add(QStringLiteral("openFileDescriptorForDiskController:withName:forWriting: %1 %2")
            .arg(name)
            .arg(writing ? 1 : 0));
    auto it = devices.find(name);
    if (it == devices.end()) return std::nullopt;
    if (writing && refuseWritingWith) {
        // Set right before the return, so that nothing in between can overwrite it.
        errno = refuseWritingWith;
        return -1;
    }
    // Close-on-exec keeps the descriptor out of programs that this process may start.
    return ::open(it->second.c_str(), (writing ? O_RDWR : O_RDONLY) | O_CLOEXEC);
}

// The text is the whole line here, so it is also the name that names() and count() work with; a
// space in it would cut that name short.
#define SIMPLE(method, text)                                                                       \
    void DiskControllerMessageLog::method(QVDiskController *) {                                    \
        add(QStringLiteral(text));                                                                 \
    }

SIMPLE(diskControllerDidStartDefragmentJob, "diskControllerDidStartDefragmentJob:")
SIMPLE(diskControllerWillUnmountDisk, "diskControllerWillUnmountDisk:")
SIMPLE(diskControllerDidUnmountDisk, "diskControllerDidUnmountDisk:")
SIMPLE(diskControllerWillOpenDisk, "diskControllerWillOpenDisk:")
SIMPLE(diskControllerDidOpenDisk, "diskControllerDidOpenDisk:")
SIMPLE(diskControllerWillDeleteFiles, "diskControllerWillDeleteFiles:")
SIMPLE(diskControllerDidDeleteFiles, "diskControllerDidDeleteFiles:")
SIMPLE(diskControllerWillReadBitmap, "diskControllerWillReadBitmap:")
SIMPLE(diskControllerDidReadBitmap, "diskControllerDidReadBitmap:")
SIMPLE(diskControllerWillCompileClassifier, "diskControllerWillCompileClassifier:")
SIMPLE(diskControllerDidCompileClassifier, "diskControllerDidCompileClassifier:")
SIMPLE(diskControllerWillReadExtents, "diskControllerWillReadExtents:")
SIMPLE(diskControllerDidReadExtents, "diskControllerDidReadExtents:")
SIMPLE(diskControllerWillFindMostFragmented, "diskControllerWillFindMostFragmented:")
SIMPLE(diskControllerDidFindMostFragmented, "diskControllerDidFindMostFragmented:")
SIMPLE(diskControllerWillDefragment, "diskControllerWillDefragment:")
SIMPLE(diskControllerDidDefragment, "diskControllerDidDefragment:")
SIMPLE(diskControllerWillMountDisk, "diskControllerWillMountDisk:")
SIMPLE(diskControllerDidMountDisk, "diskControllerDidMountDisk:")
SIMPLE(diskControllerWillFinish, "diskControllerWillFinish:")
SIMPLE(diskControllerDidFinish, "diskControllerDidFinish:")
SIMPLE(diskControllerDidPause, "diskControllerDidPause:")
SIMPLE(diskControllerDidResume, "diskControllerDidResume:")
SIMPLE(diskControllerWillMoveBlocks, "diskControllerWillMoveBlocks:")
SIMPLE(diskControllerDidMoveBlocks, "diskControllerDidMoveBlocks:")
#undef SIMPLE

// The failure messages carry the recorded error, read when they are sent.
#define FAILURE(method, text)                                                                      \
    void DiskControllerMessageLog::method(QVDiskController *c) {                                   \
        add(QStringLiteral(text) + failureSuffix(c));                                              \
    }

FAILURE(diskControllerFailedToUnmountDisk, "diskControllerFailedToUnmountDisk:")
FAILURE(diskControllerFailedToOpenDisk, "diskControllerFailedToOpenDisk:")
FAILURE(diskControllerFailedToDeleteFiles, "diskControllerFailedToDeleteFiles:")
FAILURE(diskControllerFailedToReadBitmap, "diskControllerFailedToReadBitmap:")
FAILURE(diskControllerFailedToCompileClassifier, "diskControllerFailedToCompileClassifier:")
FAILURE(diskControllerFailedToReadExtents, "diskControllerFailedToReadExtents:")
FAILURE(diskControllerFailedToDefragment, "diskControllerFailedToDefragment:")
FAILURE(diskControllerFailedToMountDisk, "diskControllerFailedToMountDisk:")
FAILURE(diskControllerDefragmentationDidFail, "diskControllerDefragmentationDidFail:")
#undef FAILURE

void DiskControllerMessageLog::diskControllerDidAbortJob(QVDiskController *, uint32_t job) {
    add(QStringLiteral("diskController:didAbortJob: %1").arg(job));
}

void DiskControllerMessageLog::diskControllerGotExtentForObjectFromExtentMap(
    QVDiskController *, QVHFSExtentMapObject *entry, const QVCatalogObjectRef &object,
    QVHFSExtentMap *) {
    // Counted before the option is checked, so extentCount() goes up even when no line is stored.
    // Eight blocks from block 100 of file 25 read "100+8 file=25", followed by the object's name.
    ++extents_;
    if (!keepExtentLines) return;
    add(QStringLiteral("diskController:gotExtent:forObject:fromExtentMap: %1+%2 file=%3 %4")
            .arg(entry->startBlock())
            .arg(entry->blockCount())
            .arg(entry->fileID())
            .arg(object ? object->name() : QStringLiteral("(none)")));
}

// Does not lower extents_: extentCount() is the number of extents reported, not of those still in
// the map.
void DiskControllerMessageLog::diskControllerRemovedExtentFromExtentMap(QVDiskController *,
                                                                        QVHFSExtentMapObject *entry,
                                                                        QVHFSExtentMap *) {
    add(QStringLiteral("diskController:removedExtent:fromExtentMap: %1+%2")
            .arg(entry->startBlock())
            .arg(entry->blockCount()));
}

// A null extent is written as 0, so a first number of 0 may mean either block 0 or no extent.
void DiskControllerMessageLog::diskControllerDefragMovedExtentFromBlock(
    QVDiskController *, QVHFSExtentMapObject *extent, uint32_t block) {
    add(QStringLiteral("diskController:defragMovedExtent:fromBlock: %1 %2")
            .arg(extent ? extent->startBlock() : 0)
            .arg(block));
}

void DiskControllerMessageLog::diskControllerDefragCollapsedExtent(QVDiskController *,
                                                                   QVHFSExtentMapObject *extent) {
    add(QStringLiteral("diskController:defragCollapsedExtent: %1")
            .arg(extent ? extent->startBlock() : 0));
}

void DiskControllerMessageLog::diskControllerDefragUpdatedExtentAtOfLength(QVDiskController *,
                                                                           uint32_t start,
                                                                           uint32_t length) {
    add(QStringLiteral("diskController:defragUpdatedExtentAt:ofLength: %1 %2")
            .arg(start)
            .arg(length));
}

// The figures are read from the controller while the message is being handled, so the line shows
// that moment. arg() fills the lowest marker left, which ties the order of the calls to %1 through
// %6.
void DiskControllerMessageLog::diskControllerUpdatedStatistics(QVDiskController *c) {
    add(QStringLiteral("diskControllerUpdatedStatistics: total=%1 free=%2 files=%3 folders=%4 "
                       "fragments=%5 largest=%6")
            .arg(c->totalBlocks())
            .arg(c->freeBlocks())
            .arg(c->fileCount())
            .arg(c->folderCount())
            .arg(c->freeSpaceFragments())
            .arg(c->largestFreeSpace()));
}

void DiskControllerMessageLog::diskControllerOperationText(QVDiskController *,
                                                           const QString &text) {
    add(QStringLiteral("diskController:operationText: ") + text);
}

// Written with one fixed decimal: 12.34 becomes 12.3.
void DiskControllerMessageLog::diskControllerProgress(QVDiskController *, double percent) {
    add(QStringLiteral("diskController:progress: %1").arg(percent, 0, 'f', 1));
}

void DiskControllerMessageLog::diskControllerProgressIsLinear(QVDiskController *, bool linear) {
    add(QStringLiteral("diskController:progressIsLinear: %1").arg(linear ? 1 : 0));
}

void DiskControllerMessageLog::diskControllerWillReadAt(uint32_t block) {
    add(QStringLiteral("diskControllerWillReadAt: %1").arg(block));
}

void DiskControllerMessageLog::diskControllerWillWriteAt(uint32_t block) {
    add(QStringLiteral("diskControllerWillWriteAt: %1").arg(block));
}

void DiskControllerMessageLog::diskControllerWillDefragAt(uint32_t block) {
    add(QStringLiteral("diskControllerWillDefragAt: %1").arg(block));
}

// Without a disk the line ends after the space, and names() still finds the message.
void DiskControllerMessageLog::diskControllerAboutToEject(QVDiskController *,
                                                          const JTDiskPtr &disk) {
    add(QStringLiteral("diskController:aboutToEject: ") +
        (disk ? disk->mediaBSDName() : QString()));
}

void DiskControllerMessageLog::diskControllerDidDefragmentFileWithID(uint32_t cnid) {
    add(QStringLiteral("diskControllerDidDefragmentFileWithID: %1").arg(cnid));
}

void DiskControllerMessageLog::diskControllerDidLogWithLevel(QVDiskController *,
                                                             const QString &text, int level) {
    // The text is joined on after arg() has run, so a "%1" inside it stays as it is.
    add(QStringLiteral("diskController:didLog:withLevel: %1 ").arg(level) + text);
}
