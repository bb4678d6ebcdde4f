// The process-wide gateway to disk arbitration: one immortal singleton that
// owns the sessions, the "Disk Arbitration" thread and the one object per
// disk; clients talk to it through proxies that hold their delegates.
//
// Locks: the global lock (recursive) is held by the "Disk Arbitration" thread
// whenever it is not sleeping; delegate fan-outs run with it released.
#pragma once

#include "DiskServices/JTDiskValues.h"
#include "DiskServices/JTManagedDisk.h"
#include "InterfaceKit/JTUUID.h"
#include "JTApp/JTError.h"
#include "platform/diskarb/diskarb.h"

#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

class JTDiskArbitration;
class JTDiskArbitrationThread;
class JTMediaIcon;

class JTDiskArbitrationDelegate {
  public:
    // The optional methods a delegate answers.
    enum : unsigned {
        kDiskAppeared = 1,
        kDiskDisappeared = 2,
        kPropertiesChanged = 4,
        kShouldMount = 8,
        kShouldUnmount = 16,
        kShouldEject = 32,
        kMightEject = 64,
    };
    virtual ~JTDiskArbitrationDelegate() = default;
    virtual unsigned respondsTo() const { return 0; }
    virtual void diskArbitrationDiskAppeared(JTDiskArbitration *, const JTDiskPtr &) {}
    virtual void diskArbitrationDiskDisappeared(JTDiskArbitration *, const JTDiskPtr &) {}
    virtual void diskArbitrationDiskPropertiesChanged(JTDiskArbitration *, const JTDiskPtr &,
                                                      const QStringList &) {}
    virtual bool diskArbitrationShouldMountDiskReason(JTDiskArbitration *, const JTDiskPtr &,
                                                      QString *) {
        return true;
    }
    virtual bool diskArbitrationShouldUnmountDiskReason(JTDiskArbitration *, const JTDiskPtr &,
                                                        QString *) {
        return true;
    }
    virtual bool diskArbitrationShouldEjectDiskReason(JTDiskArbitration *, const JTDiskPtr &,
                                                      QString *) {
        return true;
    }
    virtual void diskArbitrationMightEjectDisk(JTDiskArbitration *, const JTDiskPtr &) {}
};

// A claim callback that also answers another process's request for the disk.
class JTDiskClaimReleaseCallback {
  public:
    virtual ~JTDiskClaimReleaseCallback() = default;
    virtual bool shouldReleaseDiskReason(const JTDiskPtr &disk, QString *reason) = 0;
};

// The global lock: recursive, and it knows whether the calling thread holds it.
class JTGlobalLock {
  public:
    void lock() {
        mutex_.lock();
        if (depth_++ == 0) owner_.store(std::this_thread::get_id());
    }
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        if (depth_++ == 0) owner_.store(std::this_thread::get_id());
        return true;
    }
    void unlock() {
        if (--depth_ == 0) owner_.store(std::thread::id());
        mutex_.unlock();
    }
    bool heldByCurrentThread() const { return owner_.load() == std::this_thread::get_id(); }

  private:
    std::recursive_mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0; // under mutex_
};

// A disk as the rest of the system sees it. One object per disk: obtained
// only from the layer. Cached values are guarded by the disk's own monitor;
// values that need the platform take the global lock first.
class JTDADisk : public JTManagedDisk {
  public:
    // A disk for the reference, not yet the layer's: the layer adopts it or
    // hands out the object it already has (managedDiskFlushIfOld).
    explicit JTDADisk(diskarb::DADisk ref) : ref_(std::move(ref)) {}
    static JTDiskPtr JTD_diskFromDADiskRef(const diskarb::DADisk &ref);
    ~JTDADisk() override;

    // Identity.
    diskarb::DADisk diskRef() const;
    void setDiskRef(const diskarb::DADisk &ref);
    size_t hash() const { return diskRef().hash(); }
    bool isEqual(const JTDADisk *other) const;
    // "<JTDADisk 0x...: sdb1>"
    QString description() const;
    QString mediaBSDName() const override { return QString::fromStdString(diskRef().bsd_name()); }
    bool isVisible() const { return visible(); }
    JTDiskArbitration *diskArbitration() const;

