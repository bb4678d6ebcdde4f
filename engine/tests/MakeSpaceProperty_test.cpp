// Making space, driven at random on aged volumes: random ranges, avoided
// regions and aborts. After each call the extent map equals a fresh build,
// the free set equals the allocation file, a range answered YES is free,
// nothing went into an avoided region, and the verifier (our check, the
// allocation check, the independent tools) finds every file as it was.
// KORVANE_ENGINE_SOAK runs more calls and seeds.
#include "engine/testing/EngineTestSupport.h"
#include "engine/testing/ServicesTestSupport.h"

#include "bench_volumes.h"
#include "fixture_support.h"
#include "volume_manifest.h"
#include "volume_verifier.h"

#include "engine/engines/QVDefragEngine.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVExtentMapAccessor.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <tuple>

namespace {

using Engine = services_test::TestEngine;

// shouldAbort can be made to answer YES from a chosen check on.
class Controller : public services_test::WorkerController {
  public:
    std::atomic<uint64_t> checks{0}, abortAt{0};
    bool shouldAbort() override {
        const uint64_t n = ++checks;
        if (abortAt.load() && n >= abortAt.load()) return true;
        return QVDiskController::shouldAbort();
    }
};

// Entry fields a fresh build decides (the class numbers aside).
using Row = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, int, std::string>;

std::vector<Row> rowsOf(QVHFSExtentMap &map) {
    std::vector<Row> rows;
    for (auto it = map.inOrderIterator(); it && it->moveToNext();)
        rows.emplace_back(it->startBlock(), it->blockCount(), it->fileID(), it->fileBlock(),
                          it->fork(),
                          it->fork() == 2 && it->attributeName() ? it->attributeName() : "");
    return rows;
}

std::string text(const Row &r) {
    std::ostringstream s;
    s << std::get<0>(r) << "+" << std::get<1>(r) << " file " << std::get<2>(r) << " block "
      << std::get<3>(r) << " fork " << std::get<4>(r) << " " << std::get<5>(r);
    return s.str();
}

unsigned soakRounds() {
    const char *soak = std::getenv("KORVANE_ENGINE_SOAK");
    return soak && *soak ? 8 : 1;
}

class MakeSpaceProperty : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override { controller.setDelegate(&quiet); }
    void TearDown() override { services_test::closeInController(&controller); }

    // Opens the image in the controller and reads its free set and map on
    // the worker, as a run does.
    void open() {
        ASSERT_TRUE(services_test::openInController(&controller, image, size));
        bool ok = false;
        controller.runOnWorker([&] {
            ok = controller.QVDCreadBitmap();
            auto map = controller.diskVolumeHolder()->extentMap();
            ok = ok && map->buildExtentMapWithBitmap(&controller, false, nullptr);
            controller.setExtentMap(map);
        });
        ASSERT_TRUE(ok);
    }

    // "" when the followed map equals a fresh build of the open volume.
    std::string compareWithFreshBuild() {
        auto map = controller.extentMap();
        auto other = controller.diskVolumeHolder()->extentMap();
        const bool built = other->buildExtentMapWithBitmap(nullptr, false, nullptr);
        // The fresh build took the volume's change callback: give it back.
        map->installExtentUpdateCallback();
        if (!built) return "fresh build: " + other->failureReason().toStdString();
        const std::vector<Row> ours = rowsOf(*map), theirs = rowsOf(*other);
        for (size_t i = 0; i < std::max(ours.size(), theirs.size()); i++) {
            if (i < ours.size() && i < theirs.size() && ours[i] == theirs[i]) continue;
            return "entry " + std::to_string(i) + ": map " +
                   (i < ours.size() ? text(ours[i]) : "<none>") + ", fresh build " +
                   (i < theirs.size() ? text(theirs[i]) : "<none>");
        }
        return "";
    }

