/*
 * Starts the privileged helper when a command first needs it and exchanges numbered requests and
 * replies with it over a socket pair. A caller goes through issue and then sleeps on lock_ until
 * the receive thread stores a status, or until that thread ends and the commands still running
 * become unavailable. The process id, socket, running list and descriptor slot are used under
 * lock_; waiting gives the mutex up, so state must be tested again after a wait. A generation
 * number ties a command to the helper start that received it.
 */
#include "JTApp/helper/JTHelperTool.h"

#include "authorization/rights.h"

#include "JTApp/JTMainQueue.h"

#include <QCoreApplication>
#include <QtGlobal>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

// Holds the condition's mutex for one scope, so early returns release it too. Waits inside the
// scope still go through lock_ itself.
class Held {
  public:
    explicit Held(JTCondition &condition) : condition_(condition) { condition_.lock(); }
    ~Held() { condition_.unlock(); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

  private:
    JTCondition &condition_;
};

// Separate from lock_ because startHelper reads the path through helperPath while lock_ is already
// held.
std::mutex helperPathMutex;

QString executablePath() {
    char path[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length. A
    // failure gives a null string, which startHelper treats as no path found.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return QString();
    return QString::fromLocal8Bit(path, n);
}

} // namespace

JTHelperTool *JTHelperTool::sharedInstance() {
    // Never destroyed: the receive thread may outlive static destruction.
    static JTHelperTool *tool = new JTHelperTool;
    return tool;
}

JTHelperTool::JTHelperTool() : lock_(QStringLiteral("JTHelperTool")) {}

QString JTHelperTool::helperPath() const {
    std::lock_guard lock(helperPathMutex);
    return helperPath_;
}

void JTHelperTool::setHelperPath(const QString &path) {
    std::lock_guard lock(helperPathMutex);
    helperPath_ = path;
}

AuthorizationRef JTHelperTool::authorization() {
    Held held(lock_);
    return authRef();
}

// Takes no lock itself, since startHelper calls it with lock_ held; authorization() is the variant
// that locks.
AuthorizationRef JTHelperTool::authRef() {
    // The reference belongs to the process: a child after fork gets its own.
    if (!authorization_ || authorization_creator_pid(authorization_) != getpid())
        authorization_ = authorization_shared();
    return authorization_;
}

int JTHelperTool::copyRightForThisProcess(const char *right) {
    // The application is its own client: our own end of a socket pair is
    // the peer the authorisation layer asks about.
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return authorization_internal;
    const char *rights[] = {right};
    const int status = authorization_copy_rights(authRef(), pair[0], rights, 1,
                                                 kAuthorizationFlagInteractionAllowed |
                                                     kAuthorizationFlagExtendRights |
                                                     kAuthorizationFlagPreAuthorize);
    // Both ends stay open until the call has returned, because the peer of pair[0] is what
    // identifies this process.
    close(pair[0]);
    close(pair[1]);
    return status;
}

uint32_t JTHelperTool::lastCommandID() {
    Held held(lock_);
    return lastCommandID_;
}

// The next issue uses the value plus one: after setting 41, the next command gets number 42.
void JTHelperTool::setLastCommandID(uint32_t value) {
    Held held(lock_);
    lastCommandID_ = value;
}

// Call with the lock held, as it may clear helperTask_. A lost helper is reported as not running
// but is not reaped here; dropHelperProcess does that later.
bool JTHelperTool::helperRunning() {
    if (helperTask_ <= 0 || helperLost_) return false;
    int status;
    const pid_t r = waitpid(helperTask_, &status, WNOHANG);
    if (r == 0) return true;
    // The child has just been reaped, or something else has already reaped it. Either way the id
    // may be reused by the system, so it must not be signalled again.
    if (r == helperTask_ || (r < 0 && errno == ECHILD)) helperTask_ = -1;
    return false;
}

// Ends the helper and reaps it, so no zombie stays behind. It can block for about two seconds,
// with the lock held by its callers.
void JTHelperTool::dropHelperProcess() {
    if (helperTask_ <= 0) return;
    const pid_t pid = helperTask_;
    helperTask_ = -1;
    kill(pid, SIGTERM);
    // A helper that ignores the request to end is killed after two seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int status;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        // Any error other than an interruption means there is no child left to wait for.
        if (r == pid || (r < 0 && errno != EINTR)) return;
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Sends the whole buffer, since send may accept only a part: of 100 bytes, a first call taking 60
// leaves 40 for the next round. False means the stream may have been cut within a request, so
// callers that go on using the helper must end it instead.
bool JTHelperTool::writeAll(const char *bytes, size_t length) {
    while (length > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end the
        // whole application.
        const ssize_t n = send(helperPipe_, bytes, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool JTHelperTool::startHelper() {
    if (helperRunning()) return true;
    if (helperPipe_ >= 0 && receiveThreadRunning_) {
        // The old helper has gone or is lost: its receive thread is ending.
        shutdown(helperPipe_, SHUT_RDWR);
        for (;;) {
            // The receive thread needs the mutex to report its end, and the wait releases it.
            // Another caller may start a new helper in the meantime, hence the second look at
            // helperRunning.
            lock_.wait();
            if (helperRunning()) return true;
            if (!receiveThreadRunning_) break;
        }
    }
    if (helperPipe_ >= 0) {
        close(helperPipe_);
        helperPipe_ = -1;
    }
    // A lost helper can still be alive although its stream has ended; it is ended and reaped
    // before its id is overwritten.
    dropHelperProcess();

    QString path = helperPath();
    // Null and empty differ here: only a null path is replaced by the default, while an empty one
    // set by the caller ends in the failure below.
    if (path.isNull()) {
        const QString executable = executablePath();
        if (!executable.isEmpty()) path = executable + QStringLiteral(" Helper");
    }
    if (path.isEmpty()) {
        qWarning("Unable to locate helper");
        return false;
    }
    AuthorizationRef ref = authRef();
    if (!ref) return false;

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        qWarning("Unable to create pipe for authorization helper");
        return false;
    }
    const QByteArray program = path.toLocal8Bit();
    char *const argv[] = {const_cast<char *>(program.constData()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not inherit close-on-exec, so the helper keeps standard input and
    // output while both original descriptors close at exec.
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.constData(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up the helper's end, or its own copy would keep the stream open and the
    // receive thread would not see the helper's exit.
    close(pair[1]);
    if (spawned != 0) {
        qWarning("Exception caught whilst trying to start helper: %s: %s", program.constData(),
                 strerror(spawned));
        close(pair[0]);
        return false;
    }
    helperTask_ = pid;
    helperPipe_ = pair[0];

    // The external form has to be the first thing on the stream, ahead of any request line. On
    // failure no receive thread is running yet, so termination just ends the process and closes
    // the socket.
    AuthorizationExternalForm form;
    const int made = authorization_make_external_form(ref, &form);
    if (made != authorization_ok) {
        qWarning("AuthorizationMakeExternalForm returned %d", made);
        terminateHelperLocked();
        return false;
    }
    if (!writeAll(reinterpret_cast<const char *>(form.bytes), sizeof form.bytes)) {
        terminateHelperLocked();
        return false;
    }
    helperLost_ = false;
    // From here on commands of earlier starts no longer match, so GET_FD and ABORT are not sent
    // for them.
    ++generation_;
    runningCommands_.clear();
    lock_.broadcast();
    return true;
}

void JTHelperTool::terminateHelper() {
    Held held(lock_);
    terminateHelperLocked();
}

void JTHelperTool::quitHelper() {
    Held held(lock_);
    if (helperPipe_ < 0 || !helperRunning()) return;
    // Number 0 is never given to a command, so this line cannot be taken for one. The length
    // leaves out the terminating zero: 7 bytes are sent.
    static const char line[] = "0 QUIT\n";
    (void)writeAll(line, sizeof line - 1); // a helper gone already needs no word
}

// Needs the lock, but gives it up while waiting for the receive thread. Callers must not rely on
// state they read before the call.
void JTHelperTool::terminateHelperLocked() {
    dropHelperProcess();
    if (helperPipe_ >= 0) {
        // Ends the receive thread's read even if another process still holds
        // the helper's end.
        shutdown(helperPipe_, SHUT_RDWR);
        while (receiveThreadRunning_) lock_.wait();
        // Closed only after the receive thread has finished; earlier, the descriptor number could
        // be reused and the thread would read from an unrelated file.
        close(helperPipe_);
        helperPipe_ = -1;
    }
    // The ending thread has set this flag for the helper just removed, so it is cleared along with
    // it.
    helperLost_ = false;
}

// Numbers, registers and sends a command without waiting for its reply. False means that nothing
// is left running for it, and its delegate is not called.
bool JTHelperTool::issue(const std::shared_ptr<JTHelperCommand> &command) {
    Held held(lock_);
    if (!startHelper()) return false;
    // A command object can be issued only once, because its number, status and generation describe
    // a single request.
    if (command->commandID_.load() != 0) return false;
    // The counter wraps from 4294967295 to 1, skipping 0, which marks a command that was never
    // issued.
    uint32_t id = lastCommandID_ + 1;
    if (id == 0) id = 1;
    lastCommandID_ = id;
    command->commandID_.store(id);
    command->generation_ = generation_;
    runningCommands_.push_back(command);

    const QByteArray text = command->commandString().toUtf8();
    // With number 7, the text "list" is sent as "7 list" and a newline; with three data bytes it
    // becomes "7+3 list", a newline and the bytes. The count is in bytes, so the data may contain
    // newlines itself.
    const QByteArray data = command->commandData();
    QByteArray request;
    if (data.isEmpty())
        request = QByteArray::number(id) + ' ' + text + '\n';
    else
        request = QByteArray::number(id) + '+' + QByteArray::number(data.size()) + ' ' + text +
                  '\n' + data;
    // Written under the lock: requests of different threads never interleave.
    if (!writeAll(request.constData(), static_cast<size_t>(request.size()))) {
        // Removed before termination, or the ending receive thread would also finish the command
        // as unavailable and call its delegate.
        runningCommands_.erase(
            std::remove(runningCommands_.begin(), runningCommands_.end(), command),
            runningCommands_.end());
        terminateHelperLocked();
        return false;
    }
    // One thread serves one helper start and is created by its first command. Socket and
    // generation are passed by value because the members can change while it runs.
    if (!receiveThreadRunning_) {
        receiveThreadRunning_ = true;
        const int socket = helperPipe_;
        const uint64_t generation = generation_;
        std::thread([this, socket, generation] { receiveThread(socket, generation); }).detach();
    }
    return true;
}

std::shared_ptr<JTHelperCommand>
JTHelperTool::issueCommandDelegate(const QString &command,
                                   const std::shared_ptr<JTHelperToolDelegate> &delegate) {
    std::shared_ptr<JTHelperCommand> c = JTHelperCommand::commandWithString(command);
    // Set before issuing, since the reply can arrive before issue returns.
    c->setDelegate(delegate);
    return issue(c) ? c : nullptr;
}

std::shared_ptr<JTHelperCommand> JTHelperTool::issueCommand(const QString &command) {
    return issueCommandDelegate(command, nullptr);
}

void JTHelperTool::waitForCommandResponse(JTHelperCommand *command) {
    Held held(lock_);
    // A command never issued has nothing to wait for.
    if (command->commandID() == 0) return;
    while (command->status() == JTHelperStatusPending) lock_.wait();
}

// Fetches the descriptor in a second exchange, and the caller owns the result. Just one GET_FD is
// outstanding at a time: a passed descriptor is matched to the slot fdResult_, not to a command
// number.
int JTHelperTool::getFileDescriptorForCommand(JTHelperCommand *command) {
    Held held(lock_);
    if (command->commandID() == 0) return -1;
    if (!command->fileDescriptorAvailable()) {
        // An FD notice serves a command that is still running.
        while (command->status() == JTHelperStatusPending && !command->fileDescriptorAvailable())
            lock_.wait();
        if (!command->fileDescriptorAvailable()) return -1;
    }
    while (fdResult_) lock_.wait();
    // Only the helper start that holds the descriptor can pass it.
    if (!command->fileDescriptorAvailable() || command->generation_ != generation_ ||
        !receiveThreadRunning_) {
        lock_.broadcast();
        return -1;
    }
    // In the slot -2 means still waiting, -1 that the helper was lost, and 0 or more is the
    // descriptor. It points into this stack frame, so it must be cleared before returning.
    int result = -2;
    fdResult_ = &result;
    const QByteArray request = QByteArray::number(command->commandID()) + " GET_FD\n";
    if (!writeAll(request.constData(), static_cast<size_t>(request.size()))) {
        fdResult_ = nullptr;
        terminateHelperLocked();
        lock_.broadcast();
        return -1;
    }
    while (result == -2 && command->fileDescriptorAvailable()) lock_.wait();
    fdResult_ = nullptr;
    // A descriptor can be fetched once; a second call finds the flag down and returns -1.
    if (result >= 0) command->fileDescriptorAvailable_.store(false);
    lock_.broadcast();
    return result < -1 ? -1 : result;
}

// Asks the helper to stop but does not finish the command: waiters stay asleep until a reply or
// the loss of the helper. A finished command is still worth aborting while its descriptor has not
// been fetched.
void JTHelperTool::abortCommand(JTHelperCommand *command) {
    Held held(lock_);
    if (command->aborted() || command->commandID() == 0) return;
    const bool pending = command->status() == JTHelperStatusPending;
    // A number sent to a later helper start would name another command.
    if ((pending || command->fileDescriptorAvailable()) && command->generation_ == generation_ &&
        helperPipe_ >= 0 && !helperLost_) {
        const QByteArray request = QByteArray::number(command->commandID()) + " ABORT\n";
        if (!writeAll(request.constData(), static_cast<size_t>(request.size())))
            terminateHelperLocked();
    }
    command->aborted_.store(true);
}

void JTHelperTool::commandGotStatusFileDescriptorAvailable(
    const std::shared_ptr<JTHelperCommand> &command, int32_t status, bool fileDescriptorAvailable) {
    {
        Held held(lock_);
        command->fileDescriptorAvailable_.store(fileDescriptorAvailable);
        command->status_.store(status);
    }
    // Woken after the unlock, the waiter does not have to wait for the mutex.
    lock_.broadcast();
    std::shared_ptr<JTHelperToolDelegate> delegate = command->delegate();
    if (!delegate || !delegate->respondsToHelperToolCommandDidFinish()) return;
    // The captured shared pointers keep delegate and command alive until the main loop runs the
    // call, even if the issuer has dropped both.
    if (QCoreApplication::instance()) {
        JTMainQueue::async(
            [delegate, command] { delegate->helperToolCommandDidFinish(command.get()); });
    } else {
        // No application object, so no main loop to wait for.
        delegate->helperToolCommandDidFinish(command.get());
    }
}

int32_t JTHelperTool::performHelperCommand(const std::shared_ptr<JTHelperCommand> &command, int *fd,
                                           QByteArray *data) {
    if (!issue(command)) return JTHelperStatusUnavailable;
    waitForCommandResponse(command.get());
    int32_t status = command->status();
    // A descriptor is requested only after success, so on any other status *fd keeps the caller's
    // value.
    if (fd && status == 0) {
        *fd = getFileDescriptorForCommand(command.get());
        if (*fd < 0) status = JTHelperStatusUnavailable;
    }
    if (data) *data = command->data();
    return status;
}

int32_t JTHelperTool::performCommandDelegateFileDescriptorData(
    const QString &command, const std::shared_ptr<JTHelperToolDelegate> &delegate, int *fd,
    QByteArray *data) {
    std::shared_ptr<JTHelperCommand> c = JTHelperCommand::commandWithString(command);
    c->setDelegate(delegate);
    return performHelperCommand(c, fd, data);
}

int32_t JTHelperTool::performCommand(const QString &command) {
    return performCommandDelegateFileDescriptorData(command, nullptr, nullptr, nullptr);
}

int32_t JTHelperTool::performCommandFileDescriptor(const QString &command, int *fd) {
    return performCommandDelegateFileDescriptorData(command, nullptr, fd, nullptr);
}

int32_t JTHelperTool::performCommandData(const QString &command, QByteArray *data) {
    return performCommandDelegateFileDescriptorData(command, nullptr, nullptr, data);
}

int32_t
JTHelperTool::performCommandDelegate(const QString &command,
                                     const std::shared_ptr<JTHelperToolDelegate> &delegate) {
    return performCommandDelegateFileDescriptorData(command, delegate, nullptr, nullptr);
}

// The receive side.

void JTHelperTool::receiveThread(int socket, uint64_t generation) {
    // Linux keeps 15 bytes of a thread name: the whole of this one.
    pthread_setname_np(pthread_self(), "Helper Receiver");
    // The reader calls back into this object through the sink methods, on this thread. When run
    // returns, the helper counts as lost, whatever ended the stream.
    JTHelperReplyReader reader(socket, *this);
    reader.run();
    std::vector<std::shared_ptr<JTHelperCommand>> taken;
    {
        Held held(lock_);
        // The list is emptied under the lock but finished after it is released, because the
        // finishing method takes the lock itself and may run delegate code directly.
        if (generation == generation_) taken.swap(runningCommands_);
        if (fdResult_ && *fdResult_ == -2) *fdResult_ = -1;
        receiveThreadRunning_ = false;
        helperLost_ = true;
        lock_.broadcast();
    }
    for (const auto &command : taken)
        commandGotStatusFileDescriptorAvailable(command, JTHelperStatusUnavailable, false);
}

std::shared_ptr<JTHelperCommand> JTHelperTool::runningCommand(uint32_t commandID, bool remove) {
    Held held(lock_);
    const auto it =
        std::find_if(runningCommands_.begin(), runningCommands_.end(),
                     [commandID](const auto &c) { return c->commandID() == commandID; });
    if (it == runningCommands_.end()) return nullptr;
    // Copied before the erase, which would otherwise drop what may be the last reference.
    std::shared_ptr<JTHelperCommand> command = *it;
    if (remove) runningCommands_.erase(it);
    return command;
}

void JTHelperTool::commandGotReply(const std::shared_ptr<JTHelperCommand> &command, int32_t status,
                                   bool fileDescriptorAvailable, const QByteArray &data) {
    {
        // The data goes in before the status, because the status releases the waiter and
        // performHelperCommand reads the data straight afterwards.
        std::lock_guard lock(command->mutex_);
        command->data_ = data;
    }
    commandGotStatusFileDescriptorAvailable(command, status, fileDescriptorAvailable);
}

void JTHelperTool::commandHasFileDescriptor(const std::shared_ptr<JTHelperCommand> &command) {
    Held held(lock_);
    command->fileDescriptorAvailable_.store(true);
    lock_.broadcast();
}

// Hands the descriptor to the waiting caller. With no one waiting, or the slot already filled, it
// is closed here so that it does not leak.
void JTHelperTool::receivedFileDescriptor(int fd) {
    {
        Held held(lock_);
        if (fdResult_ && *fdResult_ == -2) {
            *fdResult_ = fd;
            lock_.broadcast();
            return;
        }
    }
    qWarning("Dumping file descriptor");
    close(fd);
}