    // The description, fetched once until flushCachedInformation.
    diskarb::Description properties() override;
    QString stringValue(const char *key);
    bool boolValue(const char *key);
    uint32_t numberValue(const char *key);
    QString volumeKind() { return stringValue(diskarb::kDADiskDescriptionVolumeKindKey); }
    QString volumeName();
    QString volumeNameForDisplay();
    bool volumeIsMountable() { return boolValue(diskarb::kDADiskDescriptionVolumeMountableKey); }
    QString volumePath() override { return stringValue(diskarb::kDADiskDescriptionVolumePathKey); }
    QString volumeUUID() { return stringValue(diskarb::kDADiskDescriptionVolumeUUIDKey); }
    QString mediaUUID() override { return stringValue(diskarb::kDADiskDescriptionMediaUUIDKey); }
    QString mediaName() override { return stringValue(diskarb::kDADiskDescriptionMediaNameKey); }
    QString mediaContent() { return stringValue(diskarb::kDADiskDescriptionMediaContentKey); }
    QString mediaPath() { return stringValue(diskarb::kDADiskDescriptionMediaPathKey); }
    QString mediaKind() { return stringValue(diskarb::kDADiskDescriptionMediaKindKey); }
    QString devicePath() override { return stringValue(diskarb::kDADiskDescriptionDevicePathKey); }
    QString deviceModel() { return stringValue(diskarb::kDADiskDescriptionDeviceModelKey); }
    bool mediaIsWhole() override { return boolValue(diskarb::kDADiskDescriptionMediaWholeKey); }
    bool mediaIsWritable() override {
        return boolValue(diskarb::kDADiskDescriptionMediaWritableKey);
    }
    bool mediaIsRemovable() override {
        return boolValue(diskarb::kDADiskDescriptionMediaRemovableKey);
    }
    bool mediaIsEjectable() { return boolValue(diskarb::kDADiskDescriptionMediaEjectableKey); }
    uint32_t mediaBSDMajor() override {
        return numberValue(diskarb::kDADiskDescriptionMediaBSDMajorKey);
    }
    uint32_t mediaBSDMinor() override {
        return numberValue(diskarb::kDADiskDescriptionMediaBSDMinorKey);
    }
    uint32_t mediaBSDUnit() { return numberValue(diskarb::kDADiskDescriptionMediaBSDUnitKey); }
    bool volumeIsNetworked() { return boolValue(diskarb::kDADiskDescriptionVolumeNetworkKey); }
    QString mediaType() { return stringValue(diskarb::kDADiskDescriptionMediaTypeKey); }
    bool mediaIsLeaf() { return boolValue(diskarb::kDADiskDescriptionMediaLeafKey); }
    // "CFBundleIdentifier" and "IOBundleResourceFile".
    QVariantMap mediaIconDictionary();
    QString deviceGUID() { return stringValue(diskarb::kDADiskDescriptionDeviceGUIDKey); }
    bool deviceIsInternal() { return boolValue(diskarb::kDADiskDescriptionDeviceInternalKey); }
    QString deviceProtocol() { return stringValue(diskarb::kDADiskDescriptionDeviceProtocolKey); }
    QString deviceRevision() { return stringValue(diskarb::kDADiskDescriptionDeviceRevisionKey); }
    uint32_t deviceUnit() { return numberValue(diskarb::kDADiskDescriptionDeviceUnitKey); }
    QString deviceVendor() { return stringValue(diskarb::kDADiskDescriptionDeviceVendorKey); }
    QString busName() { return stringValue(diskarb::kDADiskDescriptionBusNameKey); }
    QString busPath() { return stringValue(diskarb::kDADiskDescriptionBusPathKey); }

    // The whole disk of a partition as the one parent; none for a whole disk.
    std::vector<JTDiskPtr> parents();
    JTDiskPtr firstParent();

