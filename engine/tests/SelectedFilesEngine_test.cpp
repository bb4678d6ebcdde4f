// "Selected Files" as a defragment job, and the registry order that it
// completes: the selection goes to the registered quick engine, which
// passes over what is not a file; without one the assertion reaches the
// hook and the worker.
#include "engine/testing/JobTestSupport.h"

#include "JTApp/JTException.h"
#include "bench_volumes.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "volume_checks.h"
#include "volume_manifest.h"
#include "volume_verifier.h"

#include "engine/engines/QVAdvancedDefragEngine.h"
#include "engine/engines/QVDefragEngine.h"
#include "engine/engines/QVDefragFilesEngine.h"
#include "engine/engines/QVFullDefragEngine.h"
#include "engine/engines/QVMetadataDefragEngine.h"
#include "engine/engines/QVQuickDefragEngine.h"
#include "volume/QVCatalogObject.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVVolumeHolder.h"

#include <gtest/gtest.h>

using namespace engine_test;

namespace {

TEST(EngineRegistry, ListsTheEnginesInTheMenuOrder) {
    diskBackend();
    JobController controller;
    // The engines hold the controller: they go first.
    QVDefragEngineRegistryScope scope;
    // Looked up before anything is registered: a fresh scope has to start without a Quick engine,
    // or the comparisons further down might find one left by an earlier test.
    EXPECT_FALSE(QVDefragEngine::engineOfClass<QVQuickDefragEngine>());
    QVRegisterDefragEngines(&controller, true);
    QStringList identifiers;
    const auto registered = QVDefragEngine::engines();
    ASSERT_TRUE(registered);
    for (const auto &entry : *registered) identifiers << entry.identifier;
    QStringList expected{"Compact",     "Metadata", "Optimize",
                         "Full Defrag", "Quick",    "Selected Files"};
    EXPECT_EQ(identifiers, expected);
    // Full Defrag's sub-engines are its own, not the registered ones.
    auto full = QVDefragEngine::engineOfClass<QVFullDefragEngine>();
    ASSERT_TRUE(full);
    EXPECT_NE(full->metadataEngine(), QVDefragEngine::engineOfClass<QVMetadataDefragEngine>());
    EXPECT_NE(full->advancedEngine(), QVDefragEngine::engineOfClass<QVAdvancedDefragEngine>());
    auto files = QVDefragEngine::engineOfClass<QVDefragFilesEngine>();
    ASSERT_TRUE(files);
    // Both sides are compared as objects, not by class: the Selected Files engine has to hand its
    // work to the registered Quick engine itself.
    EXPECT_EQ(files->engine(), QVDefragEngine::engineOfClass<QVQuickDefragEngine>());
}

// The volume has two fragmented files in one folder. The selection names the folder, one of its
// files, a hard-linked folder and the journal, and just the selected file may end up in one piece.
TEST(SelectedFiles, PassesTheSelectionToQuickWhichSkipsFoldersAndJournal) {
    diskBackend();
    hfs_test::TempDir dir;
    const std::string image = dir.path() + "/v.img";
    hfs_test::BuilderOptions o;
    o.size = 16 << 20;
    o.journal_size = 512 << 10;
    hfs_test::ImageBuilder b(o);
    const uint32_t folder = b.add_folder(hfs_test::ImageBuilder::kRoot, "folder");
    // The lengths 2, 2 and 2 add up to the six 4096-byte pieces of data, so the file begins in
    // three extents.
    const uint32_t frag = b.add_file(folder, "frag", hfs_test::pattern(6 * 4096, 1), {2, 2, 2});
    const uint32_t other = b.add_file(folder, "other", hfs_test::pattern(6 * 4096, 2), {3, 3});
    const uint32_t dirInode = b.add_hard_linked_folder(
        {{hfs_test::ImageBuilder::kRoot, "d1"}, {hfs_test::ImageBuilder::kRoot, "d2"}});
    std::string error;
    ASSERT_TRUE(b.write(image, &error)) << error;
    // Taken before the job touches the image: the journal's CNID is looked up in it, and the final
    // check compares against it.
    const auto before = engine_bench::take_baseline(image);

    JobController controller;
    QVDefragEngineRegistryScope scope;
    DiskControllerMessageLog log;
    log.keepExtentLines = false;
    controller.setDelegate(&log);
    controller.setClassifier(benchClassSet());
    // The files engine has no Quick engine passed to it here, so one has to be in the registry
    // before the job runs.
    QVDefragEngine::registerEngine(
        QVDefragEngine::engineWithDiskController<QVQuickDefragEngine>(&controller));
    auto files = QVDefragEngine::engineWithDiskController<QVDefragFilesEngine>(&controller);
    controller.setDefragmenter(files);
    const QString disk = attachImage(image, false, &log);
    // The empty pass goes first, so that its count of zero is taken before a pass that moves
    // extents has written to the same log.
    for (const bool empty : {true, false}) {
        SCOPED_TRACE(empty);
        std::vector<QVCatalogObjectRef> selection;
        if (!empty) {
            // The holder lives to the end of this block, so it is gone before the job starts; the
            // selection outlives it.
            auto holder = openHolder(image, "r", &error);
            ASSERT_TRUE(holder) << error;
            HFSVolume *v = holder->hfsVolume();
            auto catalog = holder->catalog();
            ASSERT_TRUE(catalog && v);
            for (uint32_t cnid : {folder, frag, dirInode})
                selection.push_back(catalog->catalogObjectForCNID(cnid));
            const engine_bench::ItemManifest *journal = before.manifest.find("/.journal");
            ASSERT_TRUE(journal);
            selection.push_back(catalog->catalogObjectForCNID(journal->cnid));
            for (const auto &object : selection) ASSERT_TRUE(object);
        }
        controller.setSelectedFiles(selection);
        runDefragment(controller, disk);
        EXPECT_TRUE(mainMessages(log).contains("diskControllerDidFinish:"))
            << mainMessages(log).join("\n").toStdString();
        // Nothing to do for an empty selection; the file alone otherwise.
        EXPECT_EQ(log.count("diskController:defragMovedExtent:fromBlock:") == 0, empty);
    }
    (void)other;
    engine_bench::Verdict v = engine_bench::verify_image(image, before.manifest, before.tools);
    EXPECT_TRUE(v.ok()) << v.text();
    const engine_bench::ItemManifest *after = v.manifest.find("/folder/frag");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->data.extents.size(), 1u);
    // Its folder was selected but the file was not: two extents, as built from 3 and 3, show that
    // the folder was not expanded into its contents.
    EXPECT_EQ(v.manifest.find("/folder/other")->data.extents.size(), 2u);
}

