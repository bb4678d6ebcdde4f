// "Quick (on-line)" end to end: the headless driver runs the engine on a
// mounted volume of our mount table, and the helper program rewrites each
// fragmented file through "online_defrag". Fewer fragments, every file's
// bytes and record kept (our check, the allocation check and the outside
// readers), the free-block set equal to the image's allocation file after
// each file, and an abort that stops between two files.
#include "JTApp/testing/JTTestSupport.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "volume_checks.h"
#include "volume_manifest.h"
#include "volume_verifier.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <grp.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using hfs_test::ImageBuilder;

// The helper grants its rights only to root or a member of group sudo.
bool mayBeGranted() {
    if (geteuid() == 0) return true;
    const group *sudo = getgrnam("sudo");
    if (!sudo) return false;
    gid_t groups[256];
    const int n = getgroups(256, groups);
    for (int i = 0; i < n; ++i)
        if (groups[i] == sudo->gr_gid) return true;
    return false;
}

// Eight fragmented files (two with resource forks, one in a folder), a
// whole one and an empty one.
std::string writeVolume(const std::string &dir, std::string *error) {
    hfs_test::BuilderOptions o;
    o.size = 8 << 20;
    ImageBuilder b(o);
    const uint32_t folder = b.add_folder(ImageBuilder::kRoot, "docs");
    for (int i = 0; i < 8; ++i) {
        const uint32_t file =
            b.add_file(i < 4 ? ImageBuilder::kRoot : folder, "f" + std::to_string(i),
                       hfs_test::pattern(5 * 4096 - 100 * i, 10 + i), {2, 1, 2});
        if (i % 4 == 1) b.set_resource_fork(file, hfs_test::pattern(3 * 4096, 30 + i), {1, 2});
    }
    b.add_file(ImageBuilder::kRoot, "whole", hfs_test::pattern(4 * 4096, 40), {4});
    b.add_file(ImageBuilder::kRoot, "empty", "");
    const std::string image = dir + "/v.img";
    return b.write(image, error) ? image : "";
}

struct DriverRun {
    int status = -1;
    std::vector<std::string> lines;
    int count(const std::string &text) const {
        int n = 0;
        for (const auto &l : lines) n += l.find(text) != std::string::npos;
        return n;
    }
    std::string line(const std::string &start) const {
        for (const auto &l : lines)
            if (l.rfind(start, 0) == 0) return l;
        return "";
    }
};

// One defragment job of "Quick (on-line)" through the helper program;
// with `abortAfterFirst` "abort" goes to the driver once a file is done.
DriverRun runDriver(const std::string &image, bool abortAfterFirst) {
    DriverRun run;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return run;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        close(in[1]);
        close(out[0]);
        execl(DC_DRIVER, DC_DRIVER, "--image", image.c_str(), "--job", "defragment", "--mounted",
              "--engine", "Quick (on-line)", "--helper", KORVANE_TEST_HELPER,
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    FILE *output = fdopen(out[0], "r");
    char buffer[4096];
    bool sent = false;
    while (fgets(buffer, sizeof buffer, output)) {
        run.lines.emplace_back(buffer);
        if (abortAfterFirst && !sent &&
            run.lines.back().find("diskControllerDidDefragmentFileWithID:") != std::string::npos) {
            (void)!write(in[1], "abort\n", 6);
            sent = true;
        }
    }
    fclose(output);
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return run;
}

uint32_t fragmentedFiles(const engine_bench::VolumeManifest &m) {
    uint32_t n = 0;
    for (const auto &[cnid, item] : m.items)
        n += item.data.extents.size() > 1 || item.rsrc.extents.size() > 1;
    return n;
}

class OnlineQuickDriver : public testing::Test {
  protected:
    void SetUp() override {
        if (!mayBeGranted()) GTEST_SKIP() << "the helper grants rights only to root or sudo";
        std::string error;
        image = writeVolume(dir.path(), &error);
        ASSERT_FALSE(image.empty()) << error;
        options.tools = !hfs_test::find_tool("fls").empty();
        // The outside readers' per-file runs cost most of the test: the
        // files with most extents are enough.
        options.tool_sample = 3;
        if (!options.tools && hfs_test::tools_required()) FAIL() << "missing tool: fls";
        before = engine_bench::take_baseline(image, options);
        ASSERT_EQ(before.error, "");
        ASSERT_EQ(fragmentedFiles(before.manifest), 8u);
    }
    // Our check, the allocation check, every file's bytes and record, and
    // the outside readers saying what they said before.
    engine_bench::VolumeManifest expectSound() {
        const engine_bench::Verdict v =
            engine_bench::verify_image(image, before.manifest, before.tools, options);
        EXPECT_TRUE(v.ok()) << v.text();
        return v.manifest;
    }

    // Device flushes cost nothing on a memory-backed folder.
    ScopedEnvironment temp{"TMPDIR", access("/dev/shm", W_OK) == 0 ? QByteArray("/dev/shm")
                                                                   : qgetenv("TMPDIR")};
    hfs_test::TempDir dir;
    std::string image;
    engine_bench::VerifyOptions options;
    engine_bench::Baseline before;
};

TEST_F(OnlineQuickDriver, DefragmentsEveryFragmentedFileThroughTheHelper) {
    const DriverRun run = runDriver(image, false);
    std::string all;
    for (const auto &l : run.lines) all += l;
    ASSERT_EQ(run.status, 0) << all;
    EXPECT_EQ(run.line("dc_driver: "), "dc_driver: finished\n");
    const std::string fragmented = run.line("fragmented files: ");
    EXPECT_EQ(fragmented.rfind("fragmented files: 8 of ", 0), 0u) << all;
    EXPECT_NE(fragmented.find(" before, 0 after\n"), std::string::npos) << all;
    // After each file the free-block set was the image's allocation file.
    EXPECT_EQ(run.count("diskControllerDidDefragmentFileWithID:"), 8);
    EXPECT_EQ(run.line("free set checks: "), "free set checks: 8, differing: 0\n") << all;
    // The window heard where each file went.
    EXPECT_GE(run.count("diskController:defragUpdatedExtentAt:"), 8 * 2);
    const engine_bench::VolumeManifest after = expectSound();
    EXPECT_EQ(fragmentedFiles(after), 0u);
}

TEST_F(OnlineQuickDriver, AnAbortStopsBetweenTwoFiles) {
    const DriverRun run = runDriver(image, true);
    std::string all;
    for (const auto &l : run.lines) all += l;
    EXPECT_EQ(run.line("dc_driver: "), "dc_driver: aborted\n") << all;
    const int done = run.count("diskControllerDidDefragmentFileWithID:");
    EXPECT_GE(done, 1);
    EXPECT_LT(done, 8) << all;
    EXPECT_EQ(run.line("free set checks: "),
              "free set checks: " + std::to_string(done) + ", differing: 0\n");
    // Each file was rewritten whole or not at all.
    const engine_bench::VolumeManifest after = expectSound();
    int whole = 0;
    for (const auto &[cnid, was] : before.manifest.items) {
        const auto now = after.items.find(cnid);
        ASSERT_NE(now, after.items.end());
        const bool moved = !(now->second.data == was.data && now->second.rsrc == was.rsrc);
        if (!moved) continue;
        EXPECT_LE(now->second.data.extents.size(), 1u);
        EXPECT_LE(now->second.rsrc.extents.size(), 1u);
        ++whole;
    }
    EXPECT_EQ(whole, done);
}

} // namespace
