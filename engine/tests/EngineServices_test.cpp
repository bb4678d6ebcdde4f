// The engine services: moving one extent of a fork or an attribute, moving
// a run of a fork into place, and making space. Each runs as a job on the
// controller's worker over a builder volume with extents placed at known
// blocks; afterwards the free set is held against the allocation file and
// the image is judged by the verifier (our check, the allocation check and
// the independent tools) against the volume before.
#include "engine/testing/EngineTestSupport.h"
#include "engine/testing/ServicesTestSupport.h"

#include "bench_volumes.h"
#include "block_fault_cache.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "volume_checks.h"
#include "volume_manifest.h"
#include "volume_verifier.h"

#include "JTApp/JTBundle.h"
#include "JTApp/JTException.h"
#include "JTApp/JTUserDefaults.h"
#include "classification/QVClassificationEngine.h"
#include "engine/engines/QVDefragEngine.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <chrono>
#include <functional>
#include <random>

namespace {

using hfs_test::ImageBuilder;

class TestEngine : public services_test::TestEngine {
  public:
    using QVDefragEngine::setAllowsOverlappingMoves;
    explicit TestEngine(QVDiskController *controller) : services_test::TestEngine(controller) {}
    void clearingSpaceAtOfLengthDoneSoFarMovedSoFarTotalToMove(uint32_t b, uint32_t l, uint32_t d,
                                                               uint32_t m, uint32_t t) override {
        ++progressCalls;
        QVDefragEngine::clearingSpaceAtOfLengthDoneSoFarMovedSoFarTotalToMove(b, l, d, m, t);
    }
    int progressCalls = 0;
};

// Counts the abort checks of the jobs it runs on the worker.
class Controller : public services_test::WorkerController {
  public:
    std::atomic<int> abortChecks{0};
    bool shouldAbort() override {
        ++abortChecks;
        return QVDiskController::shouldAbort();
    }
};

class Notices : public QVDiskControllerDelegate {
  public:
    std::vector<std::string> events;
    std::function<void()> onWrite;
    void diskControllerWillReadAt(uint32_t b) override { events.push_back("read " + n(b)); }
    void diskControllerWillWriteAt(uint32_t b) override {
        events.push_back("write " + n(b));
        if (onWrite) onWrite();
    }
    void diskControllerDefragMovedExtentFromBlock(QVDiskController *, QVHFSExtentMapObject *e,
                                                  uint32_t from) override {
        events.push_back("moved " + n(from) + " " + n(e->blockCount()));
    }
    static std::string n(uint32_t v) { return std::to_string(v); }
};

constexpr uint32_t kTen = 1000;  // a 10-block extent
constexpr uint32_t kBig = 8000;  // 4200 blocks, more than 16 MiB
constexpr uint32_t kFrag = 7000; // three extents of 2, 3 and 4 blocks, apart
constexpr uint32_t kFar = 13000; // free space well apart from everything

class EngineServices : public ::testing::Test {
  protected:
    void SetUp() override {
        services_test::useMemoryBackend();
        image = dir.path() + "/services.img";
        hfs_test::BuilderOptions o;
        o.size = 96 << 20;
        size = o.size;
        ImageBuilder b(o);
        b.add_file(ImageBuilder::kRoot, "ten", hfs_test::pattern(10 * 4096, 1));
        b.add_file(ImageBuilder::kRoot, "big", hfs_test::pattern(4200 * 4096 - 7, 2));
        b.add_file(ImageBuilder::kRoot, "frag", hfs_test::pattern(9 * 4096, 3), {2, 3, 4});
        attrOwner = b.add_file(ImageBuilder::kRoot, "attr", "owner");
        b.add_attribute(attrOwner, "com.example.big", hfs_test::pattern(3 * 4096 - 9, 4), true);
        std::string error;
        ASSERT_TRUE(b.write(image, &error)) << error;
        for (auto [path, index, block] :
             {std::tuple{"/big", 0u, kBig}, std::tuple{"/ten", 0u, kTen},
              std::tuple{"/frag", 0u, kFrag}, std::tuple{"/frag", 1u, kFrag + 10},
              std::tuple{"/frag", 2u, kFrag + 20}})
            ASSERT_TRUE(engine_bench::place_extent(image, path, index, block, &error)) << error;
        ASSERT_TRUE(engine_bench::copy_image(image, pristine()));
        baseline = engine_bench::take_baseline(image);
        ASSERT_TRUE(baseline.error.empty()) << baseline.error;
        controller.setDelegate(&notices);
        engine = std::make_shared<TestEngine>(&controller);
    }
    void TearDown() override { services_test::closeInController(&controller); }
    std::string pristine() const { return dir.path() + "/pristine.img"; }

