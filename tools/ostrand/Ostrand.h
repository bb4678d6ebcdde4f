// Ostrand, the boot launcher: run once at boot in the snapshot system that
// a restart into a snapshot prepared. It reads the restart file, switches
// off services that would touch the disk, starts the application in
// snapshot mode and waits for it; afterwards it checks the volume when the
// application did not end cleanly, mounts the real volume, copies this
// boot's logs back to it, removes the hidden work folder and restarts the
// machine, retrying until the restart happens.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class QMessageBox;
class QTextEdit;
class QWidget;

// The folder of the running program (bin/ of the application folder);
// empty when it cannot be read.
std::string ostrand_program_folder();

// Where the launcher finds its files and tools. Every path is taken below
// `root` ("" in use; a test root in tests); the tools still see the
// argument vectors of the real paths. The volume is checked by our own
// checker beside the launcher, mounted by util-linux and the machine
// restarted by systemd.
struct OstrandSetup {
    std::string root;
    std::string restartFile = "/var/db/.KorvaneOnReboot";
    std::string launchctl = "/bin/launchctl";
    std::string fsck = ostrand_program_folder() + "/fsck_hfs";
    std::string mount = "/bin/mount";
    std::string mountType = "hfsplus";
    std::string systemctl = "/bin/systemctl";
    std::string mountPoint = "/.veltrane/mnt";
    unsigned checkPauseSeconds = 5;
    unsigned retryPauseSeconds = 10;
    // Restart requests before cleanupWithTask gives up: 0 is for ever (in
    // use); tests end the loop.
    unsigned shutdownAttempts = 0;

    std::string path(const std::string &absolute) const { return root + absolute; }
};

// The two settings of the restart file; either is absent when the file does
// not name it.
struct OstrandRestartSettings {
    std::optional<std::string> device;
    std::optional<std::string> apppath;
};

// Reads the settings by the file's rules (a "#" line ends the file, keys
// are letters and digits compared exactly, a later line wins, the value
// keeps trailing blanks). None when the file cannot be opened.
std::optional<OstrandRestartSettings> read_restart_file(const std::string &path);
OstrandRestartSettings parse_restart_settings(const std::string &text);

// Runs the tool at `path` with the argument vector (null-terminated) and
// waits: the raw wait status, or a negative value when no process could be
// made or the wait failed.
int run_and_wait(const char *path, char *const argv[]);

// The log folder or file at `absolute` (below the setup's root) copied or
// appended to the same path below the mount point. 0, or an errno value.
int copy_log_folder(const OstrandSetup &setup, const std::string &absolute);
int append_log_file(const OstrandSetup &setup, const std::string &absolute);

class AppDelegate;

// The launcher's main: the delegate's launch inside the application's loop;
// 1 when the launch was refused. `prepare` lets tests set the delegate's
// seams before it starts.
int ostrand_main(int argc, char **argv, OstrandSetup setup = {},
                 const std::function<void(AppDelegate &)> &prepare = {});

class AppDelegate : public QObject {
  public:
    explicit AppDelegate(OstrandSetup setup = {});

    // The launcher's window and its text view; nothing reads them.
    QWidget *consoleWindow() const { return consoleWindow_; }
    void setConsoleWindow(QWidget *window) { consoleWindow_ = window; }
    QTextEdit *console() const { return console_; }
    void setConsole(QTextEdit *console) { console_ = console; }

    // Closes the installer's progress phase: the installer's progress
    // display does not exist here, so there is nothing to close.
    void applicationWillFinishLaunching() {}
    // Reads the restart file, stops the background services and launches
    // the application. Without the file, or when it names no device or no
    // application, there is no snapshot run to finish: it says why (report
    // and log), runs nothing and answers false, and the launcher exits with
    // a failure status instead of restarting the machine.
    bool applicationDidFinishLaunching();
    // Checks, mounts, copies logs, cleans up and restarts, given the wait
    // status of the application (none when it was not launched). In use it
    // never returns.
    void cleanupWithTask(std::optional<int> waitStatus);

    // The informational alert with one "OK" button.
    static std::unique_ptr<QMessageBox> makeAlert(const QString &message,
                                                  const QString &informative);
    // The alert shown when the logs cannot be copied back: its message and
    // informative text (a modal box in use).
    std::function<void(const QString &message, const QString &informative)> showAlert;
    // Where the launcher reports (standard error in use).
    std::function<void(const std::string &line)> report;
    // The system log (syslog in use); refusals go there as well.
    std::function<void(const std::string &line)> log;

    const OstrandRestartSettings &settings() const { return settings_; }
    // The application's process while it runs, else -1.
    pid_t task() const { return task_; }

  private:
    int runTool(const std::string &tool, std::vector<std::string> argv);
    // Starts the application; its end is handed to cleanupWithTask on the
    // main thread by a waiting thread.
    bool launchTask();

    OstrandSetup setup_;
    OstrandRestartSettings settings_;
    pid_t task_ = -1;
    QWidget *consoleWindow_ = nullptr;
    QTextEdit *console_ = nullptr;
};
