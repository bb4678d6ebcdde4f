// The acceptance routine for "Metadata" and "Full Defrag", each run as a
// defragment job of the headless driver: on every image of testdata/hfsplus
// and every bench volume, every byte, date and mode stays, our check and the
// tools say what they said before, a second run finds almost nothing to do,
// and seeded aborts leave sound volumes. The fragment counts before and
// after are printed. CI runs the short variant: "Full Defrag" (both
// metadata runs and Optimize) on a journaled repository image with one
// abort seed; KORVANE_ENGINE_SOAK runs both engines on every image with
// every seed (the wrapped image's HFS+ volume copied out of its wrapper).
#include "bench_volumes.h"
#include "engine_acceptance.h"
#include "fixture_support.h"
#include "volume_verifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using namespace engine_bench;

// The ending that counts as a run on the tight volume: with 2% free no room
// outside the zone holds what the metadata step must clear out of it, and
// the run stops with code 5 ("insufficient contiguous free space") with the
// volume whole, which the routine then judges as after a success.
const char *const kNoRoomEnding = "diskControllerFailedToDefragment: code=5 ";

// One job of the driver with the engine; the moves it made, or -1. With
// `noRoomIsAnEnding` a job that stops for want of free space counts as run;
// `noRoomEndings` counts those; `sources` gets the block each moved extent
// came from, in order.
int64_t driverRun(const std::string &engine, const std::string &image, uint64_t abortAfter,
                  bool noRoomIsAnEnding, std::string *error, int *noRoomEndings = nullptr,
                  std::vector<uint32_t> *sources = nullptr) {
    std::vector<std::string> args = {DC_DRIVER,    "--image",  image, "--job",
                                     "defragment", "--engine", engine};
    if (abortAfter) {
        args.push_back("--abort-after");
        args.push_back(std::to_string(abortAfter));
    }
    const hfs_test::ToolResult r = hfs_test::run_tool(args);
    int64_t moves = 0;
    size_t at = 0;
    const std::string moved = "defragMovedExtent:fromBlock:";
    while ((at = r.out.find(moved, at)) != std::string::npos) {
        ++moves;
        at += moved.size();
        // " NEW FROM"
        if (sources) {
            const size_t from = r.out.find(' ', at + 1);
            sources->push_back(uint32_t(std::strtoul(r.out.c_str() + from, nullptr, 10)));
        }
    }
    const bool aborted = r.out.find("diskController:didAbortJob:") != std::string::npos;
    if (r.status == 0 || (abortAfter && aborted)) return moves;
    if (noRoomIsAnEnding && r.out.find(kNoRoomEnding) != std::string::npos) {
        if (noRoomEndings) ++*noRoomEndings;
        return moves;
    }
    const size_t tail = r.out.size() > 3000 ? r.out.size() - 3000 : 0;
    *error = "driver status " + std::to_string(r.status) + ": " + r.err + r.out.substr(tail);
    return -1;
}

struct Fragments {
    uint32_t fragmented = 0, forks = 0;
    uint64_t extents = 0;
};
Fragments fragmentsOf(const VolumeManifest &m) {
    Fragments f;
    auto count = [&](const ForkManifest &fork) {
        if (fork.extents.empty()) return;
        f.forks++;
        f.extents += fork.extents.size();
        if (fork.extents.size() > 1) f.fragmented++;
    };
    for (const auto &[cnid, item] : m.items) {
        count(item.data);
        count(item.rsrc);
        for (const auto &[name, attribute] : item.attributes) count(attribute);
    }
    return f;
}

// (engine, "fixture:NAME" or "bench:NAME")
using Case = std::tuple<std::string, std::string>;

class Acceptance : public ::testing::TestWithParam<Case> {};

// The routine's findings, without those the image had before any run (a
// reader's limits, repeated at every stage).
std::vector<std::string> newProblems(const AcceptanceReport &r) {
    std::set<std::string> known;
    for (const auto &p : r.problems)
        if (p.rfind("before: ", 0) == 0) known.insert(p.substr(8));
    std::vector<std::string> out;
    for (const auto &p : r.problems) {
        const std::string what = p.substr(p.find(": ") + 2);
        if (!known.count(what) && p.rfind("before: ", 0) != 0) out.push_back(p);
    }
    return out;
}

// Each case takes 30 to 60 processor seconds under the sanitizers, mostly
// in the verifications: CI runs one (the zone volume's layout has its own
// test).
bool inShortVariant(const std::string &engine, const std::string &volume) {
    return engine == "Full Defrag" && volume == "fixture:small-frag-journaled";
}

