/*
 * Answers questions about one disk from its session description, sysfs, the mount table and the
 * helper, and hands operations such as mount or claim to the JTDiskArbitration singleton, which
 * reports through the callback. Answers are kept in fields under monitor_, and JTDiskArbitration
 * has them dropped through flushCachedInformation when the disk appears, changes or goes. The
 * global lock comes before monitor_, so code here lets monitor_ go before it calls into the layer.
 * monitor_ is not recursive: a method that holds it must not call another that takes it, not even
 * diskRef().
 */
#include "DiskServices/JTDiskArbitration.h"
#include "DiskServices/JTDiskSynchroniser.h"

#include "InterfaceKit/JTMediaIcon.h"
#include "JTApp/JTBundle.h"
#include "JTApp/JTException.h"
#include "JTApp/JTNSStringExtensions.h"
#include "JTApp/helper/JTHelperTool.h"
#include "platform/diskarb/disk_name.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {
JTDiskArbitration *layer() {
    return JTDiskArbitration::instance();
}

// A sysfs attribute of the disk's media folder; empty when it is not there
// (or the disk went meanwhile).
QString sysfsAttribute(const QString &folder, const char *name) {
    if (folder.isEmpty()) return {};
    QFile f(folder + QLatin1Char('/') + QLatin1String(name));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readLine(4096)).trimmed();
}
} // namespace

JTDADisk::~JTDADisk() {
    willDealloc();
}

// The new object is not managed and not in the layer's table.
// JTDiskArbitration::managedDiskFlushIfOld decides whether it becomes the layer's object for its
// name or gives way to one that already is.
JTDiskPtr JTDADisk::JTD_diskFromDADiskRef(const diskarb::DADisk &ref) {
    return std::make_shared<JTDADisk>(ref);
}

JTDiskArbitration *JTDADisk::diskArbitration() const {
    return layer();
}

// ---- identity

diskarb::DADisk JTDADisk::diskRef() const {
    std::lock_guard<std::mutex> g(monitor_);
    return ref_;
}

void JTDADisk::setDiskRef(const diskarb::DADisk &ref) {
    if (diskRef() == ref) return;
    JTDiskArbitration *da = layer();
    std::lock_guard<JTGlobalLock> g(da->lock_);
    // Must come before ref_ changes: the layer finds the old table entry through diskRef(), which
    // still has to give the old name. That call also takes monitor_, so monitor_ is locked here
    // only afterwards.
    da->diskWillChangeDiskRefTo(this, ref);
    std::lock_guard<std::mutex> m(monitor_);
    ref_ = ref;
}

// Two objects with invalid references are unequal, since neither names a disk; an object still
// equals itself. Each reference is copied under its own monitor in turn, so this method never
// holds both monitors together.
bool JTDADisk::isEqual(const JTDADisk *other) const {
    if (other == this) return true;
    if (!other) return false;
    diskarb::DADisk mine = diskRef(), theirs = other->diskRef();
    if (!mine.valid() || !theirs.valid()) return false;
    return mine == theirs;
}

QString JTDADisk::description() const {
    QString name = mediaBSDName();
    if (name.isEmpty())
        name = QString::fromStdString(diskarb::desc_string(
            const_cast<JTDADisk *>(this)->properties(), diskarb::kDADiskDescriptionMediaUUIDKey));
    return QStringLiteral("<JTDADisk %1: %2>")
        .arg(QStringLiteral("0x") + QString::number(reinterpret_cast<quintptr>(this), 16), name);
}

// ---- cached values

// Global lock before the disk's monitor, never the other way: a value not
// yet cached is computed with both held.
template <class T, class F> T JTDADisk::cached(std::optional<T> &slot, F compute) {
    JTDiskArbitration *da = layer();
    // Tells whether this call took the global lock, so that a caller who already held it keeps it
    // on return.
    bool took = false;
    for (;;) {
        std::unique_lock<std::mutex> m(monitor_);
        if (slot) {
            T v = *slot;
            m.unlock();
            if (took) da->lock_.unlock();
            return v;
        }
        // The global lock may not be awaited with monitor_ held, so monitor_ is dropped first. The
        // slot is then looked at again, since another thread may have filled it during the wait;
        // if it is still empty, the second pass goes on to compute.
        if (!took && !da->lock_.heldByCurrentThread()) {
            m.unlock();
            da->lock_.lock();
            took = true;
            continue;
        }
        // Computed with the monitor released (it may ask other disks), then
        // stored unless another thread did first.
        m.unlock();
        // compute may take monitor_ itself, as the one in properties() does through diskRef();
        // with monitor_ still held that would lock up.
        T v = compute();
        m.lock();
        if (!slot) slot = v;
        v = *slot;
        m.unlock();
        if (took) da->lock_.unlock();
        return v;
    }
}

