// The helper program ends when its client is gone, whatever the client left
// pending, and one client cannot make its threads and descriptors grow. Run
// as an unprivileged user when the tests run as root.
#include "HelperProgram.h"
#include "JTApp/helper/helper.h"
#include "JTApp/testing/TempFolder.h"

#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace {

// Threads and pipe descriptors of a running process, from /proc; `ended`
// once it exited (a zombie not yet waited for holds no descriptors).
struct Usage {
    int threads = -1;
    int pipes = -1;
    int descriptors = -1;
    bool ended = false;
};

Usage usageOf(pid_t pid) {
    Usage usage;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream status(base + "/status");
    for (std::string l; std::getline(status, l);) {
        if (l.rfind("Threads:", 0) == 0) usage.threads = std::stoi(l.substr(8));
        if (l.rfind("State:", 0) == 0) usage.ended = l.find('Z') != std::string::npos;
    }
    if (DIR *folder = opendir((base + "/fd").c_str())) {
        usage.pipes = usage.descriptors = 0;
        while (const dirent *entry = readdir(folder)) {
            if (entry->d_name[0] == '.') continue;
            ++usage.descriptors;
            char target[64] = {};
            const std::string link = base + "/fd/" + entry->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                std::string(target).rfind("pipe:", 0) == 0)
                ++usage.pipes;
        }
        closedir(folder);
    }
    return usage;
}

