// The Quick engine through the headless driver on every image of the
// repository and every bench volume: the acceptance routine (bytes, dates
// and modes kept, our check and the tools content, a second run that moves
// nothing, seeded aborts), and the placement: every fork that changed was
// fragmented and is now one extent outside the metadata zone; nothing else
// moved.
#include "bench_volumes.h"
#include "engine_acceptance.h"
#include "fixture_support.h"
#include "volume_checks.h"
#include "volume_verifier.h"

#include "JTApp/testing/JTTestSupport.h"
#include "libhfs/hfs_metadata_zone.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace engine_bench;

// One driver run of Quick on the image, sending "abort" once `abort_after`
// extents have moved. Answers the extents moved, -1 when the job failed.
int64_t runQuick(const std::string &image, uint64_t abort_after, std::string *error,
                 std::vector<std::string> *lines) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        *error = "pipe";
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        close(in[1]);
        close(out[0]);
        execl(DC_DRIVER, DC_DRIVER, "--image", image.c_str(), "--job", "defragment", "--engine",
              "quick", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    FILE *output = fdopen(out[0], "r");
    int64_t moves = 0;
    bool aborted = false, abortSent = false;
    char buffer[4096];
    lines->clear();
    while (fgets(buffer, sizeof buffer, output)) {
        const std::string line = buffer;
        if (line.find("diskController:defragMovedExtent:fromBlock:") != std::string::npos)
            ++moves;
        else if (line.find("diskController:progress:") == std::string::npos)
            lines->push_back(line);
        aborted |= line.find("diskController:didAbortJob:") != std::string::npos;
        if (abort_after && !abortSent && uint64_t(moves) >= abort_after) {
            (void)!write(in[1], "abort\n", 6);
            abortSent = true;
        }
    }
    fclose(output);
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || (aborted && abortSent))) return moves;
    // Why, always: how the driver ended, then what it said last.
    *error = "the job did not finish: the driver " +
             (WIFSIGNALED(status) ? "died of signal " + std::to_string(WTERMSIG(status))
                                  : "exited with status " + std::to_string(WEXITSTATUS(status))) +
             (abortSent ? (aborted ? " after it aborted" : " after the abort was sent") : "") +
             "; its last lines:";
    for (size_t i = lines->size() > 8 ? lines->size() - 8 : 0; i < lines->size(); ++i)
        *error += " " + (*lines)[i];
    return -1;
}

struct Fragments {
    uint32_t forks = 0, fragmented = 0;
    uint64_t extents = 0;
};

Fragments countFragments(const VolumeManifest &m) {
    Fragments f;
    auto add = [&](const ForkManifest &fork) {
        if (fork.extents.empty()) return;
        f.forks++;
        f.extents += fork.extents.size();
        f.fragmented += fork.extents.size() > 1;
    };
    for (const auto &[cnid, item] : m.items) {
        add(item.data);
        add(item.rsrc);
        for (const auto &[name, a] : item.attributes) add(a);
    }
    return f;
}

// Every fork whose extents changed was fragmented and is one extent after
// the zone now; "" when so.
std::string placementProblems(const VolumeManifest &before, const VolumeManifest &after,
                              uint32_t zoneEnd) {
    std::string out;
    auto same = [](const ForkManifest &a, const ForkManifest &b) {
        if (a.extents.size() != b.extents.size()) return false;
        for (size_t i = 0; i < a.extents.size(); i++)
            if (a.extents[i].startBlock != b.extents[i].startBlock ||
                a.extents[i].blockCount != b.extents[i].blockCount)
                return false;
        return true;
    };
    // An attribute's extents are never merged: moved, they lie one after
    // another.
    auto oneRun = [](const ForkManifest &f) {
        for (size_t i = 1; i < f.extents.size(); i++)
            if (uint64_t(f.extents[i - 1].startBlock) + f.extents[i - 1].blockCount !=
                f.extents[i].startBlock)
                return false;
        return !f.extents.empty();
    };
    auto check = [&](const std::string &what, const ForkManifest &was, const ForkManifest *now,
                     bool attribute) {
        if (!now || same(*now, was)) return;
        if (was.extents.size() < 2) out += what + ": moved though it was whole\n";
        if (attribute ? !oneRun(*now) : now->extents.size() != 1)
            out += what + ": moved but not into one run\n";
        else if (zoneEnd && now->extents[0].startBlock <= zoneEnd)
            out += what + ": moved into the metadata zone\n";
    };
    for (const auto &[cnid, item] : before.items) {
        auto it = after.items.find(cnid);
        if (it == after.items.end()) continue;
        const std::string path = item.paths.empty() ? std::to_string(cnid) : item.paths.front();
        check(path, item.data, &it->second.data, false);
        check(path + " (resource fork)", item.rsrc, &it->second.rsrc, false);
        for (const auto &[name, a] : item.attributes) {
            auto na = it->second.attributes.find(name);
            check(path + " attribute " + name, a,
                  na == it->second.attributes.end() ? nullptr : &na->second, true);
        }
    }
    return out;
}

