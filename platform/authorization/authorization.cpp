/*
 * Makes, passes on and rebuilds the references that name a process by its process id, user id and
 * random bytes. A process draws one shared reference on first use, under a mutex, and writes it
 * out as a form; the receiving side builds its own reference from that form once the ids agree
 * with the socket's peer. The shared flag separates the two kinds: a shared reference may be
 * written out and stays allocated, while the others cannot be written out and belong to their
 * caller.
 */
#include "authorization/authorization.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

struct authorization {
    pid_t pid;
    uid_t uid;
    uint8_t random[kAuthorizationRandomLength];
    bool shared;
};

namespace {

const uint8_t kTag[3] = {'K', 'V', 'A'};

std::mutex sharedMutex;
authorization *sharedRef = nullptr;

// getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop goes
// on from the bytes already filled. On false the buffer may be partly filled and must not be used.
bool fillRandom(uint8_t *bytes, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = getrandom(bytes + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Shifting byte by byte gives the same layout on any host: 0x1234 is stored as 34 12 00 00.
void putU32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t getU32(const uint8_t *p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

} // namespace

AuthorizationRef authorization_shared() {
    std::lock_guard lock(sharedMutex);
    // A child after fork is another process and gets a reference of its own;
    // the parent's stays allocated as the parent's memory image.
    if (sharedRef && sharedRef->pid == getpid()) return sharedRef;
    auto *ref = new authorization{getpid(), geteuid(), {}, true};
    if (!fillRandom(ref->random, sizeof ref->random)) {
        delete ref;
        return nullptr;
    }
    // Published only once the random bytes are complete, so a failed draw leaves sharedRef as it
    // was and the next call tries again.
    sharedRef = ref;
    return ref;
}

int authorization_make_external_form(AuthorizationRef ref, AuthorizationExternalForm *form) {
    if (!form) return authorization_invalid_pointer;
    if (!ref) return authorization_invalid_ref;
    // Only the process that made a reference may hand it on.
    if (!ref->shared || ref->pid != getpid()) return authorization_externalize_not_allowed;
    memcpy(form->bytes, kTag, sizeof kTag);
    form->bytes[3] = kAuthorizationFormVersion;
    putU32(form->bytes + 4, static_cast<uint32_t>(ref->pid));
    putU32(form->bytes + 8, static_cast<uint32_t>(ref->uid));
    memcpy(form->bytes + 12, ref->random, kAuthorizationRandomLength);
    return authorization_ok;
}

int authorization_create_from_external_form(const AuthorizationExternalForm *form, int socket,
                                            AuthorizationRef *ref) {
    if (!form || !ref) return authorization_invalid_pointer;
    *ref = nullptr;
    if (memcmp(form->bytes, kTag, sizeof kTag) != 0 || form->bytes[3] != kAuthorizationFormVersion)
        return authorization_invalid_tag;
    struct ucred peer;
    socklen_t length = sizeof peer;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer)
        return authorization_internalize_not_allowed;
    const uint32_t pid = getU32(form->bytes + 4);
    const uint32_t uid = getU32(form->bytes + 8);
    if (pid != static_cast<uint32_t>(peer.pid) || uid != static_cast<uint32_t>(peer.uid))
        return authorization_internalize_not_allowed;
    auto *result = new authorization{static_cast<pid_t>(pid), static_cast<uid_t>(uid), {}, false};
    memcpy(result->random, form->bytes + 12, kAuthorizationRandomLength);
    *ref = result;
    return authorization_ok;
}

// The random bytes stay zero, and with shared false authorization_make_external_form refuses the
// reference.
AuthorizationRef authorization_create_empty() {
    return new authorization{getpid(), geteuid(), {}, false};
}

void authorization_free(AuthorizationRef ref) {
    if (ref && !ref->shared) delete ref;
}

pid_t authorization_creator_pid(AuthorizationRef ref) {
    return ref ? ref->pid : -1;
}

// The null result is the largest uid_t, not 0, so a missing reference is not mistaken for root.
uid_t authorization_creator_uid(AuthorizationRef ref) {
    return ref ? ref->uid : static_cast<uid_t>(-1);
}

const uint8_t *authorization_random_bytes(AuthorizationRef ref) {
    return ref ? ref->random : nullptr;
}
