// The process-wide gateway to disk arbitration: one immortal singleton that
// owns the sessions, the "Disk Arbitration" thread and the one object per
// disk; clients talk to it through proxies that hold their delegates.
//
// Locks: the global lock (recursive) is held by the "Disk Arbitration" thread
// whenever it is not sleeping; delegate fan-outs run with it released.
#pragma once

#include "InterfaceKit/JTUUID.h"
#include "JTApp/JTError.h"
#include "platform/diskarb/diskarb.h"

#include <QString>
#include <QStringList>

#include <array>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

class JTDiskArbitration;
class JTDADisk;
using JTDiskPtr = std::shared_ptr<JTDADisk>;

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

// Completion of mount, unmount and eject (one interface: the three share a shape).
class JTDiskOperationCallback {
  public:
    virtual ~JTDiskOperationCallback() = default;
    virtual void operationSucceededForDisk(const JTDiskPtr &disk) = 0;
    virtual void operationFailedForDiskErrorCodeReason(const JTDiskPtr &disk, int32_t code,
                                                       const QString &reason) = 0;
};

// The identity part of a disk: its reference and what the layer knows of it.
class JTDADisk {
  public:
    explicit JTDADisk(diskarb::DADisk ref) : ref_(std::move(ref)) {}
    ~JTDADisk();
    const diskarb::DADisk &diskRef() const { return ref_; }
    size_t hash() const { return ref_.hash(); }
    bool isEqual(const JTDADisk *other) const { return other && other->ref_ == ref_; }
    // "<JTDADisk 0x...: sdb1>"
    QString description() const;
    QString mediaBSDName() const { return QString::fromStdString(ref_.bsd_name()); }
    diskarb::Description properties() const;
    QString volumeKind() const;
    QString volumeName() const;
    bool isVisible() const { return visible_; }
    bool managed() const { return managed_; }

    void mountWithCallback(JTDiskOperationCallback *callback);
    void unmountWithCallback(JTDiskOperationCallback *callback);
    void ejectWithCallback(JTDiskOperationCallback *callback);

  private:
    friend class JTDiskArbitration;
    diskarb::DADisk ref_;
    bool visible_ = false; // under the global lock
    bool managed_ = false;
};

class JTDiskArbitrationProxy {
  public:
    ~JTDiskArbitrationProxy();
    JTDiskArbitrationDelegate *delegate() const;
    // Replays diskAppeared for every visible disk on the caller's thread.
    void setDelegate(JTDiskArbitrationDelegate *delegate);
    JTDiskPtr diskFromBSDName(const QString &name);
    JTDiskPtr diskFromUUID(const JTUUID *uuid, double timeout = 0);

  private:
    friend class JTDiskArbitration;
    JTDiskArbitrationProxy() = default;
    mutable std::mutex lock_;
    JTDiskArbitrationDelegate *delegate_ = nullptr;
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
    // Every call gives a new proxy on the one singleton.
    static std::shared_ptr<JTDiskArbitrationProxy> init();
    // Freeing the singleton is a fatal error.
    ~JTDiskArbitration();

    JTDiskArbitrationDelegate *delegate() const { return nullptr; }
    void setDelegate(JTDiskArbitrationDelegate *);

    void acquireGlobalLock() { lock_.lock(); }
    void releaseGlobalLock() { lock_.unlock(); }
    bool isThread() const { return thread_->is_current(); }

    JTDiskPtr diskFromBSDName(const QString &name);
    JTDiskPtr diskFromBSDNameInUTF8String(const char *name);
    JTDiskPtr diskFromDADiskRef(const diskarb::DADisk &ref);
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

    void mountDisk(const JTDiskPtr &disk, JTDiskOperationCallback *callback);
    void unmountDisk(const JTDiskPtr &disk, JTDiskOperationCallback *callback);
    void ejectDisk(const JTDiskPtr &disk, JTDiskOperationCallback *callback);

  private:
    friend class JTDiskArbitrationProxy;
    friend class JTDADisk;
    explicit JTDiskArbitration(std::shared_ptr<diskarb::Backend> backend);
    std::vector<std::shared_ptr<JTDiskArbitrationProxy>> proxies();
    void removeProxy(JTDiskArbitrationProxy *proxy);
    void removeDisk(JTDADisk *disk);
    void updateRegistrations();
    void diskAppeared(const JTDiskPtr &disk);
    void diskDisappeared(const JTDiskPtr &disk);
    diskarb::Result approve(diskarb::Approval kind, const diskarb::DADisk &ref);
    void complete(const diskarb::DADisk &ref, const diskarb::Result &r,
                  JTDiskOperationCallback *callback);

    std::recursive_mutex lock_;
    std::shared_ptr<diskarb::Backend> backend_;
    std::shared_ptr<diskarb::Session> session_;
    std::unique_ptr<diskarb::ThreadDispatcher> thread_;
    std::unordered_map<std::string, std::weak_ptr<JTDADisk>> disks_;
    std::set<JTDiskPtr> visible_;
    std::vector<std::weak_ptr<JTDiskArbitrationProxy>> proxies_;
    std::map<diskarb::Approval, int> registrations_;
    struct PeekSlot {
        uint64_t tag = 0;
        PeekTarget target;
        void *context = nullptr;
        int platformId = 0;
    };
    std::unique_ptr<std::array<PeekSlot, 16>> peeks_;
};
