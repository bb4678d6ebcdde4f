// The headless driver: every message printed with its thread, commands on
// standard input, and an image that is consistent while a run is paused.
#include "engine/testing/EngineTestSupport.h"

#include "bench_volumes.h"
#include "fixture_support.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "volume_checks.h"
#include "volume_verifier.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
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
    // Starts the child and keeps the parent's end of each pipe. If a pipe cannot be made, the
    // members keep their initial values, so readUntil returns false at once and the destructor has
    // nothing to close or wait for.
    explicit Driver(const std::vector<std::string> &args) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            // The child drops the parent's ends of both pipes. If it kept the write end of its own
            // standard input, that input could not reach its end when the parent closes it.
            close(in[1]);
            close(out[0]);
            // The pointers borrow the strings in args, of which the child has its own copy after
            // the fork. The null pointer pushed last is how execv finds the end of the array.
            std::vector<char *> argv{const_cast<char *>(DC_DRIVER)};
            for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(DC_DRIVER, argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and stdio buffers
            // inherited from the test process, and finish then returns 127.
            _exit(127);
        }
        // With out[1] still open in the parent, fgets would go on waiting after the child has
        // exited, as the pipe would still have a writer.
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        // The stream takes over the descriptor, so fclose in the destructor closes both.
        output_ = fdopen(out[0], "r");
    }
    // Closes the pipes before waiting, so a child still reading commands meets the end of its
    // input. The wait is skipped once finish has reaped the child, which a status_ of 0 or more
    // shows.
    ~Driver() {
        if (input_ >= 0) close(input_);
        if (output_) fclose(output_);
        if (pid_ > 0 && status_ < 0) waitpid(pid_, nullptr, 0);
    }
    void send(const std::string &command) {
        // The newline ends the command, as the driver takes its input line by line.
        const std::string line = command + "\n";
        (void)!write(input_, line.data(), line.size());
    }
    // The next line holding `text`; false at the end of the output.
    bool readUntil(const std::string &text) {
        // Blocks until a line arrives or the output ends. Each line read is kept in lines, the
        // matching one too, so the next call starts after it. A line of 4096 characters or more is
        // stored in several pieces.
        char buffer[4096];
        while (output_ && fgets(buffer, sizeof buffer, output_)) {
            lines.emplace_back(buffer);
            if (lines.back().find(text) != std::string::npos) return true;
        }
        return false;
    }
    int finish() {
        // This text is not expected in the output, so the call reads to the end and collects the
        // rest in lines. Draining comes before waitpid, since a child blocked on a full pipe could
        // not exit. The input stays open until then, so the driver does not meet its end in
        // mid-run.
        readUntil("\x01never");
        close(input_);
        input_ = -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        // An exit code is 0 to 255. A child ended by a signal has none and is given 128, which the
        // tests' expected 0 or 1 cannot match.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        return status_;
    }
    // The output read so far, in order, each entry with its newline when it fits the buffer.
    std::vector<std::string> lines;

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    FILE *output_ = nullptr;
    // Stays -1 until finish has reaped the child.
    int status_ = -1;
};

// What the independent readers say of an image, per-file runs limited to a
// sample of files; "" when they agree with our reader.
std::string toolOpinion(const std::string &image) {
    // An image that does not open gives the reason as its opinion, so two unreadable images could
    // compare equal. That is why expectConsistent first asserts that the image opens.
    std::string why;
    auto holder = engine_test::openHolder(image, "r", &why);
    if (!holder) return why;
    static const std::set<uint32_t> sample = {16, 17, 18, 19, 20, 25, 30, 40, 50, 60};
    return hfs_test::check_with_tools(image, holder->hfsVolume(), &sample);
}

