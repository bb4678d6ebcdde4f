// The power manager's back end on systemd-logind (org.freedesktop.login1 on
// the system bus). logind asks no "may the system sleep" question; it has
// inhibitor locks instead:
//   block   held while the delegate's answer to sleep or power-off would be
//           NO (holdOff), so that neither starts; released once it is YES
//   delay   held always, so that the signals below reach the delegate before
//           the system goes:
//   PrepareForSleep(true)      "can the system sleep", then "will sleep"; the
//                              delay is released when the delegate allows
//                              it, kept (until logind's own time-out) when
//                              it refuses
//   PrepareForSleep(false)     system has powered on; the delay is taken again
//   PrepareForShutdown(true)   "can it power off", then "will power off", as
//                              for sleep
//   PrepareForShutdown(false)  system will not power off (the shut-down was
//                              cancelled); the delay is taken again
// Actions: Suspend, PowerOff and Reboot, also the forced ones; log-out ends
// our session (TerminateSession of $XDG_SESSION_ID); there is no restart
// dialog, so asking for one fails.
#pragma once

#include "DiskServices/JTPowerManager.h"

#include <QObject>

class QDBusUnixFileDescriptor;

class JTLogindPowerBackend : public QObject, public JTPowerBackend {
    Q_OBJECT
  public:
    // Null when the system bus has no logind.
    static std::shared_ptr<JTLogindPowerBackend> create();
    ~JTLogindPowerBackend() override;

    bool registerForMessages(Deliver deliver) override;
    void deregister() override;
    void allowPowerChange(intptr_t argument) override;
    void cancelPowerChange(intptr_t argument) override;
    int sendEventToLoginWindow(uint32_t event) override;
    int forceSleep() override;
    int forceShutdown() override;
    void holdOff(bool sleep, bool powerOff) override;
    QString name() const override { return QStringLiteral("logind"); }

    // Runs "/sbin/shutdown -h now" when actions reach the machine; 0 or an
    // error number. Any back end of a real system shuts down with it.
    static int runShutdownTool();

    // Whether a delay inhibitor is held; what the block inhibitor holds off
    // ("sleep", "shutdown", "sleep:shutdown"; empty for none).
    bool holdsDelay() const { return delayFd_ >= 0; }
    QString blocking() const { return blockWhat_; }

  private slots:
    void prepareForSleep(bool start);
    void prepareForShutdown(bool start);

  private:
    JTLogindPowerBackend() = default;
    void takeDelay();
    void releaseDelay();
    // An inhibitor's descriptor, or -1 (logged once per kind of failure).
    int inhibit(const QString &what, const QString &why, const QString &mode);
    // The question, then the announcement; true when both were allowed.
    bool askThenTell(uint32_t question, uint32_t announcement);
    // A login1 manager call with its arguments; 0 or an error number.
    int call(const QString &method, const QList<QVariant> &arguments);
    Deliver deliver_;
    int delayFd_ = -1;
    int blockFd_ = -1;
    QString blockWhat_;
    QString failedInhibit_; // the last one that failed, logged once
    intptr_t nextArgument_ = 1;
    intptr_t pending_ = 0;
    bool allowed_ = true;
};