    uint32_t mediaBlockSize() override;
    void setMediaBlockSize(uint32_t size);
    uint64_t mediaSize() override;
    // Byte offset on the whole disk: 0 for a whole disk, -1 when unknown.
    int64_t mediaBase() override;
    uint32_t partitionID() override;
    QString bestName() override;
    QString getBestName();
    // Identify geometry where the drive gives it, else nil (an empty map).
    QVariantMap ataDiskGeometry() override;
    // One of our icons, chosen by the description's icon dictionary.
    QUrl mediaIconURL() override;
    QImage mediaIcon() override;
    // The process's one 32x32 entry for this disk's icon file.
    QImage mediaIconOfSize32By32() override;
    bool isDiskImage() { return deviceModel() == QStringLiteral("Disk Image"); }
    bool isSnapshotDevice();
    JTDiskPtr snapshotPartner();
    bool mightContainKind(const QString &kind);
    bool mediaIsWritableWithoutErasing() override;
    // The mounts of this disk and its partitions; none when the mount table
    // cannot be read (and nothing is cached then).
    std::optional<std::vector<JTMountEntry>> currentMounts() override;
    std::optional<JTMountEntry> mountInfo();
    bool isMountedAtRoot();
    bool isRootDevice() override;
    bool isBrowsable();
    JTDiskPtr wholeDisk();
    // The volume's custom icon as the helper reads it ("icon_for_disk"):
    // fetched at most once at a time and kept until a flush; null when there
    // is none.
    QImage volumeIcon();
    void flushCachedInformation() override;

    // Asynchronous operations, completed on the "Disk Arbitration" thread.
    void mountWithCallback(JTDiskOperationCallback *callback);
    void mountAtPathWithOptionsCallback(const QString &path, uint32_t options,
                                        JTDiskOperationCallback *callback) override;
    void unmountWithCallback(JTDiskOperationCallback *callback);
    void unmountWithOptionsCallback(uint32_t options, JTDiskOperationCallback *callback) override;
    void ejectWithCallback(JTDiskOperationCallback *callback);
    void ejectWithOptionsCallback(uint32_t options, JTDiskOperationCallback *callback);
    void renameCallback(const QString &name, JTDiskOperationCallback *callback);
    void renameWithOptionsCallback(const QString &name, uint32_t options,
                                   JTDiskOperationCallback *callback);
    // Answers at once while the disk is claimed.
    void claimWithOptionsCallback(uint32_t options, JTDiskOperationCallback *callback) override;
    void unclaim() override;
    bool claimed() const;
    void setClaimed(bool claimed);

    uint32_t options();
    bool setOptions(uint32_t mask);
    bool clearOptions(uint32_t mask);

  private:
    friend class JTDiskArbitration;
    template <class T, class F> T cached(std::optional<T> &slot, F compute);
    JTDiskPtr self() { return std::static_pointer_cast<JTDADisk>(shared_from_this()); }
    diskarb::DADisk ref_; // changed under the global lock and the monitor

    mutable std::mutex monitor_; // the cached fields below
    std::optional<diskarb::Description> properties_;
    std::optional<QString> bestName_;
    std::optional<QImage> mediaIcon_;
    std::shared_ptr<JTMediaIcon> mediaIcon32_;
    std::optional<std::vector<JTMountEntry>> currentMounts_;
    int isRootDevice_ = -1; // -1 unknown, 0 no, 1 yes
    int isBrowsable_ = 0;   // 0 unknown, 1 browsable, -1 not
    uint32_t mediaBlockSize_ = 0;
    int64_t mediaBase_ = -1;
    bool claimed_ = false;
    // The icon: not fetched, or its data (null: the "none" marker). A fetch
    // in progress holds the token; other threads wait on its mutex.
    std::optional<QImage> volumeIcon_;
    std::shared_ptr<std::mutex> iconToken_;
};

// A client's handle on the layer, holding the client's delegate. Once
// setDelegate (or the client's last release of the proxy) has returned, the
// old delegate is no longer called: a call in progress on another thread is
// waited for (unless the caller holds the global lock or is itself inside a
// call of this proxy, where waiting could never end). The proxy's monitor
// is taken before the global lock, never while holding it.
class JTDiskArbitrationProxy {
  public:
    JTDiskArbitrationDelegate *delegate() const;
    // Replays diskAppeared for every visible disk on the caller's thread.
    void setDelegate(JTDiskArbitrationDelegate *delegate);
    JTDiskPtr diskFromBSDName(const QString &name);
    JTDiskPtr diskFromBSDNameInUTF8String(const char *name);
    JTDiskPtr diskFromIOMedia(const QString &mediaPath);
    JTDiskPtr diskFromUUID(const JTUUID *uuid, double timeout = 0);

