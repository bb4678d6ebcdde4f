// The client of the privileged helper tool. One per process: it starts
// "Korvane Helper" with one end of an AF_UNIX socket pair as its standard
// input and output, sends the authorisation's external form and then request
// lines, and matches the replies, progress lines and passed descriptors that
// its "Helper Receiver" thread reads to the commands waiting for them.
//
// Requests:  "%u %s\n", or "%u+%lu %s\n" followed by that many data bytes;
//            "%u GET_FD\n" and "%u ABORT\n" for a command already issued.
// All state is guarded by one condition with a broadcast after every change.
// Nothing times out: a waiter waits for its reply, its descriptor or the
// loss of the helper (every running command then ends with
// JTHelperStatusUnavailable, and the next request starts a new helper).
#pragma once

#include "JTApp/JTCondition.h"
#include "JTApp/helper/JTHelperCommand.h"
#include "JTApp/helper/JTHelperReplyReader.h"
#include "authorization/authorization.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <memory>
#include <sys/types.h>
#include <vector>

class JTHelperTool : private JTHelperReplySink {
  public:
    static JTHelperTool *sharedInstance();

    // Unset (null) means the application's executable path followed by
    // " Helper"; an empty path means there is none.
    QString helperPath() const;
    void setHelperPath(const QString &path);

    // With the lock held: true when the helper runs or could be started.
    bool startHelper();

    bool issue(const std::shared_ptr<JTHelperCommand> &command);
    std::shared_ptr<JTHelperCommand>
    issueCommandDelegate(const QString &command,
                         const std::shared_ptr<JTHelperToolDelegate> &delegate);
    std::shared_ptr<JTHelperCommand> issueCommand(const QString &command);

    void waitForCommandResponse(JTHelperCommand *command);
    // The passed descriptor, or -1 when none came.
    int getFileDescriptorForCommand(JTHelperCommand *command);
    void abortCommand(JTHelperCommand *command);
    void commandGotStatusFileDescriptorAvailable(const std::shared_ptr<JTHelperCommand> &command,
                                                 int32_t status, bool fileDescriptorAvailable);

    // Issue, wait and collect: the status; a wanted descriptor is stored
    // when the status is 0 (a missing one makes it JTHelperStatusUnavailable);
    // the reply data whenever the command was issued.
    int32_t
    performCommandDelegateFileDescriptorData(const QString &command,
                                             const std::shared_ptr<JTHelperToolDelegate> &delegate,
                                             int *fd, QByteArray *data);
    int32_t performCommand(const QString &command);
    int32_t performCommandFileDescriptor(const QString &command, int *fd);
    int32_t performCommandData(const QString &command, QByteArray *data);
    int32_t performCommandDelegate(const QString &command,
                                   const std::shared_ptr<JTHelperToolDelegate> &delegate);
    // The same for a command made by the caller (with request data, say).
    int32_t performHelperCommand(const std::shared_ptr<JTHelperCommand> &command, int *fd,
                                 QByteArray *data);

    void terminateHelper();
    // Tells the helper that this process ends cleanly ("QUIT"): it then ends
    // as soon as its requests have, without looking for a crash log. The
    // helper keeps running until this process's end closes its input.
    void quitHelper();
    // With the lock held.
    void terminateHelperLocked();

    AuthorizationRef authorization();
    AuthorizationRef authRef();
    // One right for this process, asked interactively on its own reference;
    // it changes no right's definition. Answers the authorisation status.
    int copyRightForThisProcess(const char *right);

    uint32_t lastCommandID();
    void setLastCommandID(uint32_t value);

    JTCondition &lock() { return lock_; }

  private:
    JTHelperTool();

    bool helperRunning();
    void dropHelperProcess();
    bool writeAll(const char *bytes, size_t length);
    void receiveThread(int socket, uint64_t generation);

    // JTHelperReplySink, on the receive thread.
    std::shared_ptr<JTHelperCommand> runningCommand(uint32_t commandID, bool remove) override;
    void commandGotReply(const std::shared_ptr<JTHelperCommand> &command, int32_t status,
                         bool fileDescriptorAvailable, const QByteArray &data) override;
    void commandHasFileDescriptor(const std::shared_ptr<JTHelperCommand> &command) override;
    void receivedFileDescriptor(int fd) override;

    JTCondition lock_;
    QString helperPath_;
    pid_t helperTask_ = -1;
    int helperPipe_ = -1;
    // Set by the receive thread when it ends: the helper counts as lost even
    // if its process has not gone yet.
    bool helperLost_ = false;
    // One per helper start; a command belongs to the start it was issued to.
    uint64_t generation_ = 0;
    AuthorizationRef authorization_ = nullptr;
    int *fdResult_ = nullptr;
    std::vector<std::shared_ptr<JTHelperCommand>> runningCommands_;
    uint32_t lastCommandID_ = 0;
    bool receiveThreadRunning_ = false;
};
