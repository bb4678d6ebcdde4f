// Turns the layer's asynchronous mount, unmount and claim into calls that
// block until the result is known: the synchroniser is the callback object,
// and the caller waits on its condition until a result came.
#pragma once

#include "DiskServices/JTDiskArbitration.h"
#include "JTApp/JTCondition.h"
#include "JTApp/JTError.h"

#include <QDateTime>
#include <functional>
#include <memory>
#include <optional>

class JTDiskSynchroniser : public JTDiskOperationCallback {
  public:
    static std::shared_ptr<JTDiskSynchroniser> synchroniser();

    // Waits until a result came or the date passed (a null date: no limit).
    // YES after success; NO with the error, or with ETIMEDOUT in the POSIX
    // domain when the date passed first.
    bool waitUntilDateError(const QDateTime &date, JTError *error);
    void lock() { condition_.lock(); }
    void unlock() { condition_.unlock(); }
    JTDiskPtr disk();

    void didSucceedWithDisk(const JTDiskPtr &disk);
    void didFailWithDiskError(const JTDiskPtr &disk, const JTError &error);
    void operationSucceededForDisk(const JTDiskPtr &disk) override { didSucceedWithDisk(disk); }
    void operationFailedForDiskErrorCodeReason(const JTDiskPtr &disk, int32_t code,
                                               const QString &reason) override;

    // Starts an operation with a synchroniser as its callback and waits for
    // it. The callback object handed to the operation keeps the synchroniser
    // alive until the completion came, even when the wait ended first.
    static bool run(const std::function<void(JTDiskOperationCallback *)> &start, JTError *error,
                    const QDateTime &date = {});

  private:
    JTCondition condition_{QStringLiteral("JTDiskSynchroniser")};
    bool done_ = false; // the condition: 0 while waiting, 1 once a result came
    std::optional<JTError> error_;
    JTDiskPtr disk_;
};
