// "Full Defrag" as a defragment job: its three steps in order with abort
// checks between them, a failing step ending the run, its scripting
// parameters and its catalog information wish.
#include "engine/testing/JobTestSupport.h"

#include "JTApp/JTException.h"
#include "JTApp/JTUserDefaults.h"
#include "bench_volumes.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "volume_checks.h"
#include "volume_manifest.h"
#include "volume_verifier.h"

#include "engine/engines/QVAdvancedDefragEngine.h"
#include "engine/engines/QVDefragEngine.h"
#include "engine/engines/QVFullDefragEngine.h"
#include "engine/engines/QVMetadataDefragEngine.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_metadata_zone.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVCatalogObject.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVVolumeHolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

using namespace engine_test;

namespace {

const char *const kText = "diskController:operationText: ";

// Aborts the job when a chosen text is shown.
class AbortingLog : public DiskControllerMessageLog {
  public:
    QString abortAt;
    QVDiskController *controller = nullptr;
    void diskControllerOperationText(QVDiskController *c, const QString &text) override {
        DiskControllerMessageLog::diskControllerOperationText(c, text);
        if (!abortAt.isEmpty() && text == abortAt) controller->abort();
    }
};

class FullDefrag : public ::testing::Test {
  protected:
    void SetUp() override {
        diskBackend();
        controller = std::make_unique<JobController>();
        log.controller = controller.get();
        controller->setDelegate(&log);
        log.keepExtentLines = false;
        controller->setClassifier(benchClassSet());
        engine = QVDefragEngine::engineWithDiskController<QVFullDefragEngine>(controller.get());
        controller->setDefragmenter(engine);
        image = dir.path() + "/v.img";
    }
    void TearDown() override {
        controller.reset();
        auto &defaults = JTUserDefaults::standardUserDefaults();
        for (const char *key : {"metadataReservationsAreHardLimits", "metadataCompactsBTrees",
                                "advancedDefragPerClassSort"})
            defaults.removeObjectForKey(QString::fromLatin1(key));
        defaults.removeObjectForKey(QStringLiteral("metadataRebuildsBTrees"));
    }
    QStringList defragment(bool fromScript = false) {
        log.clear();
        const QString disk = attachImage(image, false, &log);
        runDefragment(*controller, disk, fromScript);
        return mainMessages(log);
    }
    QStringList texts() const {
        QStringList out;
        for (const auto &l : log.lines())
            if (l.text.startsWith(QLatin1String(kText))) out << l.text.mid(int(strlen(kText)));
        return out;
    }
    // Which sub-engine ran, in order: "M" for a metadata run, "O" for
    // the optimise run, "B" for the B-tree steps.
    QString steps() const {
        QString out;
        for (const QString &t : texts()) {
            if (t == "Defragmenting (Allocation file)") out += "M";
            if (t == "Computing layout") out += "O";
            if (t.startsWith("Compacting extents")) out += "B";
        }
        return out;
    }

