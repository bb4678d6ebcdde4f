/*
 * Keeps one object per disk for the whole process and links it to the diskarb session, whose
 * events reach the clients' proxies and whose operations answer through callbacks. disks_ maps
 * names to weak references and visible_ lists the visible disks; the global lock guards both, with
 * proxies_, registrations_ and the peek slots. An event updates disk and tables under that lock,
 * copies the proxy list and releases the lock while delegates are called. Where a proxy's own
 * monitor and the global lock are both needed, the monitor is taken first.
 */
#include "DiskServices/JTDiskArbitration.h"

#include "DiskServices/JTDiskArbitrationThread.h"
#include "DiskServices/JTMountDelegate.h"
#include "JTApp/JTException.h"
#include "JTApp/JTMainQueue.h"
#include "JTApp/JTNSStringExtensions.h"
#include "JTApp/JTNotificationCenter.h"
#include "JTApp/helper/JTHelperTool.h"
#include "authorization/rights.h"
#include "platform/diskarb/disk_name.h"
#include "platform/diskarb/linux_backend.h"
#include "platform/diskarb/memory_backend.h"
#include "platform/diskarb/mount_table.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>

namespace {
std::mutex gCreateLock;
JTDiskArbitration *gInstance = nullptr;
std::shared_ptr<diskarb::Backend> gBackend;

// Releases the global lock for a fan-out and takes it back afterwards.
struct Unlocked {
    JTGlobalLock &m;
    // The caller must hold the lock. The destructor takes it back even if a delegate throws, so
    // code after the scope can count on it; what the fan-out needs is copied out beforehand.
    explicit Unlocked(JTGlobalLock &mutex) : m(mutex) { m.unlock(); }
    ~Unlocked() { m.lock(); }
};

unsigned approvalBit(diskarb::Approval a) {
    switch (a) {
    case diskarb::Approval::mount:
        return JTDiskArbitrationDelegate::kShouldMount;
    case diskarb::Approval::unmount:
        return JTDiskArbitrationDelegate::kShouldUnmount;
    case diskarb::Approval::eject:
        return JTDiskArbitrationDelegate::kShouldEject;
    }
    return 0;
}
} // namespace

// ---- proxy

JTDiskArbitrationDelegate *JTDiskArbitrationProxy::delegate() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return delegate_;
}

bool JTDiskArbitrationProxy::callDelegate(
    unsigned method, const std::function<void(JTDiskArbitrationDelegate *)> &call) {
    const auto me = std::this_thread::get_id();
    JTDiskArbitrationDelegate *d;
    {
        // The delegate is read and the call counted under one hold of the monitor, so a
        // setDelegate that comes later sees the count and can wait for the call to end.
        std::lock_guard<std::recursive_mutex> g(lock_);
        d = delegate_;
        if (!d || !(d->respondsTo() & method)) return false;
        calling_[me]++;
    }
    // A destructor, so the count goes down even if the delegate throws. Entries are erased at 0
    // because waitForCallsOnOtherThreads takes an empty map to mean no calls; a nested call on one
    // thread counts 1, 2, 1, 0.
    struct Done {
        JTDiskArbitrationProxy *p;
        std::thread::id me;
        ~Done() {
            std::lock_guard<std::recursive_mutex> g(p->lock_);
            if (--p->calling_[me] == 0) p->calling_.erase(me);
            p->idle_.notify_all();
        }
    } done{this, me};
    call(d);
    return true;
}

void JTDiskArbitrationProxy::waitForCallsOnOtherThreads(
    std::unique_lock<std::recursive_mutex> &held) {
    const auto me = std::this_thread::get_id();
    // A call of this proxy on this thread, or the global lock held, could keep
    // the other call from ending: no wait then.
    if (calling_.count(me)) return;
    if (auto *da = JTDiskArbitration::instanceIfCreated(); da && da->holdsGlobalLock()) return;
    // Past the two checks this thread has no call in the map, so an empty map means that the other
    // threads are done. The wait gives up the monitor, which those threads need to count
    // themselves out.
    idle_.wait(held, [&] { return calling_.empty(); });
}

