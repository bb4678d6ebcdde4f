// The compaction engines: the options and which engine runs, the current
// engine and the order-keeping one on small volumes whose files lie at
// known blocks, a property run with many locked extents, and the acceptance
// routine through the headless driver on every sample image and bench
// volume. Each run is a defragment job; the image is judged afterwards by
// the verifier (every byte, date and mode, our check and the tools).
#include "engine/testing/JobTestSupport.h"
#include "engine/testing/ServicesTestSupport.h"

#include "JTApp/JTUserDefaults.h"
#include "bench_volumes.h"
#include "block_fault_cache.h"
#include "engine/engines/QVAdvancedDefragEngine.h"
#include "engine/engines/QVCompactingDefragEngine.h"
#include "engine/engines/QVMetadataDefragEngine.h"
#include "engine/engines/QVQuickDefragEngine.h"
#include "engine_acceptance.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_catalog_edit.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_fork_size.h"
#include "libhfs/hfs_metadata_zone.h"
#include "libhfs/hfs_volume.h"
#include "volume_checks.h"
#include "volume_manifest.h"
#include "volume_verifier.h"

#include <gtest/gtest.h>

#include <QDir>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

using namespace engine_test;
using hfs_test::ImageBuilder;

namespace {

// A job controller whose device may fail reads of chosen blocks.
class CompactController : public JobController {
  public:
    engine_bench::BlockFaults *faults = nullptr;
    std::string image;

  protected:
    cache_ref deviceCacheForDescriptor(int fd, bool forWriting, const JTDiskPtr &disk) override {
        if (!faults) return JobController::deviceCacheForDescriptor(fd, forWriting, disk);
        ::close(fd);
        return engine_bench::block_fault_cache_create(image, forWriting, faults);
    }
};

// Records which engine ran with which options, and the B-tree steps asked
// for, without touching the volume.
class OptionsProbe : public QVCompactingDefragEngine {
  public:
    using QVCompactingDefragEngine::QVCompactingDefragEngine;
    bool rebuildBTrees() override {
        steps << "rebuild";
        return true;
    }
    bool compactBTrees() override {
        steps << "compact";
        return true;
    }
    bool runWithOptions(const QVariantMap &o) override {
        engine = "order-keeping";
        options = o;
        return startCompaction(o, false);
    }
    bool runDefragWithOptions(const QVariantMap &o) override {
        engine = "current";
        options = o;
        return startCompaction(o, true);
    }
    QString engine;
    QVariantMap options;
    QStringList steps;
};

// Counts a run's moves and safe points, and checks every move against the
// sources given back since the last safe point: none may be a destination
// (they are busy until the records that freed them are durable).
struct SafePointCounts {
    int moves = 0, safePoints = 0, reused = 0;
    uint64_t movedBlocks = 0;
    std::vector<std::pair<uint32_t, uint32_t>> givenBack;
};

template <class Engine> class SafePointCounter : public Engine, public SafePointCounts {
  public:
    using Engine::Engine;
    bool moveFileExtentToBlockError(HFSFile *file, const QVHFSExtentMapObject &extent,
                                    uint32_t target, std::optional<JTError> *error) override {
        const uint32_t S = extent.startBlock(), N = extent.blockCount();
        for (auto [s, n] : givenBack)
            if (target < s + n && s < target + N) ++reused;
        if (!Engine::moveFileExtentToBlockError(file, extent, target, error)) return false;
        ++moves;
        movedBlocks += N;
        givenBack.push_back({S, N});
        return true;
    }
    bool synchroniseWithDisk() override {
        ++safePoints;
        givenBack.clear();
        return Engine::synchroniseWithDisk();
    }
};

// A file of a layout: `blocks` allocation blocks (the data ends `short_by`
// bytes before the last block's end, more than a block leaves blocks past
// the end) placed at `offset` blocks from the first block the builder gives
// files.
struct Placed {
    std::string name;
    uint32_t blocks;
    uint32_t offset;
    uint32_t shortBy = 100;
};

constexpr uint64_t kLayoutSize = 16 << 20; // 4096 blocks of 4 KiB
constexpr uint32_t kParking = 2600;

// User defaults a test sets, removed again afterwards.
struct Defaults {
    std::vector<QString> keys;
    void set(const QString &key, const QVariant &value) {
        JTUserDefaults::standardUserDefaults().setObjectForKey(value, key);
        keys.push_back(key);
    }
    ~Defaults() {
        for (const QString &k : keys) JTUserDefaults::standardUserDefaults().removeObjectForKey(k);
    }
};

class CompactionEngines : public ::testing::Test {
  protected:
    void SetUp() override {
        diskBackend();
        controller = std::make_unique<CompactController>();
        controller->setDelegate(&log);
        controller->setClassifier(benchClassSet());
        QVRegisterDefragEngineDefaults();
        image = dir.path() + "/v.img";
        controller->image = image;
    }
    void TearDown() override { controller.reset(); }

    // Writes the layout; `base` gets the first block the builder gives files.
    // With `fillBelow` the free runs below `base` are taken by locked files,
    // so that the layout's first hole is its own.
    void writeLayout(const std::vector<Placed> &files, bool fillBelow = false) {
        hfs_test::BuilderOptions o;
        o.size = kLayoutSize;
        ImageBuilder b(o);
        for (size_t i = 0; i < files.size(); i++) {
            const Placed &p = files[i];
            b.add_file(ImageBuilder::kRoot, p.name,
                       hfs_test::pattern(p.blocks * 4096 - p.shortBy, uint32_t(i + 1)), {p.blocks});
        }
        std::string error;
        ASSERT_TRUE(b.write(image, &error)) << error;
        // Out of the way first, then each at its place, counted from the
        // start of the free run that then reaches the parking place.
        uint32_t park = kParking;
        for (const Placed &p : files) {
            ASSERT_TRUE(engine_bench::place_extent(image, "/" + p.name, 0, park, &error)) << error;
            park += p.blocks;
        }
        findBase();
        if (fillBelow && gapBelowBase) {
            fillBelowBase();
            findBase();
            ASSERT_EQ(gapBelowBase, 0u);
        }
        for (const Placed &p : files) {
            ASSERT_TRUE(engine_bench::place_extent(image, "/" + p.name, 0, base + p.offset, &error))
                << error;
        }
        baseline = engine_bench::take_baseline(image, verifyOptions());
        ASSERT_EQ(baseline.error, "");
    }
    void findBase() {
        const std::vector<uint8_t> bits = allocationBits();
        ASSERT_FALSE(bits.empty());
        base = kParking;
        while (base > 0 && !(bits[(base - 1) / 8] & (0x80 >> ((base - 1) % 8)))) --base;
        gapBelowBase = 0;
        for (uint32_t k = 0; k < base; k++) gapBelowBase += !(bits[k / 8] & (0x80 >> (k % 8)));
    }
    // Each free run below `base` gets a locked file of its length, which
    // the allocator's best fit puts there.
    void fillBelowBase() {
        const std::vector<uint8_t> bits = allocationBits();
        std::vector<uint32_t> runs;
        for (uint32_t k = 0; k < base; k++) {
            if (bits[k / 8] & (0x80 >> (k % 8))) continue;
            if (k > 0 && !(bits[(k - 1) / 8] & (0x80 >> ((k - 1) % 8))))
                runs.back()++;
            else
                runs.push_back(1);
        }
        engine_bench::OpenImage open(image, "r+");
        HFSVolume *v = open.volume();
        ASSERT_TRUE(v) << open.error();
        for (size_t i = 0; i < runs.size(); i++) {
            const std::string name = "fill" + std::to_string(i) + ".pinned";
            ASSERT_EQ(hfs_create_file(v, kHFSRootFolderID, name.c_str(), 0, 0, 0, nullptr), 0);
            HFSFile *f = hfs_open_with_name(v, kHFSRootFolderID, name.c_str(), "r+");
            ASSERT_TRUE(f);
            EXPECT_EQ(hfs_set_fork_size(f, 0, uint64_t(runs[i]) * 4096, true, false), 0);
            hfs_close(f);
        }
        EXPECT_EQ(open.close(), 0);
    }
    static engine_bench::VerifyOptions verifyOptions() {
        engine_bench::VerifyOptions v;
        v.tools = !hfs_test::find_tool("fls").empty();
        return v;
    }

