// The headless driver: every message printed with its thread, commands on
// standard input, and an image that is consistent while a run is paused.
#include "engine/testing/EngineTestSupport.h"

#include "bench_volumes.h"
#include "fixture_support.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "volume_checks.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The driver as a child with a pipe to its standard input and one from its
// standard output.
class Driver {
  public:
    explicit Driver(const std::vector<std::string> &args) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            close(in[1]);
            close(out[0]);
            std::vector<char *> argv{const_cast<char *>(DC_DRIVER)};
            for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(DC_DRIVER, argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = fdopen(out[0], "r");
    }
    ~Driver() {
        if (input_ >= 0) close(input_);
        if (output_) fclose(output_);
        if (pid_ > 0 && status_ < 0) waitpid(pid_, nullptr, 0);
    }
    void send(const std::string &command) {
        const std::string line = command + "\n";
        (void)!write(input_, line.data(), line.size());
    }
    // The next line holding `text`; false at the end of the output.
    bool readUntil(const std::string &text) {
        char buffer[4096];
        while (output_ && fgets(buffer, sizeof buffer, output_)) {
            lines.emplace_back(buffer);
            if (lines.back().find(text) != std::string::npos) return true;
        }
        return false;
    }
    int finish() {
        readUntil("\x01never");
        close(input_);
        input_ = -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        return status_;
    }
    std::vector<std::string> lines;

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    FILE *output_ = nullptr;
    int status_ = -1;
};

// What the independent readers say of an image, per-file runs limited to a
// sample of files; "" when they agree with our reader.
std::string toolOpinion(const std::string &image) {
    std::string why;
    auto holder = engine_test::openHolder(image, "r", &why);
    if (!holder) return why;
    static const std::set<uint32_t> sample = {16, 17, 18, 19, 20, 25, 30, 40, 50, 60};
    return hfs_test::check_with_tools(image, holder->hfsVolume(), &sample);
}

// Our check passes, and the readers say of the image what they said of it
// before the run.
void expectConsistent(const std::string &image, const std::string &before) {
    std::string why;
    auto holder = engine_test::openHolder(image, "r", &why);
    ASSERT_TRUE(holder) << why;
    hfs_error_clear();
    EXPECT_EQ(hfs_check_volume(holder->hfsVolume(), 0, 1), 0) << hfs_test::last_message();
    holder.reset();
    EXPECT_EQ(toolOpinion(image), before);
}

TEST(DcDriver, ReadPrintsEveryMessageWithItsThread) {
    hfs_test::TempDir dir;
    const std::string image = dir.path() + "/v.img";
    std::string error;
    ASSERT_TRUE(engine_bench::write_bench_volume("no-attributes", 1, image, &error)) << error;
    Driver driver({"--image", image, "--job", "read"});
    EXPECT_EQ(driver.finish(), 0);
    std::vector<std::string> main;
    for (const auto &l : driver.lines)
        if (l.find("gotExtent") == std::string::npos && l.find("progress") == std::string::npos &&
            l.find("operationText") == std::string::npos && l.rfind("[Compression]", 0) != 0)
            main.push_back(l.substr(0, l.find_first_of(" \n")) == "[Worker]"
                               ? l.substr(9, l.find_first_of(" \n", 9) - 9)
                               : "(not on the worker) " + l);
    EXPECT_EQ(main, (std::vector<std::string>{
                        "diskControllerWillOpenDisk:",
                        "openFileDescriptorForDiskController:withName:forWriting:",
                        "diskControllerDidOpenDisk:", "diskControllerWillReadBitmap:",
                        "diskControllerUpdatedStatistics:", "diskControllerUpdatedStatistics:",
                        "diskControllerDidReadBitmap:", "diskControllerWillCompileClassifier:",
                        "diskControllerDidCompileClassifier:", "diskControllerWillReadExtents:",
                        "diskControllerDidReadExtents:", "diskControllerWillFindMostFragmented:",
                        "diskControllerDidFindMostFragmented:", "diskControllerDidFinish:"}));
}

TEST(DcDriver, PausedRunLeavesAConsistentImage) {
    HFS_REQUIRE_TOOL("fls");
    hfs_test::TempDir dir;
    const std::string image = dir.path() + "/v.img";
    std::string error;
    ASSERT_TRUE(engine_bench::write_bench_volume("no-attributes", 5, image, &error)) << error;
    const std::string before = toolOpinion(image);
    Driver driver({"--image", image, "--job", "defragment", "--engine", "shuffle", "--mounted"});
    ASSERT_TRUE(driver.readUntil("diskControllerWillDefragAt:"));
    driver.send("pause");
    ASSERT_TRUE(driver.readUntil("diskControllerDidPause:"));
    // While paused, a copy of the device is what another program sees.
    const std::string copy = dir.path() + "/paused.img";
    ASSERT_TRUE(engine_bench::copy_image(image, copy));
    auto listing = hfs_test::run_tool({"fls", "-r", copy});
    EXPECT_EQ(listing.status, 0) << listing.err;
    EXPECT_FALSE(listing.out.empty());
    expectConsistent(copy, before);
    driver.send("resume");
    EXPECT_EQ(driver.finish(), 0);
    bool resumed = false, finished = false;
    for (const auto &l : driver.lines) {
        resumed |= l.find("[Worker] diskControllerDidResume:") == 0;
        finished |= l.find("[Worker] diskControllerDidFinish:") == 0;
    }
    EXPECT_TRUE(resumed);
    EXPECT_TRUE(finished);
    expectConsistent(image, before);
}

TEST(DcDriver, AbortFromStandardInputEndsTheJobAsAborted) {
    hfs_test::TempDir dir;
    const std::string image = dir.path() + "/v.img";
    std::string error;
    ASSERT_TRUE(engine_bench::write_bench_volume("no-attributes", 6, image, &error)) << error;
    const std::string before = toolOpinion(image);
    Driver driver({"--image", image, "--job", "defragment", "--engine", "shuffle"});
    ASSERT_TRUE(driver.readUntil("diskControllerWillDefragAt:"));
    driver.send("abort");
    EXPECT_EQ(driver.finish(), 1);
    EXPECT_NE(driver.lines.back().find("diskController:didAbortJob:"), std::string::npos);
    expectConsistent(image, before);
}

TEST(DcDriver, FaultCacheUnderTheChunkCache) {
    hfs_test::TempDir dir;
    const std::string image = dir.path() + "/v.img";
    std::string error;
    ASSERT_TRUE(engine_bench::write_bench_volume("no-attributes", 1, image, &error)) << error;
    // The first blocks fail: the volume header cannot be read, the open
    // fails, and the job ends with that failure and no finish.
    Driver driver({"--image", image, "--job", "read", "--fail-reads", "0", "--fail-reads", "1",
                   "--fail-reads", "2", "--fail-reads", "3"});
    EXPECT_EQ(driver.finish(), 1);
    bool failed = false;
    for (const auto &l : driver.lines)
        failed |= l.find("diskControllerFailedTo") != std::string::npos;
    EXPECT_TRUE(failed);
    EXPECT_EQ(driver.lines.back().find("DidFinish"), std::string::npos);
}

} // namespace
