// The power manager on logind: python3-dbusmock's logind template on a
// private system bus of the test's own (dbus-daemon with our configuration).
// A program of its own, because the process's system bus is chosen once, by
// the environment, at its first use.
#include "DiskServices/JTLogindPowerBackend.h"
#include "DiskServices/JTPowerManager.h"
#include "JTApp/testing/JTTestSupport.h"
#include "JTApp/testing/TempFolder.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFile>
#include <QProcess>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");

// The application's answers, as the main controller gives them: NO to both
// while a run is busy; paused for cooling still NO to sleep, paused by hand
// YES to sleep; NO to power-off all the while.
struct RunDelegate : JTPowerManagerDelegate {
    enum State { Idle, Busy, Cooling, PausedByHand } state = Idle;
    QStringList calls;
    bool powerManagerCanSystemSleep(JTPowerManager *) override {
        return state == Idle || state == PausedByHand;
    }
    bool powerManagerCanSystemPowerOff(JTPowerManager *) override { return state == Idle; }
    bool powerManagerSystemWillSleep(JTPowerManager *) override {
        calls << QStringLiteral("WillSleep");
        return true;
    }
    void powerManagerSystemHasPoweredOn(JTPowerManager *) override {
        calls << QStringLiteral("HasPoweredOn");
    }
};

struct Inhibitor {
    QString what, who, why, mode;
};

class LogindMock : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder = new TempFolder("korvane-logind");
        const std::string socket = folder->path + "/system_bus_socket";
        const std::string config = folder->path + "/bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                                 "Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/"
                                 "busconfig.dtd\">\n"
                                 "<busconfig><type>system</type>"
                                 "<listen>unix:path="
                              << socket
                              << "</listen><auth>EXTERNAL</auth>"
                                 "<policy context=\"default\"><allow user=\"*\"/>"
                                 "<allow own=\"*\"/><allow send_destination=\"*\"/>"
                                 "<allow receive_sender=\"*\"/></policy></busconfig>\n";
        address = "unix:path=" + socket;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        bus = new QProcess;
        bus->start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--nofork"),
                    QStringLiteral("--config-file=") + QString::fromStdString(config)});
        // The process's system bus connects once: not before the socket is there.
        busUp = bus->waitForStarted() &&
                waitUntil([&] { return QFile::exists(QString::fromStdString(socket)); });
        if (busUp) startMock();
    }
    static void TearDownTestSuite() {
        stopMock();
        if (bus) {
            bus->kill();
            bus->waitForFinished();
        }
        delete bus;
        bus = nullptr;
        delete folder;
        folder = nullptr;
    }
    static void startMock() {
        mock = new QProcess;
        mockLog = QString::fromStdString(folder->path) + QStringLiteral("/logind.log");
        QFile::remove(mockLog);
        mock->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mock->start(QStringLiteral("/usr/bin/python3"),
                    {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--system"),
                     QStringLiteral("-t"), QStringLiteral("logind"), QStringLiteral("-l"),
                     mockLog});
        mockUp = mock->waitForStarted() && runEventLoopUntil([] {
                     QDBusConnection system = QDBusConnection::systemBus();
                     return system.isConnected() &&
                            system.interface()->isServiceRegistered(kService).value();
                 });
    }
    static void stopMock() {
        if (!mock) return;
        mock->kill();
        mock->waitForFinished();
        delete mock;
        mock = nullptr;
    }

    void SetUp() override {
        if (!busUp) GTEST_SKIP() << "dbus-daemon did not start";
        if (!mockUp) GTEST_SKIP() << "python3-dbusmock's logind template did not start";
    }

    static QList<Inhibitor> inhibitors() {
        QDBusMessage list = QDBusMessage::createMethodCall(kService, kPath, kManager,
                                                           QStringLiteral("ListInhibitors"));
        const QDBusMessage reply = QDBusConnection::systemBus().call(list);
        QList<Inhibitor> out;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return out;
        const QDBusArgument array = reply.arguments()[0].value<QDBusArgument>();
        array.beginArray();
        while (!array.atEnd()) {
            Inhibitor i;
            uint uid = 0, pid = 0;
            array.beginStructure();
            array >> i.what >> i.who >> i.why >> i.mode >> uid >> pid;
            array.endStructure();
            out << i;
        }
        array.endArray();
        return out;
    }
    // What Korvane's lock of the mode holds off; empty for none.
    static QString korvane(const QString &mode) {
        for (const Inhibitor &i : inhibitors())
            if (i.who == QLatin1String("Korvane") && i.mode == mode) return i.what;
        return QString();
    }
    static void emitSignal(const QString &name, bool start) {
        QDBusMessage request = QDBusMessage::createMethodCall(
            kService, kPath, QStringLiteral("org.freedesktop.DBus.Mock"),
            QStringLiteral("EmitSignal"));
        request << kManager << name << QStringLiteral("b")
                << QVariant::fromValue(QVariantList{QVariant::fromValue(QDBusVariant(start))});
        const QDBusMessage reply = QDBusConnection::systemBus().call(request);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }
    static QString mockCalls() {
        QFile f(mockLog);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    static inline TempFolder *folder = nullptr;
    static inline std::string address;
    static inline QProcess *bus = nullptr;
    static inline QProcess *mock = nullptr;
    static inline QString mockLog;
    static inline bool busUp = false;
    static inline bool mockUp = false;
};

} // namespace

