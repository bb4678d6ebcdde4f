// The partition-map controller: the one owner of what the partition library
// opens on devices. It hands out one shared descriptor per device, disk
// caches over it (a partition's cache is a window over its device's), reads
// each device's map once and keeps it immutable, runs slow per-device work
// on one background thread, keeps per-device warnings and details, and
// claims disks so that nothing mounts or ejects them while we change them.
//
// Linux choices:
// - Shared and exclusive open locks are flock(LOCK_SH / LOCK_EX, LOCK_NB)
//   taken right after the open; a refusal is reported as EBUSY (and retried
//   like one). An exclusive open of a block device adds O_EXCL.
// - The descriptor remembers its lock in two open-flag bits of ours
//   (JT_O_SHLOCK, JT_O_EXLOCK), so that its open flags say writable and lock
//   as they would with an open-time lock.
// - Raw opens go through auth_open unless the delegate opens.
// - A disk of the in-process back end ("imageN") opens the file of its
//   "image-path" key. Its partitions ("imageNpM") open the same file and
//   their caches are windows over it; as one file cannot carry a lock per
//   partition, a partition's lock is a byte-range lock of its own (an open
//   file description lock on one byte past any real data, numbered by the
//   partition), which conflicts exactly as the lock of a separate node would.
// - Linux has no system-wide claim: a claimed disk is refused mounts and
//   ejects asked through our own disk arbitration layer, inside this process
//   only.
#pragma once

#include "DiskServices/JTDiskArbitration.h"
#include "JTApp/JTCondition.h"
#include "JTApp/JTError.h"
#include "JTApp/JTFuture.h"
#include "JTApp/JTNotificationCenter.h"
#include "libpart/DescriptorHolder.h"
#include "libpart/DiskCache.h"
#include "libpart/PartitionMap.h"
#include "libpart/PartitionRef.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

class PartMapController;

// What a disk cache is asked for. A missing options argument means all zero.
struct JTDiskCacheOptions {
    uint8_t writable : 1 = 0;
    uint8_t allowInteraction : 1 = 0;
    uint8_t uncached : 1 = 0;
    uint8_t lock : 2 = 0; // 0 none, 1 shared, 2 exclusive
};

// Error domains and the notification of changed maps.
inline const QString PartMapControllerErrorDomain =
    QStringLiteral("com.veltrane-systems.Halvercane.PartMapController");
inline const QString PartPOSIXErrorDomain = QStringLiteral("NSPOSIXErrorDomain");
inline const QString PartUnderlyingErrorKey = QStringLiteral("NSUnderlyingError");
inline const QString PMCMapDidChangeNotification = QStringLiteral("PMCMapDidChangeNotification");
inline const QString PMCDevicesKey = QStringLiteral("PMCDevicesKey");

// An error with a description and, when given, the error beneath it.
JTError PartErrorWithDescription(const QString &domain, int code, const QString &description,
                                 const std::optional<JTError> &underlying = std::nullopt);
// The error beneath an error, if any.
std::optional<JTError> PartUnderlyingError(const JTError &error);
// The devices of a "PMCMapDidChangeNotification" (empty: all devices).
QList<PartDiskPtr> PMCDevicesOfNotification(const JTNotification &notification);

// Devices as hash keys: the same disk is the same key.
struct PartDiskHash {
    size_t operator()(const PartDiskPtr &d) const { return JTDiskHash(d); }
};
struct PartDiskEqual {
    bool operator()(const PartDiskPtr &a, const PartDiskPtr &b) const { return JTSameDisk(a, b); }
};
template <class V>
using PartDiskMap = std::unordered_map<PartDiskPtr, V, PartDiskHash, PartDiskEqual>;
using PartDiskSet = std::unordered_set<PartDiskPtr, PartDiskHash, PartDiskEqual>;

// A disk cache handed out by the controller: it holds the device's
// descriptor holder for its lifetime and is closed with the device.
class PMCDiskCache : public DiskCache {
  public:
    static std::shared_ptr<PMCDiskCache> diskCacheWithCache(const DiskCachePtr &cache,
                                                            const DescriptorHolderPtr &holder,
                                                            PartMapController *controller);
    ~PMCDiskCache() override;

