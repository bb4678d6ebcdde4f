// The system's power messages (may it sleep or power off; it will sleep,
// power off or restart; it has powered on) passed to a delegate whose
// decision goes back to the system, and the power actions (log out,
// restart, shut down, sleep). The system is a back end:
//   JTLogindPowerBackend     logind on the system bus (QtDBus), where present
//   JTInProcessPowerBackend  messages that tests send, answers and actions
//                            recorded
// With neither, a back end that sends nothing and whose actions fail.
// Actions reach the machine only once the program has said so
// (setActionsReachMachine): tests never do.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class JTPowerManager;
class QTimer;

// The system messages. Their values are ours.
enum JTPowerMessage : uint32_t {
    JTPowerMessageCanSystemPowerOff = 1,
    JTPowerMessageSystemWillPowerOff = 2,
    JTPowerMessageSystemWillNotPowerOff = 3,
    JTPowerMessageCanSystemSleep = 4,
    JTPowerMessageSystemWillSleep = 5,
    JTPowerMessageSystemWillNotSleep = 6,
    JTPowerMessageSystemHasPoweredOn = 7,
    JTPowerMessageSystemWillRestart = 8,
};

// The login window's events, as four-character codes.
enum JTLoginWindowEvent : uint32_t {
    JTLoginWindowLogOut = 0x6c6f676f,        // 'logo'
    JTLoginWindowRestartDialog = 0x72727374, // 'rrst'
    JTLoginWindowRestart = 0x72657374,       // 'rest'
    JTLoginWindowShutDown = 0x7273646e,      // 'rsdn'
    JTLoginWindowSleep = 0x736c6570,         // 'slep'
};

// All optional: a method left alone allows the change, as does one that
// throws (the exception is logged).
class JTPowerManagerDelegate {
  public:
    virtual ~JTPowerManagerDelegate() = default;
    virtual bool powerManagerCanSystemPowerOff(JTPowerManager *) { return true; }
    virtual bool powerManagerSystemWillPowerOff(JTPowerManager *) { return true; }
    virtual void powerManagerSystemWillNotPowerOff(JTPowerManager *) {}
    virtual bool powerManagerCanSystemSleep(JTPowerManager *) { return true; }
    virtual bool powerManagerSystemWillSleep(JTPowerManager *) { return true; }
    virtual void powerManagerSystemWillNotSleep(JTPowerManager *) {}
    virtual void powerManagerSystemHasPoweredOn(JTPowerManager *) {}
    virtual bool powerManagerSystemWillRestart(JTPowerManager *) { return true; }
};

// What the manager needs of the system. Messages are delivered on the thread
// that registered, each with an argument that its answer names.
class JTPowerBackend {
  public:
    using Deliver = std::function<void(uint32_t message, intptr_t argument)>;
    virtual ~JTPowerBackend() = default;
    virtual bool registerForMessages(Deliver deliver) = 0;
    virtual void deregister() = 0;
    virtual void allowPowerChange(intptr_t argument) = 0;
    virtual void cancelPowerChange(intptr_t argument) = 0;
    // 0 when sent, else an error number for the log.
    virtual int sendEventToLoginWindow(uint32_t event) = 0;
    virtual int forceSleep() = 0;
    virtual int forceShutdown() = 0;
    // Whether sleep and power-off are to be held off now, because the
    // delegate's answer to them would be NO. A system that asks before it
    // sleeps needs nothing here.
    virtual void holdOff(bool sleep, bool powerOff) {
        (void)sleep;
        (void)powerOff;
    }
    // For the log: "logind", "none", "in-process".
    virtual QString name() const = 0;
};

class JTPowerManager {
  public:
    // A manager on logind where the system bus has it, else on none.
    static std::unique_ptr<JTPowerManager> powerManager();
    explicit JTPowerManager(std::shared_ptr<JTPowerBackend> backend);
    ~JTPowerManager();

    // Registers for the system's messages on the first call (JTException
    // "UnableToRegisterForPowerNotifications" when it cannot).
    void scheduleInRunLoop();
    void unschedule();
    bool isScheduled() const { return scheduled_; }

    JTPowerManagerDelegate *delegate() const { return delegate_; }
    void setDelegate(JTPowerManagerDelegate *delegate) { delegate_ = delegate; }

    // Passes one system message to the delegate and answers the system.
    void powerEventWithArgument(uint32_t message, intptr_t argument);

    // Asks the delegate whether it would allow sleep and power-off now and
    // has the back end hold them off while it would not. A scheduled
    // manager does this every reviewInterval() ms on the thread's event loop.
    void reviewAnswers();
    static int reviewInterval() { return 500; }
    QString backendName() const { return backend_->name(); }

    bool logOutUser();
    bool showRestartDialog();
    bool restartSystem();
    bool shutdownSystem();
    bool sleepSystem();
    bool sendEventToLoginWindow(uint32_t event);
    void forceSleep();
    void forceShutdown();

    // Whether the Linux back ends' actions reach the machine; set by the
    // program, never by tests.
    static void setActionsReachMachine(bool reach);
    static bool actionsReachMachine();

  private:
    // The delegate's answer to a Can… question; YES when it throws.
    bool ask(bool (JTPowerManagerDelegate::*question)(JTPowerManager *));

    std::shared_ptr<JTPowerBackend> backend_;
    JTPowerManagerDelegate *delegate_ = nullptr;
    bool scheduled_ = false;
    std::unique_ptr<QTimer> reviewTimer_;
};

// The in-process back end: send() delivers a message as the system would
// (synchronously, on the calling thread) and answers what the manager
// said; the actions are recorded.
class JTInProcessPowerBackend : public JTPowerBackend {
  public:
    enum Answer { NoAnswer, Allowed, Cancelled };
    Answer send(uint32_t message);
    bool registered() const { return static_cast<bool>(deliver_); }
    // The events sent to the login window and the forced actions, in order
    // ("forceSleep", "forceShutdown" for the latter).
    std::vector<uint32_t> events;
    std::vector<QString> forcedActions;
    bool failRegistration = false;
    int eventError = 0; // non-zero: sending an event fails with it

    bool registerForMessages(Deliver deliver) override;
    void deregister() override { deliver_ = nullptr; }
    void allowPowerChange(intptr_t argument) override;
    void cancelPowerChange(intptr_t argument) override;
    int sendEventToLoginWindow(uint32_t event) override;
    int forceSleep() override;
    int forceShutdown() override;
    void holdOff(bool sleep, bool powerOff) override { heldOff = {sleep, powerOff}; }
    QString name() const override { return QStringLiteral("in-process"); }
    // The last holdOff: sleep, power-off.
    std::pair<bool, bool> heldOff{false, false};

  private:
    Deliver deliver_;
    intptr_t nextArgument_ = 1;
    intptr_t pending_ = 0;
    Answer answer_ = NoAnswer;
};
