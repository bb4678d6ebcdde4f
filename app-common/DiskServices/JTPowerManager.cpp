// The power manager, its back end chooser, the back end of a system without
// one and the in-process back end. logind's is in JTLogindPowerBackend.cpp.
#include "DiskServices/JTPowerManager.h"

#include "DiskServices/JTLogindPowerBackend.h"
#include "JTApp/JTException.h"
#include "JTApp/JTLog.h"

#include <QTimer>

#include <atomic>
#include <cerrno>

namespace {

// Off until the program turns it on. While it is off, logind's manager calls and the shutdown tool
// return EPERM without acting.
std::atomic<bool> actionsReachMachine_{false};

// No power service: no messages, and every action fails.
class NoPowerBackend : public JTPowerBackend {
  public:
    bool registerForMessages(Deliver) override { return true; }
    void deregister() override {}
    void allowPowerChange(intptr_t) override {}
    void cancelPowerChange(intptr_t) override {}
    int sendEventToLoginWindow(uint32_t) override { return ENOSYS; }
    int forceSleep() override { return ENOSYS; }
    // Needs no power service, so this one action can still work here; it too depends on the
    // actions switch.
    int forceShutdown() override { return JTLogindPowerBackend::runShutdownTool(); }
    QString name() const override { return QStringLiteral("none"); }
};

// A JTException reads "name: reason"; any other exception gives its what() text.
QString describe(const std::exception &e) {
    if (auto *j = dynamic_cast<const JTException *>(&e))
        return j->name() + QStringLiteral(": ") + j->reason();
    return QString::fromLocal8Bit(e.what());
}

} // namespace

std::unique_ptr<JTPowerManager> JTPowerManager::powerManager() {
    std::shared_ptr<JTPowerBackend> backend = JTLogindPowerBackend::create();
    if (!backend) {
        // Once per process: the application makes one manager.
        static std::atomic<bool> said{false};
        if (!said.exchange(true))
            JTLog("JTPowerManager: no logind on the system bus; sleep and power-off are not "
                  "held off while Korvane works");
        backend = std::make_shared<NoPowerBackend>();
    }
    return std::make_unique<JTPowerManager>(std::move(backend));
}

JTPowerManager::JTPowerManager(std::shared_ptr<JTPowerBackend> backend)
    : backend_(std::move(backend)) {}

JTPowerManager::~JTPowerManager() {
    unschedule();
}

void JTPowerManager::setActionsReachMachine(bool reach) {
    actionsReachMachine_ = reach;
}
bool JTPowerManager::actionsReachMachine() {
    return actionsReachMachine_;
}

// A second call does nothing. When registration fails the exception leaves scheduled_ false, so
// the call can be made again. The back end and the timer hold a plain pointer to this manager,
// which is why the destructor unschedules.
void JTPowerManager::scheduleInRunLoop() {
    if (scheduled_) return;
    if (!backend_->registerForMessages([this](uint32_t message, intptr_t argument) {
            powerEventWithArgument(message, argument);
        }))
        throw JTException(QStringLiteral("UnableToRegisterForPowerNotifications"),
                          QStringLiteral("The program was unable to register for power "
                                         "management notifications from the system."));
    // Must be set before the first review below, since reviewAnswers returns at once on an
    // unscheduled manager. That review makes the hold-off right immediately instead of one
    // interval later.
    scheduled_ = true;
    reviewTimer_ = std::make_unique<QTimer>();
    QObject::connect(reviewTimer_.get(), &QTimer::timeout, [this] { reviewAnswers(); });
    reviewTimer_->start(reviewInterval());
    reviewAnswers();
}

// The timer goes first so that no review can ask for a lock again after holdOff has dropped it.
void JTPowerManager::unschedule() {
    if (!scheduled_) return;
    reviewTimer_.reset();
    backend_->holdOff(false, false);
    backend_->deregister();
    scheduled_ = false;
}

bool JTPowerManager::ask(bool (JTPowerManagerDelegate::*question)(JTPowerManager *)) {
    if (!delegate_) return true;
    try {
        return (delegate_->*question)(this);
    } catch (const std::exception &) {
        // Logged when the system itself asks, not on every review.
        return true;
    }
}

// The answers are turned round: a delegate that allows sleep but not power-off leads to
// holdOff(false, true). Without a delegate, or when it throws, nothing is held off.
void JTPowerManager::reviewAnswers() {
    if (!scheduled_) return;
    const bool sleep = !ask(&JTPowerManagerDelegate::powerManagerCanSystemSleep);
    const bool powerOff = !ask(&JTPowerManagerDelegate::powerManagerCanSystemPowerOff);
    backend_->holdOff(sleep, powerOff);
}

