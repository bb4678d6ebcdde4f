// Authorisation references. Each process has one reference; it travels to
// the privileged helper as a 32-byte external form over the socket that
// joins the two:
//
//   offset  size  field
//        0     4  tag "KVA" followed by the format version (1)
//        4     4  creator's process id, little-endian
//        8     4  creator's effective user id, little-endian
//       12    20  random bytes drawn when the reference was made
//
// Reading a form back trusts it only when the tag and version are ours and
// the process and user ids are those of the socket's peer (SO_PEERCRED), so
// a form copied from another process does not pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

constexpr size_t kAuthorizationExternalFormLength = 32;
constexpr size_t kAuthorizationRandomLength = 20;
constexpr uint8_t kAuthorizationFormVersion = 1;

struct AuthorizationExternalForm {
    uint8_t bytes[kAuthorizationExternalFormLength];
};

// Status values of the calls below.
enum : int {
    authorization_ok = 0,
    authorization_invalid_ref = -60002,
    authorization_invalid_tag = -60003,
    authorization_invalid_pointer = -60004,
    authorization_internal = -60008,
    authorization_externalize_not_allowed = -60009,
    authorization_internalize_not_allowed = -60010,
};

struct authorization;
typedef authorization *AuthorizationRef;

// The reference of this process, made on first use (and made anew in a child
// after fork); null when no random bytes could be had.
AuthorizationRef authorization_shared();

// Writes the external form of the reference.
[[nodiscard]] int authorization_make_external_form(AuthorizationRef ref,
                                                   AuthorizationExternalForm *form);

// Reads a form that arrived over the connected AF_UNIX socket: checks the tag
// and that the creator is the socket's peer. On success *ref is a new
// reference that the caller frees with authorization_free.
[[nodiscard]] int authorization_create_from_external_form(const AuthorizationExternalForm *form,
                                                          int socket, AuthorizationRef *ref);

// A reference without rights and without a creator's form, for a helper
// started in test mode; freed with authorization_free.
AuthorizationRef authorization_create_empty();

// Frees a reference read from a form; the process's own is never freed.
void authorization_free(AuthorizationRef ref);

[[nodiscard]] pid_t authorization_creator_pid(AuthorizationRef ref);
[[nodiscard]] uid_t authorization_creator_uid(AuthorizationRef ref);
// The 20 random bytes.
const uint8_t *authorization_random_bytes(AuthorizationRef ref);