// A disk the session cannot describe gets an empty description, which is cached like a real one,
// so the session is not asked again until the next flush.
diskarb::Description JTDADisk::properties() {
    return cached(properties_, [this] {
        diskarb::DADisk ref = diskRef();
        auto d = layer()->session().describe(ref);
        return d ? *d : diskarb::Description{};
    });
}

QString JTDADisk::stringValue(const char *key) {
    return QString::fromStdString(diskarb::desc_string(properties(), key));
}

bool JTDADisk::boolValue(const char *key) {
    return diskarb::desc_bool(properties(), key);
}

// Keeps the low 32 bits only: 4294967296 would come out as 0. mediaSize() therefore reads its
// figure with desc_number directly.
uint32_t JTDADisk::numberValue(const char *key) {
    return static_cast<uint32_t>(diskarb::desc_number(properties(), key));
}

QString JTDADisk::volumeName() {
    QString name = stringValue(diskarb::kDADiskDescriptionVolumeNameKey);
    if (name.isEmpty())
        if (JTDiskPtr partner = snapshotPartner()) name = partner->volumeName();
    return name;
}

QString JTDADisk::volumeNameForDisplay() {
    QString name = volumeName();
    if (name.isEmpty()) name = mediaBSDName();
    if (name.isEmpty()) name = QStringLiteral("Unknown");
    return name;
}

// A size given through setMediaBlockSize wins over the description; 0 in the field means none was
// given. A description without a size counts as 512. Neither of these two answers is stored in the
// field, so a flush can bring a new one.
uint32_t JTDADisk::mediaBlockSize() {
    {
        std::lock_guard<std::mutex> g(monitor_);
        if (mediaBlockSize_) return mediaBlockSize_;
    }
    uint32_t size = numberValue(diskarb::kDADiskDescriptionMediaBlockSizeKey);
    return size ? size : 512;
}

void JTDADisk::setMediaBlockSize(uint32_t size) {
    std::lock_guard<std::mutex> g(monitor_);
    mediaBlockSize_ = size;
}

uint64_t JTDADisk::mediaSize() {
    return JTDiskValues::wholeBlocks(
        diskarb::desc_number(properties(), diskarb::kDADiskDescriptionMediaSizeKey),
        mediaBlockSize());
}

// Start of the medium in bytes, 0 for a whole disk. sysfs counts the start in units of 512 bytes
// whatever the block size of the device, so a start of 2048 gives 1048576. -1 stands for unknown
// and is also the mark of an empty cache, so a failed read is tried again on the next call.
int64_t JTDADisk::mediaBase() {
    {
        std::lock_guard<std::mutex> g(monitor_);
        if (mediaBase_ != -1) return mediaBase_;
    }
    int64_t base = -1;
    if (mediaIsWhole()) {
        base = 0;
    } else {
        bool ok = false;
        qint64 start = sysfsAttribute(mediaPath(), "start").toLongLong(&ok);
        if (ok && start >= 0) base = start * 512;
    }
    std::lock_guard<std::mutex> g(monitor_);
    mediaBase_ = base;
    return base;
}

// toUInt() turns a missing or unreadable attribute into 0, which thus means that the disk is no
// partition or that its number is not known.
uint32_t JTDADisk::partitionID() {
    return sysfsAttribute(mediaPath(), "partition").toUInt();
}

QString JTDADisk::bestName() {
    return cached(bestName_, [this] { return getBestName(); });
}

