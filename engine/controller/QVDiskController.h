// The one object that owns the selected volume and runs every long operation
// on it: jobs are queued into a single pending-job slot and run one at a time
// on the controller's "Worker" thread, which pauses and aborts only at its
// safe checks (shouldAbort). One delegate hears everything.
#pragma once

#include "DiskServices/JTDiskArbitration.h"
#include "InterfaceKit/JTBitmap.h"
#include "JTApp/JTError.h"
#include "engine/controller/QVDiskControllerDelegate.h"
#include "libfsutils/cache.h"
#include "volume/QVCatalogObject.h"
#include "volume/QVDiskControllerRoles.h"
#include "volume/QVHFSExtentMap.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

struct HFSVolume;
class JTFolderTree;
class QVClassificationClass;
class QVClassificationEngine;
class QVCompressionInfoComputer;
class QVDefragEngine;
class QVHFSExtentMap;
class QVHFSVolumeHolder;

inline const char *const kQVDCErrorDomain = "QVDCErrorDomain";
inline const char *const kQVDCFailedOperationKey = "Failed Operation";
inline const char *const kRunningFromScript = "kRunningFromScript";
inline const char *const kQVDCSystemErrorCodeKey = "System Error Code";
inline const char *const kQVDCDeviceNameKey = "Device Name";
inline const char *const kQVDCErrorForWritingKey = "QVDCErrorForWritingKey";
inline const char *const kQVDCHFSErrorInfoKey = "HFS Error Info";

// Codes of "QVDCErrorDomain"; the numbers are what logs and scripts show.
enum QVDCErrorCode : int {
    QVDCErrorFailureInfo = 1,           // a failure info, or the unexpected failure
    QVDCErrorVolumeInconsistent = 2,    // the volume appears to be inconsistent
    QVDCErrorIO = 3,                    // a hardware problem accessing the volume
    QVDCErrorBlockMoveFailed = 4,       // a block move failed on a file (a bad block)
    QVDCErrorInsufficientFreeSpace = 5, // not enough contiguous free space
    QVDCErrorClassSetCompilation = 6,   // the class set did not compile
    QVDCErrorCacheCreation = 7,         // the block cache could not be made
    QVDCErrorUnmount = 9,               // unmount refused
    QVDCErrorMount = 10,                // mount refused, or the volume still not mounted
    QVDCErrorOpen = 11,                 // the device or volume did not open
    QVDCErrorCancelled = 12,            // the user cancelled a block move
};

// Kinds of the pending job.
enum QVDiskControllerJob : int32_t {
    QVDCJobNone = 0, // queued by abort: nothing to run
    QVDCJobRead = 1,
    QVDCJobDefragment = 2,
    QVDCJobMoveBlocks = 3,
    QVDCJobClose = 4,
};