void JTDiskArbitrationProxy::setDelegate(JTDiskArbitrationDelegate *delegate) {
    JTDiskArbitration *da = JTDiskArbitration::instance();
    {
        // The proxy's monitor before the global lock: the replay below calls
        // the delegate with the monitor held, and the delegate may take the
        // global lock.
        std::unique_lock<std::recursive_mutex> g(lock_);
        da->lock_.lock();
        // Set with both locks held, together with the copy of visible_. A disk that appears later
        // is announced by diskAppeared, whose callDelegate waits for the monitor and then finds
        // this delegate, so it is not missed between the two.
        delegate_ = delegate;
        if (delegate && (delegate->respondsTo() & JTDiskArbitrationDelegate::kDiskAppeared)) {
            std::vector<JTDiskPtr> visible(da->visible_.begin(), da->visible_.end());
            da->lock_.unlock();
            // A new delegate learns every disk already present, on this thread.
            const auto me = std::this_thread::get_id();
            // Counted like a call through callDelegate: a delegate that calls setDelegate from
            // within the replay then does not wait for itself.
            calling_[me]++;
            for (const auto &d : visible) delegate->diskArbitrationDiskAppeared(da, d);
            if (--calling_[me] == 0) calling_.erase(me);
        } else {
            da->lock_.unlock();
        }
        // The old delegate may still be in a call on another thread.
        waitForCallsOnOtherThreads(g);
    }
    da->updateRegistrations();
}

JTDiskPtr JTDiskArbitrationProxy::diskFromBSDName(const QString &name) {
    return JTDiskArbitration::instance()->diskFromBSDName(name);
}

JTDiskPtr JTDiskArbitrationProxy::diskFromBSDNameInUTF8String(const char *name) {
    return JTDiskArbitration::instance()->diskFromBSDNameInUTF8String(name);
}

JTDiskPtr JTDiskArbitrationProxy::diskFromIOMedia(const QString &mediaPath) {
    return JTDiskArbitration::instance()->diskFromIOMedia(mediaPath);
}

JTDiskPtr JTDiskArbitrationProxy::diskFromUUID(const JTUUID *uuid, double timeout) {
    return JTDiskArbitration::instance()->diskFromUUID(uuid, timeout);
}

// ---- registration

void JTDiskArbitrationRegistration::unregister() {
    if (slot_ < 0) return;
    if (gInstance) gInstance->unregister(this);
    slot_ = -1;
}

// ---- the singleton

void JTDiskArbitration::setBackend(std::shared_ptr<diskarb::Backend> backend) {
    // Has effect only before the first instance(): the singleton keeps the backend it was made
    // with.
    std::lock_guard<std::mutex> g(gCreateLock);
    gBackend = std::move(backend);
}

JTDiskArbitration *JTDiskArbitration::instance() {
    std::lock_guard<std::mutex> g(gCreateLock);
    if (!gInstance) {
        auto backend = gBackend;
        if (!backend) {
            try {
                backend = diskarb::LinuxBackend::create(diskarb::mt_default_state_dir());
            } catch (const diskarb::NotAvailable &) {
                throw JTException(QStringLiteral("diskArbitrationNotAvailable"),
                                  QStringLiteral("Unable to connect to Disk Arbitration"));
            }
        }
        // The constructor runs with gCreateLock held, which is a plain mutex, so nothing in it may
        // call instance() on this thread; other threads that do so wait until it has returned. If
        // it throws, gInstance stays null and the next call tries again.
        gInstance = new JTDiskArbitration(backend);
    }
    return gInstance;
}

// Gives the new disk's name, or an empty string on failure. A backend that is neither of the two
// kinds cannot attach images here and is reported as ENOTSUP through errno.
QString JTDiskArbitration::attachImage(const QString &path) {
    const std::string file = QFile::encodeName(path).toStdString();
    std::string name;
    if (auto linuxDisks = std::dynamic_pointer_cast<diskarb::LinuxBackend>(backend_))
        name = linuxDisks->attach_image(file);
    else if (auto memory = std::dynamic_pointer_cast<diskarb::MemoryBackend>(backend_))
        name = memory->attach_image(file);
    else
        errno = ENOTSUP;
    return QString::fromStdString(name);
}

// The result is the reason for a refusal, so an empty string means success. Without a text the
// status is shown in hexadecimal: 0xF8DA000C becomes "status f8da000c". The backend is asked
// directly, not the session.
QString JTDiskArbitration::detachImage(const QString &name) {
    const diskarb::Result refused =
        backend_->do_eject(diskarb::dn_strip_dev(name.toStdString()), 0);
    if (!refused) return {};
    return refused->text.empty() ? QStringLiteral("status %1").arg(refused->status, 0, 16)
                                 : QString::fromStdString(refused->text);
}

JTDiskArbitration *JTDiskArbitration::instanceIfCreated() {
    std::lock_guard<std::mutex> g(gCreateLock);
    return gInstance;
}

