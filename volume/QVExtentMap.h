// Base of the extent maps: the volume holder and the failure of the last
// build as an error object.
#pragma once

#include "JTApp/JTError.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

class QVVolumeHolder;

inline const char *const kQVExtentMapErrorDomain = "QVExtentMapErrorDomain";
// The extent map's one code: its failure info.
enum QVExtentMapErrorCode : int { QVExtentMapErrorFailureInfo = 1 };
inline const char *const kQVExtentMapFailureHashKey = "QVExtentMapFailureHashKey";
// Asks the window to offer a volume check with an error.
inline const char *const kQVShowCheckForErrorsKey = "QVShowCheckForErrorsKey";

class QVExtentMap {
  public:
    explicit QVExtentMap(std::shared_ptr<QVVolumeHolder> volumeHolder);
    virtual ~QVExtentMap();
    QVExtentMap(const QVExtentMap &) = delete;
    QVExtentMap &operator=(const QVExtentMap &) = delete;

    const std::shared_ptr<QVVolumeHolder> &volumeHolder() const { return volumeHolder_; }

    std::optional<JTError> failureError() const;
    void setFailureError(const std::optional<JTError> &error);
    // The failure's localized description; null while nothing failed.
    QString failureReason() const;
    // A null reason clears the failure; a hash of 0 is stored as 1.
    void setFailureReasonWithHash(const QString &reason, uint32_t hash);
    void setFailureReason(const QString &reason);
    // 0 when the failure carries no hash.
    uint32_t failureHash() const;

  private:
    std::shared_ptr<QVVolumeHolder> volumeHolder_;
    mutable std::mutex failureMutex_;
    std::optional<JTError> failureError_;
};
