/*
 * Keeps the failure of an extent map's last build as one optional error object behind a mutex. The
 * setters build a complete JTError first and store it through setFailureError, and the readers
 * take a copy through failureError, so no lock is held while a text or hash is picked out. Reason
 * and hash are fetched separately, so a new failure may fall between the two calls.
 */
#include "volume/QVExtentMap.h"

#include "volume/QVVolumeHolder.h"

QVExtentMap::QVExtentMap(std::shared_ptr<QVVolumeHolder> volumeHolder)
    : volumeHolder_(std::move(volumeHolder)) {}

QVExtentMap::~QVExtentMap() = default;

std::optional<JTError> QVExtentMap::failureError() const {
    std::lock_guard<std::mutex> guard(failureMutex_);
    return failureError_;
}

void QVExtentMap::setFailureError(const std::optional<JTError> &error) {
    std::lock_guard<std::mutex> guard(failureMutex_);
    failureError_ = error;
}

QString QVExtentMap::failureReason() const {
    std::optional<JTError> error = failureError();
    return error ? error->localizedDescription() : QString();
}

void QVExtentMap::setFailureReasonWithHash(const QString &reason, uint32_t hash) {
    if (reason.isNull()) return setFailureError(std::nullopt);
    // failureHash answers 0 for "no failure" and "no hash", so a real hash of 0 is stored as 1.
    QVariantMap info{{QStringLiteral("NSLocalizedDescription"), reason},
                     {QString::fromLatin1(kQVExtentMapFailureHashKey), hash ? hash : 1u}};
    setFailureError(
        JTError(QString::fromLatin1(kQVExtentMapErrorDomain), QVExtentMapErrorFailureInfo, info));
}

void QVExtentMap::setFailureReason(const QString &reason) {
    if (reason.isNull()) return setFailureError(std::nullopt);
    QVariantMap info{{QStringLiteral("NSLocalizedDescription"), reason}};
    setFailureError(
        JTError(QString::fromLatin1(kQVExtentMapErrorDomain), QVExtentMapErrorFailureInfo, info));
}

uint32_t QVExtentMap::failureHash() const {
    std::optional<JTError> error = failureError();
    if (!error) return 0;
    return error->userInfo().value(QString::fromLatin1(kQVExtentMapFailureHashKey)).toUInt();
}
