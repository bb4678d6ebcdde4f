/*
 * Checks how an authorization reference travels as a block of bytes, its external form, and when
 * that form is accepted. The tests make a form of this process, or of a forked child, and offer it
 * together with a socket. The form is turned back into a reference only when the pid and uid in it
 * match the peer of that socket. Bytes 0 to 3 are the tag, 4 to 7 the pid, 8 to 11 belong to the
 * uid, and 20 random bytes start at 12.
 */
#include "authorization/authorization.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The kernel records the creator of a socketpair as the peer of both ends, so either end vouches
// for this process.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair() {
        close(fd[0]);
        close(fd[1]);
    }
};

AuthorizationExternalForm ownForm() {
    AuthorizationExternalForm form;
    EXPECT_EQ(authorization_make_external_form(authorization_shared(), &form), authorization_ok);
    return form;
}

TEST(Authorization, OneReferenceWhoseFormNamesThisProcess) {
    AuthorizationRef ref = authorization_shared();
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(authorization_shared(), ref);
    const AuthorizationExternalForm form = ownForm();
    EXPECT_EQ(memcmp(form.bytes, "KVA\x01", 4), 0);
    // The pid is stored lowest byte first: 0x1234 arrives as 0x34, 0x12, 0, 0. The top byte is
    // cast before its shift so that it cannot run into the sign bit of an int.
    const uint32_t pid = form.bytes[4] | form.bytes[5] << 8 | form.bytes[6] << 16 |
                         static_cast<uint32_t>(form.bytes[7]) << 24;
    EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(memcmp(form.bytes + 12, authorization_random_bytes(ref), 20), 0);
    // Freeing the process's own reference is refused.
    authorization_free(ref);
    EXPECT_EQ(authorization_shared(), ref);
    EXPECT_EQ(authorization_make_external_form(nullptr, nullptr), authorization_invalid_pointer);
}

TEST(Authorization, FormFromThePeerReadsBack) {
    SocketPair pair;
    const AuthorizationExternalForm form = ownForm();
    AuthorizationRef back = nullptr;
    ASSERT_EQ(authorization_create_from_external_form(&form, pair.fd[1], &back), authorization_ok);
    EXPECT_EQ(authorization_creator_pid(back), getpid());
    EXPECT_EQ(authorization_creator_uid(back), geteuid());
    EXPECT_EQ(memcmp(authorization_random_bytes(back), form.bytes + 12, 20), 0);
    // A reference read back is not this process's to hand on.
    AuthorizationExternalForm again;
    EXPECT_EQ(authorization_make_external_form(back, &again),
              authorization_externalize_not_allowed);
    authorization_free(back);
}

TEST(Authorization, DamagedOrForeignFormsAreRefused) {
    SocketPair pair;
    struct Case {
        size_t offset;
        uint8_t value;
        int expected;
    } cases[] = {
        {0, 'X', authorization_invalid_tag},
        {3, 2, authorization_invalid_tag},
        {4, 0, authorization_internalize_not_allowed},    // another pid
        {8, 0x7f, authorization_internalize_not_allowed}, // another uid
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        AuthorizationExternalForm form = ownForm();
        // A value of 0 stands for turning over all bits of the byte, so each case really changes
        // it. For the version byte, 1 ^ 2 gives 3.
        form.bytes[c.offset] ^= c.value ? c.value : 0xff;
        // The pointer starts out non-null to show that a refused call clears it.
        AuthorizationRef back = reinterpret_cast<AuthorizationRef>(1);
        EXPECT_EQ(authorization_create_from_external_form(&form, pair.fd[1], &back), c.expected);
        EXPECT_EQ(back, nullptr);
    }
    // A descriptor that is no socket has no peer.
    AuthorizationExternalForm form = ownForm();
    AuthorizationRef back = nullptr;
    EXPECT_EQ(authorization_create_from_external_form(&form, -1, &back),
              authorization_internalize_not_allowed);
}

TEST(Authorization, ChildHasItsOwnReferenceAndCannotPassAsTheParent) {
    SocketPair pair; // made by this process: its peer is this process
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        AuthorizationExternalForm form;
        const bool ok = authorization_make_external_form(authorization_shared(), &form) == 0 &&
                        write(pipeFds[1], form.bytes, sizeof form.bytes) == sizeof form.bytes;
        // _exit keeps the forked copy from running the destructors and exit handlers of the test
        // program.
        _exit(ok ? 0 : 1);
    }
    AuthorizationExternalForm childForm;
    ASSERT_EQ(read(pipeFds[0], childForm.bytes, sizeof childForm.bytes),
              static_cast<ssize_t>(sizeof childForm.bytes));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    close(pipeFds[0]);
    close(pipeFds[1]);
    const AuthorizationExternalForm form = ownForm();
    // Fork copies memory, so equal random bytes would mean that the child had gone on using its
    // parent's reference.
    EXPECT_NE(memcmp(childForm.bytes + 12, form.bytes + 12, 20), 0);
    AuthorizationRef back = nullptr;
    // Parent and child share a uid, so the pid alone has to give the child's form away.
    EXPECT_EQ(authorization_create_from_external_form(&childForm, pair.fd[1], &back),
              authorization_internalize_not_allowed);
}

} // namespace