    hfs_test::TempDir dir;
    std::string image;
    AbortingLog log;
    std::unique_ptr<JobController> controller;
    std::shared_ptr<QVFullDefragEngine> engine;
};

TEST_F(FullDefrag, RunsMetadataOptimizeAndMetadataWithBTreeSteps) {
    std::string error;
    ASSERT_TRUE(engine_bench::write_bench_volume("scratch", 3, image, &error)) << error;
    const auto before = engine_bench::take_baseline(image);
    // The B-tree steps only in the last metadata run.
    JTUserDefaults::standardUserDefaults().setBoolForKey(true,
                                                         QStringLiteral("metadataCompactsBTrees"));
    const QStringList messages = defragment();
    ASSERT_TRUE(messages.contains("diskControllerDidFinish:")) << messages.join("\n").toStdString();
    EXPECT_EQ(steps(), "MOBM");
    engine_bench::Verdict v = engine_bench::verify_image(image, before.manifest, before.tools);
    EXPECT_TRUE(v.ok()) << v.text();
}

TEST_F(FullDefrag, AbortDuringOptimizeSkipsTheLastStepAndFailureEndsTheRun) {
    std::string error;
    ASSERT_TRUE(engine_bench::write_bench_volume("scratch", 4, image, &error)) << error;
    const auto before = engine_bench::take_baseline(image);
    log.abortAt = "Computing layout";
    QStringList messages = defragment();
    EXPECT_TRUE(messages.contains("diskController:didAbortJob:"))
        << messages.join("\n").toStdString();
    EXPECT_EQ(steps(), "MO");
    engine_bench::Verdict v = engine_bench::verify_image(image, before.manifest, before.tools);
    EXPECT_TRUE(v.ok()) << v.text();
}

// A volume on which the first metadata run fails: the attributes file's
// reservation (11 clumps of one 512-byte block) ends inside a tree node, so
// with hard limits the tree cannot be cut there. The moves before the
// failure leave a sound volume (the catalog cleared out of the zone lands
// at the volume's end, past 4 GiB, where the verifier passes libfshfs over).
TEST_F(FullDefrag, AFailingStepEndsTheRunAtOnce) {
    hfs_test::BuilderOptions o;
    o.size = 10ull << 30;
    o.block_size = 512;
    o.journal_size = 8 << 20;
    hfs_test::ImageBuilder b(o);
    const uint32_t owner = b.add_file(hfs_test::ImageBuilder::kRoot, "owner", "bytes");
    b.add_attribute(owner, "com.example.note", std::string(300, 'n'));
    std::string error;
    ASSERT_TRUE(b.write(image, &error)) << error;
    const uint8_t clump[4] = {0, 0, 2, 0};
    FILE *f = std::fopen(image.c_str(), "r+b");
    ASSERT_TRUE(f);
    for (uint64_t header : {uint64_t(1024), o.size - 1024}) {
        ASSERT_EQ(fseeko(f, off_t(header + 0x160 + 8), SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(clump, 1, 4, f), 4u);
    }
    std::fclose(f);
    const auto before = engine_bench::take_baseline(image);
    JTUserDefaults::standardUserDefaults().setBoolForKey(
        true, QStringLiteral("metadataReservationsAreHardLimits"));
    const QStringList messages = defragment();
    EXPECT_TRUE(messages.contains("diskControllerDefragmentationDidFail:"))
        << messages.join("\n").toStdString();
    EXPECT_EQ(steps(), "M");
    EXPECT_TRUE(controller->failureString().contains("Unable to split extent"))
        << controller->failureString().toStdString();
    engine_bench::Verdict v = engine_bench::verify_image(image, before.manifest, before.tools);
    EXPECT_TRUE(v.ok()) << v.text();
}

// A hot file whose resource fork the first metadata run cleared out of the
// zone is listed by Optimize for that fork; its hot data fork stays where
// the metadata run put it, so the last metadata run finds nothing to move.
TEST_F(FullDefrag, HotDataForksStayInTheZoneThroughOptimize) {
    std::string error;
    ASSERT_TRUE(engine_bench::write_bench_volume("zone", 1, image, &error)) << error;
    const auto before = engine_bench::take_baseline(image);
    const QStringList messages = defragment();
    ASSERT_TRUE(messages.contains("diskControllerDidFinish:")) << messages.join("\n").toStdString();
    ASSERT_EQ(steps(), "MOM");
    const std::vector<DiskControllerMessageLog::Line> lines = log.lines();
    const auto last = std::find_if(lines.rbegin(), lines.rend(), [](const auto &l) {
        return l.text == QLatin1String(kText) + QStringLiteral("Defragmenting (Allocation file)");
    });
    QStringList lastRunMoves;
    for (auto it = lines.rbegin(); it != last; ++it)
        if (it->text.startsWith(QLatin1String("diskController:defragMovedExtent:fromBlock:")))
            lastRunMoves << it->text;
    EXPECT_EQ(lastRunMoves, QStringList());
    engine_bench::Verdict v = engine_bench::verify_image(image, before.manifest, before.tools);
    EXPECT_TRUE(v.ok()) << v.text();
    engine_bench::OpenImage open(image, "r");
    ASSERT_TRUE(open.volume());
    uint32_t zone[6];
    hfs_get_metadata_zone(open.volume(), zone);
    const engine_bench::VolumeManifest m = engine_bench::take_manifest(open.volume());
    const engine_bench::ItemManifest *hot = m.find("/hot/h1");
    ASSERT_TRUE(hot);
    ASSERT_FALSE(hot->rsrc.extents.empty());
    ASSERT_EQ(hot->data.extents.size(), 1u);
    EXPECT_LT(hot->data.extents[0].startBlock, zone[HFS_ZONE_START] + zone[HFS_ZONE_END]);
}

// Where every allocation block of the volume's forks lies, by owner:
// (CNID, fork, block of the fork) → allocation block. The B-tree files are
// owners too. Fork 0 data, 1 resource, 2 and up the attributes in name order.
std::map<std::tuple<uint32_t, int, uint32_t>, uint32_t> placement(const std::string &image) {
    std::map<std::tuple<uint32_t, int, uint32_t>, uint32_t> out;
    engine_bench::OpenImage open(image, "r");
    if (!open.volume()) return out;
    auto lay = [&](uint32_t cnid, int fork, const std::vector<HFSPlusExtentDescriptor> &extents) {
        uint32_t at = 0;
        for (const HFSPlusExtentDescriptor &e : extents)
            for (uint32_t i = 0; i < e.blockCount; i++) out[{cnid, fork, at++}] = e.startBlock + i;
    };
    for (unsigned sys : {HFS_SYS_EXTENTS, HFS_SYS_CATALOG, HFS_SYS_ATTRIBUTES})
        if (HFSFile *f = hfs_system_file(open.volume(), sys))
            lay(hfs_file_cnid(f), 0, hfs_test::extents_of(f, 0));
    const engine_bench::VolumeManifest m = engine_bench::take_manifest(open.volume());
    for (const auto &[cnid, item] : m.items) {
        lay(cnid, 0, item.data.extents);
        lay(cnid, 1, item.rsrc.extents);
        int fork = 2;
        for (const auto &[name, a] : item.attributes) lay(cnid, fork++, a.extents);
    }
    return out;
}

// With both B-tree options the last step rebuilds and compacts the trees:
// a finished run leaves every node it freed erased, and a second run with
// the same options finds the volume as it left it (under 1% of the used
// blocks move again).
TEST_F(FullDefrag, WithBothBTreeOptionsFreedNodesAreErasedAndASecondRunSettles) {
    auto &defaults = JTUserDefaults::standardUserDefaults();
    defaults.setBoolForKey(true, QStringLiteral("metadataCompactsBTrees"));
    defaults.setBoolForKey(true, QStringLiteral("metadataRebuildsBTrees"));
    for (const char *name : {"scratch", "macos-made"}) {
        SCOPED_TRACE(name);
        std::string error;
        if (std::string(name) == "scratch") {
            ASSERT_TRUE(engine_bench::write_bench_volume(name, 1, image, &error)) << error;
        } else {
            const std::string path = hfs_test::decompress_fixture(name, dir.path(), &error);
            ASSERT_FALSE(path.empty()) << error;
            ASSERT_EQ(std::rename(path.c_str(), image.c_str()), 0);
        }
        // 7-Zip extracts every file; sleuthkit reads the most fragmented.
        const auto before = engine_bench::take_baseline(image);
        ASSERT_EQ(before.error, "");
        QStringList messages = defragment();
        ASSERT_TRUE(messages.contains("diskControllerDidFinish:"))
            << controller->failureString().toStdString();
        {
            engine_bench::OpenImage open(image, "r");
            ASSERT_TRUE(open.volume()) << open.error();
            EXPECT_EQ(engine_bench::unerased_tree_nodes(open.volume()), "");
        }
        const auto first = placement(image);
        messages = defragment();
        ASSERT_TRUE(messages.contains("diskControllerDidFinish:"))
            << controller->failureString().toStdString();
        {
            engine_bench::OpenImage open(image, "r");
            ASSERT_TRUE(open.volume()) << open.error();
            EXPECT_EQ(engine_bench::unerased_tree_nodes(open.volume()), "");
        }
        const auto second = placement(image);
        size_t moved = 0;
        for (const auto &[owner, block] : second) {
            auto it = first.find(owner);
            moved += it == first.end() || it->second != block;
        }
        std::printf("[settle] %s: %zu of %zu blocks moved again\n", name, moved, second.size());
        EXPECT_LT(moved * 100, second.size()) << moved << " of " << second.size();
        const engine_bench::Verdict v =
            engine_bench::verify_image(image, before.manifest, before.tools);
        EXPECT_TRUE(v.ok()) << v.text();
    }
}

TEST_F(FullDefrag, ScriptingParametersReachBothAndMergeWithMetadataWinning) {
    const QVariantMap parameters{{kMetadataLimitsAreHard, true}, {kOptimizeUsePerClassSort, false}};
    engine->setScriptingParameters(parameters);
    EXPECT_EQ(engine->metadataEngine()->scriptingParameters(), parameters);
    EXPECT_EQ(engine->advancedEngine()->scriptingParameters(), parameters);
    EXPECT_EQ(engine->scriptingParameters(), parameters);
    // Set apart, a key both hold reads back as the metadata engine's.
    engine->advancedEngine()->setScriptingParameters({{"shared", 1}, {"optimize", 2}});
    engine->metadataEngine()->setScriptingParameters({{"shared", 3}, {"metadata", 4}});
    EXPECT_EQ(engine->scriptingParameters(),
              (QVariantMap{{"shared", 3}, {"optimize", 2}, {"metadata", 4}}));
    // None when the optimise engine has none.
    engine->advancedEngine()->setScriptingParameters({});
    EXPECT_TRUE(engine->scriptingParameters().isEmpty());
}

TEST_F(FullDefrag, WantsCatalogInfoWhenEitherSubEngineDoes) {
    auto &defaults = JTUserDefaults::standardUserDefaults();
    for (bool perClassSort : {false, true}) {
        defaults.setBoolForKey(perClassSort, QStringLiteral("advancedDefragPerClassSort"));
        EXPECT_EQ(engine->wantsCatalogInfo(), engine->advancedEngine()->wantsCatalogInfo());
        EXPECT_EQ(engine->wantsCatalogInfo(), perClassSort);
    }
    EXPECT_FALSE(engine->metadataEngine()->wantsCatalogInfo());
}

} // namespace
