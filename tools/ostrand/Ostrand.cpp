/*
 * Runs one application from a prepared snapshot and then restarts the machine. The restart file
 * names the device and the application; with both known, the launchd jobs are removed, the
 * application is forked and a thread waits for it. Its end is queued to the main thread, where
 * cleanupWithTask checks the disk if needed, mounts it, carries the logs over and asks for the
 * restart. settings_ is filled before the launch and used through to the cleanup. Tools and files
 * are reached through setup_.path, while showAlert, report and log are replaceable hooks.
 */
#include "Ostrand.h"

#include "utils/utils.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QTextEdit>
#include <QTimer>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace {

// The launchd jobs that would touch the disk while the application works.
const char *const kServices[] = {
    "com.apple.backupd-auto",      "com.apple.backupd",
    "com.apple.metadata.mds",      "com.apple.metadata.mds.index",
    "com.apple.metadata.mds.scan", "com.apple.metadata.mds.spindump",
};

// Folders are copied whole; the files below are appended to those on the disk.
const char *const kLogFolders[] = {"/Library/Logs/DiagnosticReports", "/Library/Logs/CrashReporter",
                                   "/Library/Logs/Veltrane"};
const char *const kLogFiles[] = {"/private/var/log/system.log", "/private/var/log/kernel.log"};

// The pointers lead into the strings of words, so words must outlive the result and stay unchanged
// while it is used. The closing null is what execv needs to find the end.
std::vector<char *> argumentVector(std::vector<std::string> &words) {
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return argv;
}

} // namespace

std::string ostrand_program_folder() {
    char path[4096];
    // readlink writes no terminating zero, so the string is built from the returned length. A
    // failure gives an empty folder.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    std::string self(path, size_t(n));
    const size_t slash = self.rfind('/');
    return slash == std::string::npos ? std::string() : self.substr(0, slash);
}

int ostrand_main(int argc, char **argv, OstrandSetup setup,
                 const std::function<void(AppDelegate &)> &prepare) {
    // An application that already exists is used as it is. Declared first, an own one is destroyed
    // last, after the window and the delegate.
    std::optional<QApplication> owned;
    if (!QCoreApplication::instance()) owned.emplace(argc, argv);
    AppDelegate delegate(std::move(setup));
    // Runs before the launch steps, so hooks that the caller replaces are in place from the first
    // message on.
    if (prepare) prepare(delegate);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Ostrand"));
    auto *console = new QTextEdit(&window);
    console->setReadOnly(true);
    delegate.setConsoleWindow(&window);
    delegate.setConsole(console);
    delegate.applicationWillFinishLaunching();
    // Deferred until the event loop runs, because QCoreApplication::exit has no effect before
    // exec.
    QTimer::singleShot(0, &delegate, [&delegate] {
        if (!delegate.applicationDidFinishLaunching()) QCoreApplication::exit(1);
    });
    return QCoreApplication::exec();
}

// Reads lines of the form "key = value" and keeps two keys; others are ignored, and a repeated key
// takes its last value. A key that does not occur leaves its optional empty, which the caller
// tells apart from an empty value.
OstrandRestartSettings parse_restart_settings(const std::string &text) {
    OstrandRestartSettings settings;
    std::istringstream in(text);
    std::string line;
    // Lines as the line reader gives them: with their line feed, if any.
    while (std::getline(in, line)) {
        if (!in.eof()) line += '\n';
        size_t i = 0;
        const auto skipSpace = [&] {
            while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) ++i;
        };
        skipSpace();
        // Ends the whole parse, not just this line: settings below a comment are not read.
        if (i < line.size() && line[i] == '#') break;
        const size_t keyStart = i;
        while (i < line.size() && isalnum(static_cast<unsigned char>(line[i]))) ++i;
        const std::string key = line.substr(keyStart, i - keyStart);
        skipSpace();
        // Only spaces may stand between key and equals sign: "my key = x" stops at the second word
        // and is skipped.
        if (i >= line.size() || line[i] != '=') continue;
        ++i;
        skipSpace();
        // Leading spaces are gone by now, trailing ones are kept; only the line feed is taken off.
        std::string value = line.substr(i);
        if (!value.empty() && value.back() == '\n') value.pop_back();
        if (key == "device")
            settings.device = value;
        else if (key == "apppath")
            settings.apppath = value;
    }
    return settings;
}

// Null means that the file could not be opened. An empty file gives settings with neither value,
// which the caller reports differently.
std::optional<OstrandRestartSettings> read_restart_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return parse_restart_settings(text.str());
}