  private:
    friend class JTDiskArbitration;
    JTDiskArbitrationProxy() = default;
    // Calls `call` with the delegate when it answers `method`; false when not.
    bool callDelegate(unsigned method,
                      const std::function<void(JTDiskArbitrationDelegate *)> &call);
    void waitForCallsOnOtherThreads(std::unique_lock<std::recursive_mutex> &held);
    mutable std::recursive_mutex lock_; // the proxy's monitor
    std::condition_variable_any idle_;
    JTDiskArbitrationDelegate *delegate_ = nullptr;
    std::map<std::thread::id, int> calling_; // calls in progress, by thread
};

class JTDiskArbitrationRegistration {
  public:
    ~JTDiskArbitrationRegistration() { unregister(); }
    // Withdraws the registration once; later calls do nothing.
    void unregister();
    int slot() const { return slot_; }
    uint64_t tag() const { return tag_; }

  private:
    friend class JTDiskArbitration;
    int slot_ = -1;
    uint64_t tag_ = 0;
};

class JTDiskArbitration {
  public:
    using PeekTarget = std::function<void(const JTDiskPtr &, void *context)>;

    // The back end the singleton uses when it is first made (default: Linux).
    static void setBackend(std::shared_ptr<diskarb::Backend> backend);
    static JTDiskArbitration *instance();
    // The singleton when it exists, without making it.
    static JTDiskArbitration *instanceIfCreated();
    // Attaches an image file as a disk of the back end in use (a loop
    // device, or an image disk of this process); its name, or empty with
    // errno set. Detaching ejects that disk: an empty string, or why not.
    QString attachImage(const QString &path);
    QString detachImage(const QString &name);
    // Every call gives a new proxy on the one singleton.
    static std::shared_ptr<JTDiskArbitrationProxy> init();
    // Freeing the singleton is a fatal error.
    ~JTDiskArbitration();

    JTDiskArbitrationDelegate *delegate() const { return nullptr; }
    void setDelegate(JTDiskArbitrationDelegate *);

    void acquireGlobalLock() { lock_.lock(); }
    void releaseGlobalLock() { lock_.unlock(); }
    bool isThread() const;

    JTDiskPtr diskFromBSDName(const QString &name);
    JTDiskPtr diskFromBSDNameInUTF8String(const char *name);
    JTDiskPtr diskFromDADiskRef(const diskarb::DADisk &ref);
    // The one object for the disk: the one the layer has (flushed when
    // `flush` is set), else the candidate, which becomes it.
    JTDiskPtr managedDiskFlushIfOld(const JTDiskPtr &disk, bool flush);
    // Bookkeeping the disk objects call.
    void removeDisk(JTManagedDisk *disk);
    void diskVisibilityDidChange(JTManagedDisk *disk);
    // The media object here is the disk's sysfs folder.
    JTDiskPtr diskFromIOMedia(const QString &mediaPath);
    JTDiskPtr diskFromUUID(const JTUUID *uuid, double timeout = 0);
    std::vector<JTDiskPtr> visibleDisks();

    static QString stringForErrorCode(int32_t code);
    static JTError diskArbitrationErrorWithCodeReason(int32_t code, const QString &reason);

    // Nil when all 16 slots are taken.
    std::unique_ptr<JTDiskArbitrationRegistration>
    registerDiskPeekCallback(int order, PeekTarget target, void *context);
    void unregister(JTDiskArbitrationRegistration *registration);
    // What the platform calls for a peek: nothing unless the tag is current.
    void peekCallback(uint64_t tag, const diskarb::DADisk &ref);

    // Which approvals are registered with the platform now.
    std::vector<diskarb::Approval> registeredApprovals();
    diskarb::Session &session() { return *session_; }