// A snapshot device with a partner takes the partner's name, and a partition keeps its own media
// name. Only a whole disk goes on to sysfs.
QString JTDADisk::getBestName() {
    if (isSnapshotDevice())
        if (JTDiskPtr partner = snapshotPartner()) return partner->bestName();
    QString name = mediaName();
    if (!mediaIsWhole()) return name;
    name = JTDiskValues::trimmedMediaName(name);
    // The device's ancestors in sysfs: the topmost model or product wins.
    QString folder = mediaPath();
    // Each turn drops the last folder of the path, and a name found higher up replaces one found
    // below; within a folder model is preferred to product. The climb ends at /sys/devices, which
    // no longer matches the prefix with its slash.
    while (folder.startsWith(QStringLiteral("/sys/devices/"))) {
        for (const char *attribute : {"model", "product"}) {
            QString value = sysfsAttribute(folder, attribute);
            if (!value.isEmpty()) {
                name = value;
                break;
            }
        }
        folder = QFileInfo(folder).path();
    }
    return name;
}

// Replaces the logical geometry of JTDisk by what the drive's identify words say; a drive that
// gives none yields an empty map, not the logical figures.
QVariantMap JTDADisk::ataDiskGeometry() {
    auto words = layer()->identifyData(diskRef().bsd_name());
    if (!words) return {};
    return JTDiskValues::identifyGeometry(*words);
}

bool JTDADisk::isSnapshotDevice() {
    QString parent = QFileInfo(mediaPath()).path();
    return QFileInfo(parent).fileName() ==
           QStringLiteral("com_veltrane_systems_SnapshotController");
}

JTDiskPtr JTDADisk::snapshotPartner() {
    if (!isSnapshotDevice()) return nullptr;
    QString partner = JTDiskValues::snapshotPartnerName(mediaBSDName());
    return partner.isEmpty() ? nullptr : layer()->diskFromBSDName(partner);
}

bool JTDADisk::mightContainKind(const QString &kind) {
    return JTDiskValues::mightContainKind(kind, volumeKind(), mediaContent(), isSnapshotDevice());
}

bool JTDADisk::mediaIsWritableWithoutErasing() {
    QString kind = mediaKind();
    return mediaIsWritable() && kind != QStringLiteral("IODVDMedia") &&
           kind != QStringLiteral("IOCDMedia");
}

// The table is read with monitor_ released; if two threads read at once, the list stored first is
// kept and the other one is dropped.
std::optional<std::vector<JTMountEntry>> JTDADisk::currentMounts() {
    QString name = mediaBSDName();
    if (name.isEmpty()) return std::nullopt;
    {
        std::lock_guard<std::mutex> g(monitor_);
        if (currentMounts_) return currentMounts_;
    }
    // Only this disk's and its partitions' device nodes begin with its own.
    auto table = layer()->mountTable(diskDeviceName());
    if (!table) return std::nullopt; // nothing cached: the next call reads again
    auto mounts = JTDiskValues::currentMounts(name, *table);
    std::lock_guard<std::mutex> g(monitor_);
    if (!currentMounts_) currentMounts_ = std::move(mounts);
    return currentMounts_;
}

std::optional<JTMountEntry> JTDADisk::mountInfo() {
    auto mounts = currentMounts();
    if (!mounts) return std::nullopt;
    return JTDiskValues::mountInfo(mediaBSDName(), *mounts);
}

bool JTDADisk::isMountedAtRoot() {
    auto info = mountInfo();
    return info && info->mountedAt == QStringLiteral("/");
}

// -1 in the field means not asked yet. A whole disk is a root device if the disk behind "/" lies
// on it; pointers can be compared because the layer keeps one object per disk. A partition is
// recognised by its own mounts in the second step.
bool JTDADisk::isRootDevice() {
    {
        std::lock_guard<std::mutex> g(monitor_);
        if (isRootDevice_ != -1) return isRootDevice_ == 1;
    }
    bool root = false;
    if (JTDiskPtr backing = layer()->diskBackingRoot())
        if (JTDiskPtr whole = backing->wholeDisk()) root = whole.get() == this;
    if (!root)
        if (auto mounts = currentMounts())
            for (const auto &e : *mounts) root |= e.mountedAt == QStringLiteral("/");
    std::lock_guard<std::mutex> g(monitor_);
    isRootDevice_ = root ? 1 : 0;
    return root;
}

// The field holds 0 for not asked yet, 1 for yes and -1 for no. A disk counts as browsable unless
// a flag of its mount or a non-zero number in its description says otherwise; without mount
// information only the description decides.
bool JTDADisk::isBrowsable() {
    {
        std::lock_guard<std::mutex> g(monitor_);
        if (isBrowsable_ != 0) return isBrowsable_ == 1;
    }
    int answer = 1;
    auto info = mountInfo();
    if (info && (info->flags & JTDiskValues::kMountDontBrowse))
        answer = -1;
    else if (diskarb::desc_number(properties(), "com.veltrane-systems.DontBrowse") != 0)
        answer = -1;
    std::lock_guard<std::mutex> g(monitor_);
    isBrowsable_ = answer;
    return answer == 1;
}

