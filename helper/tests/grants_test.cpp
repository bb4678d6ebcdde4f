// Access grants and the descriptor commands, in process with scripted rights.
#include "JTApp/helper/fd-access.h"
#include "ServerHarness.h"
#include "authorization/testing/peer_socket.h"

#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>

namespace {

// Checks when the helper asks for a right, what it remembers of the answer and what it then lets a
// client do, with the helper in process and a script giving the answers. A request goes out as one
// text line through ask(), and asked() counts the consultations, so an unchanged count proves that
// a recorded grant was enough. grant_level() looks into the table itself, where 0 means no grant,
// 1 reading, 2 writing and 3 creating. Open flags and file modes travel in hexadecimal.
// NobodysRequests repeats requests from a peer without privileges, which must fail before the
// script is consulted.
std::string hex(int value) {
    char text[16];
    snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
    return text;
}

// The exact bucket numbers pin the hash function, so a changed hash fails here even where lookups
// would still work.
TEST(GrantTable, BucketsLevelsAndRightNames) {
    EXPECT_EQ(grant_bucket(""), 569u);
    EXPECT_EQ(grant_bucket("a"), 835u);
    // Bytes count as signed.
    EXPECT_EQ(grant_bucket("\xff"), 221u);

    // O_CREAT gives level 3 even with O_RDONLY, and O_DIRECT changes nothing. O_ACCMODE is neither
    // O_WRONLY nor O_RDWR, so it ranks as reading.
    const struct {
        int flags;
        uint32_t level;
    } levels[] = {
        {O_RDONLY, 1},          {O_WRONLY, 2},           {O_RDWR, 2},
        {O_ACCMODE, 1},         {O_RDONLY | O_CREAT, 3}, {O_RDWR | O_CREAT | O_TRUNC, 3},
        {O_RDWR | O_DIRECT, 2},
    };
    for (const auto &c : levels) EXPECT_EQ(access_level(c.flags), c.level) << hex(c.flags);

    EXPECT_EQ(access_right_name(1, "/dev/sdb"), "sys.openfile.read./dev/sdb");
    EXPECT_EQ(access_right_name(2, "/dev/sdb"), "sys.openfile.write./dev/sdb");
    // Levels 1 and 2 put a dot between the prefix and the path; level 3 joins them directly.
    // Stored rights are matched by these names, so the difference has to stay.
    EXPECT_EQ(access_right_name(3, "/tmp/x"), "sys.openfile.readwritecreate/tmp/x");
}

class Grants : public ServerTest {
  protected:
    void SetUp() override {
        // The check comes before the base SetUp, so a skipped test starts no server.
        if (!peerMayBeGranted()) GTEST_SKIP() << "rights go only to a root or sudo peer";
        ServerTest::SetUp();
    }
    void TearDown() override {
        // GoogleTest calls TearDown even after a skip in SetUp, so the same condition guards it;
        // without it, the base would take down what was never set up.
        if (peerMayBeGranted()) ServerTest::TearDown();
    }
    // Sends one request and answers its reply line.
    std::string ask(const std::string &request) {
        send(request + "\n");
        return line();
    }
    size_t asked() { return script.requestCount(); }
};

TEST_F(Grants, AWholeDiskGrantCoversItsPartitionsWithoutAsking) {
    EXPECT_EQ(ask("1 authorise /dev/sdb " + hex(O_RDWR) + " 1"), "1 REPLY 0");
    ASSERT_EQ(asked(), 1u);
    // O_RDWR is level 2, so the write right is requested for the disk itself.
    EXPECT_EQ(script.lastRequest().rights, std::vector<std::string>{"sys.openfile.write./dev/sdb"});
    EXPECT_EQ(script.lastRequest().flags,
              kAuthorizationFlagExtendRights | kAuthorizationFlagInteractionAllowed);
    EXPECT_EQ(grant_level("/dev/sdb"), 2u);
    EXPECT_EQ(ask("2 authorise /dev/nvme0n1 " + hex(O_WRONLY) + " 2"), "2 REPLY 0");
    ASSERT_EQ(asked(), 2u);

    // Covered: nothing asked, nothing recorded.
    const std::vector<std::string> covered = {"/dev/sdb2 0", "/dev/sdb1 " + hex(O_RDWR),
                                              "/dev/nvme0n1p3 0"};
    // Both whole disks hold level 2, which covers reading and writing on a partition. The disk's
    // name is found by dropping the partition part: "2" from sdb2, but "p3" from nvme0n1p3.
    for (const std::string &request : covered) {
        EXPECT_EQ(ask("3 authorise " + request + " 2"), "3 REPLY 0") << request;
        EXPECT_EQ(asked(), 2u) << request;
    }
    // The partition has no entry of its own; its access rests on the disk's grant alone.
    EXPECT_EQ(grant_level("/dev/sdb2"), 0u);
    // Not covered: another disk, a higher level, a name below a folder of /dev.
    const std::vector<std::string> uncovered = {
        "/dev/sdba1 0", "/dev/sdb2 " + hex(O_RDWR | O_CREAT), "/dev/disk/sdb2 0", "/dev/sdc1 0"};
    // The count rises from 2 to 6, one for each request. sdba1 belongs to the disk sdba although
    // its name starts with sdb, and O_CREAT needs level 3 where sdb has 2.
    size_t expected = 2;
    for (const std::string &request : uncovered) {
        EXPECT_EQ(ask("4 authorise " + request + " 2"), "4 REPLY 0") << request;
        EXPECT_EQ(asked(), ++expected) << request;
    }
}

TEST_F(Grants, AHigherLevelAsksAgainAndRaisesTheGrant) {
    const std::string path = folder.path + "/file";
    EXPECT_EQ(ask("1 authorise " + path + " 0 2"), "1 REPLY 0");
    EXPECT_EQ(grant_level(path.c_str()), 1u);
    EXPECT_EQ(ask("2 authorise " + path + " 0 2"), "2 REPLY 0");
    // The repeated read request was met by the recorded level 1, so the count is still 1.
    EXPECT_EQ(asked(), 1u);
    // Writing is level 2, above the recorded 1, so the right is asked for and the entry raised.
    EXPECT_EQ(ask("3 authorise " + path + " " + hex(O_WRONLY) + " 2"), "3 REPLY 0");
    EXPECT_EQ(asked(), 2u);
    EXPECT_EQ(grant_level(path.c_str()), 2u);
    // A refused request leaves the grant as it was.
    script.set(access_right_name(3, path.c_str()), authorization_outcome::deny);
    // O_CREAT needs level 3, whose right the script now refuses; 13 is EACCES.
    EXPECT_EQ(ask("4 authorise " + path + " " + hex(O_CREAT) + " 2"), "4 REPLY 13");
    EXPECT_EQ(grant_level(path.c_str()), 2u);
}

TEST_F(Grants, RevokeLowersOrRemoves) {
    const std::string path = "/dev/sdq";
    EXPECT_EQ(ask("1 authorise " + path + " " + hex(O_RDWR) + " 2"), "1 REPLY 0");
    // The cases run in order, each starting from the level the last one left. Level 1 lowers a 2,
    // but level 2 does not raise a 1. Revoking sdq1 leaves the grant of the whole disk alone, and
    // a level that is no number changes nothing though the reply is still 0.
    const struct {
        const char *level;
        const char *path;
        uint32_t before, after;
    } cases[] = {
        {"2", "/dev/sdq", 2, 2},  {"1", "/dev/sdq", 2, 1}, {"2", "/dev/sdq", 1, 1},
        {"0", "/dev/sdq1", 1, 1}, {"x", "/dev/sdq", 1, 1}, {"0", "/dev/sdq", 1, 0},
        {"0", "/dev/sdq", 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(grant_level(path.c_str()), c.before);
        EXPECT_EQ(ask(std::string("5 revoke ") + c.level + " " + c.path), "5 REPLY 0");
        EXPECT_EQ(grant_level(path.c_str()), c.after) << c.level << " " << c.path;
    }
    // Gone: the next request asks again.
    EXPECT_EQ(ask("6 authorise /dev/sdq1 0 2"), "6 REPLY 0");
    // One request came from the first grant and one from sdq1, which the disk's grant would have
    // covered before it was removed.
    EXPECT_EQ(asked(), 2u);
}

TEST_F(Grants, ACancelRepliesECANCELEDAndModeTwoAsksNoMore) {
    // This outcome grants only a request that allows a dialog, so below it gives 13 in modes 2 and
    // 7 and 0 in mode 1.
    script.fallback = authorization_outcome::ask_grant;
    script.set(access_right_name(1, "/dev/sdx"), authorization_outcome::cancel);
    EXPECT_EQ(ask("1 authorise /dev/sdx 0 2"), "1 REPLY " + std::to_string(ECANCELED));
    EXPECT_EQ(grant_level("/dev/sdx"), 0u);
    // Mode 2 no longer allows a dialog; mode 1 always does.
    EXPECT_EQ(ask("2 authorise /dev/sdy 0 2"), "2 REPLY 13");
    EXPECT_FALSE(script.lastRequest().flags & kAuthorizationFlagInteractionAllowed);
    EXPECT_EQ(ask("3 authorise /dev/sdy 0 1"), "3 REPLY 0");
    EXPECT_TRUE(script.lastRequest().flags & kAuthorizationFlagInteractionAllowed);
    // Other modes never allow one.
    EXPECT_EQ(ask("4 authorise /dev/sdz 0 7"), "4 REPLY 13");
}

TEST_F(Grants, AccessPassesAWorkingDescriptor) {
    const std::string path = folder.path + "/secret";
    std::ofstream(path) << "secret";
    // The words after the path are the open flags, the creation mode and the interaction mode. The
    // -1 in the reply announces a descriptor, which the client then fetches with GET_FD.
    EXPECT_EQ(ask("1 access " + path + " 0 0 2"), "1 REPLY 0 -1");
    send("1 GET_FD\n");
    const int fd = descriptor();
    ASSERT_GE(fd, 0);
    char text[8] = {};
    // The file has 6 bytes and the buffer 8 zeroed ones, so the text stays terminated for the
    // comparison that follows.
    EXPECT_EQ(pread(fd, text, sizeof text, 0), 6);
    EXPECT_STREQ(text, "secret");
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    close(fd);
    EXPECT_EQ(grant_level(path.c_str()), 1u);

    // Creation asks for the read-write-create right with the path.
    const std::string made = folder.path + "/made";
    // The mode is hexadecimal too: 1a0 is 0640 in octal.
    EXPECT_EQ(ask("2 access " + made + " " + hex(O_CREAT | O_WRONLY) + " 1a0 1"), "2 REPLY 0 -1");
    EXPECT_EQ(script.lastRequest().rights,
              std::vector<std::string>{"sys.openfile.readwritecreate" + made});
    send("2 GET_FD\n");
    const int created = descriptor();
    ASSERT_GE(created, 0);
    EXPECT_EQ(write(created, "m", 1), 1);
    close(created);
    struct stat st;
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~static_cast<unsigned>(umask(umask(0))));

    // A failed open after the authorisation keeps the grant.
    const std::string missing = folder.path + "/missing";
    EXPECT_EQ(ask("3 access " + missing + " 0 0 2"), "3 REPLY " + std::to_string(ENOENT));
    // The grant is recorded once the right is given, before the open is tried, so ENOENT does not
    // undo it.
    EXPECT_EQ(grant_level(missing.c_str()), 1u);
    // A right name (empty or not) takes the road without grants.
    const size_t before = asked();
    EXPECT_EQ(ask("4 access " + path + " 0 0 2 \"\""), "4 REPLY 0 -1");
    EXPECT_EQ(script.lastRequest().rights, std::vector<std::string>{});
    EXPECT_EQ(ask("5 access " + path + " 0 0 2 com.example.right"), "5 REPLY 0 -1");
    EXPECT_EQ(script.lastRequest().rights, std::vector<std::string>{"com.example.right"});
    // The path already had level 1 from the first request, yet both of these asked, so the count
    // rises by two.
    EXPECT_EQ(asked(), before + 2);
}

TEST_F(Grants, GlobalAuthorisationCoversEveryPathAndRecordsNothing) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(ask("1 authorise_global com.example.global 2"), "1 REPLY 0");
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Successfully installed authorization right.\n"), std::string::npos);
    EXPECT_EQ(script.lastRequest().rights, std::vector<std::string>{"com.example.global"});
    // The right was also stored in the state folder, where looking it up by name now succeeds.
    EXPECT_EQ(authorization_right_get(folder.path + "/state", "com.example.global"), 0);

