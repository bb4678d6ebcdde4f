// One request to the privileged helper and, once it has come, its reply.
// Commands are shared: the issuer, the helper client's running list and the
// receive thread each hold one while they use it.
#pragma once

#include "JTApp/helper/helper_status.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class JTHelperCommand;

// Status values: 0 success, otherwise the helper's status: an errno value, a
// negative authorisation result (a refusal) or one of helper_status.h.
// JTHelperStatusUnavailable is the client's own for a helper it could not
// reach (HELPER_UNAVAILABLE); a helper that does not know a command answers
// HELPER_UNKNOWN_COMMAND.
constexpr int32_t JTHelperStatusUnavailable = HELPER_UNAVAILABLE;
constexpr int32_t JTHelperStatusPending = INT32_MIN; // 0x80000000

// Both calls are optional; the defaults do what a delegate that does not
// answer them means.
class JTHelperToolDelegate {
  public:
    virtual ~JTHelperToolDelegate() = default;
    // On the receive thread, or the main thread with progressOnMainThread.
    virtual void helperToolCommandProgress(JTHelperCommand *, const QString &) {}
    // Sent on the main thread, without waiting, after the final status.
    virtual void helperToolCommandDidFinish(JTHelperCommand *) {}
    // False when the delegate does not answer helperToolCommandDidFinish, so
    // that nothing is sent to the main thread for it.
    virtual bool respondsToHelperToolCommandDidFinish() const { return true; }
};

class JTHelperCommand : public std::enable_shared_from_this<JTHelperCommand> {
  public:
    static std::shared_ptr<JTHelperCommand> commandWithString(const QString &command);
    explicit JTHelperCommand(const QString &command);

    // The delegate is not kept alive unless retainDelegate is called.
    std::shared_ptr<JTHelperToolDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<JTHelperToolDelegate> &delegate);
    void retainDelegate();
    bool retainedDelegate() const;

    QString commandString() const { return commandString_; }
    uint32_t commandID() const { return commandID_.load(); }
    int32_t status() const { return status_.load(); }
    QByteArray data() const;
    bool fileDescriptorAvailable() const { return fileDescriptorAvailable_.load(); }
    bool progressOnMainThread() const { return progressOnMainThread_.load(); }
    void setProgressOnMainThread(bool flag) { progressOnMainThread_.store(flag); }
    bool aborted() const { return aborted_.load(); }
    // Request bytes sent after the command line.
    QByteArray commandData() const;
    void setCommandData(const QByteArray &data);

    // Waits for the final reply through the shared tool; answers the status.
    int32_t getStatus();
    int getFileDescriptor();
    void abort();

    // A progress line: to the delegate directly or, with
    // progressOnMainThread, on the main thread without waiting.
    void progress(const QString &text);
    void progressMT(const QString &text);

  private:
    friend class JTHelperTool;

    const QString commandString_;
    std::atomic<uint32_t> commandID_{0};
    std::atomic<int32_t> status_{JTHelperStatusPending};
    std::atomic<bool> fileDescriptorAvailable_{false};
    std::atomic<bool> progressOnMainThread_{false};
    std::atomic<bool> aborted_{false};
    // The helper start that the command was issued to.
    uint64_t generation_ = 0;

    mutable std::mutex mutex_; // delegate, data and request data
    std::weak_ptr<JTHelperToolDelegate> delegate_;
    std::shared_ptr<JTHelperToolDelegate> retained_;
    QByteArray data_;
    QByteArray commandData_;
};
