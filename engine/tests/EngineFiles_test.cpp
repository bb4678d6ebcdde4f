// What the file-by-file engines share: the walk over a file's attribute
// records with each attribute's extents checked against the map, the check
// of a fork extent against the map, the merge of a fork's extents and the
// metadata zone. An engine that only records the attributes it is handed
// shows what the walk gives each engine.
#include "engine/testing/EngineTestSupport.h"
#include "engine/testing/ServicesTestSupport.h"

#include "bench_volumes.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "volume_checks.h"

#include "InterfaceKit/JTBitmap.h"
#include "JTApp/testing/JTTestSupport.h"
#include "engine/engines/QVDefragEngine.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_metadata_zone.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using hfs_test::ImageBuilder;

// One attribute as the walk handed it over.
struct Handed {
    std::string name;
    uint32_t cnid, length;
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> extents; // start, count, file block
    bool operator==(const Handed &) const = default;
};

class RecordingEngine : public QVDefragEngine {
  public:
    explicit RecordingEngine(QVDiskController *controller) : QVDefragEngine(controller) {}
    QString identifier() const override { return QStringLiteral("Recording"); }
    QString name() const override { return QStringLiteral("Recording"); }
    bool run() override { return true; }
    bool processAttributeOfFileWithIDOfLengthWithExtents(
        const QString &name, uint32_t cnid, uint32_t length,
        const std::vector<QVHFSExtentMapObject> &extents) override {
        Handed h{name.toStdString(), cnid, length, {}};
        for (const auto &e : extents)
            h.extents.push_back({e.startBlock(), e.blockCount(), e.fileBlock()});
        handed.push_back(h);
        return answers.empty() || answers[handed.size() - 1];
    }
    std::vector<Handed> handed;
    std::vector<bool> answers; // per attribute; YES when not given
};

class EngineFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        image = dir.path() + "/files.img";
        hfs_test::BuilderOptions o;
        o.size = 16 << 20;
        size = o.size;
        ImageBuilder b(o);
        owner = b.add_file(ImageBuilder::kRoot, "owner", "x");
        b.add_attribute(owner, "a.inline", "small");
        b.add_attribute(owner, "b.fork", hfs_test::pattern(11 * 4096 - 5, 1), true, {4, 2, 5});
        b.add_attribute(owner, "c.fork", hfs_test::pattern(2 * 4096, 2), true);
        plain = b.add_file(ImageBuilder::kRoot, "plain", hfs_test::pattern(5 * 4096, 3), {2, 3});
        inlineOnly = b.add_file(ImageBuilder::kRoot, "inline-only", "y");
        b.add_attribute(inlineOnly, "only.inline", "tiny");
        bad = b.add_file(ImageBuilder::kRoot, "bad", "z");
        b.add_attribute(bad, "a.good", hfs_test::pattern(3 * 4096, 4), true);
        b.add_attribute(bad, "b.good", hfs_test::pattern(2 * 4096, 5), true);
        b.add_attribute(bad, "z.bad", "BADRECORD-Q7");
        std::string error;
        ASSERT_TRUE(b.write(image, &error)) << error;
        ASSERT_TRUE(engine_test::corruptInlineAttributeRecord(image, "BADRECORD-Q7"));
        open(image);
    }
    void TearDown() override { services_test::closeInController(&controller); }

    // Opens the image in the controller with a free set and a map that
    // passes over bad attribute records (the walk is what must catch them).
    void open(const std::string &path, uint64_t bytes = 0) {
        HFSVolume *v = services_test::openInController(&controller, path, bytes ? bytes : size);
        ASSERT_TRUE(v);
        const std::vector<uint8_t> bits = services_test::allocationBits(v);
        tree_bitmap *set = tb_create();
        ASSERT_EQ(tb_init_from_bitmap(set, bits.data(), hfs_total_blocks(v), true), 0);
        controller.setBitmap(std::make_unique<JTBitmap>(set));
        auto map = controller.diskVolumeHolder()->extentMap();
        ASSERT_TRUE(map->buildExtentMapWithBitmap(nullptr, true, nullptr));
        controller.setExtentMap(map);
    }
    // The map entries of an attribute, in file-block order.
    std::vector<QVHFSExtentMapObject> attributeEntries(uint32_t cnid, const char *name) {
        std::vector<QVHFSExtentMapObject> out;
        auto it = controller.extentMap()->inOrderIterator();
        while (it && it->moveToNext())
            if (it->fork() == 2 && it->fileID() == cnid && std::string(it->attributeName()) == name)
                out.push_back(*it->currentObject());
        std::sort(out.begin(), out.end(),
                  [](const auto &a, const auto &b) { return a.fileBlock() < b.fileBlock(); });
        return out;
    }
    QString failureText() {
        return controller.failureInfo().value(QStringLiteral("NSLocalizedDescription")).toString();
    }
    static QString inconsistency(uint32_t block, uint32_t cnid) {
        return QStringLiteral("Inconsistency detected between extent map and filesystem.  Please "
                              "check your disk for errors. (Block %1, CNID %2)")
            .arg(block)
            .arg(cnid);
    }

    services_test::MemoryBackendFirst backendFirst;
    hfs_test::TempDir dir;
    std::string image;
    uint64_t size = 0;
    uint32_t owner = 0, plain = 0, inlineOnly = 0, bad = 0;
    QVDiskController controller;
    RecordingEngine engine{&controller};
};