    // Disk operations; each completes through its callback object on the
    // "Disk Arbitration" thread (through the helper: on the main thread).
    void mountDisk(const JTDiskPtr &disk, const QString &path, uint32_t options,
                   JTDiskOperationCallback *callback);
    void unmountDisk(const JTDiskPtr &disk, uint32_t options, JTDiskOperationCallback *callback);
    void ejectDisk(const JTDiskPtr &disk, uint32_t options, JTDiskOperationCallback *callback);
    void renameDisk(const JTDiskPtr &disk, const QString &name, uint32_t options,
                    JTDiskOperationCallback *callback);
    void claimDisk(const JTDiskPtr &disk, uint32_t options, JTDiskOperationCallback *callback);
    void releaseDisk(const JTDiskPtr &disk);
    void mountDiskWithHelper(const JTDiskPtr &disk, const QString &path, uint32_t options,
                             JTDiskOperationCallback *callback);
    void unmountDiskWithHelper(const JTDiskPtr &disk, uint32_t options,
                               JTDiskOperationCallback *callback);
    void setUseHelperToMount(bool use) { useHelperToMount_ = use; }
    bool useHelperToMount() const { return useHelperToMount_; }

    // The disk the root file system lives on, or nil; found once.
    JTDiskPtr diskBackingRoot();
    // The layer's mount table: the kernel's mounts and our simulated ones;
    // none when it cannot be read. With a source prefix it may leave out the
    // mounts of other sources. Tests may give their own.
    std::optional<std::vector<JTMountEntry>> mountTable(const QString &sourcePrefix = {});
    void setMountTableSource(std::function<std::optional<std::vector<JTMountEntry>>()> source);
    // ATA identify data of a disk (256 words); none when the drive gives none.
    using IdentifySource =
        std::function<std::optional<std::array<uint16_t, 256>>(const std::string &bsdName)>;
    void setIdentifySource(IdentifySource source);
    std::optional<std::array<uint16_t, 256>> identifyData(const std::string &bsdName);
    bool holdsGlobalLock() const { return lock_.heldByCurrentThread(); }
    // A synchronous call made where its completion could never come stops
    // here: on the "Disk Arbitration" thread, under the global lock, or, for
    // a mount or unmount through the helper, on the main thread (where the
    // helper's completion is delivered).
    void checkMayWait(const char *call, bool throughHelper = false);

  private:
    friend class JTDiskArbitrationProxy;
    friend class JTDADisk;
    explicit JTDiskArbitration(std::shared_ptr<diskarb::Backend> backend);
    std::vector<std::shared_ptr<JTDiskArbitrationProxy>> proxies();
    void removeProxy(JTDiskArbitrationProxy *proxy);
    void diskWillChangeDiskRefTo(JTDADisk *disk, const diskarb::DADisk &ref);
    void updateRegistrations();
    void diskAppeared(const JTDiskPtr &disk);
    void diskDisappeared(const JTDiskPtr &disk);
    diskarb::Result approve(diskarb::Approval kind, const diskarb::DADisk &ref);
    void complete(const diskarb::DADisk &ref, const diskarb::Result &r,
                  JTDiskOperationCallback *callback);
    diskarb::Completion completion(JTDiskOperationCallback *callback);
    void helperCommand(const JTDiskPtr &disk, const char *verb, uint32_t options,
                       JTDiskOperationCallback *callback);

    JTGlobalLock lock_;
    std::atomic<bool> useHelperToMount_{false};
    std::mutex sourcesLock_;
    std::function<std::optional<std::vector<JTMountEntry>>()> mountTableSource_;
    IdentifySource identifySource_;
    int rootDisk_ = 0; // 0 not looked up, 1 found, -1 none; under the global lock
    JTDiskPtr rootDiskValue_;
    std::shared_ptr<diskarb::Backend> backend_;
    std::shared_ptr<diskarb::Session> session_;
    std::unique_ptr<JTDiskArbitrationThread> thread_;
    std::unordered_map<std::string, std::weak_ptr<JTDADisk>> disks_;
    std::set<JTDiskPtr> visible_;
    // Kept by the layer; a client's handle removes its proxy as it goes.
    std::vector<std::shared_ptr<JTDiskArbitrationProxy>> proxies_;
    std::map<diskarb::Approval, int> registrations_;
    struct PeekSlot {
        uint64_t tag = 0;
        PeekTarget target;
        void *context = nullptr;
        int platformId = 0;
    };
    std::unique_ptr<std::array<PeekSlot, 16>> peeks_;
};
