// The main controller's power answers and "shut down when done" through the
// real power manager on python3-dbusmock's logind template, on a private
// system bus of the test's own. A program of its own, because a process
// picks its system bus once, at the first use.
#include "ProgressTestSupport.h"
#include "RunTestSupport.h"

#include "DiskServices/JTPowerManager.h"
#include "JTApp/testing/JTTestSupport.h"
#include "JTApp/testing/TempFolder.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QProcess>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>

using namespace apptest;

namespace {

// Starts a private dbus-daemon and a mock logind once for the suite, then runs a job through the
// main controller and watches the bus from outside. The disk controller here parks its worker in
// the middle of the run, which gives the test time to see the inhibitor before it lets the run
// end. What logind was asked is read from two places: its list of inhibitors and the mock's log of
// calls. The bus address has to be in the environment before anything in the process opens the
// system bus.
const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");

// A run that starts, then ends when the test lets it, with the messages of
// a real one.
class HeldDiskController : public RecordingDiskController {
  public:
    // The flag is set under the lock, so a release that comes before the worker waits is not lost.
    // It is never cleared, so a second call changes nothing and a later run would not be held.
    void release() {
        std::lock_guard<std::mutex> g(lock_);
        released_ = true;
        changed_.notify_all();
    }
    // The worker must be let go before it is stopped, since it cannot finish while parked in the
    // wait. Both happen here and not in the base class because the lock and condition the worker
    // uses are destroyed with this part of the object.
    ~HeldDiskController() override {
        release();
        stopWorker();
    }

  protected:
    bool defragmentDiskWithNameFromScript(const QString &name, bool fromScript) override {
        RecordingDiskController::defragmentDiskWithNameFromScript(name, fromScript);
        QVDiskControllerDelegate *d = delegate();
        // Sent before the wait, so the main controller counts as busy for as long as the run is
        // held.
        d->diskControllerDidStartDefragmentJob(this);
        {
            std::unique_lock<std::mutex> l(lock_);
            // The condition is tested again after each wake-up, so a spurious one does not end the
            // run. The inner block drops the lock before the finishing messages go out.
            changed_.wait(l, [this] { return released_; });
        }
        d->diskControllerWillFinish(this);
        d->diskControllerDidFinish(this);
        return true;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    // Guarded by lock_.
    bool released_ = false;
};

class PowerAtRunEnd : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder = new TempFolder("korvane-app-logind");
        const std::string socket = folder->path + "/system_bus_socket";
        const std::string config = folder->path + "/bus.conf";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the daemon reads it. The policy lets any user own any name, which the
        // mock needs to claim logind's.
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                                 "Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/"
                                 "busconfig.dtd\">\n"
                                 "<busconfig><type>system</type><listen>unix:path="
                              << socket
                              << "</listen><auth>EXTERNAL</auth>"
                                 "<policy context=\"default\"><allow user=\"*\"/>"
                                 "<allow own=\"*\"/><allow send_destination=\"*\"/>"
                                 "<allow receive_sender=\"*\"/></policy></busconfig>\n";
        // Child processes started later inherit this too, so the mock's --system option leads to
        // the same private bus.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
        bus = new QProcess;
        bus->start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--nofork"),
                    QStringLiteral("--config-file=") + QString::fromStdString(config)});
        // A started process may not be listening yet; the socket's appearance shows that it is.
        // Returning early leaves mockUp false, and the tests are then skipped.
        if (!bus->waitForStarted() ||
            !waitUntil([&] { return QFile::exists(QString::fromStdString(socket)); }))
            return;
        mock = new QProcess;
        mockLog = QString::fromStdString(folder->path) + QStringLiteral("/logind.log");
        mock->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mock->start(QStringLiteral("/usr/bin/python3"),
                    {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--system"),
                     QStringLiteral("-t"), QStringLiteral("logind"), QStringLiteral("-l"),
                     mockLog});
        // systemBus() is first called here, once the daemon listens, because Qt keeps the
        // connection it makes at the first use. A running mock is not enough either: its name must
        // be registered on the bus.
        mockUp = mock->waitForStarted() && runEventLoopUntil([] {
                     QDBusConnection system = QDBusConnection::systemBus();
                     return system.isConnected() &&
                            system.interface()->isServiceRegistered(kService).value();
                 });
    }
    static void TearDownTestSuite() {
        // The mock goes before the bus it is connected to, and the folder last, as it holds their
        // socket and log. Either pointer is null if the set-up stopped early.
        for (QProcess *p : {mock, bus}) {
            if (!p) continue;
            p->kill();
            p->waitForFinished();
            delete p;
        }
        mock = bus = nullptr;
        delete folder;
        folder = nullptr;
    }
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running.
        if (!mockUp) GTEST_SKIP() << "dbus-daemon or python3-dbusmock's logind did not start";
    }

    // What Korvane's inhibitor of the mode holds off; empty for none.
    static QString korvane(const QString &mode) {
        const QDBusMessage reply = QDBusConnection::systemBus().call(QDBusMessage::createMethodCall(
            kService, kPath, QStringLiteral("org.freedesktop.login1.Manager"),
            QStringLiteral("ListInhibitors")));
        // A failed call looks the same as no inhibitor, so a caller that polls simply asks again.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
        const QDBusArgument array = reply.arguments()[0].value<QDBusArgument>();
        QString found;
        array.beginArray();
        while (!array.atEnd()) {
            QString what, who, why, lockMode;
            uint uid = 0, pid = 0;
            array.beginStructure();
            // Each entry is four strings and two unsigned numbers and must be read in just this
            // order, even the fields not used.
            array >> what >> who >> why >> lockMode >> uid >> pid;
            array.endStructure();
            if (who == QLatin1String("Korvane") && lockMode == mode) found = what;
        }
        array.endArray();
        return found;
    }
    // Reads the whole log afresh at each call, so polling sees new lines; a log that cannot be
    // opened counts as empty.
    static QString mockCalls() {
        QFile f(mockLog);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    static inline TempFolder *folder = nullptr;
    static inline QProcess *bus = nullptr;
    static inline QProcess *mock = nullptr;
    static inline QString mockLog;
    static inline bool mockUp = false;
};

} // namespace