// Block while the answer may be NO, gone after the run; the delay lock
// brings PrepareForSleep to the delegate, whose NO keeps the locks and whose
// YES lets the delay go; the power actions are logind's methods.
TEST_F(LogindMock, LocksFollowTheRunAndSignalsReachTheDelegate) {
    std::unique_ptr<JTPowerManager> manager = JTPowerManager::powerManager();
    ASSERT_EQ(manager->backendName(), QStringLiteral("logind"));
    RunDelegate run;
    manager->setDelegate(&run);
    manager->scheduleInRunLoop();
    EXPECT_EQ(korvane(QStringLiteral("delay")), QStringLiteral("sleep:shutdown"));
    EXPECT_EQ(korvane(QStringLiteral("block")), QString());

    // The review on its timer follows the run.
    run.state = RunDelegate::Busy;
    ASSERT_TRUE(runEventLoopUntil([] { return !korvane(QStringLiteral("block")).isEmpty(); }));
    EXPECT_EQ(korvane(QStringLiteral("block")), QStringLiteral("sleep:shutdown"));
    for (const Inhibitor &i : inhibitors()) {
        if (i.mode == QLatin1String("block")) {
            EXPECT_TRUE(i.why.contains(QStringLiteral("working on a disk"))) << i.why.toStdString();
        }
    }

    // Cooling: a sleep that comes all the same is refused; the locks stay.
    run.state = RunDelegate::Cooling;
    {
        LogRecorder log;
        emitSignal(QStringLiteral("PrepareForSleep"), true);
        ASSERT_TRUE(runEventLoopUntil([&] { return log.contains(QStringLiteral("refused")); }));
        EXPECT_TRUE(run.calls.isEmpty());
        EXPECT_EQ(korvane(QStringLiteral("block")), QStringLiteral("sleep:shutdown"));
        EXPECT_EQ(korvane(QStringLiteral("delay")), QStringLiteral("sleep:shutdown"));
    }

    // Paused by hand: sleep is let go; the machine wakes and the delay is
    // taken again.
    run.state = RunDelegate::PausedByHand;
    ASSERT_TRUE(runEventLoopUntil(
        [] { return korvane(QStringLiteral("block")) == QLatin1String("shutdown"); }));
    emitSignal(QStringLiteral("PrepareForSleep"), true);
    ASSERT_TRUE(runEventLoopUntil([&] { return run.calls.contains(QStringLiteral("WillSleep")); }));
    ASSERT_TRUE(runEventLoopUntil([] { return korvane(QStringLiteral("delay")).isEmpty(); }));
    emitSignal(QStringLiteral("PrepareForSleep"), false);
    ASSERT_TRUE(
        runEventLoopUntil([&] { return run.calls.contains(QStringLiteral("HasPoweredOn")); }));
    EXPECT_EQ(korvane(QStringLiteral("delay")), QStringLiteral("sleep:shutdown"));

    // The run ends: the block goes at once when the end asks to power off,
    // and the request reaches logind (the mock: nothing reaches the machine).
    run.state = RunDelegate::Idle;
    JTPowerManager::setActionsReachMachine(true);
    EXPECT_TRUE(manager->shutdownSystem());
    EXPECT_EQ(korvane(QStringLiteral("block")), QString());
    EXPECT_TRUE(manager->sleepSystem());
    EXPECT_TRUE(manager->restartSystem());
    manager->forceShutdown();
    LogRecorder log;
    EXPECT_FALSE(manager->showRestartDialog());
    JTPowerManager::setActionsReachMachine(false);
    EXPECT_EQ(log.count(QStringLiteral("Error %1 sending apple event.").arg(ENOTSUP)), 1);
    ASSERT_TRUE(
        runEventLoopUntil([] { return mockCalls().count(QStringLiteral("PowerOff")) == 2; }));
    EXPECT_EQ(mockCalls().count(QStringLiteral("PowerOff False")), 2) << mockCalls().toStdString();
    EXPECT_EQ(mockCalls().count(QStringLiteral("Suspend False")), 1);
    EXPECT_EQ(mockCalls().count(QStringLiteral("Reboot False")), 1);

    manager->unschedule();
    ASSERT_TRUE(runEventLoopUntil([] { return korvane(QStringLiteral("delay")).isEmpty(); }));
}