JTDiskPtr JTDADisk::wholeDisk() {
    if (mediaIsWhole()) return self();
    JTDiskArbitration *da = layer();
    std::lock_guard<JTGlobalLock> g(da->lock_);
    auto whole = da->session().whole_disk(diskRef());
    return whole ? da->diskFromDADiskRef(*whole) : nullptr;
}

QImage JTDADisk::volumeIcon() {
    std::shared_ptr<std::mutex> token;
    {
        std::lock_guard<std::mutex> g(monitor_);
        // A null image is a stored answer too: after a failed or iconless request the helper is
        // not asked again until a flush.
        if (volumeIcon_) return *volumeIcon_;
        if (!iconToken_) iconToken_ = std::make_shared<std::mutex>();
        token = iconToken_;
    }
    // Neither lock of the layer is held while the helper answers; the token
    // makes a second thread wait for the first one's answer.
    std::lock_guard<std::mutex> t(*token);
    {
        std::lock_guard<std::mutex> g(monitor_);
        if (volumeIcon_) return *volumeIcon_;
    }
    QByteArray data;
    const QString line = JTNSStringExtensions::stringWithArguments(QStringLiteral("icon_for_disk"),
                                                                   {diskDeviceName()});
    const int status = JTHelperTool::sharedInstance()->performCommandData(line, &data);
    QImage icon;
    if (status == 0)
        icon = QImage::fromData(data); // the bytes of the volume's icon file
    else if (status != kIconNoCustomIcon)
        qWarning().noquote() << QStringLiteral("Unable to get volume icon (%1)").arg(status);
    std::lock_guard<std::mutex> g(monitor_);
    volumeIcon_ = icon;
    // The token is dropped only if it is still this one. After a flush a newer thread may have
    // made another, which a late waiter on the old token must leave in place. The local copy keeps
    // the mutex alive until its guard has unlocked it.
    if (iconToken_ == token) iconToken_.reset();
    return icon;
}

QVariantMap JTDADisk::mediaIconDictionary() {
    QVariantMap out;
    for (const auto &[k, v] :
         diskarb::desc_dictionary(properties(), diskarb::kDADiskDescriptionMediaIconKey))
        out.insert(QString::fromStdString(k), QString::fromStdString(v));
    return out;
}

QUrl JTDADisk::mediaIconURL() {
    const QVariantMap icon = mediaIconDictionary();
    const QString bundle = icon.value(QStringLiteral("CFBundleIdentifier")).toString();
    const QString file = icon.value(QStringLiteral("IOBundleResourceFile")).toString();
    const JTBundle &ours = JTBundle::mainBundle();
    // The icons of the media this system knows are ours; there are no
    // kernel-extension bundles here to ask for others.
    if (bundle == QLatin1String(diskarb::kDAMediaIconBundleIdentifier))
        if (QString path = ours.pathForResourceOfType(file, {}); !path.isEmpty())
            return QUrl::fromLocalFile(path);
    // The generic icon.
    if (QString path =
            ours.pathForResourceOfType(QStringLiteral("Internal"), QStringLiteral("png"));
        !path.isEmpty())
        return QUrl::fromLocalFile(path);
    qWarning("Falling back to hard-coded icon path");
    return QUrl::fromLocalFile(ours.resourcePath() + QStringLiteral("/Internal.png"));
}

QImage JTDADisk::mediaIcon() {
    // The qualified call matters: a plain mediaIcon() would be this override again and would never
    // end.
    return cached(mediaIcon_, [this] { return JTDisk::mediaIcon(); });
}