// Our check passes, and the readers say of the image what they said of it
// before the run.
void expectConsistent(const std::string &image, const std::string &before) {
    // The opinion is compared with the earlier one and not with "", so a remark the tools already
    // made about the untouched image does not count against the run. A failed assertion here
    // returns from this helper only, and the calling test goes on.
    std::string why;
    auto holder = engine_test::openHolder(image, "r", &why);
    ASSERT_TRUE(holder) << why;
    // Clears older errors, so that the message printed on failure belongs to this check.
    hfs_error_clear();
    EXPECT_EQ(hfs_check_volume(holder->hfsVolume(), 0, 1), 0) << hfs_test::last_message();
    // Our handle goes first, as toolOpinion opens the image for itself.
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
    // Keeps the bracketed message lines, less the kinds this test does not pin down. "[Worker]"
    // and its space take 9 characters, so "[Worker] diskControllerDidFinish: ..." becomes
    // "diskControllerDidFinish:". A message from another thread gets a prefix that makes the
    // comparison below fail.
    for (const auto &l : driver.lines)
        if (l.find("gotExtent") == std::string::npos && l.find("progress") == std::string::npos &&
            l.find("operationText") == std::string::npos && l.rfind("[Compression]", 0) != 0 &&
            l.rfind("[", 0) == 0)
            main.push_back(l.substr(0, l.find_first_of(" \n")) == "[Worker]"
                               ? l.substr(9, l.find_first_of(" \n", 9) - 9)
                               : "(not on the worker) " + l);
    // The whole sequence must match in order and number: a repeated, absent or swapped message
    // fails. The statistics update is expected twice while the bitmap is read.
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
    // Taken before the driver starts, as the run changes the image in place.
    const std::string before = toolOpinion(image);
    Driver driver({"--image", image, "--job", "defragment", "--engine", "shuffle", "--mounted"});
    // The pause is sent only once the engine has begun its moves, so that it lands in the middle
    // of the work and not in the opening steps.
    ASSERT_TRUE(driver.readUntil("diskControllerWillDefragAt:"));
    driver.send("pause");
    ASSERT_TRUE(driver.readUntil("diskControllerDidPause:"));
    // While paused, a copy of the device is what another program sees.
    const std::string copy = dir.path() + "/paused.img";
    // The copy may be made only after DidPause has been read, because until then the worker can
    // still be writing.
    ASSERT_TRUE(engine_bench::copy_image(image, copy));
    auto listing = hfs_test::run_tool({"fls", "-r", copy});
    EXPECT_EQ(listing.status, 0) << listing.err;
    EXPECT_FALSE(listing.out.empty());
    expectConsistent(copy, before);
    driver.send("resume");
    EXPECT_EQ(driver.finish(), 0);
    bool resumed = false, finished = false;
    for (const auto &l : driver.lines) {
        // The match must be at position 0, so the message counts only when it was sent on the
        // worker. The loop also covers the lines that the readUntil calls stored earlier.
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
    // An aborted job exits with 1, where a finished one exits with 0.
    EXPECT_EQ(driver.finish(), 1);
    // The job's last message, then the summary.
    std::string lastMessage, summary;
    // Each bracketed line replaces the one before, which leaves the last message. The other lines
    // are joined with their newlines, which gives the summary back as it was printed.
    for (const auto &l : driver.lines) {
        if (l.rfind("[", 0) == 0)
            lastMessage = l;
        else
            summary += l;
    }
    EXPECT_NE(lastMessage.rfind("diskController:didAbortJob:"), std::string::npos);
    // Searching backwards from position 0 can match only at the start, so the summary has to open
    // with this line.
    EXPECT_EQ(summary.rfind("dc_driver: aborted\n", 0), 0u) << summary;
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
    // Accepts a failure of whichever step, as only the start of the message's name is looked for.
    for (const auto &l : driver.lines)
        failed |= l.find("diskControllerFailedTo") != std::string::npos;
    EXPECT_TRUE(failed);
    EXPECT_EQ(driver.lines.back().find("DidFinish"), std::string::npos);
}

// A sample image of the repository, decompressed into `dir`.
std::string sampleImage(const hfs_test::TempDir &dir, const std::string &name) {
    // Returns an empty path when the command fails, for instance when zstd is not installed, so
    // callers assert that the path is not empty before using it.
    const std::string path = dir.path() + "/" + name + ".img";
    const std::string cmd = "zstd -q -d -o '" + path +
                            "' '" KORVANE_SOURCE_DIR "/testdata/hfsplus/" + name + ".img.zst'";
    return std::system(cmd.c_str()) == 0 ? path : std::string();
}

// Runs the driver to its end without sending commands, and gives its exit status, standard output
// and standard error apart. The program's path goes first, as run_tool expects it there.
hfs_test::ToolResult runDriver(std::vector<std::string> args) {
    args.insert(args.begin(), DC_DRIVER);
    return hfs_test::run_tool(args);
}

TEST(DcDriver, BadInputIsRefusedWithTheValidChoicesAndNothingWritten) {
    hfs_test::TempDir dir;
    const std::string image = sampleImage(dir, "hfsx-case");
    ASSERT_FALSE(image.empty());
    const std::string zeros = dir.path() + "/zeros.img";
    {
        // One MiB of zero bytes, in which there is no volume to open. The file is closed before
        // the driver runs, so the stdio buffer has reached it.
        FILE *f = fopen(zeros.c_str(), "wb");
        ASSERT_TRUE(f);
        const std::vector<char> block(1 << 20, 0);
        ASSERT_EQ(fwrite(block.data(), 1, block.size(), f), block.size());
        fclose(f);
    }
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> said; // on standard error
    };
    // Most cases are near misses, such as "Optimise" for "Optimize", and the refusal has to quote
    // valid names. In the selection case /Frag.dat exists, and the one unknown path is enough to
    // refuse the whole command.
    const std::vector<Case> cases = {
        {{"--image", image, "--job", "defragment", "--engine", "Optimise"},
         {"unknown engine \"Optimise\"", "\"Optimize\"", "\"Full Defrag\"", "\"Selected Files\"",
          "\"compact-ordered\""}},
        {{"--image", image, "--job", "defragment", "--engine", "Compact", "--param",
          "kCompactLimits=10"},
         {"unknown option key \"kCompactLimits\"", "\"kCompactLimit\"",
          "\"kOptimizeUsePerClassSort\""}},
        {{"--image", image, "--job", "defragment", "--engine", "Selected Files", "--select",
          "/Frag.dat", "--select", "/no/such.file"},
         {"no file /no/such.file"}},
        {{"--image", image, "--job", "defragment", "--engine", "Optimize", "--select", "/Frag.dat"},
         {"--select is for the engine \"Selected Files\""}},
        {{"--image", image, "--job", "defrag"}, {"unknown job \"defrag\"", "\"defragment\""}},
        {{"--image", image, "--job", "defragment", "--fail-writes", "12x"}, {"usage:"}},
        {{"--image", zeros, "--job", "defragment", "--engine", "Full Defrag"},
         {"cannot open the volume in " + zeros + ": ", "hfs_open failed"}},
    };
    // Both images are read before the first case and compared after each one, whichever of them
    // the command named.
    std::string imageBytes, zeroBytes;
    ASSERT_TRUE(hfs_test::read_file(image, &imageBytes));
    ASSERT_TRUE(hfs_test::read_file(zeros, &zeroBytes));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        const hfs_test::ToolResult r = runDriver(c.args);
        // Status 2 is for a command refused before a job starts, apart from the 1 of a job that
        // failed or was aborted.
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        for (const std::string &text : c.said)
            EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
        // No job ran.
        EXPECT_EQ(r.out.find("diskControllerWillOpenDisk:"), std::string::npos) << r.out;
        std::string now;
        ASSERT_TRUE(hfs_test::read_file(image, &now));
        // Compared through a bool, so that a failure does not print the whole image.
        EXPECT_TRUE(now == imageBytes);
        ASSERT_TRUE(hfs_test::read_file(zeros, &now));
        EXPECT_TRUE(now == zeroBytes);
    }
}