TEST(SelectedFiles, WithoutQuickTheAssertionReachesTheHookAndTheWorker) {
    diskBackend();
    // Static, so the lambda can write to it without a capture; cleared because the value would
    // otherwise survive into a repeated run in the same process.
    static QString seen;
    seen.clear();
    const JTAssertionHook previous = JTSetAssertionHook(
        [](const QString &description, const char *, const char *, int) { seen = description; });
    JobController controller;
    QVDefragEngineRegistryScope scope; // no Quick engine registered
    DiskControllerMessageLog log;
    controller.setDelegate(&log);
    controller.setClassifier(benchClassSet());
    controller.setDefragmenter(
        QVDefragEngine::engineWithDiskController<QVDefragFilesEngine>(&controller));
    hfs_test::TempDir dir;
    const std::string image = dir.path() + "/v.img";
    std::string error;
    ASSERT_TRUE(engine_bench::write_bench_volume("no-attributes", 1, image, &error)) << error;
    runDefragment(controller, attachImage(image, false, &log));
    JTSetAssertionHook(previous);
    EXPECT_EQ(seen, "Unable to obtain Quick engine");
    // The assertion has to end the job short of its normal finish, not just be reported on the
    // way.
    EXPECT_FALSE(mainMessages(log).contains("diskControllerDidFinish:"));
}

} // namespace