    // One random call with its checks, on the worker.
    void randomCall(std::mt19937 &random, Engine &engine) {
        const uint32_t total = controller.totalBlocks();
        tree_bitmap *free = controller.bitmap();
        auto below = [&](uint32_t n) { return uint32_t(random() % std::max<uint32_t>(n, 1)); };
        const uint32_t length = 1 + below(std::max<uint32_t>(total / 64, 8));
        const uint32_t block = below(total);
        // Up to two avoided regions, sorted, apart from each other and from
        // the range.
        std::vector<uint64_t> regions;
        uint32_t from = 0;
        for (uint32_t n = below(3); n > 0; --n) {
            const uint32_t start = from + below(total / 2);
            const uint32_t count = 1 + below(total / 8);
            if (uint64_t(start) + count >= total) break;
            const bool apart =
                uint64_t(start) + count <= block || start >= uint64_t(block) + length;
            if (apart) regions.push_back(tb_range_make(start, count));
            from = start + count + 1;
        }
        std::vector<uint32_t> freeInRegions;
        for (uint64_t r : regions) freeInRegions.push_back(tb_count_set_bits(free, r));
        // One call in four is aborted after a few checks.
        controller.abortAt = random() % 4 == 0 ? controller.checks.load() + 1 + below(40) : 0;
        std::optional<JTError> error;
        bool ok = false;
        try {
            ok = engine.makeSpaceOfLengthAtBlockAvoidingRegionsError(
                length, block, uint32_t(regions.size()), regions.data(), &error);
            controller.extentMap()->raiseHeldChangeFailure();
        } catch (const std::exception &e) {
            ADD_FAILURE() << "make space raised: " << e.what();
        }
        const bool aborted = controller.abortAt.load() != 0;
        controller.abortAt = 0;
        SCOPED_TRACE(::testing::Message()
                     << "range " << block << "+" << length << ", " << regions.size()
                     << " regions, answer " << ok << (aborted ? ", aborted" : ""));
        if (ok && uint64_t(block) + length <= total) {
            EXPECT_EQ(tb_count_set_bits(free, tb_range_make(block, length)), length);
        }
        for (size_t i = 0; i < regions.size(); ++i)
            EXPECT_GE(tb_count_set_bits(free, regions[i]), freeInRegions[i]);
        ASSERT_TRUE(engine.synchroniseWithDisk());
        HFSVolume *v = controller.diskVolumeHolder()->hfsVolume();
        const std::vector<uint8_t> bits = services_test::allocationBits(v);
        EXPECT_TRUE(tb_equals_bitmap(free, bits.data(), hfs_total_blocks(v), true));
        EXPECT_EQ(compareWithFreshBuild(), "");
    }

    services_test::MemoryBackendFirst backendFirst;
    hfs_test::TempDir dir;
    std::string image;
    uint64_t size = 0;
    QVDiskControllerDelegate quiet;
    Controller controller;
};