std::shared_ptr<JTDiskArbitrationProxy> JTDiskArbitration::init() {
    JTDiskArbitration *da = instance();
    auto proxy = std::shared_ptr<JTDiskArbitrationProxy>(new JTDiskArbitrationProxy());
    {
        std::lock_guard<JTGlobalLock> g(da->lock_);
        // This copy in proxies_ owns the object. The handle returned below has a reference count
        // of its own and a deleter that calls removeProxy instead of freeing, so the layer's copy
        // does not keep the client's handle alive.
        da->proxies_.push_back(proxy);
    }
    // The client's handle: as its last copy goes, the delegate goes (calls in
    // progress are waited for) and the layer drops the proxy, which a fan-out
    // may still hold for a moment without calling anyone.
    return std::shared_ptr<JTDiskArbitrationProxy>(
        proxy.get(), [da](JTDiskArbitrationProxy *p) { da->removeProxy(p); });
}

JTDiskArbitration::JTDiskArbitration(std::shared_ptr<diskarb::Backend> backend)
    : backend_(std::move(backend)) {
    session_ = diskarb::Session::create(backend_);
    // The thread holds the global lock except while it sleeps.
    thread_ = std::make_unique<JTDiskArbitrationThread>(lock_);
    session_->schedule(thread_.get());
    session_->on_disk_appeared([this](const diskarb::DADisk &ref) {
        JTDiskPtr disk = diskFromDADiskRef(ref);
        // An object for this name may have been made earlier, by diskFromBSDName for example, and
        // hold answers from before the disk was announced.
        disk->flushCachedInformation();
        diskAppeared(disk);
    });
    session_->on_disk_disappeared(
        [this](const diskarb::DADisk &ref) { diskDisappeared(diskFromDADiskRef(ref)); });
    session_->on_description_changed(
        [this](const diskarb::DADisk &ref, const std::vector<std::string> &keys) {
            JTDiskPtr disk = diskFromDADiskRef(ref);
            // Flushed before the delegates hear of it, so that what they read in the call is the
            // new state.
            disk->flushCachedInformation();
            QStringList k;
            for (const auto &key : keys) k << QString::fromStdString(key);
            // The list is copied while the lock is held; a client may add or drop a proxy during
            // the fan-out, and the copies keep the proxies alive.
            auto snapshot = proxies();
            Unlocked u(lock_);
            for (const auto &p : snapshot)
                p->callDelegate(JTDiskArbitrationDelegate::kPropertiesChanged,
                                [&](JTDiskArbitrationDelegate *d) {
                                    d->diskArbitrationDiskPropertiesChanged(this, disk, k);
                                });
        });
    // Disks present before the session: announce them on the thread.
    for (const auto &ref : session_->disks())
        session_->post([this, ref] { diskAppeared(diskFromDADiskRef(ref)); });
}

JTDiskArbitration::~JTDiskArbitration() {
    JTFatalAssertionFailed(QStringLiteral("JTDiskArbitration is immortal"), __func__, __FILE__,
                           __LINE__);
}

void JTDiskArbitration::setDelegate(JTDiskArbitrationDelegate *) {
    JTFatalAssertionFailed(
        QStringLiteral("JTDiskArbitration delegation should only occur via a proxy"), __func__,
        __FILE__, __LINE__);
}

bool JTDiskArbitration::isThread() const {
    return thread_->is_current();
}

std::vector<std::shared_ptr<JTDiskArbitrationProxy>> JTDiskArbitration::proxies() {
    std::lock_guard<JTGlobalLock> g(lock_);
    return proxies_;
}

void JTDiskArbitration::removeProxy(JTDiskArbitrationProxy *proxy) {
    // First of all, since setDelegate(nullptr) waits where it can for calls in progress; after it
    // no new call can start. The erase may free the proxy, so the pointer is not used afterwards.
    proxy->setDelegate(nullptr);
    {
        std::lock_guard<JTGlobalLock> g(lock_);
        std::erase_if(proxies_, [proxy](const auto &p) { return p.get() == proxy; });
    }
    updateRegistrations();
}

void JTDiskArbitration::removeDisk(JTManagedDisk *managed) {
    if (!managed->managed()) return;
    auto *disk = dynamic_cast<JTDADisk *>(managed);
    if (!disk) return;
    std::lock_guard<JTGlobalLock> g(lock_);
    auto it = disks_.find(disk->diskRef().bsd_name());
    // The entry is this object, or, for an object being freed, an expired
    // one; a newer object that already stands for the name stays.
    if (it != disks_.end()) {
        auto current = it->second.lock();
        if (!current || current.get() == disk) disks_.erase(it);
    }
    disk->setManaged(false);
}

