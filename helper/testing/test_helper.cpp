// "Korvane Helper" as the tests of its clients start it through the helper
// client: the real commands over the socket pair the client made, every
// right the peer may hold granted without a dialog, the state (mount table,
// rights) in $KORVANE_STATE_DIR, and the on-line helper's extension loaded.
// Never installed.
#include "JTApp/helper/helper.h"
#include "authorization/rights.h"
#include "hooks.h"
#include "platform/diskarb/mount_table.h"
#include "platform/iokit/online_helper.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <unistd.h>

int main() {
    signal(SIGPIPE, SIG_IGN);
    helper_install_hooks();
    // The client sends its authorisation form first; the scripted back end
    // stands in for it.
    AuthorizationExternalForm form;
    size_t got = 0;
    while (got < sizeof form.bytes) {
        const ssize_t n = read(STDIN_FILENO, form.bytes + got, sizeof form.bytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 1;
        got += size_t(n);
    }
    static authorization_script script;
    script.fallback = authorization_outcome::grant;
    authorization_use_script(&script);
    helper_options options;
    options.running_as_root = true;
    options.state_folder = diskarb::mt_default_state_dir();
    helper_configure(options, authorization_create_empty());
    iokit_service_publish(kOnlineHelperClass);
    helper_request_loop();
    return 0;
}