// logind goes away in the middle of a run: the locks cannot be had, which
// is said once, and the actions fail; nothing crashes or hangs. Last, since
// the mock does not come back.
TEST_F(LogindMock, ZLogindThatVanishesDuringARun) {
    std::unique_ptr<JTPowerManager> manager = JTPowerManager::powerManager();
    ASSERT_EQ(manager->backendName(), QStringLiteral("logind"));
    RunDelegate run;
    manager->setDelegate(&run);
    manager->scheduleInRunLoop();
    run.state = RunDelegate::Busy;
    ASSERT_TRUE(runEventLoopUntil([] { return !korvane(QStringLiteral("block")).isEmpty(); }));
    stopMock();
    mockUp = false;
    LogRecorder log;
    run.state = RunDelegate::Cooling;
    manager->reviewAnswers();
    run.state = RunDelegate::PausedByHand;
    manager->reviewAnswers();
    manager->reviewAnswers();
    runEventLoopFor(std::chrono::milliseconds(3 * JTPowerManager::reviewInterval()));
    EXPECT_EQ(log.recorded()
                  .filter(QStringLiteral("JTPowerManager: logind gave no block shutdown inhibitor"))
                  .size(),
              1)
        << log.recorded().join(u'|').toStdString();
    JTPowerManager::setActionsReachMachine(true);
    EXPECT_FALSE(manager->sleepSystem());
    JTPowerManager::setActionsReachMachine(false);
    manager->unschedule();
}

// Without a system bus the back end is none, and the log says so once.
TEST(NoSystemBus, TheBackEndIsNoneAndTheLogSaysSoOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/korvane-bus", 1);
            LogRecorder log;
            const QString first = JTPowerManager::powerManager()->backendName();
            const QString second = JTPowerManager::powerManager()->backendName();
            fprintf(stderr, "%s %s %d\n", qPrintable(first), qPrintable(second),
                    static_cast<int>(log.recorded().filter(QStringLiteral("no logind")).size()));
            fflush(stderr);
            _exit(0);
        },
        testing::ExitedWithCode(0), "none none 1");
}