    // Opens a fresh copy (over `cache` when given) and reads the free set
    // and the map on the worker.
    void open(cache_ref cache = nullptr) {
        services_test::closeInController(&controller);
        ASSERT_TRUE(engine_bench::copy_image(pristine(), image));
        if (cache) {
            HFSVolume *v = hfs_open(cache, 0, 0, size, "r+");
            ASSERT_TRUE(v);
            controller.setDiskByName(services_test::hfsDiskName());
            controller.diskVolumeHolder()->close();
            controller.diskVolumeHolder()->setHFSVolume(v);
        } else {
            ASSERT_TRUE(services_test::openInController(&controller, image, size));
        }
        bool ok = false;
        controller.runOnWorker([&] {
            ok = controller.QVDCreadBitmap();
            auto map = controller.diskVolumeHolder()->extentMap();
            ok = ok && map->buildExtentMapWithBitmap(&controller, false, nullptr);
            controller.setExtentMap(map);
        });
        ASSERT_TRUE(ok);
        notices.events.clear();
    }
    tree_bitmap *freeSet() { return controller.bitmap(); }
    // The free set equals the allocation file (after a durable flush), and
    // the map passes its whole-map check against the volume.
    void expectFreeSetAndMapExact() {
        HFSVolume *v = controller.diskVolumeHolder()->hfsVolume();
        const std::vector<uint8_t> bits = services_test::allocationBits(v);
        EXPECT_TRUE(tb_equals_bitmap(freeSet(), bits.data(), hfs_total_blocks(v), true));
        expectMapExact();
    }
    void expectMapExact() { EXPECT_EQ(controller.extentMap()->checkMap().toStdString(), ""); }
    QVHFSExtentMapObject entryAt(uint32_t block) {
        auto e = controller.extentMap()->extentMapEntryForBlock(block);
        EXPECT_TRUE(e) << block;
        return e ? *e : QVHFSExtentMapObject();
    }
    // Closes the volume and judges the image: sound, and holding what it held.
    engine_bench::VolumeManifest judge() {
        services_test::closeInController(&controller);
        engine_bench::Verdict v =
            engine_bench::verify_image(image, baseline.manifest, baseline.tools);
        EXPECT_TRUE(v.ok()) << v.text();
        return v.manifest;
    }
    std::vector<std::pair<uint32_t, uint32_t>> extents(const engine_bench::VolumeManifest &m,
                                                       const std::string &path) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        if (const engine_bench::ItemManifest *item = m.find(path))
            for (const auto &e : item->data.extents) out.push_back({e.startBlock, e.blockCount});
        return out;
    }

    services_test::MemoryBackendFirst backendFirst;
    hfs_test::TempDir dir;
    std::string image;
    uint64_t size = 0;
    uint32_t attrOwner = 0;
    engine_bench::Baseline baseline;
    Notices notices;
    Controller controller;
    std::shared_ptr<TestEngine> engine;
};

using Extents = std::vector<std::pair<uint32_t, uint32_t>>;

