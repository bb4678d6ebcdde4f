/*
 * Tests who is granted a right and which rights file is believed. The first two tests pass real
 * sockets to the rights calls: the peer is judged first, and only then does the scripted back end
 * see the request. The other two work in a temporary folder, where they write definitions and then
 * spoil one thing at a time, such as owner, mode or a link, to show that this alone causes the
 * refusal. Much of it needs root, and those parts are skipped for other users. A script is
 * installed for the whole process, so each test that installs one takes it out again.
 */
#include "authorization/rights.h"
#include "authorization/testing/peer_socket.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Both descriptors start at -1, so leaving a test before the pair is made only costs two failing
// calls to close.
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
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/korvane-rights-XXXXXX";
        path = mkdtemp(name) ? name : "";
    }
    // remove_all deletes a symbolic link itself and not its target, so links left by a test do no
    // harm here.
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
    // The script's fallback is to grant, so a denial here can come only from the judgement of the
    // peer. The count of 0 below confirms that the script was not asked.
    EXPECT_EQ(authorization_copy_rights(ref, other.fd[0], &right, 1, 0), authorization_denied);
    EXPECT_EQ(script.requestCount(), 0u);
    EXPECT_EQ(authorization_copy_rights(ref, own.fd[0], &right, 1, 0), 0);
    EXPECT_EQ(script.requestCount(), 1u);
    // The script is a local variable, so the back end must let go of it before the test returns.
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
    // The name "other" used below is left out on purpose: it gets the fallback, which grants.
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
        // Refused requests are recorded too, with the rights and flags just as the caller gave
        // them.
        EXPECT_EQ(script.lastRequest().rights, std::vector<std::string>{c.right});
        EXPECT_EQ(script.lastRequest().flags, c.flags);
    }
    // Every right of a request must pass.
    const char *two[] = {"other", "deny"};
    // "other" would pass alone, so the denial comes from "deny". It needs no dialog, which is why
    // the status is authorization_denied even without the interaction flag.
    EXPECT_EQ(authorization_copy_rights(ref, own.fd[0], two, 2, 0), authorization_denied);
    EXPECT_EQ(authorization_copy_rights(nullptr, own.fd[0], two, 1, 0), authorization_invalid_ref);
    authorization_use_script(nullptr);
    authorization_free(ref);
}

TEST(Rights, TheRightsFileCountsOnlyWhenOnlyRootMayWriteIt) {
    Folder folder;
    // The state folder does not exist yet. The first lookup must cope with that, and the first
    // definition has to create it.
    const std::string state = folder.path + "/state";
    EXPECT_EQ(authorization_right_get(state, "com.example.right"), authorization_denied);
    authorization_right_definition definition{"user", "admin", false, "A comment.",
                                              "Line one.\n\nLine two."};
    ASSERT_EQ(authorization_right_set(state, "com.example.right", definition), 0);
    // The second definition goes into the same file. Both are looked up below, which shows that
    // adding one right keeps the others.
    ASSERT_EQ(authorization_right_set(state, "com.example.other", definition), 0);
    const std::string file = authorization_rights_file(state);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask 07777 takes in the set-user-id, set-group-id and sticky bits, so these must be
    // clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    if (!weAreRoot()) {
        // Our own file is not root's: it does not count.
        EXPECT_EQ(authorization_right_get(state, "com.example.right"), authorization_denied);
        GTEST_SKIP() << "a root-owned rights file needs root";
    }
    EXPECT_EQ(authorization_right_get(state, "com.example.right"), 0);
    EXPECT_EQ(authorization_right_get(state, "com.example.other"), 0);
    EXPECT_EQ(authorization_right_get(state, "com.example.missing"), authorization_denied);

    // 0664 adds write permission for the group alone and 0646 for others alone; either one is
    // enough to rule the file out.
    ASSERT_EQ(chmod(file.c_str(), 0664), 0);
    EXPECT_EQ(authorization_right_get(state, "com.example.right"), authorization_denied);
    ASSERT_EQ(chmod(file.c_str(), 0646), 0);
    EXPECT_EQ(authorization_right_get(state, "com.example.right"), authorization_denied);
    // The mode is put right before the owner changes, so that the next denial can be due only to
    // the owner.
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    const struct passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(chown(file.c_str(), nobody->pw_uid, 0), 0);
    EXPECT_EQ(authorization_right_get(state, "com.example.right"), authorization_denied);
    // A link in its place is not followed.
    ASSERT_EQ(unlink(file.c_str()), 0);
    const std::string elsewhere = folder.path + "/elsewhere";
    // The target of the link is a proper rights file that defines this very right, made in the
    // parent folder and then moved. Following the link would therefore find the right.
    ASSERT_EQ(authorization_right_set(folder.path, "com.example.right", definition), 0);
    ASSERT_EQ(rename(authorization_rights_file(folder.path).c_str(), elsewhere.c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), file.c_str()), 0);
    EXPECT_EQ(authorization_right_get(state, "com.example.right"), authorization_denied);
    // Garbage is no definition.
    ASSERT_EQ(unlink(file.c_str()), 0);
    FILE *f = fopen(file.c_str(), "w");
    // The name is present, but as an item of an array and not as a key with a definition. A plain
    // search of the text would be fooled.
    fputs("<plist><array><string>com.example.right</string></array></plist>", f);
    fclose(f);
    EXPECT_EQ(authorization_right_get(state, "com.example.right"), authorization_denied);
}

