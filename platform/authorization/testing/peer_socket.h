// Test support: a connected socket pair made by a child process that runs as
// another user, so that SO_PEERCRED on either end names that user. Needs root
// to change user; answers false otherwise.
#pragma once

#include <cstring>
#include <grp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// The parent never changes its own user: a child drops its identity, makes the pair and sends both
// ends back as SCM_RIGHTS. False also covers a failed fork or a child that sent nothing.
inline bool socket_pair_as_user(uid_t uid, gid_t gid, int fds[2]) {
    int control[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) return false;
    const pid_t child = fork();
    if (child == 0) {
        int pair[2];
        // The order matters: once setuid has given up root, the groups can no longer be changed.
        // The pair comes last because the kernel records the credentials of its creator at that
        // moment.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0 ||
            socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
            _exit(1);
        char byte = 0;
        // A stream socket carries control data only along with ordinary data, hence the one byte.
        iovec io = {&byte, 1};
        alignas(cmsghdr) char space[CMSG_SPACE(sizeof pair)];
        msghdr message = {};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = space;
        message.msg_controllen = sizeof space;
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof pair);
        memcpy(CMSG_DATA(header), pair, sizeof pair);
        _exit(sendmsg(control[1], &message, 0) == 1 ? 0 : 1);
    }
    // Without this close, recvmsg would wait for ever when the child exits without sending, since
    // the parent itself would hold the sending end open.
    close(control[1]);
    char byte;
    iovec io = {&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(2 * sizeof(int))];
    msghdr message = {};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    const bool received = child > 0 && recvmsg(control[0], &message, MSG_CMSG_CLOEXEC) == 1;
    close(control[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    cmsghdr *header = received ? CMSG_FIRSTHDR(&message) : nullptr;
    if (!header || header->cmsg_type != SCM_RIGHTS || header->cmsg_len != CMSG_LEN(2 * sizeof(int)))
        return false;
    memcpy(fds, CMSG_DATA(header), 2 * sizeof(int));
    return true;
}