TEST_F(EngineServices, MoveOntoItsOwnStartMovesNothing) {
    open();
    bool ok = false;
    controller.runOnWorker([&] {
        HFSFile *f = engine->fileForCNID(entryAt(kTen).fileID());
        ASSERT_TRUE(f);
        std::optional<JTError> error;
        ok = engine->moveFileExtentToBlockError(f, entryAt(kTen), kTen, &error);
        EXPECT_FALSE(error);
        hfs_close(f);
        expectMapExact();
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(notices.events, (std::vector<std::string>{"read 1000", "write 1000"}));
    EXPECT_EQ(extents(judge(), "/ten"), (Extents{{kTen, 10}}));
}

// A target overlapping the extent's own blocks: copied straight over
// them, a power cut before the next safe point would find the record
// naming blocks the copy overwrote. The extent passes through free space
// clear of both places instead, each step durable before the next, and
// only the user's unsafe moves slide it directly.
TEST_F(EngineServices, SlidesPassThroughFreeSpaceUnlessUnsafeMovesAreAllowedTable) {
    struct Case {
        uint32_t target;
        uint32_t claimed, released; // four blocks each
        bool unsafe;
    } cases[] = {{kTen + 4, kTen + 10, kTen, false},
                 {kTen - 4, kTen - 4, kTen + 6, false},
                 {kTen + 4, kTen + 10, kTen, true},
                 {kTen - 4, kTen - 4, kTen + 6, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.target) + (c.unsafe ? " unsafe" : ""));
        open();
        engine->setAllowsOverlappingMoves(c.unsafe);
        controller.runOnWorker([&] {
            HFSFile *f = engine->fileForCNID(entryAt(kTen).fileID());
            ASSERT_TRUE(f);
            EXPECT_EQ(tb_count_set_bits(freeSet(), tb_range_make(c.claimed, 4)), 4u);
            std::optional<JTError> error;
            EXPECT_TRUE(engine->moveFileExtentToBlockError(f, entryAt(kTen), c.target, &error));
            hfs_close(f);
            EXPECT_EQ(tb_count_set_bits(freeSet(), tb_range_make(c.claimed, 4)), 0u);
            // A direct slide gives its blocks back once the change is
            // durable; passing through free space made it durable already.
            EXPECT_EQ(tb_count_set_bits(freeSet(), tb_range_make(c.released, 4)),
                      c.unsafe ? 0u : 4u);
            EXPECT_TRUE(engine->synchroniseWithDisk());
            EXPECT_EQ(tb_count_set_bits(freeSet(), tb_range_make(c.released, 4)), 4u);
            expectFreeSetAndMapExact();
        });
        const std::string to = std::to_string(c.target);
        if (c.unsafe) {
            EXPECT_EQ(notices.events,
                      (std::vector<std::string>{"read 1000", "write " + to, "moved 1000 10"}));
        } else {
            ASSERT_EQ(notices.events.size(), 6u);
            const std::string aside = notices.events[1].substr(6);
            const uint32_t at = uint32_t(std::stoul(aside));
            EXPECT_TRUE(at + 10 <= std::min(kTen, c.target) || at >= std::max(kTen, c.target) + 10)
                << at;
            EXPECT_EQ(notices.events,
                      (std::vector<std::string>{"read 1000", "write " + aside, "moved 1000 10",
                                                "read " + aside, "write " + to,
                                                "moved " + aside + " 10"}));
        }
        EXPECT_EQ(extents(judge(), "/ten"), (Extents{{c.target, 10}}));
    }
    engine->setAllowsOverlappingMoves(false);
}

TEST_F(EngineServices, ShortDestinationIsAnInconsistencyAndChangesNothing) {
    open();
    controller.runOnWorker([&] {
        // One block of the run the slide must claim is taken.
        const HFSPlusExtentDescriptor wall{kTen + 13, 1};
        ASSERT_EQ(tb_clear_range(freeSet(), tb_range_make(wall.startBlock, 1)), 0);
        HFSFile *f = engine->fileForCNID(entryAt(kTen).fileID());
        ASSERT_TRUE(f);
        std::optional<JTError> error;
        EXPECT_FALSE(engine->moveFileExtentToBlockError(f, entryAt(kTen), kTen + 4, &error));
        hfs_close(f);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), QStringLiteral("QVDEErrorDomain"));
        EXPECT_EQ(error->code(), 3);
        EXPECT_TRUE(error->localizedDescription().endsWith("(1000, 10, 1004, 3)"))
            << error->localizedDescription().toStdString();
        EXPECT_EQ(error->userInfo().value("Failed Operation").toString(), "Defragment");
        expectMapExact();
    });
    EXPECT_EQ(extents(judge(), "/ten"), (Extents{{kTen, 10}}));
    // Byte for byte, apart from the two volume headers (the open and the
    // close write their dates and counters).
    std::string now = engine_test::readImage(image), was = engine_test::readImage(pristine());
    ASSERT_EQ(now.size(), was.size());
    for (std::string *bytes : {&now, &was}) {
        bytes->replace(1024, 512, 512, '\0');
        bytes->replace(bytes->size() - 1024, 512, 512, '\0');
    }
    size_t differ = 0;
    for (size_t i = 0; i < now.size(); ++i) differ += now[i] != was[i];
    EXPECT_EQ(differ, 0u);
}