TEST_P(MakeSpaceProperty, RandomCallsKeepMapFreeSetAndFiles) {
    const std::string volume = GetParam();
    const unsigned rounds = soakRounds();
    for (uint32_t seed = 1; seed <= rounds; ++seed) {
        SCOPED_TRACE(::testing::Message() << volume << " seed " << seed);
        image = dir.path() + "/" + volume + ".img";
        std::string error;
        ASSERT_TRUE(engine_bench::write_bench_volume(volume, seed, image, &error)) << error;
        struct stat st {};
        ASSERT_EQ(stat(image.c_str(), &st), 0);
        size = uint64_t(st.st_size);
        const engine_bench::Baseline baseline = engine_bench::take_baseline(image);
        ASSERT_TRUE(baseline.error.empty()) << baseline.error;
        std::mt19937 random(seed * 7919u);
        // Calls between two verdicts of the verifier, and verdicts (the
        // tools take most of the time: one verdict unless soaking).
        const unsigned calls = 3 * rounds, verdicts = rounds > 1 ? 3 : 1;
        for (unsigned verdict = 0; verdict < verdicts; ++verdict) {
            open();
            auto engine = std::make_shared<Engine>(&controller);
            controller.runOnWorker([&] {
                for (unsigned i = 0; i < calls && !::testing::Test::HasFatalFailure(); ++i)
                    randomCall(random, *engine);
            });
            engine.reset();
            controller.setExtentMap(nullptr);
            services_test::closeInController(&controller);
            const engine_bench::Verdict v =
                engine_bench::verify_image(image, baseline.manifest, baseline.tools);
            ASSERT_TRUE(v.ok()) << v.text();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AgedVolumes, MakeSpaceProperty, ::testing::Values("aged", "zone"));

// Blocks a move gave back since the last safe point are busy and owned by
// nobody: making space over them passes them by and frees them with its
// own safe point. Blocks owned by nobody that no move gave back (a leak)
// still fail the call as an inconsistency.
class MakeSpaceOverHeldBlocks : public MakeSpaceProperty {};

TEST_P(MakeSpaceOverHeldBlocks, HeldBlocksAreClearedLeakedOnesFail) {
    const bool leaked = std::string(GetParam()) == "leaked";
    image = dir.path() + "/aged.img";
    std::string error;
    ASSERT_TRUE(engine_bench::write_bench_volume("aged", 3, image, &error)) << error;
    struct stat st {};
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    size = uint64_t(st.st_size);
    const engine_bench::Baseline baseline = engine_bench::take_baseline(image);
    ASSERT_TRUE(baseline.error.empty()) << baseline.error;
    open();
    auto engine = std::make_shared<Engine>(&controller);
    controller.runOnWorker([&] {
        auto map = controller.extentMap();
        tree_bitmap *free = controller.bitmap();
        HFSVolume *v = controller.diskVolumeHolder()->hfsVolume();
        // A user file's extent followed by another file's extent.
        std::optional<QVHFSExtentMapObject> moving;
        uint32_t rangeEnd = 0;
        for (auto it = map->inOrderIterator(); it && it->moveToNext();) {
            if (moving && it->fileID() != moving->fileID() && it->fork() == 0) {
                rangeEnd = it->startBlock() + it->blockCount();
                break;
            }
            moving.reset();
            if (it->fork() == 0 && it->fileID() >= 16 && it->blockCount() >= 2)
                moving = map->extentMapEntryForBlock(it->startBlock());
        }
        ASSERT_TRUE(moving && rangeEnd > 0);
        const uint32_t start = moving->startBlock(), count = moving->blockCount();
        const uint64_t range = tb_range_make(start, rangeEnd - start);
        const tb_range to = tb_find_run(free, count, 1, &range);
        ASSERT_GE(tb_range_length(to), count);
        HFSFile *file = engine->fileForCNID(moving->fileID());
        ASSERT_NE(file, nullptr);
        std::optional<JTError> moveError;
        const bool moved =
            engine->moveFileExtentToBlockError(file, *moving, tb_range_start(to), &moveError);
        hfs_close(file);
        ASSERT_TRUE(moved);
        ASSERT_GE(hfs_busy_block_count(v), count);
        ASSERT_EQ(tb_count_set_bits(free, tb_range_make(start, count)), 0u);
        HFSPlusExtentDescriptor leak{0, 4};
        if (leaked) {
            // Free blocks away from everything, allocated with no owner.
            const tb_range run = tb_find_run(free, 64, 1, &range);
            ASSERT_GE(tb_range_length(run), 64u);
            leak.startBlock = tb_range_start(run) + 30;
            ASSERT_EQ(hfs_mark_allocated(v, &leak), 0);
        }
        const uint32_t clearStart = leaked ? leak.startBlock - 8 : start;
        const uint32_t clearLength = leaked ? 16 : rangeEnd - start;
        std::optional<JTError> makeError;
        const bool ok = engine->makeSpaceOfLengthAtBlockAvoidingRegionsError(
            clearLength, clearStart, 0, nullptr, &makeError);
        if (leaked) {
            EXPECT_FALSE(ok);
            ASSERT_TRUE(makeError.has_value());
            EXPECT_EQ(makeError->domain(), QString::fromLatin1(kQVDCErrorDomain));
            EXPECT_EQ(makeError->code(), QVDiskController::volumeInconsistentError().code());
            ASSERT_EQ(hfs_release(v, &leak), 0);
        } else {
            EXPECT_TRUE(ok) << (makeError ? makeError->localizedDescription().toStdString() : "");
            EXPECT_EQ(tb_count_set_bits(free, tb_range_make(clearStart, clearLength)), clearLength);
        }
        ASSERT_TRUE(engine->synchroniseWithDisk());
        const std::vector<uint8_t> bits = services_test::allocationBits(v);
        EXPECT_TRUE(tb_equals_bitmap(free, bits.data(), hfs_total_blocks(v), true));
        EXPECT_EQ(compareWithFreshBuild(), "");
    });
    engine.reset();
    controller.setExtentMap(nullptr);
    services_test::closeInController(&controller);
    const engine_bench::Verdict verdict =
        engine_bench::verify_image(image, baseline.manifest, baseline.tools);
    EXPECT_TRUE(verdict.ok()) << verdict.text();
}

INSTANTIATE_TEST_SUITE_P(HeldOrLeaked, MakeSpaceOverHeldBlocks,
                         ::testing::Values("held", "leaked"));

} // namespace