// Polls until the condition holds or the time passes.
template <typename Condition> bool within(std::chrono::milliseconds time, Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + time;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Bounds for a hung helper only: each wait ends as soon as its condition
// holds, and a sanitizer build of the helper on a loaded machine may take
// many times its idle time to end a wait, to exit (after its crash-log
// watch of four seconds) and to be reaped.
constexpr std::chrono::seconds kWaitBound{60};

// Whether the waits the client left pending have ended (their pipes closed,
// their threads back) while the program still runs: it ends them when its
// client goes, not at its exit. Waits until they have or the program ended.
bool pendingWaitsEndedBeforeExit(const Program &helper) {
    Usage usage;
    within(kWaitBound, [&] {
        usage = usageOf(helper.pid);
        return usage.ended || (usage.pipes == 0 && usage.threads <= 1 + 8);
    });
    return !usage.ended && usage.pipes == 0 && usage.threads <= 1 + 8;
}

// The exit status once the program ended within the time; -2 when it runs on.
int exitWithin(Program &helper, std::chrono::seconds time) {
    int status = 0;
    pid_t ended = 0;
    within(time, [&] { return (ended = waitpid(helper.pid, &status, WNOHANG)) != 0; });
    if (ended != helper.pid) return -2;
    helper.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const passwd *unprivilegedUser() {
    return geteuid() == 0 ? getpwnam("nobody") : nullptr;
}

// The program as the unprivileged user can start it: a copy in the open test
// folder, because a clone may sit under a folder only its owner can enter
// (as `mktemp -d` makes them).
std::string programIn(const TempFolder &folder) {
    const std::string copy = folder.path + "/Korvane Helper";
    std::filesystem::copy_file(kProgram, copy, std::filesystem::copy_options::overwrite_existing);
    return chmod(copy.c_str(), 0755) == 0 ? copy : std::string();
}

// How the client goes after an exec_on_term whose descriptor it never
// fetched.
struct Ending {
    const char *name;
    std::string tail; // written before going
    bool halfClose;   // shut its writing side down and keep reading
};

TEST(ClientGone, PendingExecOnTermEndsWithTheClientHoweverItGoes) {
    TempFolder folder{"korvane-gone"};
    ASSERT_EQ(chmod(folder.path.c_str(), 0777), 0);
    const std::vector<Ending> endings = {
        {"close", "", false},
        {"half-close", "", true},
        {"mid-line", "2 exec_on_te", false},
        {"mid-payload", "2+100 revoke 0 /dev/sdb\nabc", false},
    };
    const std::string program = programIn(folder);
    // All at once: the end of a helper includes its crash-log watch.
    std::vector<std::unique_ptr<Program>> helpers;
    for (const Ending &ending : endings) {
        helpers.push_back(std::make_unique<Program>(program, folder.path + "/" + ending.name,
                                                    std::vector<std::string>{"--test-mode"},
                                                    unprivilegedUser()));
        Program &helper = *helpers.back();
        ASSERT_GT(helper.pid, 0) << ending.name;
        ASSERT_TRUE(helper.write("1 exec_on_term /bin/true\n")) << ending.name;
        ASSERT_EQ(helper.line(), "1 REPLY 0 -1") << ending.name;
        ASSERT_TRUE(helper.write(ending.tail)) << ending.name;
        if (ending.halfClose) {
            shutdown(helper.socket, SHUT_WR);
        } else {
            close(helper.socket);
            helper.socket = -1;
        }
        // Waited for here, while its crash-log watch runs: the next ones
        // start meanwhile, so that the four watches overlap.
        EXPECT_TRUE(pendingWaitsEndedBeforeExit(helper)) << ending.name;
    }
    for (size_t i = 0; i < endings.size(); ++i) {
        Program &helper = *helpers[i];
        EXPECT_EQ(exitWithin(helper, kWaitBound), 0)
            << endings[i].name << ": " << helper.errorText();
        // Asked before its client fetched the descriptor: nothing ran.
        EXPECT_EQ(helper.errorText().find("exec_on_term: cannot start"), std::string::npos);
    }
}

TEST(ClientGone, ManyPendingRequestsAreBoundedAndEndWithTheClient) {
    TempFolder folder{"korvane-gone"};
    ASSERT_EQ(chmod(folder.path.c_str(), 0777), 0);
    Program helper(programIn(folder), folder.path + "/errors", {"--test-mode"}, unprivilegedUser());
    ASSERT_GT(helper.pid, 0);
    constexpr int kRequests = 300;
    std::string requests;
    for (int i = 1; i <= kRequests; ++i)
        requests += std::to_string(i) + " exec_on_term /bin/true\n";
    ASSERT_TRUE(helper.write(requests));
    int held = 0, refused = 0;
    for (int i = 0; i < kRequests; ++i) {
        const std::string line = helper.line();
        if (line.ends_with(" REPLY 0 -1"))
            ++held;
        else if (line.ends_with(" REPLY " + std::to_string(EAGAIN)))
            ++refused;
        else
            ADD_FAILURE() << line;
    }
    EXPECT_EQ(held, static_cast<int>(HELPER_MAX_PENDING));
    EXPECT_EQ(refused, kRequests - held);
    // Each held request: one waiting thread and the two ends of its pipe.
    const Usage usage = usageOf(helper.pid);
    EXPECT_LE(usage.threads, static_cast<int>(HELPER_MAX_PENDING) + 8 + 1);
    EXPECT_EQ(usage.pipes, 2 * static_cast<int>(HELPER_MAX_PENDING));
    EXPECT_LE(usage.descriptors, 2 * static_cast<int>(HELPER_MAX_PENDING) + 8);
    // Every refusal is logged with who asked (the peer: this process, which
    // made the socket pair) and for what.
    const std::string errors = helper.errorText();
    const std::string refusal = "warning: refused \"exec_on_term\" from uid " +
                                std::to_string(getuid()) + " pid " + std::to_string(getpid()) +
                                " (status " + std::to_string(EAGAIN) + ")\n";
    size_t logged = 0;
    for (size_t at = 0; (at = errors.find(refusal, at)) != std::string::npos; at += refusal.size())
        ++logged;
    EXPECT_EQ(logged, static_cast<size_t>(refused)) << errors.substr(0, 2000);
    EXPECT_EQ(errors.find("/bin/true"), std::string::npos) << "arguments are never logged";

    close(helper.socket);
    helper.socket = -1;
    EXPECT_TRUE(pendingWaitsEndedBeforeExit(helper));
    EXPECT_EQ(exitWithin(helper, kWaitBound), 0);
}

} // namespace
