// A non-recursive mutex with a condition variable that remembers which thread
// holds it, so that self-deadlock, foreign unlocks and waits without the lock
// are reported through the assertion hook instead of hanging or corrupting.
#pragma once

#include <QDateTime>
#include <QString>
#include <atomic>
#include <mutex>
#include <pthread.h>
#include <thread>

class JTCondition {
  public:
    JTCondition();
    explicit JTCondition(const QString &name);
    ~JTCondition();
    JTCondition(const JTCondition &) = delete;
    JTCondition &operator=(const JTCondition &) = delete;

    void lock();
    bool tryLock();
    void unlock();

    // Releases the lock while waiting and holds it again on return.
    void wait();
    // The same with an absolute deadline: true when woken, false on time-out.
    bool waitUntilDate(const QDateTime &date);

    void signal();
    void broadcast();

    QString name() const;
    void setName(const QString &name);
    QString description() const;

    // The thread that holds the lock; a default id when none does.
    std::thread::id threadWithLock() const { return threadWithLock_.load(); }
    bool isLockedByCurrentThread() const {
        return threadWithLock_.load() == std::this_thread::get_id();
    }

  private:
    void didTakeMutex();
    void checkOwnedBeforeRelease();

    pthread_mutex_t mutex_;
    pthread_cond_t condition_;
    std::atomic<std::thread::id> threadWithLock_;
    mutable std::mutex nameMutex_;
    QString name_;
};