    DiskCachePtr copy() const override;
    void close() override;
    bool isOpen() const override;
    cache_ref cache() const override;
    cache_ref fileDescriptor() const override;
    bool readFromIntoBufferLength(uint64_t offset, void *buffer, uint64_t length) override;
    bool writeToFromBufferLength(uint64_t offset, const void *buffer, uint64_t length) override;
    bool readFromIntoBufferBlockCount(uint64_t offset, void *buffer, uint64_t count) override;
    bool writeToFromBufferBlockCount(uint64_t offset, const void *buffer, uint64_t count) override;
    bool moveFromToBlockCount(uint64_t source, uint64_t destination, uint64_t count) override;
    bool zeroFromLength(uint64_t offset, uint64_t length) override;
    bool flush() override;
    void invalidate() override;
    uint64_t maxOffset() const override;
    uint32_t sectorSize() const override;
    bool writable() const override;
    DiskCachePtr diskCacheForPartition(const PartitionObj &partition) const override;
    void setCacheDelegate(DiskCacheDelegate *delegate);

    PartDiskPtr device() const;
    const DescriptorHolderPtr &holder() const { return holder_; }
    const DiskCachePtr &innerCache() const { return cache_; }
    QString description() const;

  private:
    PMCDiskCache() = default;
    void initWithCacheHolderController(const DiskCachePtr &cache, const DescriptorHolderPtr &holder,
                                       PartMapController *controller);
    DescriptorHolderPtr holder_;
    std::atomic<PartMapController *> controller_{nullptr}; // not owned; null once closed
    DiskCachePtr cache_;
};

// Optional delegate messages; the defaults mean "does not answer it".
class PartMapControllerDelegate {
  public:
    virtual ~PartMapControllerDelegate() = default;
    // PartMapControllerAuthOpen: opens the device itself.
    virtual bool conformsToAuthOpen() const { return false; }
    virtual int authOpenDiskOptionsError(const PartDiskPtr &, const JTDiskCacheOptions &,
                                         JTError *) {
        return -1;
    }
    // HVBackgroundJobsStatus.
    virtual bool conformsToBackgroundJobsStatus() const { return false; }
    virtual void backgroundJobsRunning() {}
    virtual void backgroundJobsFinished() {}
    // PartMapControllerUnmounting.
    virtual bool conformsToUnmounting() const { return false; }
    virtual void controllerDidUnmountDisk(PartMapController *, const PartDiskPtr &) {}
    virtual bool controllerFailedToUnmountDisk(PartMapController *, const PartDiskPtr &) {
        return false;
    }
    virtual bool respondsToDidUpdateWarnings() const { return false; }
    virtual void didUpdateWarningsForDevice(const PartDiskPtr &) {}
};

class PartMapController : public PartMapControllerServices, public JTDiskArbitrationDelegate {
  public:
    // Options of partitionMapForDevice.
    enum : uint32_t {
        kMapNoInteraction = 1,
        kMapDoNotWaitForJobs = 2,
    };
    using Job = std::function<void()>;

    static PartMapController &sharedController();
    PartMapController();
    ~PartMapController() override;
    PartMapController(const PartMapController &) = delete;
    PartMapController &operator=(const PartMapController &) = delete;

    // ---- Descriptors ----
    // A raw descriptor (three tries while busy), or -1 with the error.
    int rawFDForDeviceOptionsError(const PartDiskPtr &device, const JTDiskCacheOptions *options,
                                   JTError *error);
    // The device's holder with one use for the caller, or null.
    DescriptorHolderPtr fdForDeviceOptionsError(const PartDiskPtr &device,
                                                const JTDiskCacheOptions *options, JTError *error);
    bool changeAccessForFDOptionsError(cache_ref fd, const JTDiskCacheOptions *options,
                                       JTError *error);
    bool closeAndReopenDescriptorsForDevice(const PartDiskPtr &device);
    void releaseFD(cache_ref fd);
    void releaseAndCloseFD(cache_ref fd);
    // Tests: the pause between busy tries (1 second).
    void setBusyRetryPauseForTesting(double seconds) { busyPause_ = seconds; }

