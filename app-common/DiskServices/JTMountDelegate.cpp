/*
 * Turns the end of a helper command into one success or failure call on the callback. The disk's
 * cached information is flushed first, whatever the outcome, so the callback does not run before
 * the flush.
 */
#include "DiskServices/JTMountDelegate.h"

#include <QStringDecoder>

std::shared_ptr<JTMountDelegate> JTMountDelegate::delegateWithDiskCallbackForUnmount(
    const JTDiskPtr &disk, JTDiskOperationCallback *callback, bool forUnmount) {
    return std::make_shared<JTMountDelegate>(disk, callback, forUnmount);
}

QString JTMountDelegate::reasonFromData(const QByteArray &data) {
    if (data.isNull()) return {};
    // Stateless makes a sequence cut off at the end an error too, so a truncated reply gives no
    // reason.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(data);
    if (utf8.hasError()) return {};
    return text;
}

void JTMountDelegate::helperToolCommandDidFinish(JTHelperCommand *command) {
    if (disk_) disk_->flushCachedInformation();
    if (!callback_) return;
    const int32_t status = command->status();
    if (status == 0) {
        callback_->operationSucceededForDisk(disk_);
        return;
    }
    QByteArray data = command->data();
    callback_->operationFailedForDiskErrorCodeReason(
        disk_, status, data.isEmpty() ? QString() : reasonFromData(data));
}