    // Runs the engine in a job; answers the job's ending.
    QString runJob(const std::shared_ptr<QVDefragEngine> &engine, const QVariantMap &script = {}) {
        engine->setScriptingParameters(script);
        controller->setDefragmenter(engine);
        log.clear();
        runDefragment(*controller, attachImage(image, false, &log), !script.isEmpty());
        return mainMessages(log).last();
    }
    std::shared_ptr<QVDefragEngine> current() {
        return std::make_shared<QVCompactingDefragEngine>(controller.get());
    }
    std::shared_ptr<QVDefragEngine> orderKeeping() {
        return std::make_shared<QVSimpleCompactingDefragEngine>(controller.get());
    }
    // The image judged against the baseline; answers its manifest.
    engine_bench::VolumeManifest judge() {
        engine_bench::Verdict v =
            engine_bench::verify_image(image, baseline.manifest, baseline.tools, verifyOptions());
        EXPECT_TRUE(v.ok()) << v.text();
        return v.manifest;
    }
    // The first block of a file's data fork, as an offset from `base`.
    int64_t offsetOf(const engine_bench::VolumeManifest &m, const std::string &name) {
        const engine_bench::ItemManifest *item = m.find("/" + name);
        if (!item || item->data.extents.empty()) return -1;
        return int64_t(item->data.extents.front().startBlock) - base;
    }
    std::vector<uint8_t> allocationBits() {
        std::string why;
        auto holder = openHolder(image, "r", &why);
        EXPECT_TRUE(holder) << why;
        return holder ? services_test::allocationBits(holder->hfsVolume()) : std::vector<uint8_t>();
    }
    uint32_t firstFreeBlock() {
        const std::vector<uint8_t> bits = allocationBits();
        for (uint32_t b = 0; b < bits.size() * 8; b++)
            if (!(bits[b / 8] & (0x80 >> (b % 8)))) return b;
        return 0;
    }
    engine_bench::VolumeStats stats() {
        std::string why;
        auto holder = openHolder(image, "r", &why);
        EXPECT_TRUE(holder) << why;
        if (!holder) return {};
        return engine_bench::volume_stats(holder->hfsVolume(), baseline.manifest);
    }
    QStringList logged() const {
        QStringList out;
        for (const auto &l : log.lines())
            if (l.text.startsWith("diskController:didLog:withLevel: ")) out << l.text.mid(34);
        return out;
    }
    // The moves the engine reported: (new start, old start).
    std::vector<std::pair<int64_t, int64_t>> moves() const {
        std::vector<std::pair<int64_t, int64_t>> out;
        for (const auto &l : log.lines())
            if (l.text.startsWith("diskController:defragMovedExtent:fromBlock: ")) {
                const QStringList parts = l.text.mid(44).split(' ');
                out.push_back({parts[0].toLongLong(), parts[1].toLongLong()});
            }
        return out;
    }

    // Every file keeps its bytes. The only damage allowed after a failed
    // write: destinations whose bits reached the disk before their records,
    // leaked blocks that the check of the next writable open repairs, and
    // so a header whose free count is still the one from before them (above
    // the bitmap's).
    void expectNothingLost() {
        const engine_bench::Verdict v =
            engine_bench::verify_image(image, baseline.manifest, baseline.tools, verifyOptions());
        for (const std::string &problem : v.problems) {
            if (problem == "check: Volume is inconsistent and needs repair") continue;
            std::istringstream lines(problem.substr(problem.find(": ") + 2));
            for (std::string line; std::getline(lines, line);) {
                unsigned long header = 0, bitmap = 0;
                if (std::sscanf(line.c_str(), "freeBlocks %lu, bitmap says %lu", &header,
                                &bitmap) == 2) {
                    EXPECT_GT(header, bitmap) << problem;
                    continue;
                }
                EXPECT_TRUE(line.empty() || line.rfind("allocated but owned by nobody", 0) == 0)
                    << problem;
            }
        }
    }

