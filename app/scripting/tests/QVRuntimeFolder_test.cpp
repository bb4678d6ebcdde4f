// The runtime folder that Korvane and korvanectl share: made private, a
// folder another user planted (open to all, a link to another folder, a
// log that is a link to a file of root's) refused without a byte written
// or a mode changed, and the user a socket's server runs as.
#include "app/scripting/QVScriptingBus.h"

#include <QFile>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace QVScriptingBus;

namespace {

// A scratch folder for one test, with a random name so that parallel runs don't meet. The
// destructor removes it with everything planted inside, whoever owns the entries as long as this
// user may delete them.
struct TempFolder {
    TempFolder() {
        // mkdtemp writes the chosen name over the six X's in place, so this has to be a writable
        // array and not a pointer to a literal.
        char name[] = "/tmp/korvane-runtime-test.XXXXXX";
        path = mkdtemp(name) ? name : "";
    }
    ~TempFolder() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

// A file that can't be opened reads as empty text, so comparing the result with non-empty text
// also proves that the file exists.
std::string slurp(const std::string &path) {
    std::string text;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        char buffer[256];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

// lstat reports on a link itself instead of its target. The mask keeps the permission, set-id and
// sticky bits and drops the file type; a missing path gives 0.
mode_t modeOf(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Runs `body` in a child as user nobody; its result is the child's status.
int asNobody(const std::function<bool()> &body) {
    // Looked up before the fork, so a system without this user yields -1 in the parent and no
    // child is started.
    const struct passwd *nobody = getpwnam("nobody");
    if (!nobody) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        // The order matters: groups go first, then the group id, then the user id, because after
        // giving up root's user id the process may no longer change its groups. All three ids are
        // set, so the child can't switch back.
        if (setgroups(0, nullptr) != 0 ||
            setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
            setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0)
            _exit(126);
        // _exit skips the exit handlers and the stdio flush that the child copied from the test
        // process. A status of 1 means the body returned false, while 126 means the change of user
        // failed.
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

QString q(const std::string &path) {
    return QFile::decodeName(path.c_str());
}

// A process listening on a socket at `path` until the object goes.
struct Listener {
    // Forks the server and returns once it listens or has failed. The pipe carries the news: the
    // child writes one byte after listen succeeds, so a test can connect at once without sleeping
    // or retrying.
    Listener(const std::string &path, bool nobody) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            const struct passwd *user = getpwnam("nobody");
            if (nobody && (!user || setgroups(0, nullptr) != 0 ||
                           setresgid(user->pw_gid, user->pw_gid, user->pw_gid) != 0 ||
                           setresuid(user->pw_uid, user->pw_uid, user->pw_uid) != 0))
                _exit(126);
            struct sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
                listen(fd, 8) != 0)
                _exit(1);
            (void)!write(ready[1], "x", 1);
            // The child never calls accept. A connection completes from the listen backlog, which
            // is enough for the connecting side to ask the kernel about its peer.
            pause();
            _exit(0);
        }
        // The parent must drop its own write end before reading. If the child exits early, the
        // last writer is then gone and read returns 0; with this end still open it would block for
        // good.
        close(ready[1]);
        char c = 0;
        listening = read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~Listener() {
        if (pid > 0) {
            // Waiting after the kill makes sure that the process and its listening socket are gone
            // when the destructor returns. The socket file stays behind, since nobody unlinks it.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Stays -1 when the pipe or the fork fails. The destructor's test for a positive value
    // matters, as kill with -1 would signal every process this user may signal.
    pid_t pid = -1;
    bool listening = false;
};

} // namespace

TEST(RuntimeFolder, IsMadePrivateAndItsLogIsNeverOpenedThroughALink) {
    TempFolder parent;
    const std::string folder = parent.path + "/korvane";
    // With an empty umask nothing is masked out by the environment, so the 0700 found below must
    // come from makePrivateFolder itself.
    const mode_t mask = umask(0);
    EXPECT_EQ(makePrivateFolder(q(folder)), QString());
    umask(mask);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(makePrivateFolder(q(folder)), QString()) << "a second start";

    QString error;
    int fd = openInPrivateFolder(q(folder), QStringLiteral("Korvane.log"), &error);
    ASSERT_GE(fd, 0) << qPrintable(error);
    ASSERT_EQ(write(fd, "log\n", 4), 4);
    close(fd);
    EXPECT_EQ(slurp(folder + "/Korvane.log"), "log\n");
    EXPECT_EQ(modeOf(folder + "/Korvane.log"), 0600u);

    // A log that is a link: refused, its target untouched.
    const std::string victim = parent.path + "/victim";
    {
        FILE *f = std::fopen(victim.c_str(), "w");
        std::fputs("keep\n", f);
        std::fclose(f);
    }
    // The real log is removed first because symlink fails on a name that exists.
    ASSERT_EQ(unlink((folder + "/Korvane.log").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), (folder + "/Korvane.log").c_str()), 0);
    EXPECT_LT(openInPrivateFolder(q(folder), QStringLiteral("Korvane.log"), &error), 0);
    EXPECT_TRUE(error.contains(q(folder))) << qPrintable(error);
    EXPECT_EQ(slurp(victim), "keep\n");

    // A folder of this user's that others may write in is not private.
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    EXPECT_TRUE(makePrivateFolder(q(folder)).contains(QStringLiteral("mode 0777")));
    EXPECT_LT(openInPrivateFolder(q(folder), QStringLiteral("other.log"), &error), 0);
    // The refusal has to come before the file is created; a failed call that left an empty log
    // behind would be caught here.
    EXPECT_NE(access((folder + "/other.log").c_str(), F_OK), 0);
    EXPECT_EQ(modeOf(folder), 0777u) << "refused, not changed";

    // No parent: an error, not a crash.
    EXPECT_FALSE(makePrivateFolder(q(parent.path + "/none/korvane")).isEmpty());
}

// Another user makes the folder before root's Korvane or korvanectl does
// (/tmp is open to all): whatever they planted, nothing is written through
// it and the message names the folder and its owner.
TEST(RuntimeFolder, AFolderAnotherUserPlantedIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    TempFolder parent;
    // mkdtemp makes the folder 0700, which would keep the second user out. 01777 is the mode of
    // /tmp: anyone may add entries, but the sticky bit stops them from removing or renaming
    // root's.
    ASSERT_EQ(chmod(parent.path.c_str(), 01777), 0);
    const std::string victim = parent.path + "/shadow";
    {
        FILE *f = std::fopen(victim.c_str(), "w");
        std::fputs("root:secret\n", f);
        std::fclose(f);
        ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    }
    const std::string rootFolder = parent.path + "/root-only";
    ASSERT_EQ(mkdir(rootFolder.c_str(), 0755), 0);

    struct Case {
        const char *what;
        // Runs in the child as nobody, so whatever it creates belongs to that user. It returns
        // whether the planting worked.
        std::function<bool(const std::string &)> plant;
    };
    const std::vector<Case> cases = {
        {"a folder open to all with the log a link to root's file",
         [&](const std::string &f) {
             // The mode given to mkdir is cut by the umask, for example 0777 to 0755 under 022, so
             // chmod sets it again in full.
             return mkdir(f.c_str(), 0777) == 0 && chmod(f.c_str(), 0777) == 0 &&
                    symlink(victim.c_str(), (f + "/Korvane.log").c_str()) == 0;
         }},
        {"a link to a folder of root's",
         [&](const std::string &f) { return symlink(rootFolder.c_str(), f.c_str()) == 0; }},
        {"a private folder of the other user's",
         [&](const std::string &f) { return mkdir(f.c_str(), 0700) == 0; }},
        {"a file", [&](const std::string &f) {
             const int fd = open(f.c_str(), O_CREAT | O_WRONLY, 0666);
             return fd >= 0 && close(fd) == 0;
         }}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a name of its own, korvane-0 to korvane-3, so what one case planted can't
        // affect the next.
        const std::string folder = parent.path + "/korvane-" + std::to_string(n++);
        ASSERT_EQ(asNobody([&] { return c.plant(folder); }), 0);
        const QString fault = makePrivateFolder(q(folder));
        EXPECT_TRUE(fault.contains(q(folder))) << qPrintable(fault);
        EXPECT_TRUE(fault.contains(QStringLiteral("nobody"))) << qPrintable(fault);
        QString error;
        // Called although makePrivateFolder has just refused the folder: opening must make its own
        // check and not rely on the caller having heeded the first answer.
        const int fd = openInPrivateFolder(q(folder), QStringLiteral("Korvane.log"), &error);
        EXPECT_LT(fd, 0);
        if (fd >= 0) close(fd);
        EXPECT_EQ(slurp(victim), "root:secret\n");
        // This and the next check matter for the link to root's folder: following it would show as
        // a changed mode or as a log created in there.
        EXPECT_EQ(modeOf(rootFolder), 0755u);
        EXPECT_NE(access((rootFolder + "/Korvane.log").c_str(), F_OK), 0);
    }
}

TEST(RuntimeFolder, ASocketsServerIsKnownByTheKernelsWordForItsUser) {
    TempFolder folder;
    // Lets the second user's server create its socket here later; bind needs write permission on
    // the folder.
    ASSERT_EQ(chmod(folder.path.c_str(), 0777), 0);
    const std::string ours = folder.path + "/ours";
    {
        // The inner scope ends this server before the next checks, leaving a socket file on which
        // nothing listens.
        Listener listener(ours, false);
        ASSERT_TRUE(listener.listening);
        const std::optional<uid_t> uid = socketPeerUid(q(ours));
        ASSERT_TRUE(uid);
        EXPECT_EQ(*uid, geteuid());
        EXPECT_TRUE(trustedPeerUid(*uid));
    }
    // Its server gone, the socket file answers nothing.
    EXPECT_FALSE(socketPeerUid(q(ours)));
    EXPECT_FALSE(socketPeerUid(q(folder.path + "/none")));
    // Root's server is accepted whoever runs the test. This stands before the skip, so it's
    // checked without root too.
    EXPECT_TRUE(trustedPeerUid(0));

    if (geteuid() != 0) GTEST_SKIP() << "needs root to serve as a second user";
    const std::string theirs = folder.path + "/theirs";
    Listener listener(theirs, true);
    ASSERT_TRUE(listener.listening);
    const std::optional<uid_t> uid = socketPeerUid(q(theirs));
    ASSERT_TRUE(uid);
    EXPECT_EQ(*uid, getpwnam("nobody")->pw_uid);
    EXPECT_FALSE(trustedPeerUid(*uid));
}
