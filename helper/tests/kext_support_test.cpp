// The carried extension archives: installation by version, the signature
// check before anything is written, the swap that keeps the old bundle on
// any failure, and loading a bundle as the on-line helper's client sees it.
#include "ServerHarness.h"

#include "kext-support.h"
#include "platform/iokit/online_helper.h"
#include "restart.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

// A file that cannot be opened reads as an empty string rather than as an error, so a missing file
// shows up in the comparisons of the callers.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

int shell(const std::string &command) {
    return system(command.c_str());
}

const std::string kShare = std::string(KORVANE_APP_DIR) + "/share/korvane/";

// Joins the archive and its signature in the layout copy_kext_from_mem takes: the gzip data first,
// the signature as the last 256 bytes.
std::string carried(const char *bundle) {
    const std::string base = kShare + bundle + ".tar.gz";
    return slurp(base) + slurp(base + ".sig");
}

std::string plist(const std::string &body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body +
           "\n</plist>\n";
}

std::string versionPlist(const std::string &version) {
    return plist("<dict><key>CFBundleVersion</key><string>" + version + "</string></dict>");
}

class KextSupport : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        root = folder.path + "/root";
        kext_set_root(root);
        set_app_folder_override(KORVANE_APP_DIR);
        extensions = root + "/Library/Extensions";
    }
    void TearDown() override {
        kext_set_root("");
        set_app_folder_override("");
        ServerTest::TearDown();
    }
    void makeBundle(const std::string &name, const std::string &info) {
        // mkdir -p accepts a bundle that is already there and only Info.plist is rewritten, so its
        // other files stay; the marker test relies on this. A failed assertion returns from this
        // helper alone, and the calling test goes on.
        const std::string contents = extensions + "/" + name + "/Contents";
        ASSERT_EQ(shell("mkdir -p '" + contents + "'"), 0);
        spit(contents + "/Info.plist", info);
    }
    // Runs one install request and returns its status, or -1000 for a line that does not answer
    // request 1. "1 REPLY " is eight characters long, so "1 REPLY 0" leaves "0" for stoi.
    int installKexts(std::string *log) {
        testing::internal::CaptureStderr();
        send("1 install-kexts\n");
        const std::string reply = line();
        // The capture ends only once the helper is idle; log lines written after the reply would
        // otherwise be missing from this log.
        helper_wait_idle();
        *log = testing::internal::GetCapturedStderr();
        return reply.rfind("1 REPLY ", 0) == 0 ? std::stoi(reply.substr(8)) : -1000;
    }
    std::string root, extensions;
};

// Three installs over one folder: with no bundles, with one bundle current and the other a version
// behind, then with the first one behind. The log names the version found before an install, not
// the one put in its place.
TEST_F(KextSupport, InstallReplacesOlderOrMissingBundlesOnly) {
    std::string log;
    ASSERT_EQ(installKexts(&log), 0);
    EXPECT_NE(log.find("Online helper not installed\nSnapshot driver not installed\n"),
              std::string::npos)
        << log;
    const std::string online = extensions + "/VeltraneOnlineHelper.kext";
    EXPECT_EQ(installed_kext_version(online.c_str()), 538u);
    EXPECT_EQ(installed_kext_version((extensions + "/VeltraneSnapshot.kext").c_str()), 123u);

    // Installed 538 stays; 122 is replaced, and the folder's time moves on.
    makeBundle("VeltraneSnapshot.kext", versionPlist("122"));
    // The archive brings no such file. That it survives the second install shows a bundle of the
    // same version is left alone; that it is gone after the third shows an older bundle is swapped
    // out, not unpacked over.
    spit(online + "/Contents/marker", "kept");
    struct stat before;
    ASSERT_EQ(stat(extensions.c_str(), &before), 0);
    // Puts the folder's time at one second past the epoch, so an update shows as greater than 1
    // however quickly the install follows.
    struct timespec old[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, extensions.c_str(), old, 0), 0);
    ASSERT_EQ(installKexts(&log), 0);
    EXPECT_NE(log.find("Online helper version 538\nSnapshot driver version 122\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(slurp(online + "/Contents/marker"), "kept");
    EXPECT_EQ(installed_kext_version((extensions + "/VeltraneSnapshot.kext").c_str()), 123u);
    struct stat after;
    ASSERT_EQ(stat(extensions.c_str(), &after), 0);
    EXPECT_GT(after.st_mtime, 1);

    // 537 is replaced as a whole.
    makeBundle("VeltraneOnlineHelper.kext", versionPlist("537"));
    ASSERT_EQ(installKexts(&log), 0);
    EXPECT_EQ(installed_kext_version(online.c_str()), 538u);
    EXPECT_NE(access((online + "/Contents/marker").c_str(), F_OK), 0);
}

// Anything but a well-formed dictionary with a string version counts as 0, the same as no bundle
// at all. The fifth case leaves its string and dictionary open, so the 538 already read there must
// not be taken.
TEST_F(KextSupport, InstalledVersionsOfHostileInformation) {
    struct Case {
        const char *info;
        unsigned version;
    } cases[] = {
        {nullptr, 0},
        {"<array><string>538</string></array>", 0},
        {"<dict><key>CFBundleVersion</key><integer>538</integer></dict>", 0},
        {"<dict><key>CFBundleName</key><string>x</string></dict>", 0},
        {"<dict><key>CFBundleVersion</key><string>538", 0},
        {"<dict><key>CFBundleVersion</key><string>537</string></dict>", 537},
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string name = "B" + std::to_string(n++) + ".kext";
        if (c.info) makeBundle(name, plist(c.info));
        testing::internal::CaptureStderr();
        EXPECT_EQ(installed_kext_version((extensions + "/" + name).c_str()), c.version)
            << (c.info ? c.info : "missing");
        (void)testing::internal::GetCapturedStderr();
    }
}

// Tries three bad archives against an installed 537, then the good one. They fail at different
// depths: one byte too short for a signature, data that no longer matches its signature, and a
// valid signature over data that cannot be unpacked.
TEST_F(KextSupport, OnlyAVerifiedWholeArchiveReplacesABundle) {
    makeBundle("VeltraneOnlineHelper.kext", versionPlist("537"));
    const std::string online = extensions + "/VeltraneOnlineHelper.kext";
    const std::string archive = carried("VeltraneOnlineHelper.kext");
    // The damaged archive is cut by subtracting 256 from this size, which would wrap round for a
    // shorter string.
    ASSERT_GT(archive.size(), 256u);

    std::string changed = archive;
    changed[changed.size() / 3] ^= 0x20;
    // A signed archive whose gzip data is damaged: tar fails half-way.
    const std::string damagedPath = folder.path + "/damaged.tar.gz";
    // Drops the signature, then half of the gzip data. What is left needs a signature of its own,
    // as the carried one would be refused before tar ran.
    std::string damaged = archive.substr(0, archive.size() - 256);
    damaged.resize(damaged.size() / 2);
    spit(damagedPath, damaged);
    ASSERT_EQ(shell("openssl dgst -sha256 -sign '" + std::string(KORVANE_KEXT_KEY) + "' -out '" +
                    damagedPath + ".sig' '" + damagedPath + "'"),
              0);
    const std::string signedDamaged = damaged + slurp(damagedPath + ".sig");

    for (const std::string &bytes : {archive.substr(0, 255), changed, signedDamaged}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(copy_kext_from_mem(bytes.data(), bytes.size(), extensions.c_str()), -1);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("kext-support: failed on line "), std::string::npos) << log;
        EXPECT_EQ(installed_kext_version(online.c_str()), 537u);
        // ls -A counts hidden names too, so a single entry means the old bundle alone, with no
        // half-unpacked folder or temporary file beside it.
        EXPECT_EQ(shell("test $(ls -A '" + extensions + "' | wc -l) -eq 1"), 0);
    }
    const std::string file = folder.path + "/carried";
    spit(file, archive);
    EXPECT_EQ(copy_kext_from_file(file.c_str(), extensions.c_str()), 0);
    EXPECT_EQ(installed_kext_version(online.c_str()), 538u);
    EXPECT_EQ(shell("test $(ls -A '" + extensions + "' | wc -l) -eq 1"), 0);
}