void JTDiskArbitration::diskVisibilityDidChange(JTManagedDisk *managed) {
    if (!managed->managed())
        JTFatalAssertionFailed(QStringLiteral("Visibility changed for non managed disk!"), __func__,
                               __FILE__, __LINE__);
    auto disk = std::dynamic_pointer_cast<JTDADisk>(managed->shared_from_this());
    if (!disk) return;
    std::lock_guard<JTGlobalLock> g(lock_);
    // visible_ holds strong references where disks_ holds weak ones, so a visible disk lives on
    // even if no client keeps it, and a hidden one goes with its last user.
    if (managed->visible())
        visible_.insert(disk);
    else
        visible_.erase(disk);
}

void JTDiskArbitration::diskWillChangeDiskRefTo(JTDADisk *disk, const diskarb::DADisk &ref) {
    std::lock_guard<JTGlobalLock> g(lock_);
    // Must run while the disk still has its old reference, because the old name is the key to its
    // entry. An entry that stands for another object is left alone; an invalid new reference gives
    // the disk no new entry.
    auto it = disks_.find(disk->diskRef().bsd_name());
    if (it != disks_.end() && it->second.lock().get() == disk) disks_.erase(it);
    if (ref.valid() && disk->managed())
        disks_[ref.bsd_name()] = std::static_pointer_cast<JTDADisk>(disk->shared_from_this());
}

void JTDiskArbitration::updateRegistrations() {
    // The delegates are asked before the global lock is taken, because delegate() takes a proxy's
    // monitor and that comes first in the lock order.
    unsigned responding = 0;
    for (const auto &p : proxies())
        if (auto *d = p->delegate()) responding |= d->respondsTo();
    std::lock_guard<JTGlobalLock> g(lock_);
    for (auto kind :
         {diskarb::Approval::mount, diskarb::Approval::unmount, diskarb::Approval::eject}) {
        // The session has one callback per kind however many delegates want it. If only a delegate
        // with kShouldEject is left, mount and unmount are unregistered and no longer reach
        // approve(). A repeated call with the same delegates changes nothing.
        bool wanted = responding & approvalBit(kind);
        auto it = registrations_.find(kind);
        if (it != registrations_.end() && !wanted) {
            session_->unregister(it->second);
            registrations_.erase(it);
        } else if (it == registrations_.end() && wanted) {
            registrations_[kind] = session_->on_approval(
                kind, [this, kind](const diskarb::DADisk &ref) { return approve(kind, ref); });
        }
    }
}

std::vector<diskarb::Approval> JTDiskArbitration::registeredApprovals() {
    std::lock_guard<JTGlobalLock> g(lock_);
    std::vector<diskarb::Approval> out;
    for (const auto &[kind, id] : registrations_) out.push_back(kind);
    return out;
}

diskarb::Result JTDiskArbitration::approve(diskarb::Approval kind, const diskarb::DADisk &ref) {
    JTDiskPtr disk = diskFromDADiskRef(ref);
    unsigned bit = approvalBit(kind);
    // The delegates are asked with the global lock released (they may call
    // back into the layer); a proxy's setDelegate waits for a call in progress.
    auto ask = [&]() -> diskarb::Result {
        auto snapshot = proxies();
        Unlocked u(lock_);
        for (const auto &p : snapshot) {
            // Stays true when the proxy has no delegate or one that does not answer this question,
            // so silence is consent.
            bool yes = true;
            QString reason;
            p->callDelegate(bit, [&](JTDiskArbitrationDelegate *d) {
                yes = kind == diskarb::Approval::mount
                          ? d->diskArbitrationShouldMountDiskReason(this, disk, &reason)
                      : kind == diskarb::Approval::unmount
                          ? d->diskArbitrationShouldUnmountDiskReason(this, disk, &reason)
                          : d->diskArbitrationShouldEjectDiskReason(this, disk, &reason);
            });
            // The first refusal ends the round; the proxies after it are not asked. Leaving the
            // lambda takes the global lock again before the result is used.
            if (!yes) return diskarb::Dissenter{diskarb::kDAReturnError, reason.toStdString()};
        }
        return std::nullopt;
    };
    diskarb::Result r = ask();
    // Sent in a round of its own once everyone has agreed, so that no delegate is told of an eject
    // that a later one refuses.
    if (!r && kind == diskarb::Approval::eject) {
        auto snapshot = proxies();
        Unlocked u(lock_);
        for (const auto &p : snapshot)
            p->callDelegate(JTDiskArbitrationDelegate::kMightEject,
                            [&](JTDiskArbitrationDelegate *d) {
                                d->diskArbitrationMightEjectDisk(this, disk);
                            });
    }
    return r;
}

