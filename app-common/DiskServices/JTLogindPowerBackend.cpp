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
#include <unistd.h>

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");

} // namespace

std::shared_ptr<JTLogindPowerBackend> JTLogindPowerBackend::create() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected() || !bus.interface()) return nullptr;
    const QDBusReply<bool> present = bus.interface()->isServiceRegistered(kService);
    if (!present.isValid() || !present.value()) {
        // logind is started on demand by the bus on most systems.
        const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
        if (!activatable.isValid() || !activatable.value().contains(kService)) return nullptr;
    }
    return std::shared_ptr<JTLogindPowerBackend>(new JTLogindPowerBackend);
}

JTLogindPowerBackend::~JTLogindPowerBackend() {
    deregister();
}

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

void JTLogindPowerBackend::deregister() {
    if (!deliver_) return;
    QDBusConnection bus = QDBusConnection::systemBus();
    bus.disconnect(kService, kPath, kManager, QStringLiteral("PrepareForSleep"), this,
                   SLOT(prepareForSleep(bool)));
    bus.disconnect(kService, kPath, kManager, QStringLiteral("PrepareForShutdown"), this,
                   SLOT(prepareForShutdown(bool)));
    deliver_ = nullptr;
    releaseDelay();
}

void JTLogindPowerBackend::takeDelay() {
    if (delayFd_ >= 0) return;
    QDBusMessage inhibit =
        QDBusMessage::createMethodCall(kService, kPath, kManager, QStringLiteral("Inhibit"));
    inhibit << QStringLiteral("sleep:shutdown") << QStringLiteral("Korvane")
            << QStringLiteral("Finishing disk work") << QStringLiteral("delay");
    const QDBusReply<QDBusUnixFileDescriptor> reply = QDBusConnection::systemBus().call(inhibit);
    if (reply.isValid() && reply.value().isValid())
        delayFd_ = ::dup(reply.value().fileDescriptor());
}

void JTLogindPowerBackend::releaseDelay() {
    if (delayFd_ < 0) return;
    ::close(delayFd_);
    delayFd_ = -1;
}

void JTLogindPowerBackend::prepareForSleep(bool start) {
    if (!deliver_) return;
    if (start) {
        deliver_(JTPowerMessageSystemWillSleep, nextArgument_++);
    } else {
        deliver_(JTPowerMessageSystemHasPoweredOn, nextArgument_++);
        takeDelay();
    }
}

void JTLogindPowerBackend::prepareForShutdown(bool start) {
    if (!deliver_) return;
    if (start) {
        deliver_(JTPowerMessageSystemWillPowerOff, nextArgument_++);
    } else {
        deliver_(JTPowerMessageSystemWillNotPowerOff, nextArgument_++);
        takeDelay();
    }
}

void JTLogindPowerBackend::allowPowerChange(intptr_t) {
    releaseDelay();
}

// logind cannot be refused: the delay stays until its own time-out.
void JTLogindPowerBackend::cancelPowerChange(intptr_t) {}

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

int JTLogindPowerBackend::forceShutdown() {
    return runShutdownTool();
}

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