    // ---- Errors and warnings ----
    static QString rootDiskWarning();
    static QString badMBRWarning();
    int lastErrorForDevice(const PartDiskPtr &device);
    void setLastErrorForDevice(int error, const PartDiskPtr &device);
    QString failureReason();
    void setFailureReason(const QString &reason);
    void setFailureError(const std::optional<JTError> &error);
    std::optional<JTError> failureError();

    // ---- Maps ----
    PartitionMapPtr cachedPartitionMapForDevice(const PartDiskPtr &device);
    PartitionMapPtr partitionMapForDevice(const PartDiskPtr &device, uint32_t options = 0);
    void setPartitionMapForDevice(const PartitionMapPtr &map, const PartDiskPtr &device);
    PartitionMapPtr cachePartitionMapForDevice(const PartDiskPtr &device, uint32_t options);
    void flushPartitionMapsForDevice(const PartDiskPtr &device, bool andDetails = true);
    QList<PartDiskPtr> cachedDevices();
    void dumpOriginalPartitionMaps();
    PartitionObjPtr partitionFromUUID(const std::optional<JTUUID> &uuid);
    uint32_t readCounter();

    // ---- Disk caches ----
    std::shared_ptr<PMCDiskCache> diskCacheForDevice(const PartDiskPtr &device,
                                                     const JTDiskCacheOptions *options);
    std::shared_ptr<DiskCache> diskCacheForPartition(PartitionObj &partition,
                                                     const JTDiskCacheOptions *options);
    void registerCache(PMCDiskCache *cache);
    void unregisterCache(PMCDiskCache *cache);
    void closeAllCaches();
    void closeEverything();
    void closeEverythingForDevice(const PartDiskPtr &device,
                                  const DescriptorHolderPtr &except = nullptr);
    void reset();
    // The controller's object lock (caches, claims, the delegate).
    std::recursive_mutex &objectLock() { return objectLock_; }

    // ---- Delegate, notifications ----
    PartMapControllerDelegate *delegate();
    void setDelegate(PartMapControllerDelegate *delegate);
    void notifyMapsChangedForDevices(const QList<PartDiskPtr> &devices);
    void notifyWarningsUpdatedForDevice(const PartDiskPtr &device);

    // ---- Background jobs ----
    void scheduleJobOnDevice(Job job, const PartDiskPtr &device);
    bool currentJobCanceled();
    void cancelBackgroundJobs();
    void waitForBackgroundJobsToFinish();
    bool backgroundJobsRunning();
    void updateBackgroundJobsStatus();
    // Tests: the thread's name and whether it runs.
    static QString backgroundThreadName() { return QStringLiteral("Background Reading Jobs"); }

    // ---- Details and warnings ----
    void setValueForKeyPartitionDevice(const QVariant &value, const QString &key,
                                       int64_t partitionID, const PartDiskPtr &device);
    QVariant valueForKeyPartitionDevice(const QString &key, int64_t partitionID,
                                        const PartDiskPtr &device);
    void flushAllCachedDetailsForDevice(const PartDiskPtr &device);
    void addWarningForDevice(const QString &warning, const PartDiskPtr &device);
    QStringList warningsForDevice(const PartDiskPtr &device);

    // ---- Finding and claiming disks ----
    PartDiskPtr getDiskForPartitionBeforeDate(PartitionObj &partition,
                                              const QDateTime &date) override;
    std::shared_ptr<DiskCache> diskCacheForDeviceOptions(const PartDiskPtr &device,
                                                         const QVariantMap &options) override;
    std::shared_ptr<JTErrorFuture> claimDiskAsync(const PartDiskPtr &disk);
    bool unmountDiskOptionsError(const PartDiskPtr &disk, uint32_t options, JTError *error);
    // Option bit 0: the disk's descendants too.
    bool claimDiskOptionsError(const PartDiskPtr &disk, uint32_t options, JTError *error);
    std::shared_ptr<JTErrorFuture> claimPartition(PartitionObj &partition);
    void releaseClaimedDisks();
    void mountDiskLater(const PartDiskPtr &disk);
    bool isClaimed(const PartDiskPtr &disk);
    void peekAtDisk(const PartDiskPtr &disk);
    void diskDisappeared(const PartDiskPtr &disk);

