// The power manager's back end on systemd-logind (org.freedesktop.login1 on
// the system bus). logind asks no "may the system sleep" question and cannot
// be refused; what it offers is a delay inhibitor, held while we work:
//   PrepareForSleep(true)      system will sleep; the delay is released when
//                              the delegate allows it, kept (until logind's
//                              own time-out) when it refuses
//   PrepareForSleep(false)     system has powered on; the delay is taken again
//   PrepareForShutdown(true)   system will power off, as for sleep
//   PrepareForShutdown(false)  system will not power off (the shut-down was
//                              cancelled); the delay is taken again
// Actions: Suspend, PowerOff and Reboot; log-out ends our session
// (TerminateSession of $XDG_SESSION_ID); there is no restart dialog.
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

    // Runs "/sbin/shutdown -h now" when actions reach the machine; 0 or an
    // error number. Any back end of a real system shuts down with it.
    static int runShutdownTool();

    // Whether a delay inhibitor is held.
    bool holdsDelay() const { return delayFd_ >= 0; }

  private slots:
    void prepareForSleep(bool start);
    void prepareForShutdown(bool start);

  private:
    JTLogindPowerBackend() = default;
    void takeDelay();
    void releaseDelay();
    // A login1 manager call with its arguments; 0 or an error number.
    int call(const QString &method, const QList<QVariant> &arguments);
    Deliver deliver_;
    int delayFd_ = -1;
    intptr_t nextArgument_ = 1;
};