JTDiskPtr JTDiskArbitration::diskFromDADiskRef(const diskarb::DADisk &ref) {
    if (!ref.valid()) return nullptr;
    // A fresh object is made for each lookup and serves only as a candidate; if the table has a
    // live object for the name, that one is returned and the candidate is dropped.
    return managedDiskFlushIfOld(JTDADisk::JTD_diskFromDADiskRef(ref), false);
}

JTDiskPtr JTDiskArbitration::managedDiskFlushIfOld(const JTDiskPtr &disk, bool flush) {
    if (!disk || disk->managed()) return disk;
    const diskarb::DADisk ref = disk->diskRef();
    if (!ref.valid()) return nullptr;
    std::lock_guard<JTGlobalLock> g(lock_);
    auto &slot = disks_[ref.bsd_name()];
    // A lock of the weak reference never hands out an object being freed.
    if (auto existing = slot.lock()) {
        if (flush) existing->flushCachedInformation();
        return existing;
    }
    // Marked before the call to diskVisibilityDidChange, which stops with an assertion for a disk
    // that is not managed.
    disk->setManaged(true);
    slot = disk;
    diskVisibilityDidChange(disk.get());
    return disk;
}

JTDiskPtr JTDiskArbitration::diskFromBSDName(const QString &name) {
    if (name.isEmpty()) return nullptr;
    JTDiskPtr d = diskFromBSDNameInUTF8String(name.toUtf8().constData());
    if (!d) qWarning().noquote() << QStringLiteral("Could not get disk reference for %1").arg(name);
    return d;
}

JTDiskPtr JTDiskArbitration::diskFromBSDNameInUTF8String(const char *name) {
    if (!name || !*name) return nullptr;
    std::lock_guard<JTGlobalLock> g(lock_);
    auto ref = session_->disk_from_bsd_name(name);
    return ref ? diskFromDADiskRef(*ref) : nullptr;
}

JTDiskPtr JTDiskArbitration::diskFromIOMedia(const QString &mediaPath) {
    if (mediaPath.isEmpty()) return nullptr;
    const std::string path = mediaPath.toStdString();
    std::lock_guard<JTGlobalLock> g(lock_);
    // The session's disks are described anew and their media paths compared exactly; no cached
    // description is used, and the first match is returned.
    for (const auto &ref : session_->disks()) {
        auto d = session_->describe(ref);
        if (d && diskarb::desc_string(*d, diskarb::kDADiskDescriptionMediaPathKey) == path)
            return diskFromDADiskRef(ref);
    }
    return nullptr;
}

JTDiskPtr JTDiskArbitration::diskFromUUID(const JTUUID *uuid, double timeout) {
    if (!uuid) return nullptr;
    // The global lock is not taken here: the lookup has a timeout, and the layer's thread could
    // not work while another thread held the lock and waited.
    auto ref = session_->disk_from_uuid(uuid->stringValue().toStdString(), timeout);
    return ref ? diskFromDADiskRef(*ref) : nullptr;
}

std::vector<JTDiskPtr> JTDiskArbitration::visibleDisks() {
    std::lock_guard<JTGlobalLock> g(lock_);
    return {visible_.begin(), visible_.end()};
}

void JTDiskArbitration::diskAppeared(const JTDiskPtr &disk) {
    disk->setVisible(true);
    auto snapshot = proxies();
    // Releases the global lock that the layer's thread holds while it runs the session's events,
    // so delegates and other threads can use the layer meanwhile.
    Unlocked u(lock_);
    for (const auto &p : snapshot)
        p->callDelegate(
            JTDiskArbitrationDelegate::kDiskAppeared,
            [&](JTDiskArbitrationDelegate *d) { d->diskArbitrationDiskAppeared(this, disk); });
}

void JTDiskArbitration::diskDisappeared(const JTDiskPtr &disk) {
    disk->flushCachedInformation();
    // Visibility first, because diskVisibilityDidChange accepts managed disks only and removeDisk
    // takes that mark away.
    disk->setVisible(false);
    // Gone: a disk that comes back under the name (a loop device used again)
    // is a new object, with nothing cached or claimed from this one.
    removeDisk(disk.get());
    auto snapshot = proxies();
    {
        Unlocked u(lock_);
        for (const auto &p : snapshot)
            p->callDelegate(JTDiskArbitrationDelegate::kDiskDisappeared,
                            [&](JTDiskArbitrationDelegate *d) {
                                d->diskArbitrationDiskDisappeared(this, disk);
                            });
        JTNotificationCenter::defaultCenter().postNotificationName(
            QStringLiteral("JTDiskDisappeared"), disk.get());
    }
    // A client may have made this object the layer's again meanwhile.
    removeDisk(disk.get());
}

