/*
 * Starts the application, runs its event loop and returns the loop's status. Command-line settings
 * are loaded first, because the decision to redirect the log depends on them. Logging is then set
 * up before the helper, the main controller and the scripting server start, and the helper is told
 * to quit once the loop has ended.
 */
#include "app/QVApplicationMain.h"

#include "JTApp/JTApplication.h"
#include "JTApp/JTBundle.h"
#include "JTApp/JTLog.h"
#include "JTApp/JTUserDefaults.h"
#include "JTApp/helper/JTHelperTool.h"
#include "JTMail/JTBugReporter.h"
#include "app/controller/QVMainController.h"
#include "app/scripting/QVScriptingServer.h"
#include "libfsutils/fsu_log.h"

#include <QApplication>
#include <QTimer>

#include <csignal>
#include <memory>

// Either source is enough to switch redirection off. A key missing from the bundle's information
// counts as false.
bool QVLogRedirectDisabled(const QVariantMap &info, const JTUserDefaults &defaults) {
    const QString key = QStringLiteral("JTDisableLogRedirect");
    return info.value(key).toBool() || defaults.boolForKey(key);
}

void QVRedirectLogsUnlessDisabled(const QVariantMap &info, const JTUserDefaults &defaults,
                                  const std::function<bool(const QString &)> &redirect) {
    if (!QVLogRedirectDisabled(info, defaults)) redirect(QStringLiteral("Korvane.log"));
}

int QVApplicationMain(int argc, char **argv) {
    JTSafeDispatchApplication<QApplication> app(argc, argv);
    JTUserDefaults &defaults = JTUserDefaults::standardUserDefaults();
    // The first argument is the program's name, not a setting, so it is skipped.
    defaults.setArgumentDomainFromArguments(QApplication::arguments().mid(1));

    QVRedirectLogsUnlessDisabled(
        JTBundle::mainBundle().infoDictionary(), defaults, [](const QString &name) {
            return JTBugReporter::sharedBugReporter()->redirectLogsTo(name);
        });
    // The volume libraries' diagnostics join the application's own log.
    fsu_set_log_handler([](const char *line) { JTLogString(QString::fromUtf8(line)); });
    JTHelperTool::sharedInstance()->startHelper();
    // Writing to a closed pipe or socket then returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    QVMainController::initialize();

    auto controller = std::make_unique<QVMainController>();
    controller->awakeFromNib();
    // Scripts reach the application on the session bus or the private socket.
    QVScriptingServer scripting(controller.get());
    scripting.start();
    // The zero timer fires only once exec is running, so launching finishes inside the event loop.
    QTimer::singleShot(0, controller.get(),
                       [&controller] { controller->applicationDidFinishLaunching(); });
    const int status = app.exec();
    // A clean end: the helper need not wait to see whether we crashed.
    JTHelperTool::sharedInstance()->quitHelper();
    return status;
}
