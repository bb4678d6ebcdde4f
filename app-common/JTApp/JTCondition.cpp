/*
 * Pairs a pthread mutex and condition variable with the id of the thread that holds the mutex.
 * Whatever takes the mutex, the return from a wait included, records the owner through
 * didTakeMutex; whatever gives it up checks the owner first and clears the id while still holding
 * the mutex. signal and broadcast need no lock and check none.
 */
#include "JTApp/JTCondition.h"

#include "JTApp/JTException.h"

#include <cerrno>
#include <ctime>

JTCondition::JTCondition() {
    pthread_mutex_init(&mutex_, nullptr);
    pthread_cond_init(&condition_, nullptr);
}

JTCondition::JTCondition(const QString &name) : JTCondition() {
    name_ = name;
}

JTCondition::~JTCondition() {
    // Destroying a held mutex is undefined; there is nobody to throw to here.
    if (threadWithLock_.load() != std::thread::id())
        JTFatalAssertionFailed(QStringLiteral("!thread_with_lock"), __func__, __FILE__, __LINE__);
    pthread_cond_destroy(&condition_);
    pthread_mutex_destroy(&mutex_);
}

void JTCondition::didTakeMutex() {
    if (threadWithLock_.load() != std::thread::id()) {
        // Someone released the mutex behind the owner's back; keep the lock
        // consistent before reporting.
        threadWithLock_.store(std::this_thread::get_id());
        JTAssertionFailed(QStringLiteral("Already locked!"), __func__, __FILE__, __LINE__);
    }
    threadWithLock_.store(std::this_thread::get_id());
}

void JTCondition::checkOwnedBeforeRelease() {
    JT_ASSERT(isLockedByCurrentThread(), QStringLiteral("Not locked!"));
}

void JTCondition::lock() {
    // Reading the id without the mutex is enough here: only this thread ever stores its own id, so
    // another thread's change cannot make the comparison true.
    JT_ASSERT(!isLockedByCurrentThread(), QStringLiteral("Dead lock!"));
    pthread_mutex_lock(&mutex_);
    didTakeMutex();
}

bool JTCondition::tryLock() {
    JT_ASSERT(!isLockedByCurrentThread(), QStringLiteral("Dead lock!"));
    if (pthread_mutex_trylock(&mutex_) != 0) return false;
    didTakeMutex();
    return true;
}

void JTCondition::unlock() {
    checkOwnedBeforeRelease();
    // Cleared before the unlock; afterwards the next holder may already have stored its id, which
    // this would erase.
    threadWithLock_.store(std::thread::id());
    pthread_mutex_unlock(&mutex_);
}

void JTCondition::wait() {
    checkOwnedBeforeRelease();
    threadWithLock_.store(std::thread::id());
    // May also return without a signal, so callers test their condition again in a loop.
    pthread_cond_wait(&condition_, &mutex_);
    didTakeMutex();
}

bool JTCondition::waitUntilDate(const QDateTime &date) {
    checkOwnedBeforeRelease();
    // An invalid date counts as 1970, which times out at once.
    const qint64 ms = date.isValid() ? date.toMSecsSinceEpoch() : 0;
    timespec deadline;
    deadline.tv_sec = static_cast<time_t>(ms / 1000);
    deadline.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    // Dates before 1970 leave a negative remainder, which timespec does not allow: -1500 ms gives
    // -1 s and -500000000 ns, turned into -2 s and 500000000 ns.
    if (deadline.tv_nsec < 0) {
        deadline.tv_sec -= 1;
        deadline.tv_nsec += 1000000000;
    }
    threadWithLock_.store(std::thread::id());
    int rc = pthread_cond_timedwait(&condition_, &mutex_, &deadline);
    didTakeMutex();
    // Any result but a time-out counts as woken, a spurious wake-up included.
    return rc != ETIMEDOUT;
}

void JTCondition::signal() {
    pthread_cond_signal(&condition_);
}

void JTCondition::broadcast() {
    pthread_cond_broadcast(&condition_);
}

QString JTCondition::name() const {
    // A mutex of its own lets the name be read while another thread holds the condition's lock.
    std::lock_guard lock(nameMutex_);
    return name_;
}

void JTCondition::setName(const QString &name) {
    std::lock_guard lock(nameMutex_);
    name_ = name;
}

QString JTCondition::description() const {
    const QString address =
        QStringLiteral("0x") + QString::number(reinterpret_cast<quintptr>(this), 16);
    const QString n = name();
    if (n.isNull()) return QStringLiteral("<JTCondition: %1>").arg(address);
    return QStringLiteral("<JTCondition: %1> '%2'").arg(address, n);
}
