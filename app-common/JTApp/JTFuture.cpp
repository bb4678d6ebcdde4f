/*
 * Carries a value from the thread that supplies it to observers and waiting threads. A subclass
 * stores its value, makes valid() true and then calls didResolve, which marks the future resolved
 * and runs the observers under lock_. Futures chain by observing one another: a value future can
 * copy another's result, and a compound one counts down its children. Blocking waits use the same
 * path, with a synchronizer on the stack as a temporary observer.
 */
#include "JTApp/JTFuture.h"

#include "JTApp/JTException.h"

#include <algorithm>
#include <chrono>

// resolved_ is tested under the lock that didResolve holds while it takes the list, so an observer
// is either queued in time or called here, not both and not neither.
void JTFuture::addDelegate(JTFutureDelegate *delegate) {
    if (!delegate) return;
    {
        std::lock_guard lock(lock_);
        if (!resolved_) {
            delegates_.push_back(delegate);
            return;
        }
    }
    delegate->didResolveFuture(this);
}

// Blocks while another thread is inside didResolve, since that holds lock_ throughout its
// callbacks. Once this returns, that round of calls is over and the observer may be destroyed.
void JTFuture::removeDelegate(JTFutureDelegate *delegate) {
    std::lock_guard lock(lock_);
    if (resolved_) return;
    auto it = std::find(delegates_.begin(), delegates_.end(), delegate);
    if (it != delegates_.end()) delegates_.erase(it);
}

void JTFuture::didResolve() {
    std::lock_guard lock(lock_);
    if (resolved_) return;
    // Mark first: an observer that adds another observer while it runs has
    // that one called at once rather than lost.
    std::vector<JTFutureDelegate *> delegates;
    delegates.swap(delegates_);
    resolved_ = true;
    for (JTFutureDelegate *delegate : delegates) delegate->didResolveFuture(this);
}

void JTFuture::wait() {
    // Skips the synchronizer when the value is already there. If the future resolves just after
    // this test, addDelegate still notifies the synchronizer, so the wakeup is not lost.
    if (valid()) return;
    JTFutureSynchronizer synchronizer(this);
    synchronizer.wait();
}

void JTFuture::waitUntilDate(const QDateTime &date) {
    if (valid()) return;
    JTFutureSynchronizer synchronizer(this);
    synchronizer.waitUntilDate(date);
}

QVariant JTFuture::value() {
    wait();
    std::atomic_thread_fence(std::memory_order_acquire);
    return primitiveValue();
}

std::shared_ptr<JTValueFuture> JTValueFuture::future() {
    return std::make_shared<JTValueFuture>();
}

JTValueFuture::~JTValueFuture() {
    std::shared_ptr<JTFuture> other;
    {
        std::lock_guard lock(lock_);
        // Moved out so that removeDelegate, which takes the other future's lock, runs without ours
        // held.
        other.swap(otherFuture_);
    }
    if (other) other->removeDelegate(this);
}

void JTValueFuture::setValue(const QVariant &value) {
    {
        std::lock_guard lock(lock_);
        JT_ASSERT(!valid_.load(std::memory_order_relaxed),
                  QStringLiteral("Cannot set futures twice!"));
        value_ = value;
        // Stored after value_, with release order, so a thread that sees valid() true also sees
        // the value.
        valid_.store(true, std::memory_order_release);
    }
    didResolve();
}

QVariant JTValueFuture::primitiveValue() const {
    std::lock_guard lock(lock_);
    return value_;
}

void JTValueFuture::takeValueFrom(const std::shared_ptr<JTFuture> &other) {
    std::shared_ptr<JTFuture> previous;
    {
        std::lock_guard lock(lock_);
        if (other == otherFuture_) return;
        previous = otherFuture_;
        otherFuture_ = other;
    }
    // Both calls are made with our lock released. A resolving source holds its own lock and then
    // takes ours in didResolveFuture; holding ours here while taking the source's would be the
    // opposite order and could deadlock. addDelegate may also call straight back if the source has
    // already resolved.
    if (previous) previous->removeDelegate(this);
    if (other) other->addDelegate(this);
}

void JTValueFuture::didResolveFuture(JTFuture *future) {
    {
        std::lock_guard lock(lock_);
        // A value set directly wins over the source's, and a late call from a source that has
        // since been replaced is ignored.
        if (valid_.load(std::memory_order_relaxed) || future != otherFuture_.get()) return;
        value_ = future->primitiveValue();
        valid_.store(true, std::memory_order_release);
    }
    didResolve();
}

std::shared_ptr<JTErrorFuture> JTErrorFuture::future() {
    return std::make_shared<JTErrorFuture>();
}

std::optional<JTError> JTErrorFuture::error() {
    const QVariant v = value();
    // Success is stored as an invalid QVariant, so it comes back as no error. The call to value()
    // above blocks until the future resolves.
    if (!v.isValid() || !v.canConvert<JTError>()) return std::nullopt;
    return v.value<JTError>();
}

void JTErrorFuture::setError(const std::optional<JTError> &error) {
    setValue(error ? QVariant::fromValue(*error) : QVariant());
}

std::shared_ptr<JTCompoundFuture>
JTCompoundFuture::futureWithChildren(const std::vector<std::shared_ptr<JTFuture>> &children) {
    return std::make_shared<JTCompoundFuture>(children);
}

JTCompoundFuture::JTCompoundFuture(const std::vector<std::shared_ptr<JTFuture>> &children)
    : children_(children), waiting_(children.size()) {
    // With nothing to wait for the compound is resolved from the start, so
    // that its observers are still told.
    if (children_.empty()) {
        didResolve();
        return;
    }
    for (const auto &child : children_) child->addDelegate(this);
}

JTCompoundFuture::~JTCompoundFuture() {
    for (const auto &child : children_) child->removeDelegate(this);
}

QVariant JTCompoundFuture::primitiveValue() const {
    std::lock_guard lock(lock_);
    return value_;
}

void JTCompoundFuture::didResolveFuture(JTFuture *future) {
    std::lock_guard lock(lock_);
    // Zero means the result is settled, so later children cannot overwrite it.
    if (waiting_.load(std::memory_order_relaxed) == 0) return;
    value_ = future->primitiveValue();
    // With three children, a null takes the count from 3 to 2; a real value next sets it straight
    // to 0 and resolves without the third. Three nulls count 3, 2, 1, 0, and the last one resolves
    // with null.
    if (value_.isValid()) {
        waiting_.store(0, std::memory_order_release);
        didResolve();
    } else if (waiting_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        didResolve();
    }
}

JTFutureSynchronizer::JTFutureSynchronizer(JTFuture *future) : future_(future) {
    future_->addDelegate(this);
}

JTFutureSynchronizer::~JTFutureSynchronizer() {
    future_->removeDelegate(this);
}

void JTFutureSynchronizer::didResolveFuture(JTFuture *) {
    std::lock_guard lock(mutex_);
    condition_ = 1;
    changed_.notify_all();
}

void JTFutureSynchronizer::wait() {
    std::unique_lock lock(mutex_);
    // The condition is checked before sleeping, so a future that resolved during construction does
    // not block.
    changed_.wait(lock, [this] { return condition_ == 1; });
}

void JTFutureSynchronizer::waitUntilDate(const QDateTime &date) {
    // An invalid date becomes the epoch, a deadline long past, so the call returns without
    // waiting.
    const auto deadline = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(date.isValid() ? date.toMSecsSinceEpoch() : 0));
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [this] { return condition_ == 1; });
}