    const std::string path = folder.path + "/any";
    std::ofstream(path) << "any";
    EXPECT_EQ(ask("2 access " + path + " 0 0 2"), "2 REPLY 0 -1");
    // With the global right held, an access asks for no path's right by name.
    EXPECT_EQ(script.lastRequest().rights, std::vector<std::string>{});
    EXPECT_EQ(ask("3 authorise /dev/sdb 2 2"), "3 REPLY 0");
    // Neither path got an entry, so nothing outlives the global right once it is given back.
    EXPECT_EQ(grant_level(path.c_str()), 0u);
    EXPECT_EQ(grant_level("/dev/sdb"), 0u);

    // Giving it back: per-path rights again, until it is asked for anew.
    EXPECT_EQ(ask("6 deauthorise_global"), "6 REPLY 0");
    EXPECT_EQ(ask("7 authorise /dev/sdc 0 2"), "7 REPLY 0");
    EXPECT_EQ(script.lastRequest().rights, std::vector<std::string>{"sys.openfile.read./dev/sdc"});
    // Taken again so that the refusal below has something to clear.
    EXPECT_EQ(ask("8 authorise_global com.example.global 2"), "8 REPLY 0");

    // A later failure clears it: per-path rights again.
    script.set("com.example.global", authorization_outcome::deny);
    // This command answers with the authorization status itself, where a refused authorise or
    // access answers 13.
    EXPECT_EQ(ask("4 authorise_global com.example.global 2"),
              "4 REPLY " + std::to_string(authorization_denied));
    EXPECT_EQ(ask("5 authorise /dev/sdb 0 2"), "5 REPLY 0");
    EXPECT_EQ(script.lastRequest().rights, std::vector<std::string>{"sys.openfile.read./dev/sdb"});
}