TEST_F(EngineFiles, AttributeWalkHandsOverEachForkAttributeWithItsExtents) {
    const auto b = attributeEntries(owner, "b.fork");
    const auto c = attributeEntries(owner, "c.fork");
    ASSERT_EQ(b.size(), 3u);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_TRUE(engine.processAttributesForFileWithID(owner));
    // Inline attributes are passed over; the fork record's extents are held
    // against map entries at file blocks 0, 4 and 6.
    const std::vector<Handed> want = {
        {"b.fork",
         owner,
         11,
         {{b[0].startBlock(), 4, 0}, {b[1].startBlock(), 2, 4}, {b[2].startBlock(), 5, 6}}},
        {"c.fork", owner, 2, {{c[0].startBlock(), 2, 0}}}};
    EXPECT_EQ(engine.handed, want);
    // No attribute records, or only inline ones: YES, nothing handed over.
    engine.handed.clear();
    EXPECT_TRUE(engine.processAttributesForFileWithID(plain));
    EXPECT_TRUE(engine.processAttributesForFileWithID(inlineOnly));
    EXPECT_TRUE(engine.handed.empty());
}

TEST_F(EngineFiles, AttributeThatFailsStopsTheWalk) {
    engine.answers = {false, true};
    EXPECT_FALSE(engine.processAttributesForFileWithID(owner));
    ASSERT_EQ(engine.handed.size(), 1u);
    EXPECT_EQ(engine.handed[0].name, "b.fork");
    // The last attribute's NO is the answer too.
    engine.handed.clear();
    engine.answers = {true, false};
    EXPECT_FALSE(engine.processAttributesForFileWithID(owner));
    EXPECT_EQ(engine.handed.size(), 2u);
}

// A stop on a bad record answers NO even when an attribute before it
// answered YES ("a.good", handed over when "b.good" began; "b.good" is
// pending at the stop and never handed over), and leaves the
// inconsistent-volume error.
TEST_F(EngineFiles, BadRecordStopsTheWalkWithNo) {
    LogRecorder log;
    EXPECT_FALSE(engine.processAttributesForFileWithID(bad));
    EXPECT_EQ(log.count("Bad record in attributes file - expected HFSPlusAttrForkData, got 32"), 1)
        << log.recorded().join("\n").toStdString();
    ASSERT_EQ(engine.handed.size(), 1u);
    EXPECT_EQ(engine.handed[0].name, "a.good");
    ASSERT_TRUE(controller.failureError());
    EXPECT_EQ(controller.failureError()->code(),
              QVDiskController::volumeInconsistentError().code());
    EXPECT_EQ(controller.failureError()->domain(),
              QVDiskController::volumeInconsistentError().domain());
}

// The map out of step with the records: the difference is logged, the
// inconsistency text left, and the attribute is not handed over; a stop
// after an attribute that answered YES still answers NO.
TEST_F(EngineFiles, MapMismatchStopsTheWalkWithTheInconsistencyText) {
    struct Case {
        const char *attribute;
        size_t extent;
        const char *line;
        size_t handedBefore;
    } cases[] = {
        {"b.fork", 1, "File blocks different (5 != 4, cnid: %1, attr: b.fork)", 0},
        {"c.fork", 0, "File blocks different (1 != 0, cnid: %1, attr: c.fork)", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attribute);
        engine.handed.clear();
        controller.setFailureInfo(nullptr);
        QVHFSExtentMapObject entry = attributeEntries(owner, c.attribute)[c.extent];
        entry.entry()->fileBlock += 1;
        LogRecorder log;
        EXPECT_FALSE(engine.processAttributesForFileWithID(owner));
        entry.entry()->fileBlock -= 1;
        EXPECT_TRUE(log.contains(QString::fromLatin1(c.line).arg(owner)))
            << log.recorded().join("\n").toStdString();
        EXPECT_EQ(failureText(), inconsistency(entry.startBlock(), owner));
        EXPECT_EQ(engine.handed.size(), c.handedBefore);
    }
}

