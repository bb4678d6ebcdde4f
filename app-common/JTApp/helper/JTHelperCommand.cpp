/*
 * Holds one helper request with its delegate and data, and passes waiting, descriptor and abort
 * calls on to the shared JTHelperTool. The mutex guards the delegate pointers and both byte
 * arrays, while the status and flags are atomics read without it. Progress text reaches the
 * delegate directly or through the main queue.
 */
#include "JTApp/helper/JTHelperCommand.h"

#include "JTApp/JTMainQueue.h"
#include "JTApp/helper/JTHelperTool.h"

std::shared_ptr<JTHelperCommand> JTHelperCommand::commandWithString(const QString &command) {
    return std::make_shared<JTHelperCommand>(command);
}

JTHelperCommand::JTHelperCommand(const QString &command) : commandString_(command) {}

std::shared_ptr<JTHelperToolDelegate> JTHelperCommand::delegate() const {
    std::lock_guard lock(mutex_);
    // The caller gets a strong reference, so the delegate cannot go away during a call; null means
    // none is set or it is already gone.
    return retained_ ? retained_ : delegate_.lock();
}

void JTHelperCommand::setDelegate(const std::shared_ptr<JTHelperToolDelegate> &delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
    // Keeps a retained delegate retained across a change. Setting null ends the retention, and a
    // later delegate is held weakly again.
    if (retained_) retained_ = delegate;
}

void JTHelperCommand::retainDelegate() {
    std::lock_guard lock(mutex_);
    if (!retained_) retained_ = delegate_.lock();
}

bool JTHelperCommand::retainedDelegate() const {
    std::lock_guard lock(mutex_);
    return retained_ != nullptr;
}

QByteArray JTHelperCommand::data() const {
    std::lock_guard lock(mutex_);
    return data_;
}

QByteArray JTHelperCommand::commandData() const {
    std::lock_guard lock(mutex_);
    return commandData_;
}

void JTHelperCommand::setCommandData(const QByteArray &data) {
    std::lock_guard lock(mutex_);
    commandData_ = data;
}

int32_t JTHelperCommand::getStatus() {
    JTHelperTool::sharedInstance()->waitForCommandResponse(this);
    return status();
}

int JTHelperCommand::getFileDescriptor() {
    return JTHelperTool::sharedInstance()->getFileDescriptorForCommand(this);
}

void JTHelperCommand::abort() {
    JTHelperTool::sharedInstance()->abortCommand(this);
}

void JTHelperCommand::progress(const QString &text) {
    if (progressOnMainThread()) {
        // The command stays alive until the main thread has passed it on.
        std::shared_ptr<JTHelperCommand> self = shared_from_this();
        JTMainQueue::async([self, text] { self->progressMT(text); });
        return;
    }
    progressMT(text);
}

void JTHelperCommand::progressMT(const QString &text) {
    // The delegate is looked up only now, so a queued line goes to the current one. The lock is
    // already released, so the delegate may call back into this command.
    if (std::shared_ptr<JTHelperToolDelegate> d = delegate())
        d->helperToolCommandProgress(this, text);
}