TEST_F(Grants, ChownAndUnlinkAfterTheAdministratorsRight) {
    const std::string path = folder.path + "/owned";
    std::ofstream(path) << "x";
    // Owner and group are decimal, unlike the flags and modes of access.
    EXPECT_EQ(ask("1 chown " + path + " 65534 65534"), "1 REPLY 0");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_TRUE(script.lastRequest().flags & kAuthorizationFlagInteractionAllowed);
    script.set("", authorization_outcome::cancel);
    // A cancelled request and a refused one stay apart in the reply: ECANCELED here, 13 for the
    // chown that follows.
    EXPECT_EQ(ask("2 unlink " + path), "2 REPLY " + std::to_string(ECANCELED));
    script.set("", authorization_outcome::deny);
    EXPECT_EQ(ask("3 chown " + path + " 0 0"), "3 REPLY 13");
    script.set("", authorization_outcome::grant);
    // Success here also shows that the cancelled unlink had left the file in place.
    EXPECT_EQ(ask("4 unlink " + path), "4 REPLY 0");
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(ask("5 unlink " + path), "5 REPLY " + std::to_string(ENOENT));
}

TEST_F(Grants, NumbersThatDoNotParseGive22) {
    const size_t before = asked();
    // "zz" and "1g" are not hexadecimal. 100000000 in hexadecimal and 4294967296 in decimal are
    // both 2 to the power 32, one more than 32 bits hold. A minus sign is refused as well.
    const std::vector<std::string> requests = {
        "1 access /dev/null zz 0 2", "1 access /dev/null 0 1g 2",
        "1 access /dev/null 0 0 x",  "1 access /dev/null 0 0 -1",
        "1 authorise /dev/sdb 0 ",   "1 authorise /dev/sdb 100000000 2",
        "1 chown /x -1 0",           "1 chown /x 0 4294967296",
        "1 authorise_global r two",
    };
    for (const std::string &request : requests) {
        const std::string reply = ask(request);
        // "authorise /dev/sdb 0 " has three words: the count is wrong first.
        EXPECT_TRUE(reply == "1 REPLY 22" || reply == "1 REPLY 10004") << request << ": " << reply;
    }
    // The numbers are parsed before any right is requested, so a malformed request never reaches
    // the script.
    EXPECT_EQ(asked(), before);
}