TEST(DcDriver, SelectedFilesTakesTheSelectionAndTheSummaryTellsWhatMoved) {
    hfs_test::TempDir dir;
    const std::string image = sampleImage(dir, "hfsx-case");
    ASSERT_FALSE(image.empty());
    const engine_bench::Baseline before = engine_bench::take_baseline(image);
    ASSERT_EQ(before.error, "");
    const engine_bench::ItemManifest *frag = before.manifest.find("/Frag.dat");
    ASSERT_TRUE(frag);
    // The file has to start out in several extents, or finding it in one afterwards would prove
    // nothing.
    ASSERT_GT(frag->data.extents.size(), 1u);
    // Measures the image as it is at the time of the call, so it is called once before the run and
    // once after. A volume that does not open gives empty statistics.
    auto stats = [&](const engine_bench::VolumeManifest &m) {
        engine_bench::OpenImage open(image, "r");
        return open.volume() ? engine_bench::volume_stats(open.volume(), m)
                             : engine_bench::VolumeStats{};
    };
    const engine_bench::VolumeStats a = stats(before.manifest);
    const hfs_test::ToolResult r = runDriver({"--image", image, "--job", "defragment", "--engine",
                                              "Selected Files", "--select", "/Frag.dat"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const engine_bench::Verdict v =
        engine_bench::verify_image(image, before.manifest, before.tools);
    EXPECT_TRUE(v.ok()) << v.text();
    // The selected file alone is whole now.
    EXPECT_EQ(v.manifest.find("/Frag.dat")->data.extents.size(), 1u);
    // The two paths differ only in case and name two files on this volume. The one not selected
    // must still be in pieces, which shows that the selection was matched by exact case.
    EXPECT_GT(v.manifest.find("/frag.dat")->data.extents.size(), 1u);
    const engine_bench::VolumeStats b = stats(v.manifest);
    // The summary, the last lines of the output.
    EXPECT_NE(r.out.find("dc_driver: finished\n"), std::string::npos) << r.out;
    // The leading newline ties the search to the start of a line. sscanf then reads from there and
    // returns how many numbers it converted.
    const size_t movesAt = r.out.find("\nmoves: ");
    ASSERT_NE(movesAt, std::string::npos) << r.out;
    unsigned long long moves = 0, bytes = 0;
    ASSERT_EQ(sscanf(r.out.c_str() + movesAt, "\nmoves: %llu, bytes moved: %llu", &moves, &bytes),
              2);
    EXPECT_GT(moves, 0u);
    // A lower bound, as the two manifests show only where the data lay before and after the run.
    EXPECT_GE(bytes, engine_bench::moved_bytes(before.manifest, v.manifest));
    // The summary counts files, with korvanectl's rule: the selected one is
    // no longer among them.
    const size_t countAt = r.out.find("\nfragmented files: ");
    ASSERT_NE(countAt, std::string::npos) << r.out;
    unsigned long long fragmentedBefore = 0, files = 0, fragmentedAfter = 0;
    ASSERT_EQ(sscanf(r.out.c_str() + countAt, "\nfragmented files: %llu of %llu before, %llu after",
                     &fragmentedBefore, &files, &fragmentedAfter),
              3)
        << r.out;
    EXPECT_GT(files, fragmentedBefore);
    // Exactly one file leaves the count: 5 before would have to give 4 after.
    EXPECT_EQ(fragmentedAfter + 1, fragmentedBefore) << r.out;
    EXPECT_EQ(b.fragmented_forks + 1, a.fragmented_forks);
    // The expected line is built from the test's own measurements, so the driver's counts must
    // agree with them to the digit.
    EXPECT_NE(r.out.find("free runs: " + std::to_string(a.free_runs) + " before, " +
                         std::to_string(b.free_runs) + " after\n"),
              std::string::npos)
        << r.out;
}

// On a wrapped volume the driver reads the files, the summary's counts and
// the block size of the volume inside the wrapper, as the engines do: a
// selected file is found, and what moved is told in that volume's blocks.
// A selected hard link stands for the file it names, whose fork is
// gathered.
TEST(DcDriver, SelectionsInsideAWrapperAndThroughAHardLinkReachTheirFile) {
    struct Case {
        const char *image, *select;
    } cases[] = {{"small-frag-wrapped", "/heavy/h09.dat"}, {"small-frag", "/hardlink-to-f000.bin"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.image);
        hfs_test::TempDir dir;
        const std::string image = sampleImage(dir, c.image);
        ASSERT_FALSE(image.empty());
        const hfs_test::ToolResult r =
            runDriver({"--image", image, "--job", "defragment", "--engine", "Selected Files",
                       "--select", c.select});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        unsigned long long moves = 0, bytes = 0, before = 0, files = 0, after = 0;
        const size_t movesAt = r.out.find("\nmoves: ");
        ASSERT_NE(movesAt, std::string::npos) << r.out;
        // One format covers two neighbouring lines of the summary, and all five numbers must be
        // converted.
        ASSERT_EQ(sscanf(r.out.c_str() + movesAt,
                         "\nmoves: %llu, bytes moved: %llu\nfragmented files: %llu of %llu "
                         "before, %llu after",
                         &moves, &bytes, &before, &files, &after),
                  5)
            << r.out;
        EXPECT_GT(moves, 0u);
        EXPECT_GT(bytes, 0u);
        // 32ull << 20 is 33554432 bytes. A total worked out with too large a block size could go
        // past it.
        EXPECT_LT(bytes, 32ull << 20); // no more than the image holds
        EXPECT_GT(before, 0u);
        // The selected file, or the one the link names, must be the only file to leave the count.
        EXPECT_EQ(after + 1, before);
    }
}

} // namespace