TEST_F(EngineServices, AbortInsideALongCopyGivesTheDestinationBack) {
    for (uint32_t target : {kFar + 1000, kBig + 100}) { // apart, overlapping
        SCOPED_TRACE(target);
        open();
        notices.onWrite = [&] { controller.abort(); };
        controller.runOnWorker([&] {
            HFSFile *f = engine->fileForCNID(entryAt(kBig).fileID());
            ASSERT_TRUE(f);
            std::optional<JTError> error;
            EXPECT_FALSE(engine->moveFileExtentToBlockError(f, entryAt(kBig), target, &error));
            hfs_close(f);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), 12);
            EXPECT_EQ(hfs_fs_flush(controller.diskVolumeHolder()->hfsVolume()), 0);
            expectFreeSetAndMapExact();
            EXPECT_EQ(tb_count_set_bits(freeSet(), tb_range_make(kBig + 4200, 100)), 100u);
        });
        notices.onWrite = nullptr;
        EXPECT_EQ(extents(judge(), "/big"), (Extents{{kBig, 4200}}));
    }
}

// The data moved but the library could not release the source: the move
// fails with the library's error and is not told as moved, and the record
// names the copy.
TEST_F(EngineServices, AMoveWhoseSourceTheLibraryKeepsFails) {
    open();
    controller.runOnWorker([&] {
        // Released already, the source cannot be released again.
        const HFSPlusExtentDescriptor source{kTen, 10};
        ASSERT_EQ(hfs_release(controller.diskVolumeHolder()->hfsVolume(), &source), 0);
        HFSFile *f = engine->fileForCNID(entryAt(kTen).fileID());
        ASSERT_TRUE(f);
        std::optional<JTError> error;
        EXPECT_FALSE(engine->moveFileExtentToBlockError(f, entryAt(kTen), kFar, &error));
        EXPECT_EQ(hfs_error_first_code(), uint32_t(HFS_ERR_OVERLAPPED_ALLOCATION));
        hfs_close(f);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), QVDCErrorVolumeInconsistent);
        // The map follows the record, which names the copy.
        expectMapExact();
    });
    EXPECT_EQ(notices.events, (std::vector<std::string>{"read 1000", "write 13000"}));
    EXPECT_EQ(extents(judge(), "/ten"), (Extents{{kFar, 10}}));
}

TEST_F(EngineServices, AttributeExtentsMoveWithoutACatalogWrite) {
    open();
    uint32_t start = 0;
    controller.runOnWorker([&] {
        // The attribute's one extent, found in the map.
        auto it = controller.extentMap()->inOrderIterator();
        while (it && it->moveToNext())
            if (it->fork() == 2 && it->fileID() == attrOwner) start = it->startBlock();
        ASSERT_NE(start, 0u);
        std::optional<JTError> error;
        EXPECT_TRUE(engine->moveAttributeOfFileWithIDExtentToBlockError(
            QStringLiteral("com.example.big"), attrOwner, entryAt(start), kFar, &error));
        EXPECT_FALSE(error);
        EXPECT_TRUE(engine->synchroniseWithDisk());
        expectFreeSetAndMapExact();
    });
    const engine_bench::VolumeManifest after = judge();
    const auto &attr = after.find("/attr")->attributes.at("com.example.big");
    ASSERT_EQ(attr.extents.size(), 1u);
    EXPECT_EQ(attr.extents[0].startBlock, kFar);
}