// The client behind the socket is neither root nor in group sudo.
class NobodysRequests : public Grants {
  protected:
    bool makePair(int fds[2]) override {
        const struct passwd *nobody = getpwnam("nobody");
        // A Unix socket reports as its peer the credentials in force when the pair was made, so
        // the pair itself has to be created as nobody.
        return nobody && socket_pair_as_user(nobody->pw_uid, nobody->pw_gid, fds);
    }
};

TEST_F(NobodysRequests, AreRefusedWhateverTheBackEndSays) {
    const std::string path = folder.path + "/secret";
    std::ofstream(path) << "secret";
    EXPECT_EQ(ask("1 access " + path + " 0 0 2"), "1 REPLY 13");
    EXPECT_EQ(ask("2 access " + path + " 0 0 2 \"\""), "2 REPLY 13");
    // Mode 1, which always allows a dialog, makes no difference for this peer.
    EXPECT_EQ(ask("3 authorise /dev/sdb 0 1"), "3 REPLY 13");
    EXPECT_EQ(ask("4 chown " + path + " 65534 65534"), "4 REPLY 13");
    EXPECT_EQ(ask("5 unlink " + path), "5 REPLY 13");
    EXPECT_EQ(ask("6 authorise_global com.example.global 1"),
              "6 REPLY " + std::to_string(authorization_denied));
    // The script would have granted these requests, so a count of zero shows that the peer is
    // judged first.
    EXPECT_EQ(asked(), 0u);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(grant_level("/dev/sdb"), 0u);
}