    // JTDiskArbitrationDelegate.
    unsigned respondsTo() const override { return kDiskAppeared | kShouldMount | kShouldEject; }
    void diskArbitrationDiskAppeared(JTDiskArbitration *, const JTDiskPtr &disk) override;
    bool diskArbitrationShouldMountDiskReason(JTDiskArbitration *, const JTDiskPtr &disk,
                                              QString *reason) override;
    bool diskArbitrationShouldEjectDiskReason(JTDiskArbitration *, const JTDiskPtr &disk,
                                              QString *reason) override;
    void claimSucceededForDisk(const PartDiskPtr &disk);
    void claimFailedForDiskErrorCodeReason(const PartDiskPtr &disk, int32_t code,
                                           const QString &reason);

  private:
    struct JobRecord {
        uint32_t id;
        Job job;
        PartDiskPtr device;
    };
    struct WatchRecord {
        std::optional<JTUUID> guid;
        QString prefix; // the device's BSD name
        uint64_t base = 0;
        PartDiskPtr found;
    };

    void runBackgroundJobs();
    bool watchMatches(const WatchRecord &watch, const PartDiskPtr &disk);
    void watchForDisksOnDevice(const PartDiskPtr &device);
    QList<PartDiskPtr> descendantsOf(const PartDiskPtr &device);
    std::shared_ptr<PMCDiskCache> wrap(const DiskCachePtr &cache, const DescriptorHolderPtr &h);
    JTError accessError(const PartDiskPtr &device, const JTError &underlying);

    // Maps (under condition_).
    JTCondition condition_;
    PartDiskSet readingMaps_;
    PartDiskMap<PartitionMapPtr> origPartitionMaps_;
    PartDiskSet notifyWhenJobsFinished_;
    uint32_t readCounter_ = 0;

    std::mutex failureLock_;
    std::optional<JTError> failureError_;
    std::mutex lastErrorsLock_;
    PartDiskMap<int> lastErrors_;
    double busyPause_ = 1.0;

    // Jobs, details and warnings (under jobLock_).
    JTCondition jobLock_;
    std::deque<JobRecord> jobs_;
    uint32_t nextJobID_ = 0;
    uint32_t nextValidJobID_ = 0;
    bool disableBackgroundJobs_ = false;
    std::optional<JobRecord> runningJob_;
    std::atomic<std::thread::id> backgroundThreadID_{};
    PartDiskSet jobDevices_;
    bool updateBackgroundJobsStatusPending_ = false;
    bool wasRunning_ = false;
    PartDiskMap<QHash<int64_t, QVariantMap>> cachedDetails_;
    PartDiskMap<QStringList> warnings_;

    // Watches (under watchLock_).
    JTCondition watchLock_;
    QList<std::shared_ptr<WatchRecord>> watchList_;

    // Under the object lock.
    std::recursive_mutex objectLock_;
    PartMapControllerDelegate *delegate_ = nullptr;
    std::unordered_set<PMCDiskCache *> caches_;
    PartDiskMap<std::shared_ptr<JTErrorFuture>> claimingDisks_;
    // Callbacks of claims, kept until the claims are released.
    std::vector<std::unique_ptr<JTDiskOperationCallback>> claimCallbacks_;
    PartDiskSet claimedDisks_;
    std::unique_ptr<JTDiskArbitrationRegistration> peekRegistration_;
    QList<QPair<PartitionRefPtr, std::shared_ptr<JTErrorFuture>>> claimedPartitions_;
    PartDiskSet unmountedDisks_;

    std::shared_ptr<JTDiskArbitrationProxy> diskArbitration_;
    uint64_t disappearedToken_ = 0;
    std::thread backgroundThread_;
    bool stopping_ = false; // under jobLock_
    std::mutex descriptorLock_;
    // Work queued on the main thread checks that the controller still lives
    // (tests make and free controllers; the main thread frees them).
    std::shared_ptr<PartMapController *> alive_ = std::make_shared<PartMapController *>(this);
};