class QVDiskController : public QVBitmapOwner,
                         public QVAbortObject,
                         public QVExtentMapDelegate,
                         public QVOperationTextSink,
                         public QVCompressionInfoComputerDelegate {
  public:
    QVDiskController();
    // Stops the running job at its next check, ends the worker and waits
    // for it.
    ~QVDiskController() override;
    // Stops the running job at its next check and ends the worker, waiting
    // for it. A subclass that overrides the jobs calls it first in its own
    // destructor, since the worker may still be inside one of them.
    void stopWorker();
    QVDiskController(const QVDiskController &) = delete;
    QVDiskController &operator=(const QVDiskController &) = delete;

    // Delegate (not owned). Setting it fills the three cached messages, each
    // cleared when the delegate does not answer it.
    QVDiskControllerDelegate *delegate() const { return delegate_.load(); }
    void setDelegate(QVDiskControllerDelegate *delegate);

    // Queueing, from any thread; each returns at once with the job's
    // identifier. A job still waiting in the slot is replaced and never runs.
    uint32_t queueJobForDiskParameters(int32_t kind, const QString &name,
                                       const QVariantMap &parameters);
    uint32_t readDiskInBackground(const QString &name);
    uint32_t defragmentDiskInBackgroundFromScript(const QString &name, bool fromScript);
    uint32_t moveBlocksInBackgroundParameters(const QString &name, const QVariantMap &parameters);
    // Makes the running job stale, drops a waiting one and releases a pause.
    void abort();
    // Queues a close of the named device and returns once the worker is
    // idle. Never on the worker thread.
    void closeDisk(const QString &name);
    void pause();
    void resume();

    // Worker thread only: performs a requested pause, then answers whether
    // the running job is stale.
    bool shouldAbort() override;
    bool isBusy() const { return currentJobId_.load() != 0; }
    bool canAbortOrPause() const { return canAbortOrPause_.load(); }
    bool isRunningFromScript() const { return runningFromScript_.load(); }
    uint32_t currentJobId() const { return currentJobId_.load(); }

    // The selected disk.
    JTDiskPtr disk() const;
    JTDiskPtr currentWholeDisk() const;
    void setDiskByName(const QString *name);
    void setDiskByName(const QString &name) { setDiskByName(&name); }
    // The holder, or null when no disk is selected.
    std::shared_ptr<QVHFSVolumeHolder> diskVolumeHolder() const;

    std::shared_ptr<QVHFSExtentMap> extentMap() const;
    void setExtentMap(std::shared_ptr<QVHFSExtentMap> map);
    tree_bitmap *bitmap() override;
    // The holder of that set, for views that keep it while the volume is open.
    JTBitmap *bitmapHolder() const { return bitmap_.get(); }
    void setBitmap(std::unique_ptr<JTBitmap> bitmap);
    uint8_t *allocationBits(uint32_t *blocks) override;

    // The compression summary of the last read or defragment job, started
    // once the job opened the volume; null before the first.
    std::shared_ptr<QVCompressionInfoComputer> compressionInfoComputer() const;
    // Stops the current compression summary and starts a new one on the
    // holder (the read and defragment jobs, once the volume was opened).
    void restartCompressionSummary();
    // Stops the current one and waits until its scan has let go of the
    // volume. Its scan reads the attributes B-tree with no lock held, so
    // whatever replaces or rewrites the trees (the engines' B-tree steps)
    // stops it first and restarts it afterwards.
    void stopCompressionSummary();

    // The class set chosen by the user and the engine for the next run.
    std::shared_ptr<QVClassificationEngine> classifier() const;
    void setClassifier(std::shared_ptr<QVClassificationEngine> classifier);
    std::shared_ptr<QVDefragEngine> defragmenter() const;
    void setDefragmenter(std::shared_ptr<QVDefragEngine> engine);

    // The free-block set (worker thread): read from the open volume's
    // allocation file, then kept exact through the library's allocation
    // callbacks. NO without a volume, on failure and when the job went
    // stale (the set is then dropped and nothing is said).
    bool QVDCreadBitmap();
    bool QVDCreadHFSBitmap();
    // What the allocation callbacks report; runs of any volume handle other
    // than the holder's current one, or before a set exists, are ignored.
    void QVDChfsVolumeDidAllocFromLength(HFSVolume *volume, uint32_t start, uint32_t length);
    void QVDChfsVolumeDidReleaseFromLength(HFSVolume *volume, uint32_t start, uint32_t length);
    // The holder reopened or closed its volume: register the callbacks on
    // the new one.
    void hfsVolumeChanged();
    // The allocation callbacks' context: the controller and the volume
    // handle they were registered on, since the library tells the context
    // only.
    struct AllocationContext {
        QVDiskController *controller;
        HFSVolume *volume;
    };

    // Statistics of the open volume, in allocation blocks or counts.
    uint32_t totalBlocks() const { return totalBlocks_.load(); }
    uint32_t freeBlocks() const { return freeBlocks_.load(); }
    uint32_t usedBlocks() const { return totalBlocks() - freeBlocks(); }
    uint32_t fileCount() const { return fileCount_.load(); }
    uint32_t folderCount() const { return folderCount_.load(); }
    uint32_t freeSpaceFragments() const { return freeSpaceFragments_.load(); }
    uint32_t largestFreeSpace() const { return largestFreeSpace_.load(); }

    // The files to delete before an off-line run: dictionaries with
    // "filename" (an absolute path whose components may hold wildcards) and
    // "recursive" (folders may go with their contents). None: nothing is
    // deleted and nothing is told. The list of patterns gives entries
    // without the recursive flag.
    std::optional<QVariantList> filesToDelete() const;
    void setFilesToDelete(std::optional<QVariantList> entries);
    void setFilesToDelete(const QStringList &patterns);
    // And the files the "Selected Files" engines work on.
    std::vector<QVCatalogObjectRef> selectedFiles() const;
    void setSelectedFiles(std::vector<QVCatalogObjectRef> files);

    // Failure record (any thread).
    std::optional<JTError> failureError() const;
    void setFailureError(std::optional<JTError> error);
    QString failureString() const;
    QVariantMap failureInfo() const;
    // Records a QVDCErrorFailureInfo error whose user information is `info`;
    // null clears.
    void setFailureInfo(const QVariantMap *info);
    void setFailureInfo(const QVariantMap &info) { setFailureInfo(&info); }

    // Ready-made errors; they record nothing.
    static JTError volumeInconsistentError();
    static JTError IOErrorWithExtraInfo(const QString &extra);
    static JTError IOError() { return IOErrorWithExtraInfo({}); }
    static JTError insufficientFreeSpaceError();
    // The error for the HFS+ library's newest error of this thread that is
    // not informational; `cnid` names the file worked on (0 for none).
    JTError errorFromHFSErrorWithFileID(uint32_t cnid);

    void setAdditionalFinishInfo(const QString &text);
    // The empty string when none.
    QString additionalFinishInfo() const;

    // CNID of "/.veltrane/scratch", 1 when there is none; looked up once per
    // open of the volume.
    uint32_t idOfScratchFile();
    // The volume was (re)opened: the next idOfScratchFile looks again.
    void forgetScratchFile() { idOfScratchFile_.store(0); }

    // Logging (any thread). Nothing is formatted when the delegate does not
    // take log lines.
    void logWithLevelMessage(int level, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
    void logWithLevelMessageArgs(int level, const char *format, va_list args)
        __attribute__((format(printf, 3, 0)));
    void info(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void warn(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void error(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void logBadBlockWarningForFileWithCNID(uint32_t cnid);

    // Blocks that failed a write during this job (worker thread): each is
    // kept out of the free-block set until the set is read again, so that
    // no later move of the job is sent there, and logged once.
    void keepFailedBlockBusy(uint32_t block);
    bool isFailedBlock(uint32_t block) const { return failedBlocks_.count(block) != 0; }

    // The extent map's delegate, on the thread that builds or changes the
    // map. Extents go to the delegate through the cached messages. Setting
    // the entries' classes from the class set comes with the read job.
    bool respondsToExtentMapShouldAbortConstruction() const override { return true; }
    bool extentMapShouldAbortConstruction(QVHFSExtentMap *) override { return shouldAbort(); }
    bool respondsToExtentMapConstructionProgress() const override { return true; }
    void extentMapConstructionProgress(QVHFSExtentMap *, double percent) override;
    bool respondsToExtentMapGotExtentForObject() const override { return true; }
    void extentMapGotExtentForObject(QVHFSExtentMap *map, QVHFSExtentMapObject *entry,
                                     const QVCatalogObjectRef &object) override;
    bool respondsToExtentMapRemovedExtent() const override { return true; }
    void extentMapRemovedExtent(QVHFSExtentMap *map, QVHFSExtentMapObject *entry) override;

    // Forwarding for engines: each sends the one delegate message.
    void defragMovedExtentFromBlock(QVHFSExtentMapObject *extent, uint32_t block);
    void defragCollapsedExtent(QVHFSExtentMapObject *extent);
    void defragUpdatedExtentAtOfLength(uint32_t start, uint32_t length);
    void defragProgress(double percent);
    void defragProgressIsLinear(bool linear);
    void defragOperationText(const QString &text) override;
    void notifyDelegateOfReadAt(uint32_t block);
    void notifyDelegateOfWriteAt(uint32_t block);
    void notifyDelegateOfDefragAt(uint32_t block);
    void didDefragmentFileWithID(uint32_t cnid);
    void didFinishComputingCompressionInfo(QVCompressionInfoComputer *computer) override;
    bool shouldContinueWithoutKEXT();

    // Closes the volume. Job 4 and the read and defragment jobs call it.
    // False when the volume's last write-back failed: what a job changed may
    // not all be on the disk.
    [[nodiscard]] virtual bool QVDCclose();

    // Deleting files before an off-line run, on the worker with the volume
    // open for writing: every entry of filesToDelete in order. False after
    // a deletion failed, with the failure recorded.
    virtual bool QVDCdeleteFiles();
    bool deleteFilesMatchingPatternRecursive(const QString &pattern, bool recursive);
    bool deleteFilesMatchingPatternParentFolderRecursiveFirstChunkIsNotPattern(
        const QString &pattern, uint32_t parentFolder, bool recursive, bool firstChunkIsNotPattern);
    // A shell wildcard as an anchored Oniguruma expression.
    static QString regexpPatternFromGlobPattern(const QString &glob);

    // The most fragmented files of the last read: "fileID", and where the
    // file was found "filename", "path" and "size".
    QVariantList mostFragmented() const;

    // The answers of the disk-arbitration layer to the jobs' mount and
    // unmount requests, on that layer's thread.
    void unmountSucceededForDisk(const JTDiskPtr &disk);
    void unmountFailedForDiskErrorCodeReason(const JTDiskPtr &disk, int32_t code,
                                             const QString &reason);
    void mountSucceededForDisk(const JTDiskPtr &disk);
    void mountFailedForDiskErrorCodeReason(const JTDiskPtr &disk, int32_t code,
                                           const QString &reason);

    // State the jobs keep.
    bool weFailed() const { return weFailed_.load(); }
    bool defragmenting() const { return defragmenting_.load(); }

  protected:
    // The jobs of kinds 1 to 3, on the worker thread. The read, defragment
    // and move-blocks jobs are built on these; until then they do nothing.
    virtual bool readDiskWithName(const QString *name);
    virtual bool defragmentDiskWithNameFromScript(const QString &name, bool fromScript);
    virtual bool moveBlocksParameters(const QString &name, const QVariantMap &parameters);
    // The steps of the read and defragment jobs (worker thread).
    bool read();
    bool defragment();
    bool QVDCunmount();
    // Mounts the volume again with failure reporting.
    virtual bool QVDCmount() { return QVDCmountDiskReportFailure(true); }
    bool QVDCmountDiskReportFailure(bool report);
    // 1 for writing, 0 for reading.
    bool QVDCopenFor(int forWriting);
    bool QVDCprepareToDefragment();
    bool QVDCdefragment();
    void defragFailed();
    // The defragment job's close did not write the volume back whole: the
    // job fails with an I/O error carrying the library's messages, unless it
    // failed or was aborted before.
    void closeFailed();
    bool QVDCreadExtents();
    bool isDiskMounted();
    // The device under the chunk cache: by default the descriptor itself
    // (owning it); tests put a cache that fails chosen blocks there. Null
    // with errno set on failure (the descriptor is then closed).
    virtual cache_ref deviceCacheForDescriptor(int fd, bool forWriting, const JTDiskPtr &disk);
    // One build of the extent map; the retries around it are the read's.
    virtual bool buildExtentMap(QVHFSExtentMap *map, JTFolderTree *folderTree);
    // One read of the volume's allocation file for the free-block set: the
    // bytes read (fewer at the file's end) or -1, as hfs_read answers.
    virtual int64_t readAllocationFile(HFSVolume *volume, uint64_t offset, void *buffer,
                                       uint64_t count);
    // Whether the chosen engine works with the volume unmounted.
    virtual bool defragmenterIsOffline() const;
    // The catalog object of a CNID of the open volume, or null.
    virtual QVCatalogObjectRef catalogObjectForCNID(uint32_t cnid);
    // The CNID of a path of the open volume, 0 when absent.
    virtual uint32_t lookUpCNIDForPath(HFSVolume *volume, const char *path);
    // Steps of the move-blocks job: the volume unmounted and open for
    // writing with a fresh free set and map, then the range moved. The
    // second answers YES only when every block was handled; from its
    // destination check on it ends with diskControllerDidMoveBlocks.
    virtual bool prepareVolumeForMovingBlocks();
    bool moveBlocksFromToLength(uint32_t start, uint32_t destination, uint32_t length);
    // Whether the selected disk is the snapshot of a restart into a
    // snapshot, where deleted files are only moved into "/tmp".
    virtual bool diskIsSnapshotDevice();

    // The holder, selected disk or not.
    const std::shared_ptr<QVHFSVolumeHolder> &volumeHolder() const { return volumeHolder_; }
    // Lets tests reach the end of the identifier range.
    void restartJobIdentifiersAfter(uint32_t id);
    void setWeFailed(bool v) { weFailed_.store(v); }
    void setDefragmenting(bool v) { defragmenting_.store(v); }
    void setDidUnmount(bool v) { didUnmount_.store(v); }
    bool didUnmount() const { return didUnmount_.load(); }
    void setRunningFromScript(bool v) { runningFromScript_.store(v); }
    // Records the unexpected-failure error when nothing was recorded.
    void recordUnexpectedFailure();
    std::recursive_mutex &volumeLock() { return volumeLock_; }
    // Tells the delegate; a helper for the jobs.
    QVDiskControllerDelegate *currentDelegate() const { return delegate_.load(); }

  private:
    // The approvals, answered on the disk-arbitration thread. They are
    // registered through an object of their own, complete before it is
    // registered, so that the layer never calls into a controller still
    // being made or taken apart.
    class Approvals;
    bool diskArbitrationShouldMountDiskReason(JTDiskArbitration *, const JTDiskPtr &,
                                              QString *reason);
    bool diskArbitrationShouldUnmountDiskReason(JTDiskArbitration *, const JTDiskPtr &,
                                                QString *reason);
    bool diskArbitrationShouldEjectDiskReason(JTDiskArbitration *, const JTDiskPtr &,
                                              QString *reason);

    // The deletion walk below a folder; `depth` bounds it on a catalog
    // whose folders form a cycle.
    bool deleteFilesWalk(HFSVolume *volume, const QString &pattern, uint32_t folder, bool recursive,
                         bool firstChunkIsNotPattern, unsigned depth);
    bool moveAsideToFolder(HFSVolume *volume, const QByteArray &name, uint32_t cnid,
                           uint32_t folder, uint32_t destination);

    void registerAllocationCallbacks(HFSVolume *volume);

    // Where the layer's answers to one kind of request go.
    class OperationAnswers : public JTDiskOperationCallback {
      public:
        OperationAnswers(QVDiskController *controller, bool mount)
            : controller_(controller), mount_(mount) {}
        void operationSucceededForDisk(const JTDiskPtr &disk) override {
            if (mount_)
                controller_->mountSucceededForDisk(disk);
            else
                controller_->unmountSucceededForDisk(disk);
        }
        void operationFailedForDiskErrorCodeReason(const JTDiskPtr &disk, int32_t code,
                                                   const QString &reason) override {
            if (mount_)
                controller_->mountFailedForDiskErrorCodeReason(disk, code, reason);
            else
                controller_->unmountFailedForDiskErrorCodeReason(disk, code, reason);
        }

      private:
        QVDiskController *controller_;
        bool mount_;
    };
    // Sends a Failed... message, remembering that the job reported a
    // failure.
    void sendFailure(void (QVDiskControllerDelegate::*message)(QVDiskController *));
    template <class... Args>
    void send(void (QVDiskControllerDelegate::*message)(QVDiskController *, Args...),
              Args... args) {
        if (auto *d = delegate_.load()) (d->*message)(this, args...);
    }
    // Sends the message that ends the job: the worker owes none after it.
    template <class... Args>
    void sendEnding(void (QVDiskControllerDelegate::*message)(QVDiskController *, Args...),
                    Args... args) {
        jobEnded_ = true;
        send(message, args...);
    }
    // The ending a job owes when an exception left it before its own.
    void endJobLeftByException(int32_t kind);
    bool isStale() { return shouldAbort(); }

    void workerThread();
    void runJob(int32_t kind, const QString &name, const QVariantMap &parameters);
    void runJobCatchingExceptions(int32_t kind, const QString &name, const QVariantMap &parameters);
    void pauseHere();

    std::atomic<QVDiskControllerDelegate *> delegate_{nullptr};
    // The cached messages: the delegate when it answers them, else null.
    std::atomic<QVDiskControllerDelegate *> delegateGotExtent_{nullptr};
    std::atomic<QVDiskControllerDelegate *> delegateRemovedExtent_{nullptr};
    std::atomic<QVDiskControllerDelegate *> delegateLog_{nullptr};

    std::shared_ptr<JTDiskArbitrationProxy> diskArbitration_;
    std::unique_ptr<Approvals> approvals_;
    mutable std::mutex diskLock_; // guards disk_ and currentWholeDisk_
    JTDiskPtr disk_;
    JTDiskPtr currentWholeDisk_;
    std::shared_ptr<QVHFSVolumeHolder> volumeHolder_;

    // The object monitor: extent map and free-block set.
    mutable std::mutex monitor_;
    std::shared_ptr<QVHFSExtentMap> extentMap_;
    std::unique_ptr<JTBitmap> bitmap_;
    std::set<uint32_t> failedBlocks_; // worker thread
    // The allocation file's bytes of the last whole read of the set, for
    // the extent map's build of the same job (worker thread); any other
    // change of the set puts them out of step.
    std::unique_ptr<uint8_t[]> allocationBits_;
    uint32_t allocationBlocks_ = 0;
    std::atomic<bool> allocationBitsInStep_{false};
    void dropAllocationBits();
    std::shared_ptr<QVClassificationEngine> classifier_;
    std::shared_ptr<QVDefragEngine> defragmenter_;
    std::shared_ptr<QVCompressionInfoComputer> compressionInfoComputer_;
    std::mutex allocationLock_; // guards allocationContexts_ and volumeObserver_
    std::list<AllocationContext> allocationContexts_;
    uint64_t volumeObserver_ = 0;

    std::atomic<uint32_t> totalBlocks_{0}, freeBlocks_{0}, fileCount_{0}, folderCount_{0},
        freeSpaceFragments_{0}, largestFreeSpace_{0};
    std::optional<QVariantList> filesToDelete_;     // under monitor_
    std::vector<QVCatalogObjectRef> selectedFiles_; // under monitor_

    std::atomic<bool> shouldQuit_{false};
    std::atomic<bool> weFailed_{false};
    std::atomic<bool> defragmenting_{false};
    std::atomic<bool> didUnmount_{false};
    std::atomic<bool> runningFromScript_{false};
    std::atomic<bool> canAbortOrPause_{false};

    mutable std::mutex failureLock_;
    std::optional<JTError> failureError_;
    mutable std::mutex finishInfoLock_;
    QString additionalFinishInfo_;
    std::atomic<uint32_t> idOfScratchFile_{0};

    // The pending-job slot: condition 0 nothing to take, 1 a job waits (or
    // the worker has not yet seen the slot empty after taking one).
    std::mutex workerJobLock_;
    std::condition_variable workerJobChanged_;
    int workerJobCondition_ = 0;
    int32_t pendingJob_ = 0;
    QString pendingJobDisk_;
    QVariantMap pendingJobParameters_;
    std::atomic<uint32_t> nextJobId_{0}; // written under workerJobLock_
    std::atomic<uint32_t> currentJobId_{0};

    // Pause state: 0 running, 1 requested, 2 paused. The atomic mirrors the
    // condition so that a check without a pause request takes no lock.
    std::mutex pauseLock_;
    std::condition_variable pauseChanged_;
    std::atomic<int> pauseCondition_{0};

    std::recursive_mutex volumeLock_;
    std::atomic<bool> ignoreMinorErrors_{false};
    bool failureSent_ = false; // worker only: the job sent a Failed... message
    // Worker only, for the one ending of every job: whether it was sent, the
    // Failed... message of the read job's current step, and whether the
    // move-blocks job has its volume ready (it then ends with
    // diskControllerDidMoveBlocks, before that with didAbortJob).
    bool jobEnded_ = false;
    void (QVDiskControllerDelegate::*readStepFailure_)(QVDiskController *) = nullptr;
    bool moveBlocksReady_ = false;
    std::shared_ptr<QVClassificationEngine> currentClassifier_; // worker only
    // The classes of the file whose extent was classified last (worker).
    // The build reports every extent of a file in a row, with one object it
    // fills anew for each file record: while it runs, the next extent of the
    // same object and CNID takes these. Held, the object's address cannot
    // come back for another file.
    struct LastClassified {
        QVCatalogObjectRef object;
        uint32_t cnid = 0;
        QVClassificationClass *main = nullptr, *display = nullptr;
    } lastClassified_;
    bool classifyingBuild_ = false; // worker only: a build of the read runs
    QVariantList mostFragmented_;   // under monitor_

    // The mount and unmount hand-shake: the layer's thread stores the
    // answer and sets the condition to 1; the worker waits for it.
    std::mutex mountLock_;
    std::condition_variable mountChanged_;
    int mountCondition_ = 0, unmountCondition_ = 0;
    std::optional<QVariantMap> mountResult_, unmountResult_;
    OperationAnswers mountAnswers_{this, true};
    OperationAnswers unmountAnswers_{this, false};
    std::atomic<std::thread::id> workerId_{};
    std::thread worker_;
};
