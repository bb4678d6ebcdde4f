// The power manager on logind, over QtDBus.
#include "DiskServices/JTLogindPowerBackend.h"

#include "JTApp/JTLog.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QProcess>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");

} // namespace

// Gives null without a usable system bus, or when the logind name is neither registered now nor
// listed as activatable; JTPowerManager::powerManager() then falls back to a back end without
// power messages.
std::shared_ptr<JTLogindPowerBackend> JTLogindPowerBackend::create() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected() || !bus.interface()) return nullptr;
    const QDBusReply<bool> present = bus.interface()->isServiceRegistered(kService);
    if (!present.isValid() || !present.value()) {
        // logind is started on demand by the bus on most systems.
        const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
        if (!activatable.isValid() || !activatable.value().contains(kService)) return nullptr;
    }
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<JTLogindPowerBackend>(new JTLogindPowerBackend);
}

JTLogindPowerBackend::~JTLogindPowerBackend() {
    deregister();
}

// deliver_ doubles as the registered flag: it is set only once both signals are connected, and the
// two slots ignore a signal while it is empty. The delay lock is taken here because logind waits
// before sleep or shutdown only for those who hold one.
bool JTLogindPowerBackend::registerForMessages(Deliver deliver) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.connect(kService, kPath, kManager, QStringLiteral("PrepareForSleep"), this,
                     SLOT(prepareForSleep(bool))) ||
        !bus.connect(kService, kPath, kManager, QStringLiteral("PrepareForShutdown"), this,
                     SLOT(prepareForShutdown(bool))))
        return false;
    deliver_ = std::move(deliver);
    takeDelay();
    return true;
}

// Does nothing when not registered, so the destructor can call it after an explicit deregister.
// Closing both descriptors gives up the locks, and logind no longer waits for this process.
void JTLogindPowerBackend::deregister() {
    if (!deliver_) return;
    QDBusConnection bus = QDBusConnection::systemBus();
    bus.disconnect(kService, kPath, kManager, QStringLiteral("PrepareForSleep"), this,
                   SLOT(prepareForSleep(bool)));
    bus.disconnect(kService, kPath, kManager, QStringLiteral("PrepareForShutdown"), this,
                   SLOT(prepareForShutdown(bool)));
    deliver_ = nullptr;
    releaseDelay();
    holdOff(false, false);
}

// An inhibitor lasts as long as some copy of its descriptor is open. The reply object closes its
// own copy when it goes, so the caller gets a duplicate that it must close itself; close-on-exec
// keeps started programs from holding the lock on.
int JTLogindPowerBackend::inhibit(const QString &what, const QString &why, const QString &mode) {
    QDBusMessage inhibit =
        QDBusMessage::createMethodCall(kService, kPath, kManager, QStringLiteral("Inhibit"));
    inhibit << what << QStringLiteral("Korvane") << why << mode;
    const QDBusReply<QDBusUnixFileDescriptor> reply = QDBusConnection::systemBus().call(inhibit);
    const int fd = reply.isValid() && reply.value().isValid()
                       ? ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0)
                       : -1;
    // Mode and what together name the failure, for example "block sleep". The holdOff reviews
    // repeat a failing request again and again, so the same kind is logged once; a later success
    // of that kind clears the memory, and a new failure is logged again.
    const QString kind = mode + QLatin1Char(' ') + what;
    if (fd < 0 && failedInhibit_ != kind) {
        failedInhibit_ = kind;
        JTLogString(QStringLiteral("JTPowerManager: logind gave no %1 inhibitor: %2")
                        .arg(kind, reply.error().message()));
    } else if (fd >= 0 && failedInhibit_ == kind) {
        failedInhibit_.clear();
    }
    return fd;
}

void JTLogindPowerBackend::takeDelay() {
    if (delayFd_ >= 0) return;
    delayFd_ = inhibit(QStringLiteral("sleep:shutdown"), QStringLiteral("Finishing disk work"),
                       QStringLiteral("delay"));
}

// Keeps at most one block lock, whose text is made from the two flags: (true, false) gives
// "sleep", (true, true) gives "sleep:shutdown", (false, false) gives none.
void JTLogindPowerBackend::holdOff(bool sleep, bool powerOff) {
    const QString what = sleep && powerOff ? QStringLiteral("sleep:shutdown")
                         : sleep           ? QStringLiteral("sleep")
                         : powerOff        ? QStringLiteral("shutdown")
                                           : QString();
    // An unchanged wish needs no work while its lock is held. With blockFd_ at -1 the earlier
    // request failed, so it is tried again.
    if (what == blockWhat_ && (what.isEmpty() || blockFd_ >= 0)) return;
    // The new lock is taken before the old one goes, so nothing slips between.
    const int fd = what.isEmpty() ? -1
                                  : inhibit(what,
                                            QStringLiteral("Korvane is working on a disk; "
                                                           "sleeping or powering off now would "
                                                           "interrupt it"),
                                            QStringLiteral("block"));
    if (!what.isEmpty() && fd < 0 && what == blockWhat_) return; // tried before
    // When going from "sleep" to "sleep:shutdown" both locks exist for a moment. If the new one
    // was refused, the old one still goes, and blockWhat_ keeps the wish so that the next call
    // retries it.
    if (blockFd_ >= 0) ::close(blockFd_);
    blockFd_ = fd;
    blockWhat_ = what;
}