// Finds the message in the table, calls the delegate's method and, for a message that expects a
// decision, answers with the same argument, by which the back end matches it. The answer is given
// before this returns, and both back ends that deliver messages count on that.
void JTPowerManager::powerEventWithArgument(uint32_t message, intptr_t argument) {
    using Ask = bool (JTPowerManagerDelegate::*)(JTPowerManager *);
    using Tell = void (JTPowerManagerDelegate::*)(JTPowerManager *);
    // Exactly one of ask and tell is set in each row. A row with ask is answered; one with tell
    // only informs the delegate.
    struct Entry {
        uint32_t message;
        Ask ask;
        Tell tell;
        const char *name; // as the log line spells it
    };
    static const Entry table[] = {
        {JTPowerMessageCanSystemPowerOff, &JTPowerManagerDelegate::powerManagerCanSystemPowerOff,
         nullptr, "powerManagerCanSystemPowerOff:"},
        {JTPowerMessageSystemWillPowerOff, &JTPowerManagerDelegate::powerManagerSystemWillPowerOff,
         nullptr, "powerManagerSystemWillPowerOff:"},
        {JTPowerMessageSystemWillNotPowerOff, nullptr,
         &JTPowerManagerDelegate::powerManagerSystemWillNotPowerOff,
         "powerManagerSystemWillNotPowerOff:"},
        {JTPowerMessageCanSystemSleep, &JTPowerManagerDelegate::powerManagerCanSystemSleep, nullptr,
         "powerManagerCanSystemSleep:"},
        {JTPowerMessageSystemWillSleep, &JTPowerManagerDelegate::powerManagerSystemWillSleep,
         nullptr, "powerManagerSystemWillSleep:"},
        {JTPowerMessageSystemWillNotSleep, nullptr,
         &JTPowerManagerDelegate::powerManagerSystemWillNotSleep,
         "powerManagerSystemWillNotSleep:"},
        {JTPowerMessageSystemHasPoweredOn, nullptr,
         &JTPowerManagerDelegate::powerManagerSystemHasPoweredOn,
         "poewrManagerSystemHasPoweredOn:"},
        {JTPowerMessageSystemWillRestart, &JTPowerManagerDelegate::powerManagerSystemWillRestart,
         nullptr, "powerManagerSystemWillRestart:"},
    };
    const Entry *entry = nullptr;
    for (const Entry &e : table)
        if (e.message == message) entry = &e;
    if (!entry) {
        // A message that is not in the table is allowed, so that it does not hold the system up.
        backend_->allowPowerChange(argument);
        return;
    }
    bool allow = true;
    if (delegate_) {
        try {
            if (entry->ask)
                allow = (delegate_->*entry->ask)(this);
            else
                (delegate_->*entry->tell)(this);
        } catch (const std::exception &e) {
            allow = true;
            JTLogString(QStringLiteral("Exception ignored during -%1 %2")
                            .arg(QLatin1String(entry->name), describe(e)));
        }
    }
    // Messages such as "has powered on" leave nothing to decide, so no answer goes back.
    if (!entry->ask) return;
    if (allow)
        backend_->allowPowerChange(argument);
    else
        backend_->cancelPowerChange(argument);
}

// The last timed review may be up to 500 ms old or more, and its block lock could still be held
// although the delegate would now agree. Asking again first drops it. True means that the back end
// reported no error, not that the action has finished.
bool JTPowerManager::sendEventToLoginWindow(uint32_t event) {
    // The end of a run asks at once: our own lock must not stand in the way.
    reviewAnswers();
    if (const int error = backend_->sendEventToLoginWindow(event)) {
        JTLog("Error %d sending apple event.", error);
        return false;
    }
    return true;
}

bool JTPowerManager::logOutUser() {
    return sendEventToLoginWindow(JTLoginWindowLogOut);
}
// logind has no such dialog, so with that back end this logs an error and gives false.
bool JTPowerManager::showRestartDialog() {
    return sendEventToLoginWindow(JTLoginWindowRestartDialog);
}
bool JTPowerManager::restartSystem() {
    return sendEventToLoginWindow(JTLoginWindowRestart);
}
bool JTPowerManager::shutdownSystem() {
    return sendEventToLoginWindow(JTLoginWindowShutDown);
}
bool JTPowerManager::sleepSystem() {
    return sendEventToLoginWindow(JTLoginWindowSleep);
}

// Does not stop when the delegate refuses: the review only brings the hold-off up to date, and the
// request is sent either way. A failure is only logged.
void JTPowerManager::forceSleep() {
    reviewAnswers();
    if (const int error = backend_->forceSleep()) JTLog("Error %d forcing sleep.", error);
}

void JTPowerManager::forceShutdown() {
    reviewAnswers();
    if (const int error = backend_->forceShutdown()) JTLog("Error %d forcing shutdown.", error);
}

// ---- In-process back end ----

JTInProcessPowerBackend::Answer JTInProcessPowerBackend::send(uint32_t message) {
    // The answer is set during deliver_, by the two methods below. Sending message 4 to a delegate
    // that refuses gives Cancelled; message 7 asks nothing and gives NoAnswer, as does sending
    // while unregistered.
    if (!deliver_) return NoAnswer;
    answer_ = NoAnswer;
    pending_ = nextArgument_++;
    deliver_(message, pending_);
    pending_ = 0;
    return answer_;
}

bool JTInProcessPowerBackend::registerForMessages(Deliver deliver) {
    if (failRegistration) return false;
    deliver_ = std::move(deliver);
    return true;
}

void JTInProcessPowerBackend::allowPowerChange(intptr_t argument) {
    // pending_ is 0 outside send() and arguments start at 1, so an answer to an earlier message
    // changes nothing.
    if (argument == pending_) answer_ = Allowed;
}

void JTInProcessPowerBackend::cancelPowerChange(intptr_t argument) {
    if (argument == pending_) answer_ = Cancelled;
}

int JTInProcessPowerBackend::sendEventToLoginWindow(uint32_t event) {
    // A failing event is not recorded, so events lists only those that were accepted.
    if (eventError) return eventError;
    events.push_back(event);
    return 0;
}

int JTInProcessPowerBackend::forceSleep() {
    // Recorded whatever the actions switch says, since nothing here reaches the machine.
    forcedActions.push_back(QStringLiteral("forceSleep"));
    return 0;
}

int JTInProcessPowerBackend::forceShutdown() {
    forcedActions.push_back(QStringLiteral("forceShutdown"));
    return 0;
}