TEST_P(Acceptance, RunsSoundlyAndAbortsLeaveSoundVolumes) {
    const auto &[engine, volume] = GetParam();
    const bool soak = std::getenv("KORVANE_ENGINE_SOAK") != nullptr;
    if (!soak && !inShortVariant(engine, volume))
        GTEST_SKIP() << "set KORVANE_ENGINE_SOAK to run every image";
    // Every move is made durable before the next: on a memory-backed
    // folder the device flushes cost little.
    if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
    hfs_test::TempDir dir;
    std::string image, error;
    const std::string kind = volume.substr(0, volume.find(':'));
    const std::string name = volume.substr(volume.find(':') + 1);
    if (kind == "fixture") {
        image = hfs_test::decompress_fixture(name, dir.path(), &error);
        ASSERT_FALSE(image.empty()) << error;
    } else {
        image = dir.path() + "/" + name + ".img";
        if (name == "legacy" && hfs_test::find_tool("hformat").empty() &&
            !hfs_test::tools_required())
            GTEST_SKIP() << "hfsutils missing";
        ASSERT_TRUE(write_bench_volume(name, 1, image, &error)) << error;
    }
    if (name == "small-frag-wrapped") {
        ASSERT_TRUE(unwrap_image(image, dir.path() + "/embedded.img", &error)) << error;
        image = dir.path() + "/embedded.img";
    }
    AcceptanceOptions options;
    if (!soak) options.abort_seeds = {1};
    options.work_dir = dir.path();
    options.verify.tools = !hfs_test::find_tool("fls").empty();
    const bool noRoomIsAnEnding = name == "tight";
    int noRoomEndings = 0;
    const RunStep run = [&engine = engine, noRoomIsAnEnding, &noRoomEndings](
                            const std::string &img, uint64_t abortAfter, std::string *why) {
        return driverRun(engine, img, abortAfter, noRoomIsAnEnding, why, &noRoomEndings);
    };
    const AcceptanceReport r = run_acceptance(image, run, options);
    std::string found;
    for (const auto &p : newProblems(r)) found += p + "\n";
    // Aborts next to the journal's move, which seeded points seldom meet:
    // after the move before it, after its own and after the one behind it.
    const ItemManifest *journal = r.before.find("/.journal");
    if (soak && journal && !journal->data.extents.empty()) {
        const Baseline base = take_baseline(image, options.verify);
        const std::string work = dir.path() + "/journal.img";
        std::vector<uint32_t> sources;
        std::string why;
        ASSERT_TRUE(copy_image(image, work));
        ASSERT_GE(driverRun(engine, work, 0, noRoomIsAnEnding, &why, nullptr, &sources), 0) << why;
        const auto it =
            std::find(sources.begin(), sources.end(), journal->data.extents.front().startBlock);
        const uint64_t j = uint64_t(it - sources.begin()) + 1;
        for (uint64_t at = j > 1 ? j - 1 : 1; it != sources.end() && at <= j + 1; at++) {
            const std::string stage = "abort after " + std::to_string(at) + " (journal)";
            ASSERT_TRUE(copy_image(image, work));
            for (const uint64_t abortAfter : {at, uint64_t(0)}) {
                if (run(work, abortAfter, &why) < 0) {
                    found += stage + ": the run failed: " + why + "\n";
                    break;
                }
                // Less what the image showed before any run.
                for (const auto &p :
                     verify_image(work, base.manifest, base.tools, options.verify).problems)
                    if (std::find(r.problems.begin(), r.problems.end(), "before: " + p) ==
                        r.problems.end())
                        found += stage + (abortAfter ? "" : ", then completed") + ": " + p + "\n";
            }
        }
        if (it != sources.end())
            std::printf("%s on %s: journal moved by move %llu of %zu, aborted around it\n",
                        engine.c_str(), volume.c_str(), (unsigned long long)j, sources.size());
    }
    EXPECT_EQ(found, "");
    // A second run moves at most 1% of what the first moved.
    const uint64_t firstBytes = r.moved_bytes;
    EXPECT_LE(r.second_moved_bytes * 100, firstBytes)
        << "second run moved " << r.second_moved_bytes << " bytes after " << firstBytes;
    const Fragments before = fragmentsOf(r.before), after = fragmentsOf(r.after);
    std::printf("%s on %s: fragmented forks %u -> %u of %u, extents %llu -> %llu, moved %llu "
                "bytes in %lld extents, second run %llu bytes\n",
                engine.c_str(), volume.c_str(), before.fragmented, after.fragmented, after.forks,
                (unsigned long long)before.extents, (unsigned long long)after.extents,
                (unsigned long long)firstBytes, (long long)r.first_moves,
                (unsigned long long)r.second_moved_bytes);
    if (noRoomEndings)
        std::printf("%s on %s: %d runs stopped for want of free space (code 5)\n", engine.c_str(),
                    volume.c_str(), noRoomEndings);
}

std::vector<Case> cases() {
    std::vector<Case> out;
    for (const char *engine : {"Metadata", "Full Defrag"}) {
        for (const std::string &f : hfs_test::fixture_names())
            out.push_back({engine, "fixture:" + f});
        for (const std::string &b : bench_volume_names()) out.push_back({engine, "bench:" + b});
    }
    return out;
}

std::string caseName(const ::testing::TestParamInfo<Case> &info) {
    std::string s = std::get<0>(info.param) + "_" + std::get<1>(info.param);
    for (char &c : s)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return s;
}

INSTANTIATE_TEST_SUITE_P(Engines, Acceptance, ::testing::ValuesIn(cases()), caseName);

} // namespace