TEST_F(EngineServices, VerifyWritesOffReadsNothingBack) {
    // A destination block that cannot be read back fails a verified move
    // only: without verification the move never reads it.
    for (bool verify : {true, false}) {
        SCOPED_TRACE(verify);
        JTUserDefaults::standardUserDefaults().setBoolForKey(verify, "verifyWrites");
        engine_bench::BlockFaults faults;
        faults.fail_reads(kFar + 3);
        ASSERT_TRUE(engine_bench::copy_image(pristine(), image));
        cache_ref cache = engine_bench::block_fault_cache_create(image, true, &faults);
        ASSERT_TRUE(cache);
        open(cache);
        cache_release(cache);
        bool ok = false;
        controller.runOnWorker([&] {
            HFSFile *f = engine->fileForCNID(entryAt(kTen).fileID());
            ASSERT_TRUE(f);
            std::optional<JTError> error;
            ok = engine->moveFileExtentToBlockError(f, entryAt(kTen), kFar, &error);
            hfs_close(f);
            expectMapExact();
        });
        EXPECT_EQ(ok, !verify);
        EXPECT_EQ(extents(judge(), "/ten"), (Extents{{verify ? kTen : kFar, 10}}));
    }
    JTUserDefaults::standardUserDefaults().removeObjectForKey("verifyWrites");
}

TEST_F(EngineServices, BadBlockUnderAMovedExtent) {
    engine_bench::BlockFaults faults;
    faults.fail_reads(kTen + 5);
    ASSERT_TRUE(engine_bench::copy_image(pristine(), image));
    cache_ref cache = engine_bench::block_fault_cache_create(image, true, &faults);
    ASSERT_TRUE(cache);
    open(cache);
    cache_release(cache);
    controller.runOnWorker([&] {
        HFSFile *f = engine->fileForCNID(entryAt(kTen).fileID());
        ASSERT_TRUE(f);
        std::optional<JTError> error;
        EXPECT_FALSE(engine->moveFileExtentToBlockError(f, entryAt(kTen), kFar, &error));
        hfs_close(f);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), 4);
        // Making space over it names the bad block, with a 32-bit end.
        EXPECT_FALSE(engine->makeSpaceOfLengthAtBlockError(4, kTen + 2, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), QStringLiteral("QVDEErrorDomain"));
        EXPECT_EQ(error->code(), 2);
        const QVariant end = error->userInfo().value("extentEnd");
        EXPECT_EQ(end.typeId(), QMetaType::UInt);
        EXPECT_EQ(end.toUInt(), kTen + 10);
        EXPECT_EQ(hfs_fs_flush(controller.diskVolumeHolder()->hfsVolume()), 0);
        expectFreeSetAndMapExact();
    });
    EXPECT_EQ(extents(judge(), "/ten"), (Extents{{kTen, 10}}));
}

TEST_F(EngineServices, MakeSpaceAnswersAtOnceForFreeAndOutOfRangeRuns) {
    open();
    controller.runOnWorker([&] {
        const uint32_t total = controller.totalBlocks();
        struct Case {
            uint32_t length, block;
            bool ok;
        } cases[] = {{100, 3000, true}, {10, total - 5, false}, {1, total, false}};
        for (const Case &c : cases) {
            controller.abortChecks = 0;
            std::optional<JTError> error = JTError("x", 1);
            EXPECT_EQ(engine->makeSpaceOfLengthAtBlockError(c.length, c.block, &error), c.ok);
            EXPECT_FALSE(error);
            EXPECT_EQ(controller.abortChecks.load(), 0);
        }
        // Without an error out: the assertion.
        EXPECT_THROW(engine->makeSpaceOfLengthAtBlockError(1, 3000, nullptr), JTAssertionFailure);
    });
}