QString JTDiskArbitration::stringForErrorCode(int32_t code) {
    // A mount or unmount through the helper answers with the helper's
    // statuses as well: a refusal of rights must not read like a failure of
    // the helper's disk arbitration, whose message comes as the reason.
    switch (code) {
    case HELPER_BACKEND_FAILED:
        return QStringLiteral("the helper could not reach disk arbitration");
    case authorization_denied:
        return QStringLiteral("authorisation denied");
    case authorization_canceled:
        return QStringLiteral("authorisation cancelled");
    default:
        // The status was cast to int32_t on its way to the callback, so 0xF8DA000C arrives as a
        // negative number; the cast here turns it back before the text is looked up.
        return QString::fromStdString(diskarb::da_status_string(static_cast<uint32_t>(code)));
    }
}

JTError JTDiskArbitration::diskArbitrationErrorWithCodeReason(int32_t code, const QString &reason) {
    QVariantMap info{{QStringLiteral("NSLocalizedDescription"), stringForErrorCode(code)}};
    if (!reason.isEmpty()) info.insert(QStringLiteral("NSLocalizedFailureReason"), reason);
    return JTError(QStringLiteral("JTDiskArbitrationErrorDomain"), code, info);
}

std::unique_ptr<JTDiskArbitrationRegistration>
JTDiskArbitration::registerDiskPeekCallback(int order, PeekTarget target, void *context) {
    std::lock_guard<JTGlobalLock> g(lock_);
    if (!peeks_) peeks_ = std::make_unique<std::array<PeekSlot, 16>>();
    for (int i = 0; i < 16; i++) {
        PeekSlot &s = (*peeks_)[i];
        // A slot with a target is taken; when all 16 are, the caller gets null.
        if (s.target) continue;
        // The low 4 bits of a tag are the slot and the rest counts its generations: 35 is
        // generation 2 of slot 3, since 2 * 16 + 3 = 35, and unregister turns it into 51, still
        // slot 3. The mask keeps the generation while the index is written in.
        s.tag = (s.tag & ~uint64_t(15)) | uint64_t(i);
        s.target = std::move(target);
        s.context = context;
        uint64_t tag = s.tag;
        // The callback carries the tag, not just the slot, so one that comes after the slot was
        // given to somebody else can be told apart.
        s.platformId = session_->on_disk_peek(
            order, [this, tag](const diskarb::DADisk &ref) { peekCallback(tag, ref); });
        auto reg = std::make_unique<JTDiskArbitrationRegistration>();
        reg->slot_ = i;
        reg->tag_ = tag;
        return reg;
    }
    return nullptr;
}

void JTDiskArbitration::unregister(JTDiskArbitrationRegistration *registration) {
    if (!registration || registration->slot_ < 0) return;
    std::lock_guard<JTGlobalLock> g(lock_);
    PeekSlot &s = (*peeks_)[registration->slot_];
    // A tag that differs means the slot has moved on to another registration, which must not be
    // taken down.
    if (s.tag != registration->tag_) return;
    session_->unregister(s.platformId);
    s.tag += 16; // next generation, same slot
    s.target = nullptr;
    s.context = nullptr;
    registration->slot_ = -1;
}

void JTDiskArbitration::peekCallback(uint64_t tag, const diskarb::DADisk &ref) {
    std::lock_guard<JTGlobalLock> g(lock_);
    if (!peeks_) return;
    PeekSlot &s = (*peeks_)[tag & 15];
    if (s.tag != tag || !s.target) return;
    // The target runs with the global lock held, unlike a delegate, so a synchronous mount or
    // claim from it would be stopped by checkMayWait.
    s.target(diskFromDADiskRef(ref), s.context);
}

void JTDiskArbitration::complete(const diskarb::DADisk &ref, const diskarb::Result &r,
                                 JTDiskOperationCallback *callback) {
    JTDiskPtr disk = diskFromDADiskRef(ref);
    // Flushed whether the operation succeeded or not, before the callback, which may then read the
    // new mounts.
    if (disk) disk->flushCachedInformation();
    if (!callback) return;
    if (!r)
        callback->operationSucceededForDisk(disk);
    else
        callback->operationFailedForDiskErrorCodeReason(disk, static_cast<int32_t>(r->status),
                                                        QString::fromStdString(r->text));
}

