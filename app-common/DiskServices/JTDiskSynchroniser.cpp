/*
 * Turns an asynchronous disk operation into a blocking call. The static run makes a shared
 * synchroniser, hands the operation a heap-allocated forwarder that shares ownership of it, and
 * sleeps on the condition. The completion passes through the forwarder, which stores disk, error
 * and the done flag under the condition's lock and wakes the waiters. The completion has to arrive
 * on another thread or before the wait begins, since the waiting thread runs nothing meanwhile.
 */
#include "DiskServices/JTDiskSynchroniser.h"

#include <cerrno>

namespace {
// The callback object an operation gets: it holds the synchroniser until the
// completion, then frees itself.
class Forwarder : public JTDiskOperationCallback {
  public:
    explicit Forwarder(std::shared_ptr<JTDiskSynchroniser> s) : s_(std::move(s)) {}
    void operationSucceededForDisk(const JTDiskPtr &disk) override {
        s_->operationSucceededForDisk(disk);
        // An operation must report exactly one completion: this object is gone after the first.
        delete this;
    }
    void operationFailedForDiskErrorCodeReason(const JTDiskPtr &disk, int32_t code,
                                               const QString &reason) override {
        s_->operationFailedForDiskErrorCodeReason(disk, code, reason);
        delete this;
    }

  private:
    std::shared_ptr<JTDiskSynchroniser> s_;
};
} // namespace

std::shared_ptr<JTDiskSynchroniser> JTDiskSynchroniser::synchroniser() {
    return std::make_shared<JTDiskSynchroniser>();
}

bool JTDiskSynchroniser::waitUntilDateError(const QDateTime &date, JTError *error) {
    condition_.lock();
    // The flag is tested before each sleep, so a result that came early returns at once and a wake
    // without a result waits again.
    while (!done_) {
        if (date.isNull()) {
            // A result that arrives just as the date passes still counts, because done_ is looked
            // at once more before the timeout is reported.
            condition_.wait();
        } else if (!condition_.waitUntilDate(date) && !done_) {
            condition_.unlock();
            if (error) *error = JTError(QStringLiteral("NSPOSIXErrorDomain"), ETIMEDOUT);
            return false;
        }
    }
    condition_.unlock();
    // Written once before the condition changed, read after it did.
    if (!error_) return true;
    if (error) *error = *error_;
    return false;
}

JTDiskPtr JTDiskSynchroniser::disk() {
    condition_.lock();
    JTDiskPtr d = disk_;
    condition_.unlock();
    return d;
}

void JTDiskSynchroniser::didSucceedWithDisk(const JTDiskPtr &disk) {
    condition_.lock();
    disk_ = disk;
    error_.reset();
    done_ = true;
    condition_.broadcast();
    condition_.unlock();
}

// The disk is kept on failure too, so disk() works after either outcome.
void JTDiskSynchroniser::didFailWithDiskError(const JTDiskPtr &disk, const JTError &error) {
    condition_.lock();
    disk_ = disk;
    error_ = error;
    done_ = true;
    condition_.broadcast();
    condition_.unlock();
}

void JTDiskSynchroniser::operationFailedForDiskErrorCodeReason(const JTDiskPtr &disk, int32_t code,
                                                               const QString &reason) {
    didFailWithDiskError(disk, JTDiskArbitration::diskArbitrationErrorWithCodeReason(code, reason));
}

bool JTDiskSynchroniser::run(const std::function<void(JTDiskOperationCallback *)> &start,
                             JTError *error, const QDateTime &date) {
    auto s = synchroniser();
    start(new Forwarder(s));
    return s->waitUntilDateError(date, error);
}