void JTLogindPowerBackend::releaseDelay() {
    if (delayFd_ < 0) return;
    ::close(delayFd_);
    delayFd_ = -1;
}

// Relies on the manager answering inside deliver_, through allowPowerChange or cancelPowerChange.
// On a fresh object a sleep sends message 4 with argument 1 and, if that is allowed, message 5
// with argument 2. A refusal of either returns at once with the delay lock still held.
bool JTLogindPowerBackend::askThenTell(uint32_t question, uint32_t announcement) {
    for (const uint32_t message : {question, announcement}) {
        // Set before each message, so that one left unanswered counts as allowed.
        allowed_ = true;
        pending_ = nextArgument_++;
        deliver_(message, pending_);
        // Arguments start at 1, so with 0 here an answer that comes late matches nothing.
        pending_ = 0;
        if (!deliver_) return true; // deregistered by the delegate
        if (!allowed_) {
            // logind cannot be refused: the delay stays until its time-out.
            JTLog("JTPowerManager: the system's power change was refused; logind goes on once "
                  "its delay has passed");
            return false;
        }
    }
    // Closing the delay lock tells logind that this process is ready, so it comes only after the
    // announcement has been handled.
    releaseDelay();
    return true;
}

void JTLogindPowerBackend::prepareForSleep(bool start) {
    if (!deliver_) return;
    if (start) {
        askThenTell(JTPowerMessageCanSystemSleep, JTPowerMessageSystemWillSleep);
    } else {
        deliver_(JTPowerMessageSystemHasPoweredOn, nextArgument_++);
        // The lock was given up to let the sleep go on and must be held again before the next one.
        // After a refusal it is still open, and takeDelay leaves it as it is.
        takeDelay();
    }
}

void JTLogindPowerBackend::prepareForShutdown(bool start) {
    if (!deliver_) return;
    if (start) {
        askThenTell(JTPowerMessageCanSystemPowerOff, JTPowerMessageSystemWillPowerOff);
    } else {
        deliver_(JTPowerMessageSystemWillNotPowerOff, nextArgument_++);
        takeDelay();
    }
}

void JTLogindPowerBackend::allowPowerChange(intptr_t argument) {
    if (argument == pending_) allowed_ = true;
}

void JTLogindPowerBackend::cancelPowerChange(intptr_t argument) {
    if (argument == pending_) allowed_ = false;
}

// Waits for logind's reply. Gives EPERM without sending anything while actions are off, EIO for an
// error reply, which is logged with its text, and 0 otherwise.
int JTLogindPowerBackend::call(const QString &method, const QList<QVariant> &arguments) {
    if (!JTPowerManager::actionsReachMachine()) {
        JTLogString(QStringLiteral("JTPowerManager: %1 not sent (actions are off)").arg(method));
        return EPERM;
    }
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kManager, method);
    message.setArguments(arguments);
    const QDBusMessage reply = QDBusConnection::systemBus().call(message);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        JTLogString(QStringLiteral("JTPowerManager: %1: %2").arg(method, reply.errorMessage()));
        return EIO;
    }
    return 0;
}

// The false passed to Reboot, PowerOff and Suspend is logind's "interactive" argument: no
// authentication prompt may be shown to the user. The restart dialog's event has no case and ends
// in ENOTSUP.
int JTLogindPowerBackend::sendEventToLoginWindow(uint32_t event) {
    switch (event) {
    case JTLoginWindowLogOut: {
        const QString session = qEnvironmentVariable("XDG_SESSION_ID");
        if (session.isEmpty()) return ENOENT;
        return call(QStringLiteral("TerminateSession"), {session});
    }
    case JTLoginWindowRestart:
        return call(QStringLiteral("Reboot"), {false});
    case JTLoginWindowShutDown:
        return call(QStringLiteral("PowerOff"), {false});
    case JTLoginWindowSleep:
        return call(QStringLiteral("Suspend"), {false});
    default:
        return ENOTSUP;
    }
}

int JTLogindPowerBackend::forceSleep() {
    return call(QStringLiteral("Suspend"), {false});
}

// logind's PowerOff rather than the shutdown tool: our own block lock is
// the only one it must pass, and a root caller passes it.
int JTLogindPowerBackend::forceShutdown() {
    return call(QStringLiteral("PowerOff"), {false});
}

// 0 means only that the tool was started: it runs detached, and its own result is not seen here.
int JTLogindPowerBackend::runShutdownTool() {
    if (!JTPowerManager::actionsReachMachine()) {
        JTLog("JTPowerManager: /sbin/shutdown not run (actions are off)");
        return EPERM;
    }
    return QProcess::startDetached(QStringLiteral("/sbin/shutdown"),
                                   {QStringLiteral("-h"), QStringLiteral("now")})
               ? 0
               : ENOENT;
}