QImage JTDADisk::mediaIconOfSize32By32() {
    std::shared_ptr<JTMediaIcon> entry;
    {
        std::lock_guard<std::mutex> g(monitor_);
        entry = mediaIcon32_;
    }
    if (!entry) {
        // Under the global lock: the process's entries are made and given up
        // one at a time.
        JTDiskArbitration *da = layer();
        std::lock_guard<JTGlobalLock> global(da->lock_);
        entry = JTMediaIcon::mediaIconWithURL(mediaIconURL());
        std::lock_guard<std::mutex> g(monitor_);
        // Another thread may have stored an entry while this one waited for the global lock; its
        // entry is then kept and used.
        if (!mediaIcon32_) mediaIcon32_ = entry;
        entry = mediaIcon32_;
    }
    QImage icon = entry->icon();
    if (icon.isNull()) {
        const QUrl url = entry->url();
        icon = JTMediaIcon::sized32By32(url.isLocalFile() ? QImage(url.toLocalFile()) : QImage());
        entry->setIcon(icon);
    }
    return icon;
}

std::vector<JTDiskPtr> JTDADisk::parents() {
    const std::string name = diskRef().bsd_name();
    const std::string whole = diskarb::dn_whole_disk(name);
    if (whole.empty() || whole == name) return {};
    JTDiskPtr parent = layer()->diskFromBSDNameInUTF8String(whole.c_str());
    if (!parent) return {};
    return {parent};
}

JTDiskPtr JTDADisk::firstParent() {
    auto p = parents();
    return p.empty() ? nullptr : p.front();
}

// Clears what was read from the system, so the next getter reads it afresh. mediaBlockSize_ stays,
// since it comes from setMediaBlockSize and could not be read back.
void JTDADisk::flushCachedInformation() {
    std::lock_guard<std::mutex> g(monitor_);
    volumeIcon_.reset();
    mediaIcon_.reset();
    mediaIcon32_.reset();
    properties_.reset();
    bestName_.reset();
    currentMounts_.reset();
    mediaBase_ = -1;
}

// ---- operations

void JTDADisk::mountWithCallback(JTDiskOperationCallback *callback) {
    mountAtPathWithOptionsCallback({}, 0, callback);
}
void JTDADisk::mountAtPathWithOptionsCallback(const QString &path, uint32_t options,
                                              JTDiskOperationCallback *callback) {
    layer()->mountDisk(self(), path, options, callback);
}
void JTDADisk::unmountWithCallback(JTDiskOperationCallback *callback) {
    unmountWithOptionsCallback(0, callback);
}
void JTDADisk::unmountWithOptionsCallback(uint32_t options, JTDiskOperationCallback *callback) {
    layer()->unmountDisk(self(), options, callback);
}
void JTDADisk::ejectWithCallback(JTDiskOperationCallback *callback) {
    ejectWithOptionsCallback(0, callback);
}
void JTDADisk::ejectWithOptionsCallback(uint32_t options, JTDiskOperationCallback *callback) {
    layer()->ejectDisk(self(), options, callback);
}
void JTDADisk::renameCallback(const QString &name, JTDiskOperationCallback *callback) {
    renameWithOptionsCallback(name, 0, callback);
}
void JTDADisk::renameWithOptionsCallback(const QString &name, uint32_t options,
                                         JTDiskOperationCallback *callback) {
    layer()->renameDisk(self(), name, options, callback);
}
void JTDADisk::claimWithOptionsCallback(uint32_t options, JTDiskOperationCallback *callback) {
    // Answered at once on the calling thread without a second claim to the session, so the release
    // callback of the first claim remains the one that is asked.
    if (claimed()) {
        if (callback) callback->operationSucceededForDisk(self());
        return;
    }
    layer()->claimDisk(self(), options, callback);
}
void JTDADisk::unclaim() {
    layer()->releaseDisk(self());
    // releaseDisk only tells the session, so the flag is cleared here.
    setClaimed(false);
}
bool JTDADisk::claimed() const {
    std::lock_guard<std::mutex> g(monitor_);
    return claimed_;
}
void JTDADisk::setClaimed(bool claimed) {
    std::lock_guard<std::mutex> g(monitor_);
    claimed_ = claimed;
}

uint32_t JTDADisk::options() {
    JTDiskArbitration *da = layer();
    std::lock_guard<JTGlobalLock> g(da->lock_);
    return da->session().options(diskRef());
}

bool JTDADisk::setOptions(uint32_t mask) {
    JTDiskArbitration *da = layer();
    std::lock_guard<JTGlobalLock> g(da->lock_);
    return da->session().set_options(diskRef(), mask, true);
}

bool JTDADisk::clearOptions(uint32_t mask) {
    JTDiskArbitration *da = layer();
    std::lock_guard<JTGlobalLock> g(da->lock_);
    return da->session().set_options(diskRef(), mask, false);
}