// Where the rights file is made: what it finds in place of the folder or the
// file decides whether it writes, and what it makes belongs to root.
TEST(Rights, TheRightsFileIsMadeOnlyWhereNobodyElseCanChangeIt) {
    const struct passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const authorization_right_definition definition{"user", "admin", false, "c", "d"};
    struct Case {
        // The name labels the failures of a case through SCOPED_TRACE. The flag needsRoot marks
        // the cases whose preparation gives something to another user, which only root can do.
        const char *name;
        bool needsRoot;
        // Prepares the state folder below the test folder; the bait is what
        // a link points at.
        void (*prepare)(const std::string &state, const std::string &bait, uid_t other);
        bool written;
    };
    const Case cases[] = {
        {"fresh", false, [](const std::string &, const std::string &, uid_t) {}, true},
        {"folder of another user", true,
         [](const std::string &state, const std::string &, uid_t other) {
             ASSERT_EQ(mkdir(state.c_str(), 0755), 0);
             ASSERT_EQ(chown(state.c_str(), other, 0), 0);
         },
         false},
        {"folder anyone may change", false,
         [](const std::string &state, const std::string &, uid_t) {
             // The umask may take bits away from the mode given to mkdir, so chmod sets 0777
             // exactly.
             ASSERT_EQ(mkdir(state.c_str(), 0755), 0);
             ASSERT_EQ(chmod(state.c_str(), 0777), 0);
         },
         false},
        {"link in place of the folder", false,
         [](const std::string &state, const std::string &bait, uid_t) {
             // The bait is a folder that would be accepted if it were named directly, so only the
             // link can be the reason for the refusal.
             ASSERT_EQ(mkdir(bait.c_str(), 0755), 0);
             ASSERT_EQ(symlink(bait.c_str(), state.c_str()), 0);
         },
         false},
        {"link in place of the file", false,
         [](const std::string &state, const std::string &bait, uid_t) {
             ASSERT_EQ(mkdir(state.c_str(), 0755), 0);
             // The bait does not exist here. A writer that followed the link would create a
             // regular file at that place, which the check after the call looks for.
             ASSERT_EQ(symlink(bait.c_str(), authorization_rights_file(state).c_str()), 0);
         },
         false},
        {"file of another user", true,
         [](const std::string &state, const std::string &, uid_t other) {
             // The folder itself is in order; only the owner of the file inside it is wrong.
             ASSERT_EQ(mkdir(state.c_str(), 0755), 0);
             const std::string file = authorization_rights_file(state);
             FILE *f = fopen(file.c_str(), "w");
             ASSERT_NE(f, nullptr);
             fclose(f);
             ASSERT_EQ(chown(file.c_str(), other, 0), 0);
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // This goes on to the next case and does not skip the test, so the cases that need no root
        // still run for an ordinary user.
        if (c.needsRoot && !weAreRoot()) continue;
        Folder folder;
        const std::string state = folder.path + "/state", bait = folder.path + "/bait";
        c.prepare(state, bait, nobody->pw_uid);
        // As a set-user-id start by another user leaves it: our effective
        // group is the requester's.
        if (weAreRoot()) {
            // A new file normally takes the effective group of its maker. With a foreign group set
            // here, group 0 further down shows that the writer settles the group itself.
            ASSERT_EQ(setegid(nobody->pw_gid), 0);
        }
        const int status = authorization_right_set(state, "com.example.right", definition);
        if (weAreRoot()) {
            // The effective user is still root, so the group can be set back. This comes before
            // the checks, since a failed ASSERT would leave the test with the foreign group in
            // force.
            ASSERT_EQ(setegid(0), 0);
        }
        const std::string file = authorization_rights_file(state);
        struct stat st;
        if (!c.written) {
            EXPECT_EQ(status, authorization_internal);
            // Nothing was followed: the bait holds nothing and is no file.
            EXPECT_FALSE(std::filesystem::exists(bait + "/rights.plist"));
            // stat follows links and fails when there is no bait, as in most refused cases. A
            // missing bait and a folder both pass; only a regular file fails.
            EXPECT_NE(stat(bait.c_str(), &st) == 0 && S_ISREG(st.st_mode), true);
            continue;
        }
        ASSERT_EQ(status, 0);
        // lstat reports on the entry itself, so a link to a good folder would not pass for one.
        ASSERT_EQ(lstat(state.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(st.st_uid, geteuid());
        // The group is checked only for root, because an ordinary user cannot give files to group
        // 0.
        if (weAreRoot()) {
            EXPECT_EQ(st.st_gid, 0u);
        }
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_uid, geteuid());
        if (weAreRoot()) {
            EXPECT_EQ(st.st_gid, 0u);
            EXPECT_EQ(authorization_right_get(state, "com.example.right"), 0);
        }
    }
}

} // namespace