// A volume without an attributes B-tree has no attributes: YES.
TEST_F(EngineFiles, VolumeWithoutAttributesFileHasNoAttributes) {
    services_test::closeInController(&controller);
    const std::string none = dir.path() + "/none.img";
    std::string error;
    ASSERT_TRUE(engine_bench::write_bench_volume("no-attributes", 1, none, &error)) << error;
    std::ifstream f(none, std::ios::binary | std::ios::ate);
    open(none, uint64_t(f.tellg()));
    HFSVolume *v = controller.diskVolumeHolder()->hfsVolume();
    ASSERT_EQ(hfs_file_fork(hfs_system_file(v, HFS_SYS_ATTRIBUTES), HFSDataFork)->totalBlocks, 0u);
    for (uint32_t cnid : {2u, 16u, 17u, 20u})
        EXPECT_TRUE(engine.processAttributesForFileWithID(cnid));
    EXPECT_FALSE(controller.failureError());
}

TEST_F(EngineFiles, ForkExtentIsCheckedAgainstTheMap) {
    HFSFile *f = engine.fileForCNID(plain);
    ASSERT_TRUE(f);
    HFSPlusExtentDescriptor second;
    uint32_t offset = 0;
    ASSERT_EQ(hfs_extent_for_block(f, 0, 2, &second, &offset), 0);
    auto entry = engine.extentMapEntryMatchingExtent(f, 2, second);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->startBlock(), second.startBlock);
    // Each field out of step is logged and fails the check.
    const uint32_t s = second.startBlock;
    struct Case {
        uint32_t fileBlock;
        HFSPlusExtentDescriptor extent;
        QString line;
    } cases[] = {
        {3, second, QStringLiteral("File blocks different (2 != 3)")},
        {2, {s, 2}, QStringLiteral("Block counts different (3 != 2)")},
        {2, {s + 1, 3}, QStringLiteral("Start blocks different (%1 != %2)").arg(s).arg(s + 1)},
        {2,
         {60000, 3},
         QStringLiteral("Extent map inconsistency.  (block: 60000, cnid: %1)").arg(plain)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        LogRecorder log;
        controller.setFailureInfo(nullptr);
        EXPECT_FALSE(engine.extentMapEntryMatchingExtent(f, c.fileBlock, c.extent));
        EXPECT_TRUE(log.contains(c.line)) << log.recorded().join("\n").toStdString();
        EXPECT_EQ(failureText(), inconsistency(c.extent.startBlock, plain));
    }
    hfs_close(f);
}

TEST_F(EngineFiles, MetadataZoneIsItsFirstBlockAndTheFirstBlockAfterIt) {
    const QVDefragEngine::MetadataZone none = engine.metadataZone();
    EXPECT_EQ(none.Z, 0u);
    EXPECT_EQ(none.L, 0u);
    EXPECT_EQ(none.end(), 0u);
    services_test::closeInController(&controller);
    EXPECT_EQ(engine.metadataZone().end(), 0u); // no volume

    // Journaled volumes big enough for a zone, with small and usual blocks:
    // the zone ends on a whole block of the allocation bitmap.
    for (uint32_t blockSize : {512u, 4096u}) {
        SCOPED_TRACE(blockSize);
        hfs_test::BuilderOptions o;
        o.block_size = blockSize;
        o.size = 10ull << 30;
        o.journal_size = 1 << 20;
        const std::string path = dir.path() + "/zone.img";
        std::string error;
        ASSERT_TRUE(ImageBuilder(o).write(path, &error)) << error;
        open(path, o.size);
        uint32_t library[6];
        hfs_get_metadata_zone(controller.diskVolumeHolder()->hfsVolume(), library);
        const QVDefragEngine::MetadataZone zone = engine.metadataZone();
        ASSERT_GT(zone.L, 0u);
        EXPECT_EQ(zone.Z, library[HFS_ZONE_START]);
        EXPECT_EQ(zone.end(), uint64_t(library[HFS_ZONE_END]) + 1);
        EXPECT_EQ(zone.end() % (blockSize * 8), 0u);
        EXPECT_EQ(zone.L, zone.end() - zone.Z);
        services_test::closeInController(&controller);
        std::remove(path.c_str());
    }
}

} // namespace
