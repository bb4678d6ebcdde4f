// A whole run through the window: the real disk controller and engines
// compact a copy of a fragmented image attached through the in-process disk
// back end; the log, the completion sheet and the re-read volume tell the
// user, and the image afterwards passes our check and the independent
// readers and still holds every file of its manifest.
#include "ProgressTestSupport.h"

#include "app/log/QVMessageLogController.h"
#include "engine/controller/QVDiskController.h"
#include "engine/engines/QVDefragEngine.h"
#include "fixture_support.h"
#include "volume/QVHFSExtentMap.h"
#include "volume_verifier.h"

#include <QTextEdit>

#include <chrono>
#include <gtest/gtest.h>

using namespace apptest;

namespace {

JTUserDefaults &defaults() {
    return JTUserDefaults::standardUserDefaults();
}

// The fragmented forks of the volume as the window's last read left it.
uint64_t fragmentedForks(QVMainController &c) {
    const std::shared_ptr<QVHFSExtentMap> map = c.diskController->extentMap();
    return map ? map->fragmentedFileCount() : 0;
}

// The forks of more than one extent, as the image holds them.
size_t fragmentedForks(const engine_bench::VolumeManifest &m) {
    size_t n = 0;
    for (const auto &[cnid, item] : m.items)
        n += (item.data.extents.size() > 1) + (item.rsrc.extents.size() > 1);
    return n;
}

// A run of the engine under the sanitizers takes seconds, not minutes.
constexpr std::chrono::seconds kRunLimit(60);

// A read's end lists the most fragmented files; a new read clears the list.
bool readDone(QVMainController &c) {
    return c.mostFragmented.has_value();
}

TEST(RunEndToEnd, CompactThroughTheWindowLeavesASoundImageWithEveryFile) {
    HFS_REQUIRE_TOOL("fls");
    hfs_test::FixtureImage image("small-frag");
    ASSERT_TRUE(image.ok()) << image.error();
    // What the image holds and what the independent readers say of it.
    const engine_bench::Baseline baseline = engine_bench::take_baseline(image.path());
    ASSERT_TRUE(baseline.error.empty()) << baseline.error;
    AppFolder folder;
    AppEnvironment env(folder.path());
    QVAppServices::shared().offlineEngines = QVAppServices::real().offlineEngines;
    defaults().setBoolForKey(false, QStringLiteral("playSoundWhenDone"));

    QVMainController::initialize();
    ImageController c;
    c.awakeFromNib();
    const QString name = QString::fromStdString(diskBackend()->attach_image(image.path()));
    diskBackend()->settle();
    JTDiskPtr disk = JTDiskArbitration::instance()->diskFromBSDName(name);
    ASSERT_TRUE(disk);
    c.devices[disk->rawDiskDeviceName()] = image.path();
    const std::vector<QVDefragEngineRegistration> engines = *QVDefragEngine::engines();
    int compact = -1;
    for (size_t i = 0; i < engines.size(); ++i)
        if (engines[i].identifier == QLatin1String("Compact")) compact = int(i);
    ASSERT_GE(compact, 0);
    c.selectAlgorithmByIndex(compact);

    c.selectedDisk = disk;
    c.readSelectedVolume();
    ASSERT_TRUE(runMainUntil([&] { return readDone(c); }, kRunLimit));
    drainMain();
    const uint64_t before = fragmentedForks(c);
    ASSERT_GT(before, 0u);

    c.go();
    ASSERT_TRUE(c.waitingToGo);
    // Go waits for the job's start, which makes the window busy until the end.
    ASSERT_TRUE(runMainUntil([&] { return !c.weAreBusy && !c.waitingToGo; }, kRunLimit));
    // The end of the run reads the volume again.
    ASSERT_TRUE(runMainUntil([&] { return readDone(c) && !c.weAreBusy; }, kRunLimit));
    drainMain();

    const QString log = QVMessageLogController::sharedController()->logView()->toPlainText();
    EXPECT_TRUE(log.contains(QStringLiteral("Starting Compact on %1").arg(name)))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Finished"))) << log.toStdString();
    ASSERT_FALSE(env.alerts->alerts.empty());
    const QVAlert &done = env.alerts->alerts.back().alert;
    EXPECT_EQ(done.messageText, "Defragmentation complete");
    const QString volume =
        disk->volumeName().isEmpty() ? disk->diskDeviceName() : disk->volumeName();
    EXPECT_TRUE(done.informativeText.startsWith(
        QStringLiteral("Defragmentation of the disk %1 has finished.").arg(volume)))
        << done.informativeText.toStdString();
    EXPECT_LE(fragmentedForks(c), before);
    EXPECT_EQ(c.lastScriptError, 0);

    // Closed by the window's controller before the readers look.
    c.diskController->closeDisk(name);
    const engine_bench::Verdict verdict =
        engine_bench::verify_image(image.path(), baseline.manifest, baseline.tools);
    EXPECT_TRUE(verdict.ok()) << verdict.text();
    std::vector<hfs_test::ManifestEntry> manifest;
    std::string error;
    ASSERT_TRUE(hfs_test::load_manifest("small-frag", &manifest, &error)) << error;
    int files = 0;
    for (const hfs_test::ManifestEntry &entry : manifest) {
        if (entry.kind != 'F') continue;
        const engine_bench::ItemManifest *item = verdict.manifest.find(entry.path);
        ASSERT_NE(item, nullptr) << entry.path;
        EXPECT_EQ(item->data.sha256, entry.sha256) << entry.path;
        ++files;
    }
    EXPECT_GT(files, 0);
    // Compact gathers the free space: it moves files and splits none.
    EXPECT_GT(engine_bench::moved_blocks(baseline.manifest, verdict.manifest), 0u);
    EXPECT_LE(fragmentedForks(verdict.manifest), fragmentedForks(baseline.manifest));
    diskBackend()->remove_disk(name.toStdString());
    diskBackend()->settle();
}

} // namespace
