/*
 * Gives the volume model scripted answers and keeps a record of what it reports, for a test to
 * read afterwards. Callbacks append to the record and the getters return copies of it, all under
 * one mutex, so reports may arrive on another thread while a test reads. The script fields are
 * public and a test writes them without that mutex, so set them before starting the work that
 * calls in. Clearing empties the record and leaves the script as it is.
 */
#include "volume/testing/ScriptedDiskController.h"

#include "volume/QVExtentMapAccessor.h"

#include "volume/QVHFSExtentMapObject.h"

std::vector<double> ScriptedDiskController::progress() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return progress_;
}

std::vector<ScriptedDiskController::GotExtent> ScriptedDiskController::gotExtents() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return got_;
}

std::vector<ScriptedDiskController::RemovedExtent> ScriptedDiskController::removedExtents() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return removed_;
}

QStringList ScriptedDiskController::operationTexts() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return texts_;
}

uint64_t ScriptedDiskController::abortPolls() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return polls_;
}

int ScriptedDiskController::compressionReports() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return compressionReports_;
}

// The poll count returns to 0 as well, so a script that stays in place counts its abort call
// afresh from the next poll.
void ScriptedDiskController::clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    progress_.clear();
    got_.clear();
    removed_.clear();
    texts_.clear();
    polls_ = 0;
    compressionReports_ = 0;
}

// Both abort roles end here and share one count. The poll is counted before the comparison and the
// answer stays true once reached: with abortAtCall 3 the answers are false, false, true, true.
bool ScriptedDiskController::shouldAbort() {
    std::lock_guard<std::mutex> guard(mutex_);
    ++polls_;
    return abortAtCall != 0 && polls_ >= abortAtCall;
}

void ScriptedDiskController::extentMapConstructionProgress(QVHFSExtentMap *, double percent) {
    std::lock_guard<std::mutex> guard(mutex_);
    progress_.push_back(percent);
}

void ScriptedDiskController::extentMapGotExtentForObject(QVHFSExtentMap *,
                                                         QVHFSExtentMapObject *entry,
                                                         const QVCatalogObjectRef &object) {
    const QVExtentMapAccessor &e = *entry;
    GotExtent got{e.startBlock(),
                  e.blockCount(),
                  e.fileID(),
                  e.fileBlock(),
                  e.fork(),
                  e.attributeName() ? QString::fromUtf8(e.attributeName()) : QString(),
                  object,
                  object ? object->cnid() : 0,
                  object ? object->kind() : -1};
    // Change reports carry no object and leave the entry's category alone. This runs before the
    // lock is taken, because mutex_ is not recursive and must not be held during calls out of this
    // class.
    if (categoryToSet && object) entry->setCategory(categoryToSet);
    std::lock_guard<std::mutex> guard(mutex_);
    got_.push_back(got);
}

void ScriptedDiskController::extentMapRemovedExtent(QVHFSExtentMap *, QVHFSExtentMapObject *entry) {
    const QVExtentMapAccessor &e = *entry;
    RemovedExtent removed{e.startBlock(), e.blockCount(), e.fileID(), e.fileBlock(), e.fork()};
    std::lock_guard<std::mutex> guard(mutex_);
    removed_.push_back(removed);
}

void ScriptedDiskController::defragOperationText(const QString &text) {
    std::lock_guard<std::mutex> guard(mutex_);
    texts_.push_back(text);
}

void ScriptedDiskController::didFinishComputingCompressionInfo(QVCompressionInfoComputer *) {
    std::lock_guard<std::mutex> guard(mutex_);
    compressionReports_++;
}