    hfs_test::TempDir dir;
    std::string image;
    uint32_t base = 0, gapBelowBase = 0;
    engine_bench::Baseline baseline;
    DiskControllerMessageLog log;
    std::unique_ptr<CompactController> controller;
};

TEST_F(CompactionEngines, OptionsComeFromDefaultsAndScriptsAndChooseTheEngine) {
    writeLayout({{"a", 4, 10}});
    struct Case {
        const char *what;
        std::vector<std::pair<QString, QVariant>> defaults;
        QVariantMap script;
        QString engine;
        QVariantMap options;
        QStringList steps;
    };
    const QVariantMap registered{{kCompactMetadata, false},
                                 {kCompactAllowUnsafeMoves, false},
                                 {kCompactFully, true},
                                 {kCompactBTrees, false}};
    auto with = [&](QVariantMap over) {
        QVariantMap o = registered;
        for (auto it = over.begin(); it != over.end(); ++it) o.insert(it.key(), it.value());
        return o;
    };
    const std::vector<Case> cases = {
        {"registered defaults", {}, {}, "current", registered, {}},
        {"kCompactMetadata is the inverse of simpleCompactRespectsMetadata",
         {{"simpleCompactRespectsMetadata", false}},
         {},
         "current",
         with({{kCompactMetadata, true}}),
         {}},
        {"the other defaults",
         {{"simpleCompactAllowUnsafeMoves", true},
          {"simpleCompactFullyCompact", false},
          {"simpleCompactCompactsBTrees", true}},
         {},
         "current",
         with({{kCompactAllowUnsafeMoves, true}, {kCompactFully, false}, {kCompactBTrees, true}}),
         {"compact"}},
        {"the rebuild alone does not run",
         {{"simpleCompactRebuildsBTrees", true}},
         {},
         "current",
         with({{kCompactRebuildBTrees, true}}),
         {}},
        {"the rebuild runs with the compaction",
         {{"simpleCompactRebuildsBTrees", true}, {"simpleCompactCompactsBTrees", true}},
         {},
         "current",
         with({{kCompactRebuildBTrees, true}, {kCompactBTrees, true}}),
         {"rebuild", "compact"}},
        {"a script's values win",
         {},
         {{kCompactFully, false}, {kCompactBTrees, true}},
         "current",
         with({{kCompactFully, false}, {kCompactBTrees, true}}),
         {"compact"}},
        {"compactUseOldEngine",
         {{"compactUseOldEngine", true}},
         {},
         "order-keeping",
         registered,
         {}},
        {"kCompactMaintainOrder true",
         {},
         {{kCompactMaintainOrder, true}},
         "order-keeping",
         with({{kCompactMaintainOrder, true}}),
         {}},
        {"kCompactMaintainOrder false",
         {},
         {{kCompactMaintainOrder, false}},
         "order-keeping",
         with({{kCompactMaintainOrder, false}}),
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Defaults defaults;
        for (const auto &[k, v] : c.defaults) defaults.set(k, v);
        auto probe = std::make_shared<OptionsProbe>(controller.get());
        EXPECT_EQ(runJob(probe, c.script), "diskControllerDidFinish:");
        EXPECT_EQ(probe->engine, c.engine);
        EXPECT_EQ(probe->options, c.options);
        EXPECT_EQ(probe->steps, c.steps);
    }
}

// Holes between files; everything fits the first hole but "g".
const std::vector<Placed> kOpenLayout = {{"a", 10, 40}, {"b", 5, 60},   {"e", 20, 100},
                                         {"f", 3, 130}, {"g", 40, 200}, {"h", 8, 300}};

TEST_F(CompactionEngines, TheCurrentEngineGathersTheFreeSpaceInOneRunAtTheEnd) {
    for (bool unsafe : {false, true}) {
        SCOPED_TRACE(unsafe ? "unsafe moves" : "safe moves");
        writeLayout(kOpenLayout);
        const engine_bench::VolumeStats before = stats();
        EXPECT_EQ(runJob(current(), {{kCompactAllowUnsafeMoves, unsafe}}),
                  "diskControllerDidFinish:");
        const engine_bench::VolumeManifest after = judge();
        const engine_bench::VolumeStats now = stats();
        EXPECT_EQ(now.free_blocks, before.free_blocks);
        std::string why;
        auto holder = openHolder(image, "r", &why);
        ASSERT_TRUE(holder) << why;
        // The free space, gaps among the system files that no file fits
        // aside, is one run before the alternate header; the hint names it.
        EXPECT_GE(now.largest_free_run + gapBelowBase, now.free_blocks);
        const uint32_t hint = hfs_get_volume_info(holder->hfsVolume())->nextAllocation;
        EXPECT_EQ(engine_bench::free_from(holder->hfsVolume(), hint), "");
        for (const Placed &p : kOpenLayout) {
            EXPECT_LT(offsetOf(after, p.name), 100) << p.name;
        }
    }
}

// Layouts where the highest extents that fit a hole leave a sliver that
// nothing fits, before an extent longer than the sliver. The current engine
// writes each extent once: the hole is filled exactly by trading one chosen
// extent for one longer by the sliver, or the long extent after the hole
// moves straight to a free run of exactly its length below the boundary
// and the hole with its old place is filled from the end. It never steps aside
// and comes back.
TEST_F(CompactionEngines, TheCurrentEngineWritesEachExtentOnce) {
    struct Case {
        const char *what;
        std::vector<Placed> layout;
        std::vector<std::pair<const char *, int64_t>> at; // where files end
    };
    const std::vector<Case> cases = {
        // "z" and "x", the highest that fit, leave one block before "p":
        // "y" and "x" fill the hole instead, and "z" the place they left.
        {"a trade fills the hole",
         {{"lead", 4, 0}, {"p", 20, 14}, {"x", 4, 34}, {"y", 6, 38}, {"z", 5, 44}},
         {{"x", 4}, {"y", 8}, {"p", 14}, {"z", 34}}},
        // Nothing fits the 3-block hole before "p": "p" moves to the
        // 20-block hole, and "r" and "s" fill the 23 blocks before "q".
        {"the long extent moves once to a place of its own",
         {{"lead", 4, 0}, {"p", 20, 7}, {"q", 10, 27}, {"r", 8, 57}, {"s", 15, 65}},
         {{"r", 4}, {"s", 12}, {"q", 27}, {"p", 37}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        writeLayout(c.layout, true);
        EXPECT_EQ(runJob(current()), "diskControllerDidFinish:")
            << controller->failureString().toStdString();
        const engine_bench::VolumeManifest after = judge();
        for (auto [name, at] : c.at) {
            EXPECT_EQ(offsetOf(after, name), at) << name;
        }
        // No move starts where an earlier one ended.
        std::set<int64_t> ends;
        for (auto [to, from] : moves()) {
            EXPECT_FALSE(ends.count(from)) << "moved again from " << from - base;
            ends.insert(to);
        }
        EXPECT_EQ(runJob(current()), "diskControllerDidFinish:");
        EXPECT_TRUE(moves().empty()) << moves().size();
        judge();
    }
}

TEST_F(CompactionEngines, LockedExtentsStayBadBlocksAreLoggedAndTailsAreTrimmed) {
    const std::vector<Placed> layout = {{"a", 10, 40},     {"c.pinned", 4, 60},
                                        {"d.tmp", 3, 100}, {"e", 20, 130},
                                        {"bad", 4, 200},   {"padded", 6, 260, 5 * 4096 + 100},
                                        {"f", 3, 300}};
    for (bool ordered : {false, true}) {
        SCOPED_TRACE(ordered ? "order-keeping" : "current");
        writeLayout(layout);
        engine_bench::BlockFaults faults;
        faults.fail_reads(base + 200);
        controller->faults = &faults;
        EXPECT_EQ(runJob(ordered ? orderKeeping() : current()), "diskControllerDidFinish:")
            << controller->failureString().toStdString();
        controller->faults = nullptr;
        const engine_bench::VolumeManifest after = judge();
        EXPECT_EQ(engine_bench::extents_unmoved(baseline.manifest, after,
                                                {"/c.pinned", "/d.tmp", "/bad"}),
                  "");
        EXPECT_TRUE(logged().filter("hardware fault").size() >= 1)
            << logged().join("\n").toStdString();
        EXPECT_EQ(after.find("/padded")->data.blocks(), 1u);
        for (const Placed &p : layout)
            if (p.name == "a" || p.name == "e" || p.name == "padded" || p.name == "f") {
                EXPECT_LT(offsetOf(after, p.name), int64_t(p.offset)) << p.name;
            }
        // The current engine fills the first holes from the end of the volume.
        if (!ordered)
            for (const char *moved : {"a", "e", "padded", "f"}) {
                EXPECT_LT(offsetOf(after, moved), 60) << moved;
            }
    }
}

// The allocation blocks of the system file whose fork data lies at `fork`
// in the volume header of the image.
std::vector<uint32_t> headerForkBlocks(const std::string &image, size_t fork) {
    std::vector<uint8_t> header(512);
    std::vector<uint32_t> blocks;
    const int fd = ::open(image.c_str(), O_RDONLY);
    if (fd < 0) return blocks;
    const bool read = pread(fd, header.data(), header.size(), 1024) == ssize_t(header.size());
    ::close(fd);
    if (!read) return blocks;
    auto be32 = [&](size_t at) {
        return uint32_t(header[at]) << 24 | uint32_t(header[at + 1]) << 16 |
               uint32_t(header[at + 2]) << 8 | header[at + 3];
    };
    // The eight extents lie 16 bytes into the fork data.
    for (size_t e = 0; e < 8; e++)
        for (uint32_t b = 0; b < be32(fork + 16 + 8 * e + 4); b++)
            blocks.push_back(be32(fork + 16 + 8 * e) + b);
    return blocks;
}

std::vector<uint32_t> catalogBlocks(const std::string &image) {
    return headerForkBlocks(image, 0x110);
}

std::vector<uint32_t> bitmapBlocks(const std::string &image) {
    return headerForkBlocks(image, 0x70);
}

// Moves the bitmap, whole, to `block` of the image.
void moveBitmap(const std::string &image, uint32_t block) {
    const std::vector<uint32_t> was = bitmapBlocks(image);
    ASSERT_FALSE(was.empty());
    engine_bench::OpenImage open(image, "r+");
    HFSVolume *v = open.volume();
    ASSERT_TRUE(v) << open.error();
    HFSFile *f = hfs_open_with_cnid(v, kHFSAllocationFileID, "r+");
    ASSERT_TRUE(f);
    const HFSPlusExtentDescriptor from{was.front(), uint32_t(was.size())},
        to{block, uint32_t(was.size())};
    EXPECT_EQ(hfs_extent_is_free(v, &to), 0);
    EXPECT_EQ(hfs_mark_allocated(v, &to), 0);
    EXPECT_EQ(hfs_move_extent(f, HFSDataFork, nullptr, &from, &to, 0, nullptr, nullptr), 0);
    EXPECT_EQ(hfs_release(v, &from), 0);
    hfs_close(f);
    EXPECT_EQ(open.close(), 0);
}

// How many extents had moved when a safe point first failed; -1 while none
// has.
struct SafePointWatch {
    virtual ~SafePointWatch() = default;
    std::atomic<int> movesAtFailure{-1};
};

// An engine whose safe points find the volume header's block unwritable.
template <class Engine> class UnwritableHeader : public Engine, public SafePointWatch {
  public:
    UnwritableHeader(QVDiskController *controller, engine_bench::BlockFaults *faults,
                     std::function<int()> moves)
        : Engine(controller), faults_(faults), moves_(std::move(moves)) {}
    bool synchroniseWithDisk() override {
        faults_->fail_writes(0);
        const bool synced = Engine::synchroniseWithDisk();
        if (!synced && movesAtFailure < 0) movesAtFailure = moves_();
        return synced;
    }

  private:
    engine_bench::BlockFaults *faults_;
    std::function<int()> moves_;
};

// Record write-backs and safe points that cannot reach the disk after data
// has moved end the job failed with the library's message, not "finished",
// on every engine's road, and no extent moves after a safe point failed;
// every file keeps its bytes (the records on the disk still name the old
// places, which nothing reused).
TEST_F(CompactionEngines, AFailedRecordWriteFailsTheJobAndLosesNothing) {
    // Fragmented files laid out with gaps between their chunks.
    auto writeFragmented = [&] {
        hfs_test::BuilderOptions o;
        o.size = kLayoutSize;
        o.layout_seed = 7;
        ImageBuilder b(o);
        const std::vector<std::vector<uint32_t>> files = {
            {4, 4, 4}, {3, 3, 3, 3}, {5, 5}, {2, 2, 2, 2, 2, 2}, {6, 1, 6}};
        for (size_t i = 0; i < files.size(); i++) {
            uint32_t blocks = 0;
            for (uint32_t n : files[i]) blocks += n;
            b.add_file(ImageBuilder::kRoot, "frag" + std::to_string(i),
                       hfs_test::pattern(blocks * 4096 - 100, uint32_t(i + 1)), files[i]);
        }
        std::string error;
        ASSERT_TRUE(b.write(image, &error)) << error;
        baseline = engine_bench::take_baseline(image, verifyOptions());
        ASSERT_EQ(baseline.error, "");
    };
    auto writeZone = [&] {
        std::string error;
        ASSERT_TRUE(engine_bench::write_bench_volume("zone", 1, image, &error)) << error;
        baseline = engine_bench::take_baseline(image, verifyOptions());
        ASSERT_EQ(baseline.error, "");
    };
    auto writeOpen = [&] { writeLayout(kOpenLayout); };
    // The same with the free runs below the files taken, so that the
    // order-keeping engine leaves the catalog where the faults are.
    auto writeOpenAbove = [&] { writeLayout(kOpenLayout, true); };
    engine_bench::BlockFaults faults;
    auto moveCount = [this] { return int(moves().size()); };
    // Each engine plain, or with safe points that fail.
    auto make = [&]<class Engine>(bool failSafePoints) -> std::shared_ptr<QVDefragEngine> {
        if (!failSafePoints) return std::make_shared<Engine>(controller.get());
        return std::make_shared<UnwritableHeader<Engine>>(controller.get(), &faults, moveCount);
    };
    struct Row {
        const char *road;
        std::function<void()> write;
        std::function<std::shared_ptr<QVDefragEngine>(bool)> engine;
    };
    const std::vector<Row> rows = {
        {"Quick", writeFragmented, [&](bool f) { return make.operator()<QVQuickDefragEngine>(f); }},
        {"Optimize", writeFragmented,
         [&](bool f) { return make.operator()<QVAdvancedDefragEngine>(f); }},
        {"Compact", writeOpen,
         [&](bool f) { return make.operator()<QVCompactingDefragEngine>(f); }},
        {"order-keeping Compact", writeOpenAbove,
         [&](bool f) { return make.operator()<QVSimpleCompactingDefragEngine>(f); }},
        {"Metadata", writeZone, [&](bool f) { return make.operator()<QVMetadataDefragEngine>(f); }},
    };
    for (const Row &row : rows) {
        for (bool safePoint : {false, true}) {
            SCOPED_TRACE(std::string(row.road) + (safePoint ? ", a safe point" : ", a record"));
            row.write();
            faults.write_faults.clear();
            faults.writes_failed = 0;
            if (!safePoint) {
                const std::vector<uint32_t> catalog = catalogBlocks(image);
                ASSERT_FALSE(catalog.empty());
                for (uint32_t b : catalog) faults.fail_writes(b);
            }
            controller->faults = &faults;
            const std::shared_ptr<QVDefragEngine> engine = row.engine(safePoint);
            EXPECT_EQ(runJob(engine), "diskControllerDefragmentationDidFail:");
            controller->faults = nullptr;
            EXPECT_GT(faults.writes_failed, 0u);
            // The device refused a write: the user reads the hardware text.
            EXPECT_TRUE(controller->failureString().startsWith(
                QStringLiteral("There was a hardware problem")))
                << controller->failureString().toStdString();
            if (safePoint) {
                // The run met the failure at one of its own safe points, and
                // moved nothing after it.
                auto *watch = dynamic_cast<SafePointWatch *>(engine.get());
                ASSERT_TRUE(watch);
                EXPECT_GE(watch->movesAtFailure.load(), 0);
                EXPECT_EQ(int(moves().size()), watch->movesAtFailure.load());
            }
            expectNothingLost();
        }
    }
}

// An engine whose first move fails after its copy: the first block of its
// source is given back just before, so that the release of the source, once
// the record names the copy, finds it busy and fails. The failure is then
// reported with the code of a bad block met while copying, the code the run
// loops forgive. It counts the moves tried after that failure.
template <class Engine> class AfterCopyFailureAsBadBlock : public Engine {
  public:
    using Engine::Engine;
    int afterCopy = 0, laterMoves = 0;
    bool armed = false;
    bool moveFileExtentToBlockError(HFSFile *file, const QVHFSExtentMapObject &extent,
                                    uint32_t target, std::optional<JTError> *error) override {
        if (afterCopy > 0) ++laterMoves;
        const uint32_t S = extent.startBlock(), N = extent.blockCount();
        if (!armed &&
            (uint64_t(target) >= uint64_t(S) + N || uint64_t(S) >= uint64_t(target) + N)) {
            armed = true;
            auto holder = this->diskController()->diskVolumeHolder();
            QVHFSVolumeBorrow volume(holder.get());
            const HFSPlusExtentDescriptor first{S, 1};
            EXPECT_EQ(hfs_release(volume.get(), &first), 0);
        }
        if (Engine::moveFileExtentToBlockError(file, extent, target, error)) return true;
        if (this->moveFailedAfterCopy()) {
            ++afterCopy;
            if (error)
                *error = JTError(QString::fromLatin1(kQVDCErrorDomain), QVDCErrorBlockMoveFailed,
                                 {{QStringLiteral("NSLocalizedDescription"),
                                   QStringLiteral("There was a hardware problem trying to move "
                                                  "part of the file")}});
        }
        return false;
    }
};

// A move whose data went but whose record did not may have changed the
// volume, whatever code its failure carries: Optimize ends the job there,
// as for any failed record, instead of forgiving it as a bad block and
// placing the next file.
TEST_F(CompactionEngines, OptimizeEndsOnAMoveThatFailedAfterItsCopy) {
    hfs_test::BuilderOptions o;
    o.size = kLayoutSize;
    o.layout_seed = 7;
    ImageBuilder b(o);
    const std::vector<std::vector<uint32_t>> files = {{4, 4, 4}, {3, 3, 3, 3}, {5, 5}, {6, 1, 6}};
    for (size_t i = 0; i < files.size(); i++) {
        uint32_t blocks = 0;
        for (uint32_t n : files[i]) blocks += n;
        b.add_file(ImageBuilder::kRoot, "frag" + std::to_string(i),
                   hfs_test::pattern(blocks * 4096 - 100, uint32_t(i + 1)), files[i]);
    }
    std::string error;
    ASSERT_TRUE(b.write(image, &error)) << error;
    baseline = engine_bench::take_baseline(image, verifyOptions());
    ASSERT_EQ(baseline.error, "");
    auto engine =
        std::make_shared<AfterCopyFailureAsBadBlock<QVAdvancedDefragEngine>>(controller.get());
    EXPECT_EQ(runJob(engine), "diskControllerDefragmentationDidFail:");
    EXPECT_EQ(engine->afterCopy, 1);
    EXPECT_EQ(engine->laterMoves, 0);
    EXPECT_TRUE(
        controller->failureString().startsWith(QStringLiteral("There was a hardware problem")))
        << controller->failureString().toStdString();
    expectNothingLost();
}

// Checks every move an engine asks for before it is made: the blocks the
// move claims (hfs_move_runs) must be free in the free set, and no extent
// the map holds (the volume headers, the system files, every fork and
// attribute) may lie on them. Only the free set's refusal stands between
// such an offer and two owners of one block.
template <class Engine> class OfferWatch : public Engine {
  public:
    using Engine::Engine;
    int offers = 0;
    std::vector<std::string> used; // what each offer onto used blocks found there
    bool moveFileExtentToBlockError(HFSFile *file, const QVHFSExtentMapObject &extent,
                                    uint32_t target, std::optional<JTError> *error) override {
        check(extent, target);
        return Engine::moveFileExtentToBlockError(file, extent, target, error);
    }
    bool moveAttributeOfFileWithIDExtentToBlockError(const QString &name, uint32_t fileID,
                                                     const QVHFSExtentMapObject &extent,
                                                     uint32_t target,
                                                     std::optional<JTError> *error) override {
        check(extent, target);
        return Engine::moveAttributeOfFileWithIDExtentToBlockError(name, fileID, extent, target,
                                                                   error);
    }

  private:
    void check(const QVHFSExtentMapObject &extent, uint32_t target) {
        ++offers;
        const HFSPlusExtentDescriptor from{extent.startBlock(), extent.blockCount()},
            to{target, extent.blockCount()};
        if (target == from.startBlock) return;
        HFSPlusExtentDescriptor claim;
        hfs_move_runs(&from, &to, &claim, nullptr);
        QVDiskController *controller = this->diskController();
        auto map = controller->extentMap();
        tree_bitmap *freeSet = controller->bitmap();
        for (uint64_t k = claim.startBlock; k < uint64_t(claim.startBlock) + claim.blockCount;) {
            const std::optional<QVHFSExtentMapObject> there =
                map ? map->extentMapEntryForBlock(uint32_t(k)) : std::nullopt;
            const bool free = freeSet && tb_set_run_length(freeSet, uint32_t(k)) > 0;
            if (there || !free) {
                std::ostringstream s;
                s << "file " << extent.fileID() << " fork " << extent.fork() << " from "
                  << from.startBlock << "+" << from.blockCount << " to " << target << ": block "
                  << k << " is "
                  << (there ? "file " + std::to_string(there->fileID()) : std::string("not free"));
                used.push_back(s.str());
                return;
            }
            ++k;
        }
    }
};

// The Optimize planner never offers a move onto a used block: on small
// volumes whose first blocks (where the layout begins) hold the bitmap and
// files of the layout, so that the room for each file is cleared by sending
// ahead what stands there: 4 KiB blocks without a journal, 2 KiB blocks with
// one.
TEST_F(CompactionEngines, OptimizeOffersMovesOntoFreeBlocksOnly) {
    struct Layout {
        const char *what;
        uint32_t blockSize;
        bool journal;
        uint32_t seed;
    };
    const Layout layouts[] = {{"4 KiB", 4096, false, 3}, {"2 KiB, journaled", 2048, true, 11}};
    for (const Layout &l : layouts) {
        SCOPED_TRACE(l.what);
        hfs_test::BuilderOptions o;
        o.size = kLayoutSize;
        o.block_size = l.blockSize;
        if (l.journal) o.journal_size = 256 << 10;
        ImageBuilder b(o);
        std::mt19937 random(l.seed);
        std::vector<std::pair<std::string, uint32_t>> files;
        for (int i = 0; i < 24; i++) {
            const uint32_t blocks = 1 + random() % 6;
            const std::string name = "f" + std::to_string(i);
            std::vector<uint32_t> extents;
            for (uint32_t left = blocks; left > 0;) {
                const uint32_t n = std::min<uint32_t>(left, 1 + random() % 3);
                extents.push_back(n);
                left -= n;
            }
            b.add_file(ImageBuilder::kRoot, name,
                       hfs_test::pattern(blocks * l.blockSize - 100, uint32_t(i + 1)), extents);
            files.push_back({name, uint32_t(extents.size())});
        }
        std::string error;
        ASSERT_TRUE(b.write(image, &error)) << error;
        // Every extent to a place of its own far up, in an order the
        // layout does not keep.
        const uint32_t first = bitmapBlocks(image).back() + 1;
        std::vector<uint32_t> slots;
        for (uint32_t s = 0; s < 200; s++) slots.push_back(first + 1200 + 3 * s);
        std::shuffle(slots.begin(), slots.end(), random);
        size_t next = 0;
        for (const auto &[name, count] : files)
            for (uint32_t e = 0; e < count; e++)
                ASSERT_TRUE(engine_bench::place_extent(image, "/" + name, e, slots[next++], &error))
                    << error;
        // Then down among the first blocks, where the layout begins; an
        // extent whose place is taken stays up.
        for (const auto &[name, count] : files)
            for (uint32_t e = 0; e < count; e++)
                (void)engine_bench::place_extent(image, "/" + name, e, first + random() % 150,
                                                 &error);
        baseline = engine_bench::take_baseline(image, verifyOptions());
        ASSERT_EQ(baseline.error, "");
        auto engine = std::make_shared<OfferWatch<QVAdvancedDefragEngine>>(controller.get());
        EXPECT_EQ(runJob(engine), "diskControllerDidFinish:");
        EXPECT_GT(engine->offers, 20);
        EXPECT_EQ(engine->used, std::vector<std::string>{});
        judge();
    }
}

// The chunk of the volume's chunk cache on a device of 512-byte sectors.
constexpr uint64_t kCacheChunk = 8192;

// The move that met the unreadable bitmap, and the moves after it.
struct ReleaseWatch {
    virtual ~ReleaseWatch() = default;
    bool armed = false, moved = true;
    uint32_t cnid = 0, fileBlock = 0, source = 0, count = 0, target = 0;
    int fork = 0, laterMoves = 0;
};

// An engine whose device fails every read of the bitmap's blocks (a bad
// sector) from its first move into a cache chunk that holds some of them on.
// The copy drops the chunks it writes from the cache, so that the release of
// the source, once the record names the copy, reads the bitmap from the
// device.
template <class Engine> class UnreadableBitmapOnRelease : public Engine, public ReleaseWatch {
  public:
    UnreadableBitmapOnRelease(QVDiskController *controller, engine_bench::BlockFaults *faults)
        : Engine(controller), faults_(faults) {}
    bool moveFileExtentToBlockError(HFSFile *file, const QVHFSExtentMapObject &extent,
                                    uint32_t block, std::optional<JTError> *error) override {
        if (armed) {
            ++laterMoves;
            return Engine::moveFileExtentToBlockError(file, extent, block, error);
        }
        const uint32_t n = extent.blockCount();
        const std::vector<uint32_t> bitmap = bitmapBlocks();
        // A move the free set refuses changes nothing; the bitmap's own
        // copy would meet the fault first, as a bad destination.
        if (tb_set_run_length(this->diskController()->bitmap(), block) >= n &&
            extent.fileID() != kHFSAllocationFileID && sharesChunk(bitmap, block, n)) {
            armed = true;
            cnid = file ? hfs_file_cnid(file) : 0;
            fork = extent.fork();
            fileBlock = extent.fileBlock();
            source = extent.startBlock();
            count = extent.blockCount();
            target = block;
            for (uint32_t b : bitmap) faults_->fail_reads(b);
            moved = Engine::moveFileExtentToBlockError(file, extent, block, error);
            return moved;
        }
        return Engine::moveFileExtentToBlockError(file, extent, block, error);
    }

  private:
    // Where the bitmap lies now (an engine may have moved it).
    std::vector<uint32_t> bitmapBlocks() {
        std::vector<uint32_t> blocks;
        auto holder = this->diskController()->diskVolumeHolder();
        QVHFSVolumeBorrow volume(holder.get());
        if (!volume) return blocks;
        const HFSPlusForkData *fork =
            hfs_file_fork(hfs_system_file(volume.get(), HFS_SYS_ALLOCATION), HFSDataFork);
        for (const HFSPlusExtentDescriptor &e : fork->extents)
            for (uint32_t k = 0; k < e.blockCount; k++) blocks.push_back(e.startBlock + k);
        return blocks;
    }
    bool sharesChunk(const std::vector<uint32_t> &bitmap, uint32_t start, uint32_t n) const {
        const uint64_t bs = faults_->block_size;
        const uint64_t first = start * bs / kCacheChunk,
                       last = ((start + n) * bs - 1) / kCacheChunk;
        for (uint32_t b : bitmap)
            if (b * bs / kCacheChunk <= last && ((b + 1) * bs - 1) / kCacheChunk >= first)
                return true;
        return false;
    }
    engine_bench::BlockFaults *faults_;
};

// A source that cannot be released after its data has moved ends the job
// failed with the library's message on the engines' roads, and nothing moves
// after it; every file keeps its bytes, the source stays allocated (a leak,
// which is safe) and the record names the copy or, where the bad block kept
// the journal transaction carrying it from the disk, the source. The release
// reads the bitmap from the device where the move's destination shares a
// cache chunk with the bitmap, whose copy drops the chunk: on a journaled
// volume of 2 KiB blocks (the claim leaves the bitmap's chunk clean), the two
// blocks after the bitmap, a hole the other engines fill first. Optimize
// lays that volume out from block 1, moving the bitmap itself away first:
// its volume has the bitmap further up, past the first file's place, where
// the second file, standing in that place, is sent ahead to its own.
TEST_F(CompactionEngines, AFailedReleaseOfTheSourceFailsTheJobAndLosesNothing) {
    constexpr uint32_t kSmallBlock = 2048;
    auto writeHoleBesideBitmap = [&] {
        hfs_test::BuilderOptions o;
        o.size = kLayoutSize;
        o.block_size = kSmallBlock;
        o.journal_size = 256 << 10;
        ImageBuilder b(o);
        const std::vector<std::pair<std::string, std::vector<uint32_t>>> files = {
            {"frag", {2, 2, 2}}, {"a", {10}}, {"b", {5}}};
        for (size_t i = 0; i < files.size(); i++) {
            uint32_t blocks = 0;
            for (uint32_t n : files[i].second) blocks += n;
            b.add_file(ImageBuilder::kRoot, files[i].first,
                       hfs_test::pattern(blocks * kSmallBlock - 100, uint32_t(i + 1)),
                       files[i].second);
        }
        std::string error;
        ASSERT_TRUE(b.write(image, &error)) << error;
        // A hole of six blocks where the files began, "a" and "b" after it,
        // and the fragments of "frag" further up.
        const uint32_t first = bitmapBlocks(image).back() + 1;
        for (auto [path, index, block] :
             {std::tuple<const char *, uint32_t, uint32_t>{"/a", 0, 3000},
              {"/b", 0, 3100},
              {"/frag", 0, 1000},
              {"/frag", 1, 1003},
              {"/frag", 2, 1006},
              {"/a", 0, first + 6},
              {"/b", 0, first + 16}})
            ASSERT_TRUE(engine_bench::place_extent(image, path, index, block, &error)) << error;
        baseline = engine_bench::take_baseline(image, verifyOptions());
        ASSERT_EQ(baseline.error, "");
    };
    engine_bench::BlockFaults faults;
    faults.block_size = kSmallBlock;
    auto make = [&]<class Engine>() -> std::shared_ptr<QVDefragEngine> {
        return std::make_shared<UnreadableBitmapOnRelease<Engine>>(controller.get(), &faults);
    };
    // Block 0 holds the header and block 1 the bitmap, which goes to block
    // 7: "a" is laid out at block 1 where "b" stands, and "b", sent ahead
    // to its own place (blocks 3 and 4), shares the bitmap's chunk.
    uint32_t sentAhead = 0;
    auto writeBitmapPastTheFirstPlace = [&] {
        hfs_test::BuilderOptions o;
        o.size = kLayoutSize;
        o.block_size = kSmallBlock;
        o.journal_size = 256 << 10;
        ImageBuilder b(o);
        const std::vector<std::pair<std::string, uint32_t>> files = {{"a", 2}, {"b", 2}, {"c", 8}};
        for (size_t i = 0; i < files.size(); i++)
            b.add_file(ImageBuilder::kRoot, files[i].first,
                       hfs_test::pattern(files[i].second * kSmallBlock - 100, uint32_t(i + 1)),
                       {files[i].second});
        std::string error;
        ASSERT_TRUE(b.write(image, &error)) << error;
        ASSERT_EQ(bitmapBlocks(image), std::vector<uint32_t>{1});
        for (auto [path, block] :
             {std::pair<const char *, uint32_t>{"/a", 3000}, {"/b", 3100}, {"/c", 3200}})
            ASSERT_TRUE(engine_bench::place_extent(image, path, 0, block, &error)) << error;
        moveBitmap(image, 7);
        ASSERT_TRUE(engine_bench::place_extent(image, "/b", 0, 1, &error)) << error;
        baseline = engine_bench::take_baseline(image, verifyOptions());
        ASSERT_EQ(baseline.error, "");
        sentAhead = baseline.manifest.find("/b")->cnid;
    };
    struct Road {
        const char *road;
        std::function<void()> write;
        std::function<std::shared_ptr<QVDefragEngine>()> engine;
    };
    const std::vector<Road> roads = {
        {"Quick", writeHoleBesideBitmap, [&] { return make.operator()<QVQuickDefragEngine>(); }},
        {"Optimize, sending ahead", writeBitmapPastTheFirstPlace,
         [&] { return make.operator()<QVAdvancedDefragEngine>(); }},
        {"Compact", writeHoleBesideBitmap,
         [&] { return make.operator()<QVCompactingDefragEngine>(); }},
        {"order-keeping Compact", writeHoleBesideBitmap,
         [&] { return make.operator()<QVSimpleCompactingDefragEngine>(); }},
        {"Metadata", writeHoleBesideBitmap,
         [&] { return make.operator()<QVMetadataDefragEngine>(); }}};
    for (const Road &r : roads) {
        SCOPED_TRACE(r.road);
        sentAhead = 0;
        r.write();
        faults.read_faults.clear();
        faults.reads_failed = 0;
        controller->faults = &faults;
        const std::shared_ptr<QVDefragEngine> engine = r.engine();
        EXPECT_EQ(runJob(engine), "diskControllerDefragmentationDidFail:");
        controller->faults = nullptr;
        auto *watch = dynamic_cast<ReleaseWatch *>(engine.get());
        ASSERT_TRUE(watch);
        std::string moved;
        for (auto [to, from] : moves())
            moved += " " + std::to_string(from) + "->" + std::to_string(to);
        ASSERT_TRUE(watch->armed) << "no move went beside the bitmap; moves:" << moved;
        // Sent ahead while "a" was being placed: "b" went first, to its place.
        if (sentAhead) {
            EXPECT_EQ(watch->cnid, sentAhead);
            EXPECT_EQ(watch->source, 1u);
            EXPECT_EQ(watch->target, 3u);
        }
        EXPECT_FALSE(watch->moved);
        EXPECT_EQ(watch->laterMoves, 0);
        EXPECT_GT(faults.reads_failed, 0u);
        EXPECT_TRUE(
            controller->failureString().startsWith(QStringLiteral("There was a hardware problem")))
            << controller->failureString().toStdString();
        expectNothingLost();
        // The data had moved when the release failed. The record names the
        // copy, or the source where the bad block kept the journal
        // transaction carrying it from the disk; the source, never given
        // back, is still allocated either way.
        const std::string bytes = readImage(image);
        const uint64_t extentBytes = uint64_t(watch->count) * kSmallBlock;
        EXPECT_EQ(bytes.compare(uint64_t(watch->target) * kSmallBlock, extentBytes, bytes,
                                uint64_t(watch->source) * kSmallBlock, extentBytes),
                  0);
        std::string why;
        auto holder = openHolder(image, "r", &why);
        ASSERT_TRUE(holder) << why;
        HFSFile *file = hfs_open_with_cnid(holder->hfsVolume(), watch->cnid, "r");
        ASSERT_TRUE(file) << watch->cnid;
        HFSPlusExtentDescriptor now{};
        uint32_t into = 0;
        EXPECT_EQ(hfs_extent_for_block(file, watch->fork, watch->fileBlock, &now, &into), 0);
        hfs_close(file);
        EXPECT_TRUE(now.startBlock + into == watch->target ||
                    now.startBlock + into == watch->source)
            << now.startBlock + into;
        const std::vector<uint8_t> bits = services_test::allocationBits(holder->hfsVolume());
        for (uint32_t k = watch->source; k < watch->source + watch->count; k++)
            EXPECT_TRUE(bits[k / 8] & (0x80 >> (k % 8))) << "block " << k;
    }
}

TEST_F(CompactionEngines, AScriptsLimitLeavesTheFirstHolesThatFitItsBudgetEmpty) {
    // Boundary = used blocks - 1; the first hole is blocks 0 to 39 of the layout.
    struct Case {
        const char *what;
        int64_t overBoundary; // the limit as the boundary plus this; or a text
        const char *text;
        bool firstHoleEmpty;
        const char *logLine;
    };
    for (Case c : {Case{"below the boundary", -5, nullptr, false, nullptr},
                   Case{"the first hole's worth above it", 40, nullptr, true, nullptr},
                   Case{"not a number", 0, "many", false, "is not a block number"},
                   Case{"beyond the volume", 1 << 20, nullptr, true, "is beyond the volume"}}) {
        SCOPED_TRACE(c.what);
        writeLayout(kOpenLayout);
        const engine_bench::VolumeStats before = stats();
        const uint32_t boundary = uint32_t(kLayoutSize / 4096) - before.free_blocks - 1;
        // The first hole may begin before the files' first block.
        const int64_t over = c.overBoundary == 40 ? 40 + base - firstFreeBlock() : c.overBoundary;
        const QVariant limit =
            c.text ? QVariant(QString::fromLatin1(c.text)) : QVariant(qlonglong(boundary + over));
        EXPECT_EQ(runJob(current(), {{kCompactLimit, limit}}), "diskControllerDidFinish:");
        const engine_bench::VolumeManifest after = judge();
        EXPECT_EQ(offsetOf(after, "a") >= 40, c.firstHoleEmpty) << offsetOf(after, "a");
        if (c.logLine) {
            EXPECT_EQ(logged().filter(c.logLine).size(), 1) << logged().join("\n").toStdString();
        }
    }
}

TEST_F(CompactionEngines, WithoutHolesTheRunEndsAtOnceAndTheHintNamesTheLargestRun) {
    writeLayout({{"a", 10, 0}, {"b", 5, 10}});
    // A hint elsewhere, to see it set.
    std::string bytes = readImage(image);
    putBE32(&bytes, 1024 + 52, 7);
    writeImage(image, bytes);
    for (auto engine : {current(), orderKeeping()}) {
        EXPECT_EQ(runJob(engine), "diskControllerDidFinish:");
        judge();
        std::string why;
        auto holder = openHolder(image, "r", &why);
        ASSERT_TRUE(holder) << why;
        // The largest free run is the one that reaches the end.
        const uint32_t hint = hfs_get_volume_info(holder->hfsVolume())->nextAllocation;
        EXPECT_NE(hint, 7u);
        EXPECT_EQ(engine_bench::free_from(holder->hfsVolume(), hint), "");
    }
}

TEST_F(CompactionEngines, TheOrderKeepingEngineSlidesExtentsDownInOrder) {
    // A 5-block hole before "long" (10 blocks), a locked extent with room
    // before it, and holes between the rest.
    const std::vector<Placed> layout = {{"lead", 4, 0},      {"long", 10, 9}, {"s", 3, 25},
                                        {"c.pinned", 4, 60}, {"g", 3, 64},    {"e", 20, 90},
                                        {"f", 3, 150}};
    struct Case {
        const char *what;
        bool fully, unsafe;
        int64_t longAt, sAt; // where "long" and "s" end
    };
    // With "kCompactFully" NO the long extent ends the filling of the hole
    // before it, and "s" fills the next hole.
    for (Case c : {Case{"fully, safe", true, false, 4, 14}, Case{"not fully", false, false, 9, 19},
                   Case{"fully, unsafe", true, true, 4, 14}}) {
        SCOPED_TRACE(c.what);
        writeLayout(layout, true);
        EXPECT_EQ(runJob(orderKeeping(),
                         {{kCompactFully, c.fully}, {kCompactAllowUnsafeMoves, c.unsafe}}),
                  "diskControllerDidFinish:");
        const engine_bench::VolumeManifest after = judge();
        // Nothing below the layout is free: the first file stays.
        const int64_t lead = offsetOf(after, "lead");
        EXPECT_EQ(lead, 0);
        EXPECT_EQ(offsetOf(after, "long") - lead, c.longAt);
        EXPECT_EQ(offsetOf(after, "s") - lead, c.sAt);
        EXPECT_EQ(engine_bench::extents_unmoved(baseline.manifest, after, {"/c.pinned"}), "");
        // What follows the locked extent still fills the room before it.
        EXPECT_EQ(offsetOf(after, "g") - lead, c.sAt + 3);
        // The order of the movable extents is kept, and each ends lower.
        int64_t last = INT64_MIN;
        for (const Placed &p : layout) {
            const int64_t at = offsetOf(after, p.name);
            EXPECT_LE(at, int64_t(p.offset)) << p.name;
            if (p.name == "c.pinned") continue;
            EXPECT_GT(at, last) << p.name;
            last = at;
        }
        // A slide over its own place is one move; without unsafe moves the
        // long extent steps aside first, and only then is any move up.
        int longMoves = 0, upMoves = 0;
        for (auto [to, from] : moves()) {
            longMoves += from == base + 9;
            upMoves += to > from;
        }
        if (c.unsafe) {
            EXPECT_EQ(upMoves, 0);
        }
        if (c.unsafe) {
            EXPECT_EQ(longMoves, 1);
        }
        if (!c.fully) {
            EXPECT_EQ(upMoves, 0);
        }
    }
}

// A full volume: besides the layout's two small holes, one free run of
// twelve blocks. A long extent after a hole with no free run of its length
// below the boundary steps aside into that run; whatever moves into the
// room it left, or a later step aside, needs that room, free once a safe
// point is taken. Both move in the first run, and a second run moves
// nothing.
TEST_F(CompactionEngines, AStepAsideWaitsForTheRoomTheLastMovesGaveBack) {
    writeLayout({{"a", 10, 1}, {"b", 10, 13}}, true);
    {
        // Locked files take the free space after the layout but twelve blocks.
        const std::vector<uint8_t> bits = allocationBits();
        const uint32_t total = uint32_t(kLayoutSize / 4096);
        uint32_t freeAbove = 0;
        for (uint32_t k = base + 23; k < total; k++)
            freeAbove += !(bits[k / 8] & (0x80 >> (k % 8)));
        ASSERT_GT(freeAbove, 12u);
        engine_bench::OpenImage open(image, "r+");
        HFSVolume *v = open.volume();
        ASSERT_TRUE(v) << open.error();
        ASSERT_EQ(hfs_create_file(v, kHFSRootFolderID, "fill.pinned", 0, 0, 0, nullptr), 0);
        HFSFile *f = hfs_open_with_name(v, kHFSRootFolderID, "fill.pinned", "r+");
        ASSERT_TRUE(f);
        EXPECT_EQ(hfs_set_fork_size(f, 0, uint64_t(freeAbove - 12) * 4096, true, false), 0);
        hfs_close(f);
        EXPECT_EQ(open.close(), 0);
        baseline = engine_bench::take_baseline(image, verifyOptions());
        ASSERT_EQ(baseline.error, "");
    }
    ASSERT_EQ(stats().largest_free_run, 12u);
    EXPECT_EQ(runJob(current()), "diskControllerDidFinish:")
        << controller->failureString().toStdString();
    const engine_bench::VolumeManifest after = judge();
    // Which of the two comes first is the engine's choice.
    const int64_t a = offsetOf(after, "a"), b = offsetOf(after, "b");
    EXPECT_EQ(std::min(a, b), 0);
    EXPECT_EQ(std::max(a, b), 10);
    EXPECT_TRUE(logged().filter("Unable to make additional space").isEmpty())
        << logged().join("\n").toStdString();
    EXPECT_EQ(runJob(current()), "diskControllerDidFinish:");
    EXPECT_TRUE(moves().empty()) << moves().size();
    judge();
}

// A hole with a locked extent after it, a one-block hole and another
// locked extent: the extents beyond still fill the room before the first
// one (which stays partly empty no longer), the one-block hole is filled
// from behind the second, and a second run moves nothing.
TEST_F(CompactionEngines, TheOrderKeepingEngineFillsARoomPastLockedExtentsAndFreeRuns) {
    const std::vector<Placed> layout = {{"lead", 4, 0}, {"c.pinned", 4, 6}, {"d.pinned", 4, 11},
                                        {"e", 1, 15},   {"f", 1, 16},       {"g", 1, 17},
                                        {"h", 3, 18}};
    writeLayout(layout, true);
    EXPECT_EQ(runJob(orderKeeping()), "diskControllerDidFinish:")
        << controller->failureString().toStdString();
    const engine_bench::VolumeManifest after = judge();
    EXPECT_EQ(engine_bench::extents_unmoved(baseline.manifest, after, {"/c.pinned", "/d.pinned"}),
              "");
    // e and f take the two blocks before c.pinned, g the one between the
    // locked files, and h follows d.pinned: the order of the rest is kept.
    const int64_t lead = offsetOf(after, "lead");
    EXPECT_EQ(lead, 0);
    EXPECT_EQ(offsetOf(after, "e"), 4);
    EXPECT_EQ(offsetOf(after, "f"), 5);
    EXPECT_EQ(offsetOf(after, "g"), 10);
    EXPECT_EQ(offsetOf(after, "h"), 15);
    EXPECT_EQ(runJob(orderKeeping()), "diskControllerDidFinish:");
    EXPECT_TRUE(moves().empty()) << moves().size();
    judge();
}

// On an HFS volume the B-tree steps are left out with a line in the log;
// the compaction itself still runs and the volume stays sound.
TEST_F(CompactionEngines, OnAnHFSVolumeTheBTreeStepsAreLeftOutAndTheRunSucceeds) {
    if (hfs_test::find_tool("hformat").empty()) GTEST_SKIP() << "hfsutils missing";
    const QVariantMap trees{{kCompactBTrees, true}, {kCompactRebuildBTrees, true}};
    for (bool ordered : {false, true}) {
        SCOPED_TRACE(ordered ? "order-keeping" : "current");
        std::string error;
        ASSERT_TRUE(engine_bench::write_bench_volume("legacy", 1, image, &error)) << error;
        baseline = engine_bench::take_baseline(image, verifyOptions());
        ASSERT_EQ(baseline.error, "");
        EXPECT_EQ(runJob(ordered ? orderKeeping() : current(), trees), "diskControllerDidFinish:")
            << controller->failureString().toStdString();
        EXPECT_EQ(logged().filter("B-Trees of an HFS volume").size(), 1)
            << logged().join("\n").toStdString();
        EXPECT_FALSE(moves().empty());
        judge();
    }
}

// Seeded volumes whose files are laid out with gaps, one in three locked:
// whatever the options, neither engine promises more room than there is (no
// code 3): the order-keeping one counting its room past locked extents, the
// current one taking a hole's extents from its index, which must follow the
// moves. Locked extents stay and the volume is sound.
TEST_F(CompactionEngines, ManyLockedExtentsNeverMeetAnInconsistency) {
    int seeds = 3, currentSeeds = 1;
    if (const char *soak = std::getenv("KORVANE_ENGINE_SOAK")) {
        seeds += std::atoi(soak);
        currentSeeds = seeds;
    }
    for (int run = 0; run < seeds + currentSeeds; run++) {
        const bool ordered = run < seeds;
        const int seed = 1 + (ordered ? run : run - seeds);
        SCOPED_TRACE(std::to_string(seed) + (ordered ? " order-keeping" : " current"));
        std::mt19937 rng(seed);
        hfs_test::BuilderOptions o;
        o.size = 8 << 20;
        o.layout_seed = uint32_t(seed);
        o.max_gap = 6;
        ImageBuilder b(o);
        for (int i = 0; i < 60; i++) {
            const uint32_t blocks = 1 + rng() % 12;
            const std::string name =
                "f" + std::to_string(i) + (rng() % 3 == 0 ? ".pinned" : ".bin");
            std::vector<uint32_t> fragments;
            for (uint32_t left = blocks; left;) {
                const uint32_t n = std::min<uint32_t>(left, 1 + rng() % 4);
                fragments.push_back(n);
                left -= n;
            }
            b.add_file(ImageBuilder::kRoot, name, hfs_test::pattern(blocks * 4096 - 10, i),
                       fragments);
        }
        std::string error;
        ASSERT_TRUE(b.write(image, &error)) << error;
        baseline = engine_bench::take_baseline(image, verifyOptions());
        ASSERT_EQ(baseline.error, "");
        const bool fully = rng() % 2, unsafe = rng() % 2;
        EXPECT_EQ(runJob(ordered ? orderKeeping() : current(),
                         {{kCompactFully, fully}, {kCompactAllowUnsafeMoves, unsafe}}),
                  "diskControllerDidFinish:")
            << controller->failureString().toStdString();
        EXPECT_FALSE(controller->failureError().has_value());
        const engine_bench::VolumeManifest after = judge();
        std::vector<std::string> pinned;
        for (const auto &[cnid, item] : baseline.manifest.items)
            if (item.paths.front().find(".pinned") != std::string::npos)
                pinned.push_back(item.paths.front());
        EXPECT_EQ(engine_bench::extents_unmoved(baseline.manifest, after, pinned), "");
    }
}

// Small files with small gaps between them: the moves share safe points,
// taken when a hole needs the room earlier moves gave back (and every few
// moves), yet no move lands on a source before its safe point, and the
// volume ends as compact as before: a second run moves nothing. Between
// safe points the metadata stays in the cache: beside the moves' data the
// device takes a few blocks per safe point, not an allocation block per
// move.
TEST_F(CompactionEngines, MovesShareSafePointsAndNeverReuseABusySource) {
    for (bool ordered : {false, true}) {
        SCOPED_TRACE(ordered ? "order-keeping" : "current");
        std::mt19937 rng(7);
        hfs_test::BuilderOptions o;
        o.size = 8 << 20;
        o.layout_seed = 7;
        o.max_gap = 4;
        ImageBuilder b(o);
        for (int i = 0; i < 80; i++) {
            const uint32_t blocks = 1 + rng() % 6;
            b.add_file(ImageBuilder::kRoot, "f" + std::to_string(i),
                       hfs_test::pattern(blocks * 4096 - 10, i), {blocks});
        }
        std::string error;
        ASSERT_TRUE(b.write(image, &error)) << error;
        baseline = engine_bench::take_baseline(image, verifyOptions());
        ASSERT_EQ(baseline.error, "");
        engine_bench::BlockFaults device;
        controller->faults = &device;
        auto run = [&]() -> SafePointCounts {
            std::shared_ptr<QVDefragEngine> engine;
            if (ordered)
                engine = std::make_shared<SafePointCounter<QVSimpleCompactingDefragEngine>>(
                    controller.get());
            else
                engine =
                    std::make_shared<SafePointCounter<QVCompactingDefragEngine>>(controller.get());
            EXPECT_EQ(runJob(engine), "diskControllerDidFinish:")
                << controller->failureString().toStdString();
            return *dynamic_cast<SafePointCounts *>(engine.get());
        };
        const SafePointCounts first = run();
        EXPECT_GT(first.moves, 20);
        EXPECT_LT(first.safePoints * 2, first.moves) << first.safePoints;
        EXPECT_EQ(first.reused, 0);
        // The job's open and close write a few blocks too.
        const uint64_t metadata = device.written() - first.movedBlocks * 4096;
        EXPECT_LT(metadata, uint64_t(first.safePoints * 12 + 8) * 8192)
            << first.moves << " moves, " << first.safePoints << " safe points";
        run();
        controller->faults = nullptr;
        EXPECT_TRUE(moves().empty()) << moves().size();
        judge();
    }
}

// With the B-tree steps the trees are written anew on every run; each goes
// back where its old one was, so a second run finds nothing to move, and
// the free nodes of the trees are erased.
TEST_F(CompactionEngines, WithTheBTreeStepsASecondRunMovesNothing) {
    const QVariantMap trees{{kCompactBTrees, true}, {kCompactRebuildBTrees, true}};
    for (bool ordered : {false, true}) {
        SCOPED_TRACE(ordered ? "order-keeping" : "current");
        writeLayout(kOpenLayout);
        EXPECT_EQ(runJob(ordered ? orderKeeping() : current(), trees), "diskControllerDidFinish:")
            << controller->failureString().toStdString();
        EXPECT_FALSE(moves().empty());
        const engine_bench::VolumeStats first = stats();
        EXPECT_EQ(runJob(ordered ? orderKeeping() : current(), trees), "diskControllerDidFinish:")
            << controller->failureString().toStdString();
        EXPECT_TRUE(moves().empty()) << moves().size();
        judge();
        {
            // The nodes the rebuilt trees left free hold no bytes.
            engine_bench::OpenImage open(image, "r");
            ASSERT_TRUE(open.volume()) << open.error();
            EXPECT_EQ(engine_bench::unerased_tree_nodes(open.volume()), "");
        }
        const engine_bench::VolumeStats second = stats();
        EXPECT_EQ(second.free_runs, first.free_runs);
        EXPECT_EQ(second.largest_free_run, first.largest_free_run);
    }
}

// The zone volume with the registered defaults ("kCompactMetadata" NO):
// both engines leave the free space inside the metadata zone as it was,
// and the current one still gathers the rest in one run.
TEST_F(CompactionEngines, WithoutMetadataTheZonesFreeSpaceStays) {
    for (bool ordered : {false, true}) {
        SCOPED_TRACE(ordered ? "order-keeping" : "current");
        std::string error;
        ASSERT_TRUE(engine_bench::write_bench_volume("zone", 1, image, &error)) << error;
        baseline = engine_bench::take_baseline(image, verifyOptions());
        ASSERT_EQ(baseline.error, "");
        const engine_bench::VolumeStats before = stats();
        ASSERT_GT(before.free_in_zone, 0u);
        EXPECT_EQ(runJob(ordered ? orderKeeping() : current()), "diskControllerDidFinish:")
            << controller->failureString().toStdString();
        judge();
        const engine_bench::VolumeStats after = stats();
        EXPECT_EQ(after.free_in_zone, before.free_in_zone);
        EXPECT_EQ(after.free_outside_zone, before.free_outside_zone);
        EXPECT_FALSE(moves().empty());
        if (!ordered) {
            EXPECT_EQ(after.largest_free_run, after.free_outside_zone);
        }
    }
}

// ---- the acceptance routine through the headless driver

// One run of the driver on an image; answers the extents it moved, stopping
// the job after `abortAfter` of them (0: to its end).
int64_t driverRun(const std::string &image, const std::string &engine,
                  const std::vector<std::string> &params, uint64_t abortAfter, std::string *error) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        *error = "pipe";
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        // The library's log too: a tree that reads a damaged node says so.
        dup2(out[1], STDERR_FILENO);
        close(in[1]);
        close(out[0]);
        std::vector<std::string> args{DC_DRIVER,    "--image",  image, "--job",
                                      "defragment", "--engine", engine};
        for (const std::string &p : params) {
            args.push_back("--param");
            args.push_back(p);
        }
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(DC_DRIVER, argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    FILE *output = fdopen(out[0], "r");
    int64_t moved = 0;
    bool aborted = false, finished = false;
    std::string failure, damaged, sanitizer;
    std::deque<std::string> last; // the output's tail, for a run that ends unexplained
    char line[8192];
    while (fgets(line, sizeof line, output)) {
        const std::string text = line;
        last.push_back(text);
        if (last.size() > 12) last.pop_front();
        if (text.find("diskController:defragMovedExtent:fromBlock:") != std::string::npos &&
            ++moved == int64_t(abortAfter) && abortAfter) {
            (void)!write(in[1], "abort\n", 6);
            aborted = true;
        }
        if (text.find("diskControllerDidFinish:") != std::string::npos) finished = true;
        if (text.find(" ERROR: ") != std::string::npos) damaged += text;
        // A sanitizer's report ends the driver with status 1, as a failed
        // job does: its headline and summary say what happened.
        if (text.find("ERROR: AddressSanitizer") != std::string::npos ||
            text.find("ERROR: ThreadSanitizer") != std::string::npos ||
            text.find("WARNING: ThreadSanitizer") != std::string::npos ||
            text.find("runtime error:") != std::string::npos || text.rfind("SUMMARY: ", 0) == 0)
            sanitizer += text;
        if (text.find("DefragmentationDidFail") != std::string::npos ||
            text.find("withLevel: 2") != std::string::npos)
            failure += text;
    }
    fclose(output);
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Even an aborted run must not crash.
    if (!sanitizer.empty() || WIFSIGNALED(status)) {
        *error = "the driver " +
                 (WIFSIGNALED(status)
                      ? "died of signal " + std::to_string(WTERMSIG(status))
                      : std::string("exited with status ") + std::to_string(WEXITSTATUS(status))) +
                 (aborted ? " (after the abort was sent)" : "") + ": " + sanitizer;
        return -1;
    }
    if (!aborted && (!finished || !WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        // Why, always: the job's own failure, or how the driver ended and
        // what it said last.
        std::string why = failure;
        if (why.empty()) {
            why = WIFSIGNALED(status)
                      ? "the driver died of signal " + std::to_string(WTERMSIG(status))
                      : "the driver exited with status " + std::to_string(WEXITSTATUS(status));
            why += finished ? " after the job finished" : " before the job finished";
            why += "; its last lines:\n";
            for (const std::string &l : last) why += l;
        }
        *error = "the job did not finish: " + why;
        return -1;
    }
    if (!damaged.empty()) {
        *error = "a B-tree read a damaged node: " + damaged;
        return -1;
    }
    return moved;
}

struct AcceptanceCase {
    std::string image; // a sample of testdata/hfsplus or a bench volume
    bool sample;
    std::string engine;
    bool trees;
};

std::vector<AcceptanceCase> acceptanceCases() {
    std::vector<AcceptanceCase> cases;
    std::vector<std::pair<std::string, bool>> images;
    for (const QString &f : QDir(QStringLiteral(KORVANE_SOURCE_DIR "/testdata/hfsplus"))
                                .entryList({"*.img.zst"}, QDir::Files, QDir::Name))
        images.push_back({f.chopped(8).toStdString(), true});
    for (const std::string &name : engine_bench::bench_volume_names())
        images.push_back({name, false});
    for (const auto &[name, sample] : images)
        for (const char *engine : {"compact", "compact-ordered"})
            for (bool trees : {false, true}) cases.push_back({name, sample, engine, trees});
    return cases;
}

// The one case CI runs: a small sample, the B-tree steps and the current
// engine, whose second run must move nothing either.
bool runsInCI(const AcceptanceCase &c) {
    return c.image == "hfsx-case" && c.engine == "compact" && c.trees;
}

class CompactionAcceptance : public ::testing::TestWithParam<AcceptanceCase> {};

TEST_P(CompactionAcceptance, EveryByteStaysAndASecondRunMovesNothing) {
    // Every sample and bench volume, both engines, with and without the
    // B-tree steps: a long run, asked for with KORVANE_ENGINE_SOAK; CI runs
    // one lean case.
    const AcceptanceCase &c = GetParam();
    if (!std::getenv("KORVANE_ENGINE_SOAK") && !runsInCI(c))
        GTEST_SKIP() << "set KORVANE_ENGINE_SOAK to run";
    hfs_test::TempDir dir;
    std::string error;
    // The verifier reads a wrapper as the legacy volume it is: the routine
    // runs on the HFS+ volume inside it, copied out.
    const std::string path = engine_bench::stage_volume(c.image, c.sample, dir.path(), &error);
    ASSERT_FALSE(path.empty()) << error;
    std::vector<std::string> params;
    if (c.trees) params = {"kCompactBTrees=1", "kCompactRebuildBTrees=1"};
    auto run = [&](const std::string &img, uint64_t abortAfter, std::string *why) {
        return driverRun(img, c.engine, params, abortAfter, why);
    };
    engine_bench::AcceptanceOptions options;
    options.work_dir = dir.path();
    options.verify.tools = !hfs_test::find_tool("fls").empty();
    if (c.image == "tight" && c.trees) {
        // Less free space than the catalog takes: its rebuild has no room.
        // The run fails with the step's text and the volume is as before
        // (the trees rebuilt before the catalog stay rebuilt).
        const engine_bench::Baseline base = engine_bench::take_baseline(path, options.verify);
        ASSERT_EQ(base.error, "");
        EXPECT_EQ(run(path, 0, &error), -1);
        EXPECT_NE(error.find("Unable to rebuild catalog file. HFS errors:"), std::string::npos)
            << error;
        const engine_bench::Verdict v =
            engine_bench::verify_image(path, base.manifest, base.tools, options.verify);
        EXPECT_TRUE(v.ok()) << v.text();
        return;
    }
    // Default seeds in CI; KORVANE_ENGINE_SOAK adds more.
    options.abort_seeds = {1};
    const engine_bench::AcceptanceReport r = engine_bench::run_acceptance(path, run, options);
    EXPECT_TRUE(r.ok()) << r.text();
    EXPECT_EQ(r.second_moves, 0);

    // The figures of the closing note.
    std::string why;
    auto before = openHolder(path, "r", &why);
    ASSERT_TRUE(before) << why;
    const engine_bench::VolumeStats a = engine_bench::volume_stats(before->hfsVolume(), r.before);
    before.reset();
    auto after = openHolder(dir.path() + "/acceptance.img", "r", &why);
    ASSERT_TRUE(after) << why;
    const engine_bench::VolumeStats b = engine_bench::volume_stats(after->hfsVolume(), r.after);
    std::printf("[figures] %s %s%s: fragments %llu -> %llu, free runs %u -> %u, moves %lld\n",
                c.image.c_str(), c.engine.c_str(), c.trees ? " +trees" : "",
                (unsigned long long)a.total_extents, (unsigned long long)b.total_extents,
                a.free_runs, b.free_runs, (long long)r.first_moves);
    // The metadata zone's free space is left as it was (kCompactMetadata NO).
    EXPECT_EQ(b.free_in_zone, a.free_in_zone);
}

INSTANTIATE_TEST_SUITE_P(EveryVolume, CompactionAcceptance, ::testing::ValuesIn(acceptanceCases()),
                         [](const ::testing::TestParamInfo<AcceptanceCase> &info) {
                             std::string name = info.param.image + "_" + info.param.engine +
                                                (info.param.trees ? "_trees" : "");
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

} // namespace