diskarb::Completion JTDiskArbitration::completion(JTDiskOperationCallback *callback) {
    return [this, callback](const diskarb::DADisk &ref, const diskarb::Result &r) {
        complete(ref, r, callback);
    };
}

void JTDiskArbitration::mountDisk(const JTDiskPtr &disk, const QString &path, uint32_t options,
                                  JTDiskOperationCallback *callback) {
    // The helper route starts before the global lock is taken; path only has an effect on the
    // route below.
    if (useHelperToMount_) return mountDiskWithHelper(disk, path, options, callback);
    std::lock_guard<JTGlobalLock> g(lock_);
    session_->mount(disk->diskRef(), path.toStdString(), options, completion(callback));
}

void JTDiskArbitration::unmountDisk(const JTDiskPtr &disk, uint32_t options,
                                    JTDiskOperationCallback *callback) {
    if (useHelperToMount_) return unmountDiskWithHelper(disk, options, callback);
    std::lock_guard<JTGlobalLock> g(lock_);
    session_->unmount(disk->diskRef(), options, completion(callback));
}

void JTDiskArbitration::ejectDisk(const JTDiskPtr &disk, uint32_t options,
                                  JTDiskOperationCallback *callback) {
    // Eject and rename have no helper route and go to the session whatever useHelperToMount_ says.
    std::lock_guard<JTGlobalLock> g(lock_);
    session_->eject(disk->diskRef(), options, completion(callback));
}

void JTDiskArbitration::renameDisk(const JTDiskPtr &disk, const QString &name, uint32_t options,
                                   JTDiskOperationCallback *callback) {
    std::lock_guard<JTGlobalLock> g(lock_);
    session_->rename(disk->diskRef(), name.toStdString(), options, completion(callback));
}

void JTDiskArbitration::claimDisk(const JTDiskPtr &disk, uint32_t options,
                                  JTDiskOperationCallback *callback) {
    diskarb::ApprovalCallback release;
    // Asked only of a callback that answers release requests.
    if (auto *answers = dynamic_cast<JTDiskClaimReleaseCallback *>(callback)) {
        // Called when the session asks for the claim to be given up. The client answers with the
        // global lock released; a no goes back with its reason and leaves the claimed flag alone,
        // a yes clears the flag before the session goes on.
        release = [this, answers](const diskarb::DADisk &ref) -> diskarb::Result {
            JTDiskPtr d = diskFromDADiskRef(ref);
            QString reason;
            bool yes;
            {
                Unlocked u(lock_);
                yes = answers->shouldReleaseDiskReason(d, &reason);
            }
            if (!yes) return diskarb::Dissenter{diskarb::kDAReturnError, reason.toStdString()};
            if (d) d->setClaimed(false);
            return std::nullopt;
        };
    }
    std::lock_guard<JTGlobalLock> g(lock_);
    session_->claim(disk->diskRef(), options, release,
                    [this, callback](const diskarb::DADisk &ref, const diskarb::Result &r) {
                        JTDiskPtr d = diskFromDADiskRef(ref);
                        // Set before the callback, so that claimed() is already true when the
                        // client hears of success. A failed claim leaves the flag as it was.
                        if (d && !r) d->setClaimed(true);
                        if (!callback) return;
                        Unlocked u(lock_);
                        if (!r)
                            callback->operationSucceededForDisk(d);
                        else
                            callback->operationFailedForDiskErrorCodeReason(
                                d, static_cast<int32_t>(r->status),
                                QString::fromStdString(r->text));
                    });
}

void JTDiskArbitration::releaseDisk(const JTDiskPtr &disk) {
    std::lock_guard<JTGlobalLock> g(lock_);
    session_->unclaim(disk->diskRef());
}

void JTDiskArbitration::helperCommand(const JTDiskPtr &disk, const char *verb, uint32_t options,
                                      JTDiskOperationCallback *callback) {
    // The mount point is not sent: the helper chooses it.
    QString line = JTNSStringExtensions::stringWithArguments(
        QString::fromLatin1(verb),
        {QStringLiteral("1"), disk->mediaBSDName(), QString::number(options)});
    auto command = JTHelperCommand::commandWithString(line);
    bool unmount = qstrcmp(verb, "unmount") == 0;
    auto delegate = JTMountDelegate::delegateWithDiskCallbackForUnmount(disk, callback, unmount);
    // The command keeps its delegate until it finished.
    command->setDelegate(delegate);
    command->retainDelegate();
    if (!JTHelperTool::sharedInstance()->issue(command)) {
        // Never issued, so never finished: say so rather than leave the
        // caller waiting for ever.
        if (callback)
            callback->operationFailedForDiskErrorCodeReason(disk, JTHelperStatusUnavailable, {});
    }
}

