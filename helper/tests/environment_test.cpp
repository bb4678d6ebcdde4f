// The environment a set-user-id helper inherits from its caller: what would
// choose its files is dropped unless the real user is root.
#include "environment.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

TEST(Environment, TheStateFolderIsTakenOnlyFromRoot) {
    const char *saved = getenv("KORVANE_STATE_DIR");
    const std::string before = saved ? saved : "";
    for (const uid_t uid : {uid_t(65534), uid_t(1000), uid_t(0)}) {
        setenv("KORVANE_STATE_DIR", "/tmp/chosen-by-the-caller", 1);
        setenv("KORVANE_OTHER", "kept", 1);
        helper_sanitise_environment(uid);
        EXPECT_EQ(getenv("KORVANE_STATE_DIR") != nullptr, uid == 0) << uid;
        EXPECT_STREQ(getenv("KORVANE_OTHER"), "kept");
    }
    unsetenv("KORVANE_OTHER");
    if (saved)
        setenv("KORVANE_STATE_DIR", before.c_str(), 1);
    else
        unsetenv("KORVANE_STATE_DIR");
}
