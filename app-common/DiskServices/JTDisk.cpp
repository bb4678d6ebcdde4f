/*
 * Supplies the default behaviour of a disk, built on its virtual getters, so a subclass that
 * overrides mediaBSDName or mediaSize changes these answers too. Claims succeed at once, while
 * mount and unmount are refused, unless a subclass such as JTDADisk overrides them. The
 * synchronous forms wrap the callback ones: each first checks that the calling thread may wait,
 * then lets JTDiskSynchroniser::run start the operation.
 */
#include "DiskServices/JTDisk.h"

#include "DiskServices/JTDiskArbitration.h"
#include "DiskServices/JTDiskSynchroniser.h"
#include "InterfaceKit/JTMediaIcon.h"

QString JTDisk::diskDeviceName() const {
    return JTDiskValues::diskDeviceName(mediaBSDName());
}

QString JTDisk::rawDiskDeviceName() const {
    return JTDiskValues::rawDiskDeviceName(mediaBSDName());
}

QString JTDisk::identifier() {
    QString name = mediaBSDName();
    return name.isEmpty() ? mediaUUID() : name;
}

QVariantMap JTDisk::ataDiskGeometry() {
    return JTDiskValues::logicalGeometry(mediaSize(), mediaBlockSize());
}

QImage JTDisk::mediaIcon() {
    QUrl url = mediaIconURL();
    return url.isLocalFile() ? QImage(url.toLocalFile()) : QImage();
}

QImage JTDisk::mediaIconOfSize32By32() {
    QImage icon = mediaIcon();
    return icon.isNull() ? icon : JTMediaIcon::sized32By32(icon);
}

QString JTDisk::shortDisplayName() {
    // The three values are all fetched before the loop starts; bestName is called only if they are
    // empty, as a subclass may have to search for it.
    for (const QString &s : {mediaBSDName(), mediaName(), mediaUUID()})
        if (!s.isEmpty()) return s;
    return bestName();
}

JTDiskPtr JTDisk::layerDisk() {
    // Null for a disk of another class. shared_from_this() needs the disk to be owned by a
    // shared_ptr already and throws otherwise.
    return std::dynamic_pointer_cast<JTDADisk>(shared_from_this());
}

void JTDisk::claimWithOptionsCallback(uint32_t, JTDiskOperationCallback *callback) {
    if (callback) callback->operationSucceededForDisk(layerDisk());
}

void JTDisk::mountAtPathWithOptionsCallback(const QString &, uint32_t,
                                            JTDiskOperationCallback *callback) {
    if (callback)
        callback->operationFailedForDiskErrorCodeReason(
            layerDisk(), static_cast<int32_t>(diskarb::kDAReturnUnsupported), QString());
}

void JTDisk::unmountWithOptionsCallback(uint32_t, JTDiskOperationCallback *callback) {
    if (callback)
        callback->operationFailedForDiskErrorCodeReason(
            layerDisk(), static_cast<int32_t>(diskarb::kDAReturnUnsupported), QString());
}

namespace {
// A synchronous call where its completion could never come stops here.
void checkMayWait(const char *call, bool throughHelper = false) {
    // Does not create the layer: without one there is no thread and no global lock that the caller
    // could block.
    if (JTDiskArbitration *da = JTDiskArbitration::instanceIfCreated())
        da->checkMayWait(call, throughHelper);
}
} // namespace

bool JTDisk::mountWithOptionsError(uint32_t options, JTError *error) {
    // true because mount and unmount may go through the helper; a claim goes to the session.
    checkMayWait("mountWithOptions:error:", true);
    return JTDiskSynchroniser::run(
        [&](JTDiskOperationCallback *cb) { mountAtPathWithOptionsCallback({}, options, cb); },
        error);
}

bool JTDisk::unmountWithOptionsError(uint32_t options, JTError *error) {
    checkMayWait("unmountWithOptions:error:", true);
    return JTDiskSynchroniser::run(
        [&](JTDiskOperationCallback *cb) { unmountWithOptionsCallback(options, cb); }, error);
}

bool JTDisk::claimWithOptionsError(uint32_t options, JTError *error) {
    checkMayWait("claimWithOptions:error:");
    return JTDiskSynchroniser::run(
        [&](JTDiskOperationCallback *cb) { claimWithOptionsCallback(options, cb); }, error);
}
