// The "Korvane Helper" program itself: start-up, the authorisation form, test
// mode, a set-user-id copy started by another user; and the crash-log watch.
#include "HelperProgram.h"
#include "JTApp/helper/helper.h"
#include "JTApp/testing/TempFolder.h"
#include "authorization/authorization.h"
#include "authorization/rights.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Most tests here start the built helper, or a copy of it, as a separate process and judge it from
// outside by its reply lines, exit status and error text. Outside test mode a start has a fixed
// order: the authorisation form goes first, then the request lines, then the input is shut down
// where the test waits for the process to end. Tests that change user ids do so in a forked child,
// so the test process keeps its own ids. The crash-log tests call the search and watch functions
// directly, on home folders built for the purpose.
extern char **environ;

namespace {

namespace fs = std::filesystem;

TEST(Program, ServesAfterTheFormAndEndsQuietlyWithItsInput) {
    TempFolder folder{"korvane-program"};
    Program helper(kProgram, folder.path + "/errors");
    ASSERT_GT(helper.pid, 0);
    ASSERT_TRUE(helper.sendForm());
    ASSERT_TRUE(helper.write("1 revoke 0 /dev/sdb\n2 no_such\n"));
    // The two replies may arrive in either order, so they are sorted before the comparison.
    std::vector<std::string> replies = {helper.line(), helper.line()};
    std::sort(replies.begin(), replies.end());
    EXPECT_EQ(replies, (std::vector<std::string>{"1 REPLY 0", "2 REPLY 10002"}));
    const std::string errors = helper.errorText();
    // rfind with position 0 can match only at the very start, so this also requires that nothing
    // is printed before the start-up line.
    EXPECT_EQ(errors.rfind("Korvane Helper: Started\n", 0), 0u) << errors;
    EXPECT_NE(errors.find("error: unknown command \"no_such\".\n"), std::string::npos);
}

// A client that ends cleanly says QUIT: its requests are still served, and
// the helper ends with its input at once, not after the crash-log watch's
// seconds of looks.
TEST(Program, AQuitBeforeTheInputEndsSkipsTheCrashWatch) {
    TempFolder folder{"korvane-program"};
    Program helper(kProgram, folder.path + "/errors");
    ASSERT_TRUE(helper.sendForm());
    ASSERT_TRUE(helper.write("1 revoke 0 /dev/sdb\n0 QUIT\n"));
    EXPECT_EQ(helper.line(), "1 REPLY 0");
    const auto start = std::chrono::steady_clock::now();
    // Only the sending half is closed: the helper sees the end of its input while its output stays
    // connected. The clock starts just before, so the time measured covers the ending alone.
    shutdown(helper.socket, SHUT_WR);
    EXPECT_EQ(helper.exitStatus(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(helper.errorText().find("unknown command"), std::string::npos) << helper.errorText();
}

TEST(Program, AShortOrForeignFormEndsItWithStatus1) {
    TempFolder folder{"korvane-program"};
    {
        Program helper(kProgram, folder.path + "/short");
        // These ten bytes are the start of a form that never completes. The shutdown that follows
        // turns the wait for the rest into an end of input.
        ASSERT_TRUE(helper.write("KVA\x01 short"));
        shutdown(helper.socket, SHUT_WR);
        EXPECT_EQ(helper.exitStatus(), 1);
        EXPECT_NE(
            helper.errorText().find("Korvane Helper: unable to read authorisation data (0).\n"),
            std::string::npos)
            << helper.errorText();
    }
    {
        // A form that names another process than the socket's peer.
        Program helper(kProgram, folder.path + "/foreign");
        AuthorizationExternalForm form;
        ASSERT_EQ(authorization_make_external_form(authorization_shared(), &form), 0);
        // Flipping one bit makes the byte differ whatever its value was, while the length stays
        // right. The form is therefore read whole and fails at the later internalize step, with
        // its own message.
        form.bytes[4] ^= 1;
        ASSERT_TRUE(helper.write(form.bytes, sizeof form.bytes));
        EXPECT_EQ(helper.exitStatus(), 1);
        EXPECT_NE(helper.errorText().find(
                      "Korvane Helper: unable to internalize authorisation data (-60010).\n"),
                  std::string::npos)
            << helper.errorText();
    }
}

TEST(Program, TestModeSkipsTheFormButNotTheRightsCheck) {
    TempFolder folder{"korvane-program"};
    Program helper(kProgram, folder.path + "/errors", {"--test-mode"});
    // No form is sent, so the very first bytes on the input are already a request.
    ASSERT_TRUE(helper.write("1 authorise /dev/sdb 0 1\n"));
    // Root or a member of sudo is granted; anyone else refused.
    const bool admin = geteuid() == 0;
    EXPECT_EQ(helper.line(), admin ? "1 REPLY 0" : "1 REPLY 13");
    EXPECT_NE(helper.errorText().find("Ready to accept commands\n"), std::string::npos);
}

TEST(Program, TestModeIsRefusedWhenRealAndEffectiveUsersDiffer) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to set a real user of its own";
    TempFolder folder{"korvane-program"};
    const std::string errors = folder.path + "/errors";
    const pid_t child = fork();
    if (child == 0) {
        const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // With /dev/null as input, a helper that wrongly accepted test mode would meet the end of
        // input at once instead of waiting on the terminal of the test run.
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        // As a set-user-id start: real user nobody, effective root.
        if (setresuid(65534, 0, 0) != 0) _exit(99);
        // execl returns only on failure. The statuses 98 and 99 differ from the expected 1, so a
        // failed set-up cannot pass for a refusal.
        execl(kProgram.c_str(), kProgram.c_str(), "--test-mode", static_cast<char *>(nullptr));
        _exit(98);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(slurp(errors).find("test mode refused"), std::string::npos) << slurp(errors);
}

// A set-user-id-root copy of the program, started by a process that gave up
// root completely: the form passes, every right is refused.
TEST(Program, ASetUserIdCopyStartedByAnotherUserOpensNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to install a set-user-id copy";
    TempFolder folder{"korvane-setuid"};
    const struct passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The user nobody must be able to pass through the folder to start the copy.
    ASSERT_EQ(chmod(folder.path.c_str(), 0755), 0);
    const std::string copy = folder.path + "/Korvane Helper";
    fs::copy_file(kProgram, copy);
    ASSERT_EQ(chown(copy.c_str(), 0, 0), 0);
    // The mode is set after the owner because chown can clear the set-user-id bit.
    ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
    const std::string secret = folder.path + "/secret";
    std::ofstream(secret) << "secret";
    // Owned by root with mode 0600, the file is out of reach for nobody, so any access to it would
    // have to come from the copy's root rights.
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    const std::string copied = folder.path + "/copied";
    const std::string errors = folder.path + "/errors";
    std::ofstream(errors).flush();
    // The child opens this file after it has dropped root, so nobody must own it.
    ASSERT_EQ(chown(errors.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

    // A failed assertion in the forked child would not count in this process. The child therefore
    // collects plain text and sends it through this pipe for the parent to judge.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        std::string result;
        // Groups go first and the user id last, since a process without root can no longer change
        // its groups. Setting real, effective and saved ids together leaves no root id to return
        // to.
        if (setgroups(0, nullptr) != 0 ||
            setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) ||
            setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0) {
            result = "cannot drop root";
        } else {
            Program helper(copy, errors);
            // Every command that acts on a path or a device as root, the
            // rights asked first even though this process is root.
            if (helper.pid <= 0 || !helper.sendForm() ||
                !helper.write("1 access " + secret + " 0 0 2\n2 access " + secret +
                              " 0 0 1 \"\"\n3 unlink " + secret + "\n4 icon_for_disk " + secret +
                              "\n5 load_kext " + secret +
                              "\n6 unload_kext com.veltrane-systems.driver.OnlineHelper\n"
                              "7 copy_kext " +
                              secret + " " + copied + "\n8 abort_restart\n9 ohkc_is_in_use /\n"))
                result = "cannot start the copy";
            else
                for (int i = 0; i < 9; ++i) result += helper.line() + ";";
            // The ids the copy ran with: real, effective, saved, file system.
            std::ifstream status("/proc/" + std::to_string(helper.pid) + "/status");
            // This is read while the helper object still exists, after the replies are in. If the
            // process never started there is no such file, no Uid line is added, and the parent's
            // assertion prints the reason.
            for (std::string l; std::getline(status, l);)
                if (l.rfind("Uid:", 0) == 0) result += l;
        }
        (void)!write(report[1], result.data(), result.size());
        // Leaving with _exit keeps the child from running the rest of the test and from destroying
        // the folder object it shares by copy with the parent.
        _exit(0);
    }
    // The parent's own write end must go first, or the read loop below would never see the end of
    // the pipe.
    close(report[1]);
    std::string result;
    char chunk[256];
    for (ssize_t n; (n = read(report[0], chunk, sizeof chunk)) > 0;)
        result.append(chunk, static_cast<size_t>(n));
    close(report[0]);
    waitpid(child, nullptr, 0);
    const size_t ids = result.find("Uid:");
    ASSERT_NE(ids, std::string::npos) << result << slurp(errors);
    // Effective starts at 1 so that a line that fails to parse leads to the skip and is not taken
    // for root.
    unsigned real = 0, effective = 1;
    sscanf(result.c_str() + ids, "Uid: %u %u", &real, &effective);
    if (effective != 0)
        GTEST_SKIP() << "the copy did not run set-user-id root here (nosuid?): " << result;
    EXPECT_EQ(real, nobody->pw_uid);
    std::vector<std::string> replies;
    std::stringstream s(result.substr(0, ids));
    // Each reply ends in a semicolon, so "1 REPLY 13;2 REPLY 13;" gives two entries and no empty
    // third. Sorting as text matches number order because the identifiers have one digit.
    for (std::string r; std::getline(s, r, ';');) replies.push_back(r);
    std::sort(replies.begin(), replies.end());
    const std::string denied = " REPLY " + std::to_string(authorization_denied);
    EXPECT_EQ(replies, (std::vector<std::string>{"1 REPLY 13", "2 REPLY 13", "3 REPLY 13",
                                                 "4" + denied, "5" + denied, "6" + denied,
                                                 "7" + denied, "8" + denied, "9" + denied}))
        << result << "\n"
        << slurp(errors);
    // The replies alone could hide a side effect, so the files are checked too: the unlink removed
    // nothing and the copy_kext left nothing behind.
    EXPECT_TRUE(fs::exists(secret));
    EXPECT_FALSE(fs::exists(copied));
}

// The privileged copy's repair of its own file: root's, set-user-id, and
// writable by nobody else.
TEST(Program, SelfRepairGivesItsFileBackToRoot) {
    TempFolder folder{"korvane-repair"};
    const std::string copy = folder.path + "/Korvane Helper";
    fs::copy_file(kProgram, copy);
    if (geteuid() != 0) {
        // Only a real root repairs.
        Program helper(copy, folder.path + "/errors", {"--self-repair"});
        EXPECT_EQ(helper.exitStatus(), 3);
        EXPECT_NE(helper.errorText().find("unable to repair: not running as root"),
                  std::string::npos);
        return;
    }
    // The file starts wrong in every respect checked below: another owner, no set-user-id bit, and
    // writable by all.
    ASSERT_EQ(chown(copy.c_str(), 65534, 0), 0);
    ASSERT_EQ(chmod(copy.c_str(), 0777), 0);
    Program helper(copy, folder.path + "/errors", {"--self-repair", "--test-mode"});
    shutdown(helper.socket, SHUT_WR);
    // Waiting for the exit comes before the stat, so the repair has finished when the file is
    // examined.
    EXPECT_EQ(helper.exitStatus(), 0);
    EXPECT_NE(helper.errorText().find("Korvane Helper: self-repair complete.\n"), std::string::npos)
        << helper.errorText();
    struct stat st;
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // The mask drops the file type and keeps the permission and set-id bits: 0777 has to become
    // 04755.
    EXPECT_EQ(st.st_mode & 07777, 04755u);
}

TEST(CrashLogs, TheNewestOfBothFoldersWins) {
    TempFolder home{"korvane-home"};
    // Neither log folder exists yet, and the result is an empty string, not an error.
    EXPECT_EQ(find_newest_crash_log(home.path), "");
    const std::string diagnostic = home.path + "/Library/Logs/DiagnosticReports/";
    const std::string reporter = home.path + "/Library/Logs/CrashReporter/";
    fs::create_directories(diagnostic);
    fs::create_directories(reporter);
    // Sets access and modification times explicitly, so the outcome does not depend on how fast
    // the files are created. Writing an existing path again replaces its times.
    const auto make = [](const std::string &path, time_t seconds, long nanoseconds) {
        std::ofstream(path) << "crash";
        const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    };
    // Newest of all at 3000 seconds, yet it must never be chosen, because its name does not begin
    // like the others.
    make(diagnostic + "Other_1.crash", 3000, 0);
    make(diagnostic + "Korvane_2026-01-01.crash", 1000, 0);
    make(diagnostic + "Korvane_2026-01-02.crash", 500, 0);
    // The last name in sorted order, not the newest file, of a folder.
    EXPECT_EQ(find_newest_crash_log(home.path), diagnostic + "Korvane_2026-01-02.crash");
    // One nanosecond later than the 500 seconds of the other folder's candidate is enough to win,
    // so whole seconds are not all that is compared.
    make(reporter + "Korvane_a.crash", 500, 1);
    EXPECT_EQ(find_newest_crash_log(home.path), reporter + "Korvane_a.crash");
    // With equal times the DiagnosticReports folder wins.
    make(reporter + "Korvane_a.crash", 500, 0);
    EXPECT_EQ(find_newest_crash_log(home.path), diagnostic + "Korvane_2026-01-02.crash");
}

TEST(CrashLogsDeathTest, ANewLogStartsFaultwellAsTheRealUserWithNoEnvironment) {
    TempFolder folder{"korvane-crash"};
    // The script runs as nobody when the test runs as root, and it has to create its output file
    // in this folder.
    ASSERT_EQ(chmod(folder.path.c_str(), 0777), 0);
    const std::string bin = folder.path + "/app/bin";
    fs::create_directories(bin);
    fs::permissions(folder.path + "/app", fs::perms::all);
    fs::permissions(bin, fs::perms::all);
    const std::string out = folder.path + "/out";
    // The shell sets PWD itself; nothing else may be in the environment.
    std::ofstream(bin + "/Faultwell")
        << "#!/bin/sh\n{ echo \"$0|$#\"; id -u; id -ru; /usr/bin/env | grep -cv '^PWD='; } > "
        << out << "\nexit 0\n";
    fs::permissions(bin + "/Faultwell", fs::perms::all);
    const std::string logs = folder.path + "/home/Library/Logs/DiagnosticReports";
    fs::create_directories(logs);
    // The watch is told that Korvane_1 was the last known log, so this file counts as new from its
    // first look.
    std::ofstream(logs + "/Korvane_2.crash") << "crash";
    const uid_t user = geteuid() == 0 ? 65534 : getuid();

    // Forked without a new start, so that the child sees this folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            // Real user nobody, effective root: as the set-user-id helper.
            if (geteuid() == 0 && (setresgid(65534, 0, 0) != 0 || setresuid(65534, 0, 0) != 0))
                _exit(99);
            helper_crash_log_watch(folder.path + "/home", bin + "/Korvane Helper",
                                   logs + "/Korvane_1.crash");
            _exit(98);
        },
        testing::ExitedWithCode(0), "Found new crash log: " + logs + "/Korvane_2.crash\n");
    // Both user lines must name the real user: started with effective root, the script has to
    // report 65534 twice, followed by 0 environment entries.
    EXPECT_EQ(slurp(out), bin + "/Faultwell|0\n" + std::to_string(user) + "\n" +
                              std::to_string(user) + "\n0\n");
}

} // namespace