void JTDiskArbitration::mountDiskWithHelper(const JTDiskPtr &disk, const QString &,
                                            uint32_t options, JTDiskOperationCallback *callback) {
    helperCommand(disk, "mount", options, callback);
}

void JTDiskArbitration::unmountDiskWithHelper(const JTDiskPtr &disk, uint32_t options,
                                              JTDiskOperationCallback *callback) {
    helperCommand(disk, "unmount", options, callback);
}

std::optional<std::vector<JTMountEntry>>
JTDiskArbitration::mountTable(const QString &sourcePrefix) {
    std::function<std::optional<std::vector<JTMountEntry>>()> source;
    {
        // The source is copied under sourcesLock_ and called after it is released, so a slow
        // source does not hold up the setters and may itself call setMountTableSource.
        std::lock_guard<std::mutex> g(sourcesLock_);
        source = mountTableSource_;
    }
    // A source set by setMountTableSource replaces the whole lookup and is not told the prefix, so
    // its list may hold other devices too.
    if (source) return source();
    auto *linux = dynamic_cast<diskarb::LinuxBackend *>(backend_.get());
    return JTDiskValues::readMountTable(
        linux ? linux->state_dir() : diskarb::mt_default_state_dir(), sourcePrefix.toStdString());
}

void JTDiskArbitration::setMountTableSource(
    std::function<std::optional<std::vector<JTMountEntry>>()> source) {
    std::lock_guard<std::mutex> g(sourcesLock_);
    mountTableSource_ = std::move(source);
}

void JTDiskArbitration::setIdentifySource(IdentifySource source) {
    std::lock_guard<std::mutex> g(sourcesLock_);
    identifySource_ = std::move(source);
}

std::optional<std::array<uint16_t, 256>> JTDiskArbitration::identifyData(const std::string &name) {
    IdentifySource source;
    {
        std::lock_guard<std::mutex> g(sourcesLock_);
        source = identifySource_;
    }
    if (source) return source(name);
    return JTDiskValues::ataIdentify(name);
}

JTDiskPtr JTDiskArbitration::diskBackingRoot() {
    std::lock_guard<JTGlobalLock> g(lock_);
    if (rootDisk_ == -1) return nullptr;
    if (rootDisk_ == 1) return rootDiskValue_;
    // Noted as none before the search, so each early return below leaves a final answer: a later
    // call returns null at once and does not read the table again. Only a disk that was found
    // changes it to 1.
    rootDisk_ = -1;
    auto table = mountTable();
    if (!table) return nullptr;
    // The last mount on "/" is the one in force.
    QString source;
    for (const auto &e : *table)
        if (e.mountedAt == QStringLiteral("/")) source = e.partition;
    if (!source.startsWith(QStringLiteral("/dev/"))) return nullptr;
    // Drops the 5 characters of "/dev/", so "/dev/sda2" becomes "sda2".
    JTDiskPtr disk = diskFromBSDNameInUTF8String(source.mid(5).toUtf8().constData());
    if (!disk) return nullptr;
    rootDisk_ = 1;
    rootDiskValue_ = disk;
    return disk;
}

void JTDiskArbitration::checkMayWait(const char *call, bool throughHelper) {
    // Session completions come on that thread, which needs the global lock for its work, so a
    // caller on the thread or with the lock held would block its own answer.
    if (isThread() || lock_.heldByCurrentThread())
        JTFatalAssertionFailed(
            QStringLiteral("%1 called on the \"Disk Arbitration\" thread or under its global "
                           "lock: it would wait for itself")
                .arg(QString::fromLatin1(call)),
            call, __FILE__, __LINE__);
    // Only a mount or unmount that will really use the helper is concerned, and only in a program
    // with a Qt application object; otherwise this check lets the main thread wait.
    if (throughHelper && useHelperToMount_ && QCoreApplication::instance() &&
        JTMainQueue::isMainThread())
        JTFatalAssertionFailed(
            QStringLiteral("%1 called on the main thread while mounting through the helper: "
                           "it would wait for itself")
                .arg(QString::fromLatin1(call)),
            call, __FILE__, __LINE__);
}