TEST_F(EngineServices, MakeSpaceMovesWholeExtentsOutOfTheRange) {
    open();
    controller.runOnWorker([&] {
        const uint32_t total = controller.totalBlocks();
        std::optional<JTError> error;
        // The range starts inside /ten: it moves whole, to the start of the
        // last free run (which ends just before the alternate header).
        EXPECT_TRUE(engine->makeSpaceOfLengthAtBlockError(3, kTen + 5, &error))
            << error->description().toStdString();
        EXPECT_GT(engine->progressCalls, 0);
        EXPECT_EQ(tb_count_set_bits(freeSet(), tb_range_make(kTen, 10)), 10u);
        auto moved = controller.extentMap()->extentMapEntryForBlock(total - 2);
        EXPECT_FALSE(moved); // not at the end of that run
        // With the last run avoided, the next highest run takes it at its end.
        const tb_range avoid[] = {tb_range_make(kBig + 4200, total - kBig - 4200)};
        EXPECT_TRUE(
            engine->makeSpaceOfLengthAtBlockAvoidingRegionsError(2, kFrag, 1, avoid, &error));
        EXPECT_EQ(tb_count_set_bits(freeSet(), tb_range_make(kFrag, 2)), 2u);
        expectFreeSetAndMapExact();
    });
    const engine_bench::VolumeManifest after = judge();
    const Extents ten = extents(after, "/ten");
    ASSERT_EQ(ten.size(), 1u);
    EXPECT_EQ(ten[0].second, 10u);
    EXPECT_GT(ten[0].first, kFrag);
    const Extents frag = extents(after, "/frag");
    ASSERT_EQ(frag.size(), 3u);
    EXPECT_EQ(frag[0].first + 2, kBig); // the end of the run below /big
}

TEST_F(EngineServices, LockedClassInTheWay) {
    // The bench class set, read with the built-in rules.
    const QString resources = QString::fromStdString(dir.path()) + "/bundle/share/korvane";
    ASSERT_TRUE(QDir().mkpath(resources));
    ASSERT_TRUE(QFile::copy(QStringLiteral(KORVANE_SOURCE_DIR "/share/korvane/builtin.classes"),
                            resources + "/builtin.classes"));
    const QString saved = JTBundle::mainBundle().bundlePath();
    JTBundle::mainBundle().setBundlePath(QString::fromStdString(dir.path()) + "/bundle");
    auto classes = QVClassificationEngine::classificationEngineFromFile(
        QStringLiteral(ENGINE_TEST_DATA "/bench.classes"));
    JTBundle::mainBundle().setBundlePath(saved);
    ASSERT_TRUE(classes);
    uint32_t lockedID = 0;
    for (uint32_t i = 1; i < 64 && !lockedID; ++i)
        if (classes->classFromID(i) && classes->classFromID(i)->positionsAreLocked()) lockedID = i;
    ASSERT_NE(lockedID, 0u);
    controller.setClassifier(classes);
    open();
    controller.runOnWorker([&] {
        entryAt(kTen).setCategory(lockedID);
        std::optional<JTError> error;
        EXPECT_FALSE(engine->makeSpaceOfLengthAtBlockError(4, kTen + 2, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), QStringLiteral("QVDEErrorDomain"));
        EXPECT_EQ(error->code(), 1);
        EXPECT_TRUE(error->localizedDescription().startsWith(
            "There is an immovable file in the way (file ID "));
        const QVariant end = error->userInfo().value("extentEnd");
        EXPECT_EQ(end.typeId(), QMetaType::ULongLong);
        EXPECT_EQ(end.toULongLong(), kTen + 10u);
        expectMapExact();
    });
    controller.setClassifier(nullptr);
    EXPECT_EQ(extents(judge(), "/ten"), (Extents{{kTen, 10}}));
}

TEST_F(EngineServices, MovingARunOfAForkIntoPlaceCountsBlocksInPlace) {
    open();
    uint32_t inPlace = 0, whole = 0;
    controller.runOnWorker([&] {
        HFSFile *f = engine->fileForCNID(entryAt(kFrag).fileID());
        ASSERT_TRUE(f);
        // The first extent is already in place at kFrag; the second follows.
        inPlace = engine->moveBlocksOfFileRsrcForkStartingAtToBlock(5, f, false, 0, kFrag);
        // The map follows the move of the second extent.
        EXPECT_TRUE(controller.extentMap()->extentMapEntryForBlock(kFrag + 2));
        expectMapExact();
        // A count of 0: the data fork to its end, somewhere else.
        whole = engine->moveBlocksOfFileRsrcForkStartingAtToBlock(0, f, false, 0, kFar);
        hfs_close(f);
        EXPECT_TRUE(engine->synchroniseWithDisk());
        expectFreeSetAndMapExact();
    });
    EXPECT_EQ(inPlace, 5u);
    EXPECT_EQ(whole, 9u);
    EXPECT_EQ(extents(judge(), "/frag"), (Extents{{kFar, 2}, {kFar + 2, 3}, {kFar + 5, 4}}));
}

} // namespace