// Returns the raw wait status, to be read with WIFEXITED and its kin, or -1 when there was no
// child or the wait failed. A program that cannot be executed shows as exit status 127.
int run_and_wait(const char *path, char *const argv[]) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        // The tool keeps standard input, output and error but none of the application's other
        // descriptors in this range.
        for (int fd = 3; fd < 1000; ++fd) close(fd);
        execv(path, argv);
        // _exit and not exit: the child must not flush or run the exit handlers it shares with the
        // parent.
        _exit(127);
    }
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    return waited == child ? status : -1;
}

int copy_log_folder(const OstrandSetup &setup, const std::string &absolute) {
    const std::string source = setup.path(absolute);
    const std::string destination = setup.path(setup.mountPoint + absolute);
    // Links are copied as links, never followed at either end.
    const copy_options options{copy_descend, 0, 0, nullptr, nullptr};
    // Cleared so that a stale value is not taken for the reason; a failure that sets none is
    // returned as EIO.
    errno = 0;
    if (copy_file(source.c_str(), destination.c_str(), &options)) return 0;
    return errno ? errno : EIO;
}

int append_log_file(const OstrandSetup &setup, const std::string &absolute) {
    const std::string source = setup.path(absolute);
    const std::string destination = setup.path(setup.mountPoint + absolute);
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    const int out =
        open(destination.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (out < 0) {
        // Saved first, since close may change errno.
        const int error = errno;
        close(in);
        return error;
    }
    std::vector<char> buffer(65536);
    int error = 0;
    for (;;) {
        const ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        ssize_t done = 0;
        // write may take less than asked: if 40000 of 65536 bytes go through, the next round
        // writes the other 25536 from there. A write of nothing counts as EIO, or the loop would
        // not end.
        while (done < n) {
            const ssize_t w = write(out, buffer.data() + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error = w < 0 ? errno : EIO;
                break;
            }
            done += w;
        }
        if (error) break;
    }
    close(in);
    close(out);
    return error;
}

// The hooks get working defaults here: a modal alert, standard error and the system log.
AppDelegate::AppDelegate(OstrandSetup setup) : setup_(std::move(setup)) {
    showAlert = [](const QString &message, const QString &informative) {
        makeAlert(message, informative)->exec();
    };
    report = [](const std::string &line) {
        fputs(line.c_str(), stderr);
        fflush(stderr);
    };
    log = [](const std::string &line) {
        openlog("Ostrand", LOG_PID, LOG_USER);
        // The text goes in as an argument, so a percent sign in it is not read as a format.
        syslog(LOG_ERR, "%s", line.c_str());
    };
}

std::unique_ptr<QMessageBox> AppDelegate::makeAlert(const QString &message,
                                                    const QString &informative) {
    auto box = std::make_unique<QMessageBox>(QMessageBox::Information, QStringLiteral("Ostrand"),
                                             message, QMessageBox::Ok);
    box->setInformativeText(informative);
    return box;
}

// argv is taken by value because execv wants writable strings. It stays alive long enough, as
// run_and_wait returns after the tool has ended.
int AppDelegate::runTool(const std::string &tool, std::vector<std::string> argv) {
    std::vector<char *> vector = argumentVector(argv);
    return run_and_wait(setup_.path(tool).c_str(), vector.data());
}

// False means that nothing was touched, and ostrand_main then ends with status 1. True means that
// cleanupWithTask will follow, whether or not the application could be started.
bool AppDelegate::applicationDidFinishLaunching() {
    const int readError = [&] {
        errno = 0;
        const std::optional<OstrandRestartSettings> read =
            read_restart_file(setup_.path(setup_.restartFile));
        if (read) settings_ = *read;
        return read ? 0 : (errno ? errno : EIO);
    }();

    // Without a restart file that names both, this is no boot into a
    // prepared snapshot: nothing is stopped, checked, mounted or restarted.
    std::string refusal;
    if (readError)
        refusal =
            "cannot read the restart file " + setup_.restartFile + " (" + strerror(readError) + ")";
    else if (!settings_.device)
        refusal = "the restart file " + setup_.restartFile + " names no device";
    else if (!settings_.apppath)
        refusal = "the restart file " + setup_.restartFile + " names no application path";
    if (!refusal.empty()) {
        refusal = "Ostrand: " + refusal + "; nothing is done and the machine is not restarted";
        report(refusal + "\n");
        log(refusal);
        return false;
    }

    // The results are ignored: a job that cannot be removed does not hold up the launch.
    for (const char *label : kServices)
        runTool(setup_.launchctl, {setup_.launchctl, "remove", label});

    if (!launchTask()) {
        // The snapshot is set up; the machine must still leave it.
        report("Ostrand: cannot start " + *settings_.apppath + "\n");
        // No status is passed, since nothing ran, and so the disk check is left out. Queued, so
        // that this method returns before the long cleanup begins.
        QMetaObject::invokeMethod(
            this, [this] { cleanupWithTask(std::nullopt); }, Qt::QueuedConnection);
    }
    return true;
}

// False only if fork fails. A path that cannot be executed is noticed in the child, which ends
// with 127 and reaches cleanupWithTask like another failed run.
bool AppDelegate::launchTask() {
    std::vector<std::string> words = {*settings_.apppath, *settings_.apppath, "-snapshotMode",
                                      "<true/>"};
    // Built before the fork, so that the child has nothing left to do but execv.
    std::vector<char *> argv = argumentVector(words);
    const std::string path = *settings_.apppath;
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    task_ = child;
    // The task's termination handler: it only hands the end to the main
    // thread, without waiting.
    QPointer<AppDelegate> self(this);
    std::thread([self, child] {
        int status = 0;
        pid_t waited;
        while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
        }
        // A failed wait becomes -1, which cleanupWithTask treats as an unclean end.
        const int ended = waited == child ? status : -1;
        if (self)
            QMetaObject::invokeMethod(
                self.data(),
                [self, ended] {
                    if (self) self->cleanupWithTask(ended);
                },
                Qt::QueuedConnection);
    }).detach();
    return true;
}