// A run started with Go holds logind's block inhibitor while it works; at
// its end, with "shut down when done" set, the block goes and the machine
// is powered off through logind (the mock: nothing reaches the machine).
TEST_F(PowerAtRunEnd, ShutDownWhenDoneReachesLogindAtTheRunsEnd) {
    RunFixture fixture;
    // The factory is replaced before start(), and the backend name asserted below shows that the
    // controller got the real manager.
    QVAppServices::shared().makePowerManager = [] { return JTPowerManager::powerManager(); };
    fixture.start();
    auto held = std::make_unique<HeldDiskController>();
    // The plain pointer is kept because ownership moves to the main controller, while the test
    // still has to call release().
    HeldDiskController *run = held.get();
    held->setDelegate(fixture.controller.get());
    fixture.controller->diskController = std::move(held);
    fixture.dc = run;
    fixture.useEngine(true);
    QVMainController &c = *fixture.controller;
    ASSERT_EQ(c.powerManager->backendName(), QStringLiteral("logind"));
    JTUserDefaults::standardUserDefaults().setBoolForKey(true,
                                                         QStringLiteral("turnMachineOffWhenDone"));
    fixture.selectDisk("image71",
                       {{diskarb::kDADiskDescriptionVolumeKindKey, std::string("hfs")},
                        {diskarb::kDADiskDescriptionDeviceModelKey, std::string("Disk Image")}});
    EXPECT_EQ(korvane(QStringLiteral("block")), QString());

    // Actions are let through only from here until the PowerOff call has been seen.
    JTPowerManager::setActionsReachMachine(true);
    c.go();
    ASSERT_TRUE(runEventLoopUntil([&] { return c.weAreBusy; }));
    // Polled apart from the busy flag, since the inhibitor may show up on the bus later than the
    // controller turns busy.
    ASSERT_TRUE(runEventLoopUntil([] { return !korvane(QStringLiteral("block")).isEmpty(); }));
    EXPECT_EQ(korvane(QStringLiteral("block")), QStringLiteral("sleep:shutdown"));
    // The run is still held at this point, so no power-off may have been asked for.
    EXPECT_EQ(mockCalls().count(QStringLiteral("PowerOff")), 0);

    run->release();
    ASSERT_TRUE(runEventLoopUntil([&] { return !c.weAreBusy; }));
    ASSERT_TRUE(runEventLoopUntil([] { return mockCalls().contains(QStringLiteral("PowerOff")); }));
    JTPowerManager::setActionsReachMachine(false);
    // The wait above ends at the first PowerOff in the log; the exact count then shows it was
    // asked for once, with the argument False.
    EXPECT_EQ(mockCalls().count(QStringLiteral("PowerOff False")), 1) << mockCalls().toStdString();
    EXPECT_EQ(korvane(QStringLiteral("block")), QString());
    JTUserDefaults::standardUserDefaults().removeObjectForKey(
        QStringLiteral("turnMachineOffWhenDone"));
    drainMain();
}