namespace {

// Runs shorter than the extent: an attribute is never split, so it fits
// nowhere; a file's extent moves into the holes further on in the range
// when nothing else is left.
TEST_F(EngineServices, MakeSpaceWithOnlyShortOrInnerRuns) {
    open();
    controller.runOnWorker([&] {
        const uint32_t total = controller.totalBlocks();
        uint32_t attr = 0;
        auto it = controller.extentMap()->inOrderIterator();
        while (it && it->moveToNext())
            if (it->fork() == 2 && it->fileID() == attrOwner) attr = it->startBlock();
        ASSERT_NE(attr, 0u);
        // Only blocks 1010 and 1011 are left outside the avoided regions.
        const uint64_t twoBlocks[] = {tb_range_make(0, 1010), tb_range_make(1012, total - 1012)};
        std::optional<JTError> error;
        EXPECT_FALSE(
            engine->makeSpaceOfLengthAtBlockAvoidingRegionsError(3, attr, 2, twoBlocks, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), 5) << error->description().toStdString();
        expectMapExact();
        // Only 990..999 and 1010..1019 are free outside the regions, all
        // inside the range: /ten goes to the later hole.
        const uint64_t inner[] = {tb_range_make(0, 990), tb_range_make(1020, total - 1020)};
        EXPECT_FALSE(
            engine->makeSpaceOfLengthAtBlockAvoidingRegionsError(30, 990, 2, inner, &error));
        ASSERT_TRUE(error);
        // The map followed /ten to 1010: no inconsistency, only no room.
        EXPECT_EQ(error->code(), QVDCErrorInsufficientFreeSpace)
            << error->description().toStdString();
        EXPECT_TRUE(engine->synchroniseWithDisk());
        expectFreeSetAndMapExact();
    });
    const engine_bench::VolumeManifest after = judge();
    EXPECT_EQ(extents(after, "/ten"), (Extents{{1010, 10}}));
}

} // namespace

namespace {

// The map names another owner for /ten's extent, so its change callback
// fails during the move. The worker gets the failure only after the library
// call returned: the lock is free, the move is whole on disk, and the image
// reopens and passes the check with /ten in its new place.
TEST_F(EngineServices, AMapThatDisagreesRaisesAfterTheLibraryReturned) {
    open();
    std::string caught;
    bool lockFreeAfter = false;
    int reports = 0, reportsWithTheLockFree = 0;
    controller.runOnWorker([&] {
        HFSVolume *volume = controller.diskVolumeHolder()->hfsVolume();
        const QVHFSExtentMapObject ten = entryAt(kTen);
        HFSFile *f = engine->fileForCNID(ten.fileID());
        ASSERT_TRUE(f);
        QVHFSExtentMap::writeLock();
        ten.entry()->fileID += 1;
        QVHFSExtentMap::unlock();
        {
            services_test::VolumeLockProbe probe(volume);
            try {
                std::optional<JTError> error;
                engine->moveFileExtentToBlockError(f, ten, kFar, &error);
            } catch (const JTAssertionFailure &failure) {
                caught = failure.reason().toStdString();
            }
            reports = probe.reports();
            reportsWithTheLockFree = probe.reportsWithTheLockFree();
        }
        hfs_close(f);
        lockFreeAfter = services_test::volumeLockIsFree(volume);
        // Raised once: nothing is left held for the next move.
        EXPECT_FALSE(controller.extentMap()->hasHeldChangeFailure());
        // The map could not follow: its entry still lies at kTen, now under
        // the next file's name, which the check finds twice at block 0.
        EXPECT_EQ(controller.extentMap()->checkMap().toStdString(),
                  "file " + std::to_string(ten.fileID()) + " fork 0: block 0 follows 10 blocks");
    });
    EXPECT_EQ(caught, "Found old extent for wrong file");
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(reportsWithTheLockFree, 1);
    EXPECT_TRUE(lockFreeAfter);
    EXPECT_EQ(extents(judge(), "/ten"), (Extents{{kFar, 10}}));
}

} // namespace