void AppDelegate::cleanupWithTask(std::optional<int> waitStatus) {
    task_ = -1;
    // Exit 0 or no run at all counts as clean. Exit 1 (status 256), death by signal 9 (status 9)
    // and -1 lead to the disk check. The sign is tested first, as -1 is no wait status for the
    // macros to read.
    const bool cleanExit = !waitStatus || (*waitStatus >= 0 && WIFEXITED(*waitStatus) &&
                                           WEXITSTATUS(*waitStatus) == 0);
    if (!cleanExit && settings_.device) {
        const int checked = runTool(setup_.fsck, {setup_.fsck, *settings_.device});
        char line[64] = "";
        if (checked >= 0 && WIFEXITED(checked) && WEXITSTATUS(checked) == 0)
            snprintf(line, sizeof line, "fsck succeeded\n");
        else if (checked >= 0 && WIFEXITED(checked))
            snprintf(line, sizeof line, "fsck failed with code %d\n", WEXITSTATUS(checked));
        else if (checked >= 0 && WIFSIGNALED(checked))
            snprintf(line, sizeof line, "fsck died with signal %d\n", WTERMSIG(checked));
        // Still empty when fsck could not be run, and then nothing is reported.
        if (*line) report(line);
    }
    sleep(setup_.checkPauseSeconds);

    if (settings_.device) {
        const int mounted = runTool(setup_.mount, {setup_.mount, "-t", setup_.mountType,
                                                   *settings_.device, setup_.mountPoint});
        const QString message = QStringLiteral("Unable to copy log files");
        const QString text = QStringLiteral(
            "We were unable to copy the log files back to your disk. This isn\u2019t harmful, by "
            "itself, but it will make it hard to tell what went wrong if there is a problem. "
            "(Code OT-%1%2)");
        if (mounted >= 0 && WIFEXITED(mounted) && WEXITSTATUS(mounted) == 0) {
            // The results are dropped on purpose of getting on: one log that cannot be copied must
            // not keep the others back or hold up the restart.
            for (const char *folder : kLogFolders) copy_log_folder(setup_, folder);
            for (const char *file : kLogFiles) append_log_file(setup_, file);
        } else if (mounted >= 0 && WIFSIGNALED(mounted)) {
            // Letter and number form the code: a mount killed by signal 9 shows "OT-A9", one that
            // exits with 32 shows "OT-B32", and one that never ran "OT-B-1".
            showAlert(message, text.arg(QLatin1Char('A')).arg(WTERMSIG(mounted)));
        } else {
            // An exit status, or no process at all (then -1).
            showAlert(message, text.arg(QLatin1Char('B'))
                                   .arg(mounted >= 0 && WIFEXITED(mounted) ? WEXITSTATUS(mounted)
                                                                           : mounted));
        }
    } else {
        report("Ostrand: no device to mount; the logs stay on the snapshot\n");
    }
    delete_file_object(setup_.path(setup_.mountPoint + "/.veltrane").c_str());

    // Asks again after each pause until the machine goes down. With shutdownAttempts at 0 there is
    // no limit and this does not return; with 3 there are three requests and two pauses.
    for (unsigned attempt = 1;; ++attempt) {
        runTool(setup_.systemctl, {setup_.systemctl, "reboot"});
        if (setup_.shutdownAttempts && attempt >= setup_.shutdownAttempts) return;
        sleep(setup_.retryPauseSeconds);
    }
}