// A run makes every move durable before the next: on a memory-backed
// folder the device flushes cost nothing, and the tests stay fast.
QByteArray memoryBackedTemp() {
    return access("/dev/shm", W_OK) == 0 ? QByteArray("/dev/shm") : qgetenv("TMPDIR");
}

// The routine's findings, without those the image had before any run (a
// reader's limits, repeated at every stage).
std::vector<std::string> newProblems(const AcceptanceReport &r) {
    std::set<std::string> known;
    for (const auto &p : r.problems)
        if (p.rfind("before: ", 0) == 0) known.insert(p.substr(8));
    std::vector<std::string> out;
    for (const auto &p : r.problems) {
        std::string what = p.substr(p.find(": ") + 2);
        if (what.rfind("unreadable: ", 0) == 0) what = what.substr(12);
        if (!known.count(what)) out.push_back(p);
    }
    return out;
}

std::vector<std::string> imageNames() {
    std::vector<std::string> names;
    for (const auto &n : hfs_test::fixture_names()) names.push_back("fixture-" + n);
    for (const auto &n : bench_volume_names()) names.push_back("bench-" + n);
    return names;
}

// Every image takes a minute under the sanitizers: the tests run one real
// image (the tight volume is run in-process); KORVANE_ENGINE_SOAK runs every
// image. The many-files image costs about five processor minutes there
// (seven verifications of 19 600 files and six driver runs of 8 458 moves),
// far beyond what CI gives a test.
bool runsHere(const std::string &name) {
    return std::getenv("KORVANE_ENGINE_SOAK") || name == "fixture-small-frag";
}

class QuickAcceptance : public ::testing::TestWithParam<std::string> {};

TEST_P(QuickAcceptance, PassesAndPlacesOnlyFragmentedForks) {
    ScopedEnvironment temp("TMPDIR", memoryBackedTemp());
    hfs_test::TempDir dir;
    const std::string name = GetParam();
    if (!runsHere(name)) GTEST_SKIP() << "set KORVANE_ENGINE_SOAK to run every image";
    std::string image, error;
    if (name.rfind("fixture-", 0) == 0) {
        image = hfs_test::decompress_fixture(name.substr(8), dir.path(), &error);
        ASSERT_FALSE(image.empty()) << error;
    } else {
        const std::string volume = name.substr(6);
        if (volume == "legacy" && hfs_test::find_tool("hformat").empty())
            GTEST_SKIP() << "hfsutils missing";
        image = dir.path() + "/" + volume + ".img";
        ASSERT_TRUE(write_bench_volume(volume, 1, image, &error)) << error;
    }
    if (name.size() > 8 && name.compare(name.size() - 8, 8, "-wrapped") == 0) {
        // The verifier reads a wrapper as the legacy volume it is: the
        // routine runs on the HFS+ volume inside it, copied out.
        ASSERT_TRUE(unwrap_image(image, dir.path() + "/embedded.img", &error)) << error;
        image = dir.path() + "/embedded.img";
    }
    uint32_t zoneEnd = 0;
    {
        OpenImage open(image, "r");
        ASSERT_TRUE(open.volume()) << open.error();
        uint32_t zone[6];
        hfs_get_metadata_zone(open.volume(), zone);
        zoneEnd = zone[HFS_ZONE_END];
    }
    std::vector<std::string> firstLines;
    bool first = true;
    auto run = [&](const std::string &at, uint64_t abort_after, std::string *why) -> int64_t {
        std::vector<std::string> lines;
        const int64_t moves = runQuick(at, abort_after, why, &lines);
        if (first) firstLines = lines;
        first = false;
        return moves;
    };
    AcceptanceOptions options;
    options.work_dir = dir.path();
    options.verify.tools = !hfs_test::find_tool("fls").empty();
    const AcceptanceReport r = run_acceptance(image, run, options);
    const std::vector<std::string> problems = newProblems(r);
    EXPECT_TRUE(problems.empty()) << r.text();
    EXPECT_EQ(r.second_moves, 0);
    EXPECT_EQ(placementProblems(r.before, r.after, zoneEnd), "");
    const Fragments before = countFragments(r.before), after = countFragments(r.after);
    std::cout << "[quick fragments] " << name << ": fragmented forks " << before.fragmented
              << " -> " << after.fragmented << " of " << before.forks << ", extents "
              << before.extents << " -> " << after.extents << ", moves " << r.first_moves
              << std::endl;
    int warnings = 0, failures = 0;
    for (const auto &l : firstLines) {
        warnings += l.find("withLevel: 1 Not enough contiguous free space") != std::string::npos;
        failures += l.find("DefragmentationDidFail") != std::string::npos;
    }
    EXPECT_EQ(failures, 0);
    if (name == "bench-tight") {
        // Warnings only: the largest fragmented file fits nowhere.
        EXPECT_GT(warnings, 0);
        EXPECT_GT(after.fragmented, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, QuickAcceptance, ::testing::ValuesIn(imageNames()),
                         [](const auto &info) {
                             std::string n = info.param;
                             for (char &c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

} // namespace
