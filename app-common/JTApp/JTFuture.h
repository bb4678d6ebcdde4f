// Futures: a value that another thread or a later event supplies. Observers
// are told exactly once, on the resolving thread, including observers added
// after the future resolved; waiters block until then.
#pragma once

#include "JTApp/JTError.h"

#include <QDateTime>
#include <QVariant>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class JTFuture;

class JTFutureDelegate {
  public:
    virtual ~JTFutureDelegate() = default;
    // Called once, on the resolving thread, with the future's lock held.
    virtual void didResolveFuture(JTFuture *future) = 0;
};

class JTFuture {
  public:
    virtual ~JTFuture() = default;
    JTFuture(const JTFuture &) = delete;
    JTFuture &operator=(const JTFuture &) = delete;

    // Observers are not owned; one that goes away first must remove itself.
    void addDelegate(JTFutureDelegate *delegate);
    void removeDelegate(JTFutureDelegate *delegate);

    void wait();
    // Returns at the deadline whether or not the future resolved.
    void waitUntilDate(const QDateTime &date);
    // Waits, then answers the value.
    QVariant value();

    virtual bool valid() const = 0;
    virtual QVariant primitiveValue() const = 0;

  protected:
    JTFuture() = default;
    // Tells every observer in the order they were added; afterwards the
    // future counts as resolved for addDelegate.
    void didResolve();

    // The future's monitor: observers may call back into the future.
    mutable std::recursive_mutex lock_;

  private:
    std::vector<JTFutureDelegate *> delegates_;
    bool resolved_ = false;
};

class JTValueFuture : public JTFuture, public JTFutureDelegate {
  public:
    static std::shared_ptr<JTValueFuture> future();
    JTValueFuture() = default;
    ~JTValueFuture() override;

    // A second value is a programming error ("Cannot set futures twice!").
    void setValue(const QVariant &value);
    bool valid() const override { return valid_.load(std::memory_order_acquire); }
    QVariant primitiveValue() const override;

    // Takes the value of the other future when it resolves, unless this one
    // has a value by then.
    void takeValueFrom(const std::shared_ptr<JTFuture> &other);

    void didResolveFuture(JTFuture *future) override;

  private:
    QVariant value_;
    std::atomic<bool> valid_{false};
    std::shared_ptr<JTFuture> otherFuture_;
};

// A future whose value is an error; no error means success.
class JTErrorFuture : public JTValueFuture {
  public:
    static std::shared_ptr<JTErrorFuture> future();

    std::optional<JTError> error();
    void setError(const std::optional<JTError> &error);
    bool succeeded() { return !error().has_value(); }
};

// Resolves with the first non-null value of its children, or with a null
// value once every child resolved with null.
class JTCompoundFuture : public JTFuture, public JTFutureDelegate {
  public:
    static std::shared_ptr<JTCompoundFuture>
    futureWithChildren(const std::vector<std::shared_ptr<JTFuture>> &children);
    explicit JTCompoundFuture(const std::vector<std::shared_ptr<JTFuture>> &children);
    ~JTCompoundFuture() override;

    bool valid() const override { return waiting_.load(std::memory_order_acquire) == 0; }
    QVariant primitiveValue() const override;

    void didResolveFuture(JTFuture *future) override;

  private:
    std::vector<std::shared_ptr<JTFuture>> children_;
    std::atomic<std::size_t> waiting_;
    QVariant value_;
};

// Blocks a thread until a future resolves.
class JTFutureSynchronizer : public JTFutureDelegate {
  public:
    explicit JTFutureSynchronizer(JTFuture *future);
    ~JTFutureSynchronizer() override;
    JTFutureSynchronizer(const JTFutureSynchronizer &) = delete;
    JTFutureSynchronizer &operator=(const JTFutureSynchronizer &) = delete;

    void didResolveFuture(JTFuture *future) override;
    void wait();
    void waitUntilDate(const QDateTime &date);

  private:
    JTFuture *future_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int condition_ = 0;
};
