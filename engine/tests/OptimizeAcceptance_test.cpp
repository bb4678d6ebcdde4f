// The optimising engine end to end: the headless driver runs "Optimize" on
// every image of the repository and every bench volume through the
// acceptance routine (contents, metadata, our check and the tools; a second
// run; seeded aborts), and the layout it leaves is checked: each file in one
// run from data fork to attributes, gaps only where something stayed put,
// locked files and the zone's trees in place, the allocation hint at the
// largest free run.
#include "engine/testing/EngineTestSupport.h"
#include "engine/testing/ServicesTestSupport.h"

#include "bench_volumes.h"
#include "engine_acceptance.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "volume_checks.h"
#include "volume_manifest.h"
#include "volume_verifier.h"

#include "libfsutils/cache.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_metadata_zone.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <unistd.h>

namespace {

using namespace engine_bench;

// A folder for the images the runs write, in memory where the system has
// room for it: a run makes every move durable, and on a disk the flushes
// would take most of the time.
class RunDir {
  public:
    RunDir() {
        const char *tmp = std::getenv("TMPDIR");
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp && *tmp ? tmp : "/tmp";
        std::string pattern = base + "/korvane-optimize-XXXXXX";
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~RunDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    RunDir(const RunDir &) = delete;
    RunDir &operator=(const RunDir &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

struct DriverRun {
    int status = -1;
    std::string out, err;
    int64_t moves = 0;
    bool aborted = false;
    bool has(const std::string &text) const {
        return out.find(text) != std::string::npos || err.find(text) != std::string::npos;
    }
};

DriverRun runOptimize(const std::string &image, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{DC_DRIVER,    "--image",  image,     "--job",
                                  "defragment", "--engine", "Optimize"};
    args.insert(args.end(), extra.begin(), extra.end());
    hfs_test::ToolResult r = hfs_test::run_tool(args);
    DriverRun run{r.status, r.out, r.err};
    for (size_t at = 0;
         (at = r.out.find("diskController:defragMovedExtent:", at)) != std::string::npos; ++at)
        ++run.moves;
    run.aborted = run.has("diskController:didAbortJob:");
    return run;
}

// The last lines of a run's output, for messages.
std::string tail(const DriverRun &run) {
    const size_t from = run.out.size() > 1500 ? run.out.size() - 1500 : 0;
    return run.out.substr(from) + run.err;
}

using Places = std::vector<std::pair<uint32_t, std::string>>;

// `count` files "/c0".. of four blocks (patterns from `seed`) on a new
// volume at `image`, laid out by a first Optimize run: their places in
// layout order; empty, with `error` set, when anything fails.
Places layOutFourBlockFiles(const std::string &image, int count, uint32_t seed, Baseline *base,
                            std::string *error) {
    hfs_test::BuilderOptions o;
    o.size = 64 << 20;
    hfs_test::ImageBuilder b(o);
    for (int i = 0; i < count; ++i)
        b.add_file(hfs_test::ImageBuilder::kRoot, "c" + std::to_string(i),
                   hfs_test::pattern(4 * 4096, seed + uint32_t(i)));
    if (!b.write(image, error)) return {};
    *base = take_baseline(image, {false});
    if (!base->error.empty()) {
        *error = base->error;
        return {};
    }
    const DriverRun run = runOptimize(image);
    if (run.status != 0) {
        *error = tail(run);
        return {};
    }
    const Verdict v = verify_image(image, base->manifest, base->tools, {false});
    if (!v.ok()) {
        *error = v.text();
        return {};
    }
    Places places;
    for (int i = 0; i < count; ++i) {
        const std::string path = "/c" + std::to_string(i);
        if (v.manifest.find(path)->data.extents.size() != 1) {
            *error = path + " is not one extent";
            return {};
        }
        places.push_back({v.manifest.find(path)->data.extents[0].startBlock, path});
    }
    std::sort(places.begin(), places.end());
    return places;
}

// Each file is one extent at its place.
void expectAtTheirPlaces(const Verdict &v, const Places &places) {
    for (const auto &[place, path] : places) {
        ASSERT_EQ(v.manifest.find(path)->data.extents.size(), 1u) << path;
        EXPECT_EQ(v.manifest.find(path)->data.extents[0].startBlock, place) << path;
    }
}

// The routine's run step through the driver.
int64_t driverStep(const std::string &image, uint64_t abortAfter, std::string *error) {
    std::vector<std::string> extra;
    if (abortAfter) extra = {"--abort-after", std::to_string(abortAfter)};
    const DriverRun run = runOptimize(image, extra);
    if (abortAfter && uint64_t(run.moves) >= abortAfter) {
        if (run.aborted) return run.moves;
        *error = "the job did not end with diskController:didAbortJob:\n" + tail(run);
        return -1;
    }
    if (run.status != 0) {
        *error = "exit status " + std::to_string(run.status) + "\n" + tail(run);
        return -1;
    }
    return run.moves;
}

struct Placed {
    uint32_t start, count;
};

// Each file's forks in the order they are laid out: data, resource, then
// attributes.
std::vector<Placed> layoutOf(const ItemManifest &item) {
    std::vector<Placed> out;
    auto add = [&](const ForkManifest &f) {
        for (const auto &e : f.extents)
            if (e.blockCount) out.push_back({e.startBlock, e.blockCount});
    };
    add(item.data);
    add(item.rsrc);
    for (const auto &[name, fork] : item.attributes) add(fork);
    return out;
}

// Which blocks are free: the allocation file's bits, or on legacy HFS,
// which keeps its bitmap outside any file, the library's answer block by
// block (such a volume has at most 65535 blocks).
std::vector<bool> freeBlocks(HFSVolume *volume) {
    const uint32_t total = hfs_total_blocks(volume);
    std::vector<bool> free(total);
    const std::vector<uint8_t> bits = services_test::allocationBits(volume);
    for (uint32_t b = 0; b < total; ++b) {
        HFSPlusExtentDescriptor one{b, 1};
        free[b] = bits.empty() ? hfs_extent_is_free(volume, &one) == 0
                               : !(bits[b / 8] & (0x80 >> (b % 8)));
    }
    return free;
}

// Every listed file lies in one run from its first block on; a gap
// inside a file may only hold blocks that stayed where they were before
// (immovable files, the trees and the journal). "" when it holds.
std::string layoutProblems(const VolumeManifest &before, const VolumeManifest &after,
                           HFSVolume *volume, uint32_t zoneEnd, const std::set<uint32_t> &skip) {
    std::map<uint32_t, uint32_t> owner; // block -> CNID of the manifest's items
    std::set<uint32_t> stayed;          // blocks of extents that did not move
    for (const auto &[cnid, item] : after.items) {
        const auto was = before.items.find(cnid);
        std::set<std::pair<uint32_t, uint32_t>> old;
        if (was != before.items.end())
            for (const Placed &p : layoutOf(was->second)) old.insert({p.start, p.count});
        for (const Placed &p : layoutOf(item))
            for (uint32_t b = p.start; b < p.start + p.count; ++b) {
                owner[b] = cnid;
                if (old.count({p.start, p.count})) stayed.insert(b);
            }
    }
    const std::vector<bool> free = freeBlocks(volume);
    auto isFree = [&](uint32_t b) { return b >= free.size() || free[b]; };
    std::string problems;
    for (const auto &[cnid, item] : after.items) {
        if (item.kind != 'F' || skip.count(cnid)) continue;
        const std::vector<Placed> placed = layoutOf(item);
        if (placed.empty() || placed.front().start < zoneEnd) continue;
        for (size_t i = 1; i < placed.size(); ++i) {
            const uint32_t from = placed[i - 1].start + placed[i - 1].count, to = placed[i].start;
            bool ok = to >= from;
            for (uint32_t b = from; ok && b < to; ++b)
                ok = !isFree(b) && (!owner.count(b) || stayed.count(b));
            if (!ok) {
                problems += item.paths.front() + ": extent " + std::to_string(i) + " at " +
                            std::to_string(to) + " does not follow " + std::to_string(from) + "\n";
                break;
            }
        }
    }
    return problems;
}

// The roving allocation start names the first block of the longest free run.
std::string hintProblems(HFSVolume *volume) {
    const std::vector<bool> free = freeBlocks(volume);
    const uint32_t total = uint32_t(free.size());
    uint32_t best = 0, bestStart = 0;
    for (uint32_t b = 0; b < total;) {
        if (!free[b]) {
            ++b;
            continue;
        }
        uint32_t e = b;
        while (e < total && free[e]) ++e;
        if (e - b >= best) best = e - b, bestStart = b;
        b = e;
    }
    const uint32_t hint = hfs_get_volume_info(volume)->nextAllocation;
    if (best == 0 || hint == bestStart) return "";
    return "the hint is " + std::to_string(hint) + ", the largest free run (" +
           std::to_string(best) + " blocks) starts at " + std::to_string(bestStart);
}

// The catalog's and attributes file's extents inside the zone.
std::set<std::pair<uint32_t, uint32_t>> treesInZone(HFSVolume *volume) {
    uint32_t zone[6];
    hfs_get_metadata_zone(volume, zone);
    std::set<std::pair<uint32_t, uint32_t>> out;
    for (unsigned which : {HFS_SYS_CATALOG, HFS_SYS_ATTRIBUTES}) {
        HFSFile *f = hfs_system_file(volume, which);
        const HFSPlusForkData *fork = f ? hfs_file_fork(f, 0) : nullptr;
        if (!fork) continue;
        for (const auto &e : fork->extents)
            if (e.blockCount && e.startBlock < uint64_t(zone[0]) + zone[1] &&
                zone[0] < uint64_t(e.startBlock) + e.blockCount)
                out.insert({e.startBlock, e.blockCount});
    }
    return out;
}

struct Snapshot {
    uint32_t zoneEnd = 0;
    std::set<std::pair<uint32_t, uint32_t>> trees;
    VolumeStats stats;
    std::string hint;
    std::string layout;
};

Snapshot snapshot(const std::string &image, const VolumeManifest &before,
                  const VolumeManifest &after, const std::set<uint32_t> &skip) {
    Snapshot s;
    std::string why;
    auto holder = engine_test::openHolder(image, "r", &why);
    if (!holder) {
        s.layout = why;
        return s;
    }
    HFSVolume *v = holder->hfsVolume();
    uint32_t zone[6];
    hfs_get_metadata_zone(v, zone);
    s.zoneEnd = zone[0] + zone[1];
    s.trees = treesInZone(v);
    s.stats = volume_stats(v, after);
    s.hint = hintProblems(v);
    s.layout = layoutProblems(before, after, v, s.zoneEnd, skip);
    return s;
}

// Runs the routine on the image and the layout checks on what the first
// run left; prints the fragment counts before and after.
void acceptOptimize(const std::string &label, const std::string &image) {
    RunDir dir;
    AcceptanceOptions options;
    options.work_dir = dir.path();
    options.verify.tools = !hfs_test::find_tool("fls").empty();
    options.replay_flags = CACHE_MOVE_VERIFY;

    // The first run's result is kept aside for the layout checks.
    std::string firstImage = dir.path() + "/first.img";
    int fullRuns = 0;
    std::string secondImage = dir.path() + "/second.img";
    auto step = [&](const std::string &img, uint64_t abortAfter, std::string *error) -> int64_t {
        const int64_t moves = driverStep(img, abortAfter, error);
        if (moves >= 0 && abortAfter == 0 && fullRuns < 2)
            copy_image(img, ++fullRuns == 1 ? firstImage : secondImage);
        return moves;
    };
    Baseline base = take_baseline(image, options.verify);
    ASSERT_TRUE(base.error.empty()) << base.error;
    std::set<std::pair<uint32_t, uint32_t>> treesBefore;
    {
        std::string why;
        auto holder = engine_test::openHolder(image, "r", &why);
        ASSERT_TRUE(holder) << why;
        treesBefore = treesInZone(holder->hfsVolume());
    }
    AcceptanceReport r = run_acceptance(image, step, options);
    // What the manifest could not read before the run is no finding of it.
    std::vector<std::string> findings;
    for (const std::string &p : r.problems) {
        bool known = false;
        for (const std::string &b : base.manifest.problems)
            known =
                known || (p.size() >= b.size() && p.compare(p.size() - b.size(), b.size(), b) == 0);
        if (!known) findings.push_back(p);
    }
    std::string text;
    for (const auto &f : findings) text += f + "\n";
    EXPECT_TRUE(findings.empty()) << text;
    ASSERT_EQ(fullRuns, 2);

    // Locked files keep their extents.
    std::vector<std::string> locked;
    std::set<uint32_t> skip;
    for (const auto &[cnid, item] : r.before.items)
        for (const auto &p : item.paths)
            if (p.rfind("/locked/", 0) == 0 || p.find(".pinned") != std::string::npos) {
                locked.push_back(p);
                skip.insert(cnid);
            } else if (p.rfind("/.veltrane/", 0) == 0 || p.find(".tmp") != std::string::npos ||
                       p.find(".cache") != std::string::npos) {
                skip.insert(cnid); // left alone, not laid out
            }
    EXPECT_EQ(extents_unmoved(r.before, r.after, locked), "");
    // The journal's files stay or move whole.
    for (const char *journal : {"/.journal", "/.journal_info_block"}) {
        if (const ItemManifest *item = r.after.find(journal)) {
            EXPECT_LE(item->data.extents.size(), 1u) << journal;
        }
    }

    const Snapshot first = snapshot(firstImage, r.before, r.after, skip);
    EXPECT_EQ(first.layout, "");
    EXPECT_EQ(first.hint, "");
    EXPECT_EQ(first.trees, treesBefore);

    // A second run finds almost nothing to do.
    auto manifestOf = [](const std::string &path) {
        std::string why;
        auto holder = engine_test::openHolder(path, "r", &why);
        EXPECT_TRUE(holder) << why;
        return holder ? take_manifest(holder->hfsVolume()) : VolumeManifest{};
    };
    const VolumeManifest afterFirst = manifestOf(firstImage), afterSecond = manifestOf(secondImage);
    const uint64_t again = moved_blocks(afterFirst, afterSecond) * r.before.block_size;
    EXPECT_LE(again * 100, std::max<uint64_t>(r.moved_bytes, 1))
        << "the second run moved " << again << " bytes, the first " << r.moved_bytes;
    std::string why;
    VolumeStats before;
    {
        auto h = engine_test::openHolder(image, "r", &why);
        ASSERT_TRUE(h) << why;
        before = volume_stats(h->hfsVolume(), r.before);
    }
    std::printf("[optimize] %-22s fragmented forks %u -> %u, extents %llu -> %llu, free runs %u "
                "-> %u, moved %llu bytes in %lld extents (second run %lld)\n",
                label.c_str(), before.fragmented_forks, first.stats.fragmented_forks,
                (unsigned long long)before.total_extents,
                (unsigned long long)first.stats.total_extents, before.free_runs,
                first.stats.free_runs, (unsigned long long)r.moved_bytes, (long long)r.first_moves,
                (long long)r.second_moves);
}

class OptimizeFixtureImages : public ::testing::TestWithParam<std::string> {};

// Every run makes each move durable, so a routine of six runs takes a while:
// CI takes the journaled image, KORVANE_ENGINE_SOAK every image and volume.
bool runsInThisBuild(const std::string &name) {
    return std::getenv("KORVANE_ENGINE_SOAK") || name == "small-frag-journaled";
}

TEST_P(OptimizeFixtureImages, AcceptanceThroughTheDriver) {
    if (!runsInThisBuild(GetParam())) GTEST_SKIP() << "KORVANE_ENGINE_SOAK runs it";
    hfs_test::FixtureImage fixture(GetParam());
    ASSERT_TRUE(fixture.error().empty()) << fixture.error();
    const std::string &name = GetParam();
    if (name.size() > 8 && name.compare(name.size() - 8, 8, "-wrapped") == 0) {
        // The verifier reads a wrapper as the legacy volume it is: the
        // routine runs on the HFS+ volume inside it, copied out.
        RunDir dir;
        std::string error;
        ASSERT_TRUE(unwrap_image(fixture.path(), dir.path() + "/embedded.img", &error)) << error;
        acceptOptimize(name, dir.path() + "/embedded.img");
        return;
    }
    acceptOptimize(name, fixture.path());
}

INSTANTIATE_TEST_SUITE_P(Images, OptimizeFixtureImages,
                         ::testing::ValuesIn(hfs_test::fixture_names()), [](const auto &info) {
                             std::string n = info.param;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

class OptimizeBenchVolumes : public ::testing::TestWithParam<std::string> {};

TEST_P(OptimizeBenchVolumes, AcceptanceThroughTheDriver) {
    if (!runsInThisBuild(GetParam())) GTEST_SKIP() << "KORVANE_ENGINE_SOAK runs it";
    RunDir dir;
    const std::string image = dir.path() + "/v.img";
    std::string error;
    ASSERT_TRUE(write_bench_volume(GetParam(), 1, image, &error)) << error;
    acceptOptimize(GetParam(), image);
}

std::vector<std::string> acceptedBenchVolumes() {
    std::vector<std::string> names;
    for (const auto &n : bench_volume_names())
        if (n != "tight") names.push_back(n); // fails by design: below
    return names;
}

INSTANTIATE_TEST_SUITE_P(Volumes, OptimizeBenchVolumes, ::testing::ValuesIn(acceptedBenchVolumes()),
                         [](const auto &info) {
                             std::string n = info.param;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

// A volume made by the bench volume builder, and its baseline.
struct BenchImage {
    RunDir dir;
    std::string image;
    Baseline base;
    explicit BenchImage(const std::string &name, uint32_t seed = 1) {
        image = dir.path() + "/v.img";
        std::string error;
        if (!write_bench_volume(name, seed, image, &error)) {
            ADD_FAILURE() << error;
            return;
        }
        base = take_baseline(image, {false});
    }
    VolumeManifest verify() const {
        Verdict v = verify_image(image, base.manifest, base.tools, {false});
        EXPECT_TRUE(v.ok()) << v.text();
        return v.manifest;
    }
};

// Data forks of `cnids` in the order of their first blocks.
std::vector<uint32_t> byPlace(const VolumeManifest &m, const std::vector<uint32_t> &cnids) {
    std::vector<std::pair<uint32_t, uint32_t>> placed;
    for (uint32_t c : cnids) placed.push_back({m.items.at(c).data.extents.front().startBlock, c});
    std::sort(placed.begin(), placed.end());
    std::vector<uint32_t> out;
    for (const auto &p : placed) out.push_back(p.second);
    return out;
}

TEST(OptimizeClasses, PerClassSortOnAndOff) {
    BenchImage bench("classes");
    ASSERT_TRUE(bench.base.error.empty()) << bench.base.error;
    // The members of "Documents": no earlier class takes them.
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), ::tolower);
        return s;
    };
    std::vector<uint32_t> documents;
    for (const auto &[cnid, item] : bench.base.manifest.items) {
        const std::string &p = item.paths.front();
        const std::string l = lower(p);
        const bool doc =
            l.size() > 4 && (l.substr(l.size() - 4) == ".txt" || l.substr(l.size() - 4) == ".doc");
        if (item.kind == 'F' && doc && item.data.size > 0 && p.rfind("/locked/", 0) != 0 &&
            p.rfind("/System/Library/CoreServices/", 0) != 0 && p.rfind("/.veltrane/", 0) != 0)
            documents.push_back(cnid);
    }
    ASSERT_GE(documents.size(), 3u);
    const std::string pristine = bench.dir.path() + "/pristine.img";
    ASSERT_TRUE(copy_image(bench.image, pristine));
    std::vector<uint32_t> sortedOn;
    for (const char *value : {"NO", "YES"}) {
        SCOPED_TRACE(value);
        ASSERT_TRUE(copy_image(pristine, bench.image));
        const DriverRun run =
            runOptimize(bench.image, {"--param", std::string("kOptimizeUsePerClassSort=") + value});
        ASSERT_EQ(run.status, 0) << tail(run);
        const VolumeManifest after = bench.verify();
        const std::vector<uint32_t> order = byPlace(after, documents);
        if (std::string(value) == "NO") {
            // One after another by CNID.
            EXPECT_EQ(order, documents);
        } else {
            // By containing folder, then name.
            std::vector<uint32_t> expected = documents;
            auto key = [&](uint32_t c) {
                const std::string &p = after.items.at(c).paths.front();
                const std::string folder = p.substr(0, p.rfind('/'));
                const ItemManifest *parent = after.find(folder.empty() ? "/" : folder);
                return std::make_pair(parent ? parent->cnid : 2u, p.substr(p.rfind('/') + 1));
            };
            std::stable_sort(expected.begin(), expected.end(),
                             [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
            EXPECT_EQ(order, expected);
        }
    }
}

// Four files of four blocks, each standing where the one before it in the
// layout goes and the first far away: placing the first sends the others
// ahead down the chain, the last first, so that every block is written once.
TEST(OptimizeChains, FilesInEachOthersPlacesAreSentAheadOnce) {
    RunDir dir;
    const std::string image = dir.path() + "/v.img", arranged = dir.path() + "/arranged.img";
    Baseline base;
    std::string error;
    // A first run lays everything out: the files' places, in layout order.
    const Places places = layOutFourBlockFiles(image, 4, 10, &base, &error);
    ASSERT_EQ(places.size(), 4u) << error;
    ASSERT_EQ(places[3].first, places[0].first + 12);
    // The first goes far away, each of the others one place down.
    ASSERT_TRUE(copy_image(image, arranged));
    ASSERT_TRUE(place_extent(arranged, places[0].second, 0, 12000, &error)) << error;
    ASSERT_TRUE(place_extent(arranged, places[3].second, 0, 12010, &error)) << error;
    for (int i = 1; i < 4; ++i)
        ASSERT_TRUE(place_extent(arranged, places[i].second, 0, places[i - 1].first, &error))
            << error;

    const DriverRun run = runOptimize(arranged);
    ASSERT_EQ(run.status, 0) << tail(run);
    EXPECT_EQ(run.moves, 4) << tail(run);
    const Verdict v = verify_image(arranged, base.manifest, base.tools, {false});
    EXPECT_TRUE(v.ok()) << v.text();
    expectAtTheirPlaces(v, places);
}

// Seven files of four blocks laid out one after another, then arranged so
// that each of the last six stands where the one before it goes: placing
// the first sends the others ahead down the chain, the last first, each
// level made durable before the next. A chain that ends in free space
// writes every file once; one that comes back round to the first file's
// place (the files trade places in a cycle) sets one file aside, which
// alone is written twice.
TEST(OptimizeChains, FilesTradingPlacesAreWrittenOnceButOnePerCycle) {
    constexpr int kFiles = 7;
    RunDir dir;
    const std::string image = dir.path() + "/v.img";
    Baseline base;
    std::string error;
    const Places places = layOutFourBlockFiles(image, kFiles, 20, &base, &error);
    ASSERT_EQ(places.size(), size_t(kFiles)) << error;
    ASSERT_EQ(places.back().first, places.front().first + 4 * (kFiles - 1));
    const struct {
        const char *name;
        bool cycle;    // the first file stands in the last one's place
        int64_t moves; // each file once, and the one set aside again
    } rows[] = {{"chain ending in free space", false, kFiles},
                {"cycle through the first file's place", true, kFiles + 1}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string arranged = dir.path() + "/arranged.img";
        ASSERT_TRUE(copy_image(image, arranged));
        // Everything far away first, then each where the one before goes.
        for (int i = 0; i < kFiles; ++i)
            ASSERT_TRUE(place_extent(arranged, places[i].second, 0, 12000 + 8 * i, &error))
                << error;
        for (int i = 1; i < kFiles; ++i)
            ASSERT_TRUE(place_extent(arranged, places[i].second, 0, places[i - 1].first, &error))
                << error;
        if (row.cycle) {
            ASSERT_TRUE(
                place_extent(arranged, places[0].second, 0, places[kFiles - 1].first, &error))
                << error;
        }

        const DriverRun run = runOptimize(arranged);
        ASSERT_EQ(run.status, 0) << tail(run);
        EXPECT_EQ(run.moves, row.moves) << tail(run);
        const Verdict v = verify_image(arranged, base.manifest, base.tools, {false});
        EXPECT_TRUE(v.ok()) << v.text();
        expectAtTheirPlaces(v, places);
    }
}

TEST(OptimizeTight, NoMovableRoomFailsAndKeepsTheVolume) {
    BenchImage bench("tight");
    ASSERT_TRUE(bench.base.error.empty()) << bench.base.error;
    // The run either finds room by moving others aside, or ends with the
    // movable-space text; the volume keeps every byte either way.
    const DriverRun run = runOptimize(bench.image);
    if (run.status != 0) {
        EXPECT_TRUE(run.has("Insufficient movable free space on disk for optimization. Try using "
                            "the Compact algorithm on the disk first, or if this fails, then "
                            "remove some files to make more space."))
            << tail(run);
    }
    bench.verify();
}

TEST(OptimizeFaults, BadBlocksInAFileAndInTheWay) {
    BenchImage bench("aged");
    ASSERT_TRUE(bench.base.error.empty()) << bench.base.error;
    // The fragmented file whose first fragment lies lowest: the layout meets
    // it early, in the way or as a file to place.
    const ItemManifest *victim = nullptr;
    for (const auto &[cnid, item] : bench.base.manifest.items)
        if (item.kind == 'F' && item.data.extents.size() > 1 && item.attributes.empty() &&
            (!victim ||
             item.data.extents.front().startBlock < victim->data.extents.front().startBlock))
            victim = &item;
    ASSERT_TRUE(victim);
    const uint32_t bad = victim->data.extents.back().startBlock;
    const std::string pristine = bench.dir.path() + "/pristine.img";
    ASSERT_TRUE(copy_image(bench.image, pristine));
    for (const char *kind : {"--fail-reads", "--fail-writes"}) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(copy_image(pristine, bench.image));
        const DriverRun run = runOptimize(bench.image, {kind, std::to_string(bad)});
        // A fragment that cannot be read costs its file its place ("files
        // skipped"); a block that cannot be written is passed over.
        EXPECT_EQ(run.status, std::string(kind) == "--fail-reads" ? 3 : 0) << tail(run);
        EXPECT_GT(run.moves, 10);
        const VolumeManifest after = bench.verify();
        if (std::string(kind) == "--fail-reads") {
            // The fragment could not be read: it stays where it was, and
            // the run says why its file was not placed.
            const ItemManifest *now = after.find(victim->paths.front());
            ASSERT_TRUE(now);
            bool stayed = false;
            for (const auto &e : now->data.extents) stayed = stayed || e.startBlock == bad;
            EXPECT_TRUE(stayed);
            EXPECT_TRUE(run.has("cannot be defragmented due to a hardware fault")) << tail(run);
        }
    }
}

// A block of the layout that fails every write: the first move sent there
// fails, the block is logged once and kept out of the free set, and the
// file is laid out past it; no other file is left fragmented.
TEST(OptimizeFaults, ABlockThatFailsWritesIsTriedOnceAndPassedOver) {
    BenchImage bench("aged");
    ASSERT_TRUE(bench.base.error.empty()) << bench.base.error;
    const Baseline base = take_baseline(bench.image);
    const std::string pristine = bench.dir.path() + "/pristine.img";
    ASSERT_TRUE(copy_image(bench.image, pristine));
    const DriverRun clean = runOptimize(bench.image);
    ASSERT_EQ(clean.status, 0) << tail(clean);
    const VolumeManifest cleanAfter = bench.verify();
    // The second block of the lowest place a clean run moves a data fork to.
    uint32_t bad = UINT32_MAX;
    for (const auto &[cnid, item] : cleanAfter.items) {
        const auto &was = base.manifest.items.at(cnid).data.extents;
        const auto &now = item.data.extents;
        if (!now.empty() && !was.empty() && now.front().startBlock != was.front().startBlock &&
            now.front().blockCount > 1)
            bad = std::min(bad, now.front().startBlock + 1);
    }
    ASSERT_NE(bad, UINT32_MAX);

    ASSERT_TRUE(copy_image(pristine, bench.image));
    const DriverRun run = runOptimize(bench.image, {"--fail-writes", std::to_string(bad)});
    EXPECT_EQ(run.status, 0) << tail(run);
    const std::string logged =
        "Block " + std::to_string(bad) + " could not be written; it is not used again in this run.";
    size_t times = 0;
    for (size_t at = 0; (at = run.out.find(logged, at)) != std::string::npos; ++at) ++times;
    EXPECT_EQ(times, 1u) << tail(run);
    EXPECT_FALSE(run.has("hardware fault")) << tail(run);
    const Verdict v = verify_image(bench.image, base.manifest, base.tools);
    EXPECT_TRUE(v.ok()) << v.text();
    // Nothing lies on the block, and at most the file that was to lie on it
    // is fragmented beyond what a clean run leaves.
    for (const auto &[cnid, item] : v.manifest.items)
        for (const auto &e : item.data.extents)
            EXPECT_FALSE(e.startBlock <= bad && bad - e.startBlock < e.blockCount)
                << item.paths.front();
    auto fragmented = [](const VolumeManifest &m) {
        uint32_t n = 0;
        for (const auto &[cnid, item] : m.items)
            n += (item.data.extents.size() > 1) + (item.rsrc.extents.size() > 1);
        return n;
    };
    EXPECT_LE(fragmented(v.manifest), fragmented(cleanAfter) + 1);
}

} // namespace