TEST_F(KextSupport, TheBuildsArchivesPassTheOutsideTools) {
    const std::string pub = folder.path + "/public.pem";
    ASSERT_EQ(shell("openssl rsa -in '" + std::string(KORVANE_KEXT_KEY) + "' -pubout -out '" + pub +
                    "' 2>/dev/null"),
              0);
    for (const char *bundle : {"VeltraneOnlineHelper.kext", "VeltraneSnapshot.kext"}) {
        const std::string base = kShare + bundle + ".tar.gz";
        EXPECT_EQ(shell("openssl dgst -sha256 -verify '" + pub + "' -signature '" + base +
                        ".sig' '" + base + "' >/dev/null"),
                  0);
        // grep -x matches whole lines, so the bundle folder has to stand at the top of the
        // archive, without a leading "./".
        EXPECT_EQ(shell("tar -tzf '" + base + "' | grep -qx '" + bundle + "/Contents/Info.plist'"),
                  0);
        EXPECT_EQ(slurp(base + ".sig").size(), 256u);
    }
}

TEST_F(KextSupport, LoadingTheBundlePublishesItsService) {
    std::string log;
    ASSERT_EQ(installKexts(&log), 0);
    const std::string online = extensions + "/VeltraneOnlineHelper.kext";
    ohkc_reset();
    EXPECT_EQ(ohkc_in_use("/"), 0); // the first request loads the extension
    EXPECT_TRUE(iokit_service_present(kOnlineHelperClass));
    EXPECT_EQ(kext_unload(kOnlineHelperBundleID), 0);
    EXPECT_FALSE(iokit_service_present(kOnlineHelperClass));
    // Nothing is loaded any more, so a second unload fails.
    EXPECT_EQ(kext_unload(kOnlineHelperBundleID), -1);
    send("1 load_kext " + online + "\n");
    EXPECT_EQ(line(), "1 REPLY 0");
    EXPECT_TRUE(iokit_service_present(kOnlineHelperClass));
    send("2 unload_kext com.veltrane-systems.driver.OnlineHelper\n");
    EXPECT_EQ(line(), "2 REPLY 0");
    EXPECT_FALSE(iokit_service_present(kOnlineHelperClass));

    // A bundle of another identifier: no service comes.
    makeBundle("VeltraneOnlineHelper.kext",
               plist("<dict><key>CFBundleIdentifier</key><string>com.example.other</string>"
                     "<key>CFBundleVersion</key><string>538</string></dict>"));
    ohkc_reset();
    const ohkc_environment saved = ohkc_get_environment();
    ohkc_environment quick = saved;
    // The awaited service does not come here, so the client waits its full time. A fifth of a
    // second keeps the test short, and the last time check proves that it did wait.
    quick.load_wait_seconds = 0.2;
    ohkc_set_environment(quick);
    testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ohkc_in_use("/"), 2);
    ohkc_set_environment(saved);
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("online-helper: unable to connect to KEXT after loading\n"),
              std::string::npos)
        << text;
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    (void)kext_unload("com.example.other");
    ohkc_reset();
}

} // namespace