// A helper running as root (set-user-id, or started so) asks the rights of
// every command that acts on a path or a device before it acts.
TEST_F(NobodysRequests, AskBeforeAnyPathOrDeviceIsTouched) {
    const std::string path = folder.path + "/secret";
    std::ofstream(path) << "secret";
    const std::string copied = folder.path + "/copied";
    const std::string denied = " REPLY " + std::to_string(authorization_denied);
    // These commands pass on the authorization status itself, not 13 as access and chown do.
    const std::string requests[] = {"icon_for_disk " + path,
                                    "load_kext " + path,
                                    "unload_kext com.veltrane-systems.driver.OnlineHelper",
                                    "copy_kext " + path + " " + copied,
                                    "abort_restart",
                                    "ohkc_is_in_use /"};
    int id = 1;
    for (const std::string &request : requests) {
        EXPECT_EQ(ask(std::to_string(id) + " " + request), std::to_string(id) + denied) << request;
        ++id;
    }
    EXPECT_EQ(asked(), 0u);
    // The refusal of copy_kext came before its target was created.
    EXPECT_NE(access(copied.c_str(), F_OK), 0);
}

TEST(SelfRepair, WithoutRootTheGrantedHelperEndsWithStatus3) {
    if (geteuid() != 0) GTEST_SKIP() << "the rights are granted only to a root or sudo peer";
    // In this style the child runs the test program afresh, so threads left by earlier tests
    // cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A right is granted to a helper that does not run as root, so it tries to restart itself,
    // fails and ends with 3. Shutting down the writing side ends the request loop, so a helper
    // that carried on would reach _exit(0) and fail the test instead of hanging.
    EXPECT_EXIT(
        {
            int pair[2];
            socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
            (void)!write(pair[0], "1 authorise /dev/sdb 0 1\n", 25);
            shutdown(pair[0], SHUT_WR);
            authorization_script script;
            authorization_use_script(&script);
            helper_options options;
            options.input = pair[1];
            options.output = pair[1];
            options.running_as_root = false;
            helper_configure(options, authorization_create_empty());
            helper_request_loop();
            helper_wait_idle();
            _exit(0);
        },
        testing::ExitedWithCode(3),
        "need to self-repair.\n.*unable to restart with sufficient privileges for self-repair "
        "\\(-60031\\)");
}

} // namespace
