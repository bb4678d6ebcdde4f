// Rights checks of the privileged helper (server side of authorisation).
//
// Linux has no authorisation daemon and no dialogs. A right is granted when
// the helper's client, judged by the credentials of the socket it talks over
// (SO_PEERCRED and its groups), is root or a member of the group "sudo";
// otherwise it is denied. The interaction flag keeps its meaning only for the
// scripted back end of the tests, which grants, denies or cancels per right.
//
// Rights definitions (what the platform keeps in its rights database) live in
// a property list of ours, "rights.plist" in the helper's state folder. The
// file counts only when it is a regular file owned by root that neither the
// group nor others may write.
#pragma once

#include "authorization/authorization.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

enum : int {
    authorization_denied = -60005,
    authorization_canceled = -60006,
    authorization_interaction_not_allowed = -60007,
    authorization_tool_execute_failure = -60031,
};

enum : uint32_t {
    kAuthorizationFlagInteractionAllowed = 1 << 0,
    kAuthorizationFlagExtendRights = 1 << 1,
    kAuthorizationFlagPreAuthorize = 1 << 4,
};

// 0 when the peer of the connected AF_UNIX socket is root or a member of the
// group "sudo", else authorization_denied.
[[nodiscard]] int authorization_judge_peer(int socket);

// Obtains the rights for the client behind peer_socket: the peer is judged
// first, whatever the back end; then the back end decides. 0 or a negative
// status.
[[nodiscard]] int authorization_copy_rights(AuthorizationRef ref, int peer_socket,
                                            const char *const *rights, size_t count,
                                            uint32_t flags);

// The scripted back end, for in-process tests only.
enum class authorization_outcome {
    grant,     // granted without a dialog
    ask_grant, // granted after a dialog; without interaction -60007
    deny,      // -60005
    cancel,    // the user cancels the dialog (-60006); without interaction -60007
};

struct authorization_script {
    struct request {
        std::vector<std::string> rights;
        uint32_t flags;
    };
    std::mutex mutex;
    authorization_outcome fallback = authorization_outcome::grant;
    std::map<std::string, authorization_outcome> outcomes;
    std::vector<request> requests; // every request that reached the back end

    void set(const std::string &right, authorization_outcome outcome);
    size_t requestCount();
    request lastRequest();
};

// Null restores the system back end.
void authorization_use_script(authorization_script *script);

// The definition of a right.
struct authorization_right_definition {
    std::string rule_class;
    std::string group;
    bool shared = false;
    std::string comment;
    std::string description;
};

// The file that holds the definitions in a state folder.
std::string authorization_rights_file(const std::string &state_folder);
// 0 when the right is defined in a rights file that counts, else
// authorization_denied.
[[nodiscard]] int authorization_right_get(const std::string &state_folder, const char *right);
// Defines the right (replacing an earlier definition): 0, or
// authorization_internal when the file cannot be written.
[[nodiscard]] int authorization_right_set(const std::string &state_folder, const char *right,
                                          const authorization_right_definition &definition);
