#include "authorization/rights.h"
#include "authorization/testing/peer_socket.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Pair {
    int fd[2] = {-1, -1};
    ~Pair() {
        close(fd[0]);
        close(fd[1]);
    }
};

struct Folder {
    std::string path;
    Folder() {
        char name[] = "/tmp/korvane-rights-XXXXXX";
        path = mkdtemp(name) ? name : "";
    }
    ~Folder() { std::filesystem::remove_all(path); }
};

bool weAreRoot() {
    return geteuid() == 0;
}

TEST(Rights, PeerRootIsGrantedAndAnotherUserDenied) {
    if (!weAreRoot()) GTEST_SKIP() << "needs root to be root's peer and to change user";
    Pair own;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, own.fd), 0);
    EXPECT_EQ(authorization_judge_peer(own.fd[0]), 0);

    const struct passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    Pair other;
    ASSERT_TRUE(socket_pair_as_user(nobody->pw_uid, nobody->pw_gid, other.fd));
    EXPECT_EQ(authorization_judge_peer(other.fd[0]), authorization_denied);
    // The scripted back end never overrules the judgement of the peer.
    authorization_script script;
    authorization_use_script(&script);
    const char *right = "sys.openfile.read./dev/sdb";
    AuthorizationRef ref = authorization_create_empty();
    EXPECT_EQ(authorization_copy_rights(ref, other.fd[0], &right, 1, 0), authorization_denied);
    EXPECT_EQ(script.requestCount(), 0u);
    EXPECT_EQ(authorization_copy_rights(ref, own.fd[0], &right, 1, 0), 0);
    EXPECT_EQ(script.requestCount(), 1u);
    authorization_use_script(nullptr);
    authorization_free(ref);
    // Something that is no socket has no peer.
    EXPECT_EQ(authorization_judge_peer(-1), authorization_denied);
}

TEST(Rights, ScriptedOutcomesFollowTheInteractionFlag) {
    if (!weAreRoot()) GTEST_SKIP() << "the peer must be root or in group sudo";
    Pair own;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, own.fd), 0);
    authorization_script script;
    script.set("ask", authorization_outcome::ask_grant);
    script.set("deny", authorization_outcome::deny);
    script.set("cancel", authorization_outcome::cancel);
    authorization_use_script(&script);
    AuthorizationRef ref = authorization_create_empty();
    struct Case {
        const char *right;
        uint32_t flags;
        int expected;
    } cases[] = {
        {"other", 0, 0},
        {"ask", kAuthorizationFlagInteractionAllowed, 0},
        {"ask", 0, authorization_interaction_not_allowed},
        {"deny", kAuthorizationFlagInteractionAllowed, authorization_denied},
        {"cancel", kAuthorizationFlagInteractionAllowed, authorization_canceled},
        {"cancel", 0, authorization_interaction_not_allowed},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(authorization_copy_rights(ref, own.fd[0], &c.right, 1, c.flags), c.expected)
            << c.right << " flags " << c.flags;
        EXPECT_EQ(script.lastRequest().rights, std::vector<std::string>{c.right});
        EXPECT_EQ(script.lastRequest().flags, c.flags);
    }
    // Every right of a request must pass.
    const char *two[] = {"other", "deny"};
    EXPECT_EQ(authorization_copy_rights(ref, own.fd[0], two, 2, 0), authorization_denied);
    EXPECT_EQ(authorization_copy_rights(nullptr, own.fd[0], two, 1, 0), authorization_invalid_ref);
    authorization_use_script(nullptr);
    authorization_free(ref);
}

TEST(Rights, TheRightsFileCountsOnlyWhenOnlyRootMayWriteIt) {
    Folder folder;
    const std::string state = folder.path + "/state";
    EXPECT_EQ(authorization_right_get(state, "com.example.right"), authorization_denied);
    authorization_right_definition definition{"user", "admin", false, "A comment.",
                                              "Line one.\n\nLine two."};
    ASSERT_EQ(authorization_right_set(state, "com.example.right", definition), 0);
    ASSERT_EQ(authorization_right_set(state, "com.example.other", definition), 0);
    const std::string file = authorization_rights_file(state);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    if (!weAreRoot()) {
        // Our own file is not root's: it does not count.
        EXPECT_EQ(authorization_right_get(state, "com.example.right"), authorization_denied);
        GTEST_SKIP() << "a root-owned rights file needs root";
    }
    EXPECT_EQ(authorization_right_get(state, "com.example.right"), 0);
    EXPECT_EQ(authorization_right_get(state, "com.example.other"), 0);
    EXPECT_EQ(authorization_right_get(state, "com.example.missing"), authorization_denied);

    ASSERT_EQ(chmod(file.c_str(), 0664), 0);
    EXPECT_EQ(authorization_right_get(state, "com.example.right"), authorization_denied);
    ASSERT_EQ(chmod(file.c_str(), 0646), 0);
    EXPECT_EQ(authorization_right_get(state, "com.example.right"), authorization_denied);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    const struct passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(chown(file.c_str(), nobody->pw_uid, 0), 0);
    EXPECT_EQ(authorization_right_get(state, "com.example.right"), authorization_denied);
    // A link in its place is not followed.
    ASSERT_EQ(unlink(file.c_str()), 0);
    const std::string elsewhere = folder.path + "/elsewhere";
    ASSERT_EQ(authorization_right_set(folder.path, "com.example.right", definition), 0);
    ASSERT_EQ(rename(authorization_rights_file(folder.path).c_str(), elsewhere.c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), file.c_str()), 0);
    EXPECT_EQ(authorization_right_get(state, "com.example.right"), authorization_denied);
    // Garbage is no definition.
    ASSERT_EQ(unlink(file.c_str()), 0);
    FILE *f = fopen(file.c_str(), "w");
    fputs("<plist><array><string>com.example.right</string></array></plist>", f);
    fclose(f);
    EXPECT_EQ(authorization_right_get(state, "com.example.right"), authorization_denied);
}

} // namespace
