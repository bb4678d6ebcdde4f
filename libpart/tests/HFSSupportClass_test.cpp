// The HFS+ support class on real volumes placed into a GPT image: the
// property table, the last used block found in the background, resizes bare
// and wrapped, their failures, format, rename, clone, move and the used
// blocks. Every change is judged after reopening by our check and by
// sleuthkit, and every file against the fixture's manifest.
#include "libpart/HFSSupportClass.h"

#include "JTApp/testing/JTTestSupport.h"
#include "JTApp/testing/TempFolder.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_resize.h"
#include "libhfs/hfs_volume.h"
#include "libpart/GPTPartitionMap.h"
#include "libpart/JTUsedBitmap.h"
#include "libpart/OperationContext.h"
#include "libpart/PCPartitionMap.h"
#include "libpart/PartitionTypeMap.h"
#include "libpart/testing/controller_testing.h"
#include "libpart/testing/map_images.h"
#include "libpart/testing/test_operations.h"

#include "fixture_support.h"
#include "resize_images.h"
#include "volume_checks.h"

#include <QFile>

#include <fcntl.h>
#include <future>

#include <gtest/gtest.h>

using namespace part_testing;

namespace {

// The partition's first sector. In 512-byte sectors this is 2048 * 512 = 1 MiB into the image, and
// the tests add it to each offset inside the volume.
constexpr uint64_t kBase = 2048;
constexpr uint64_t kBlocks = 98304; // 48 MiB

// Every file of the manifest with a hash against what the volume holds.
std::string againstManifest(const std::string &name, HFSVolume *volume) {
    // The result is a list of problems, one to a line, and an empty string means that the volume
    // matches. A manifest that cannot be loaded returns its own error text, so it never counts as
    // a match.
    std::vector<hfs_test::ManifestEntry> entries;
    std::string error;
    if (!hfs_test::load_manifest(name, &entries, &error)) return error;
    const hfs_test::Snapshot now = hfs_test::snapshot_of(volume, {});
    std::string problems;
    size_t compared = 0;
    for (const auto &e : entries) {
        // Our listing reads a hard link's own (empty) record.
        if (e.kind != 'F' || e.sha256.empty() || (!e.extra.empty() && e.extra != "1")) continue;
        // The manifest's names are composed; the volume keeps them decomposed.
        auto it = now.find(
            QString::fromStdString(e.path).normalized(QString::NormalizationForm_D).toStdString());
        // A name the volume holds just as the manifest spells it is found on this second try.
        if (it == now.end()) it = now.find(e.path);
        // A file that is missing and one whose content differs give the same line. The end
        // iterator is tested first, so it is never dereferenced.
        if (it == now.end() || it->second != e.sha256) problems += "differs: " + e.path + "\n";
        compared++;
    }
    // Without this floor a manifest whose entries were all skipped above would leave the problems
    // empty and pass with nothing compared.
    if (compared < 10) problems += "too few files compared\n";
    return problems;
}

// The volume in a partition's bytes (the embedded one of a wrapper): our
// check, the allocation map, the manifest, and sleuthkit's icat on every
// fortieth file of the HFS+ volume cut out on its own.
std::string judgeVolume(const QString &file, const std::string &manifest) {
    const std::string path = file.toStdString();
    // The device reference is held until the volume is closed, and both returns below this check
    // release it.
    cache_ref device = jt_fd_open(nullptr, path.c_str(), O_RDONLY);
    if (!device) return "cannot open " + path;
    const uint64_t length = uint64_t(QFile(file).size());
    HFSVolume *v = hfs_open(device, 0, 0, length, "r{");
    if (!v) {
        cache_release(device);
        return "cannot open the volume: " + hfs_test::last_message();
    }
    // From here on problems are gathered rather than returned at the first one, so a failure shows
    // what each judge says about the same volume.
    std::string problems;
    if (hfs_check_volume(v, 0, 0) != 0) problems += "check: " + hfs_test::last_message() + "\n";
    problems += hfs_test::check_allocation(v);
    if (!manifest.empty()) problems += againstManifest(manifest, v);
    // Cutting at the volume's own offset and length drops a wrapper around it, so fsstat and icat
    // find the HFS+ volume at byte 0 of the copy. The copy lies beside the partition file and is
    // overwritten by the next call for the same path.
    const QString alone = file + QStringLiteral(".hfsplus");
    writeFile(alone,
              readFile(file).mid(qsizetype(hfs_volume_offset(v)), qsizetype(hfs_volume_length(v))));
    const ProcessResult stat = runProgram(QStringLiteral("fsstat"), {alone});
    if (stat.exitCode != 0) problems += "fsstat fails\n";
    int n = 0;
    for (const auto &[name, item] : hfs_test::read_tree(v)) {
        // The kind is tested first, so n counts files only and folders do not shift the choice:
        // files 0, 40, 80 and so on are read.
        if (item.kind != 'F' || n++ % 40) continue;
        const std::string ours = hfs_test::read_data(v, item.cnid);
        // An empty file has been counted by now but is not handed to icat.
        if (ours.empty()) continue;
        const ProcessResult cat =
            runProgram(QStringLiteral("icat"), {alone, QString::number(item.cnid)});
        if (cat.exitCode != 0 || cat.out.toStdString() != ours)
            problems += "icat differs for " + name + "\n";
    }
    (void)hfs_fs_close(v);
    // The volume reads through the device, so the volume is closed first and the reference
    // released after it.
    cache_release(device);
    return problems;
}

// The names keep the order of the list, so comparing two such lists checks the order of the
// properties as well as their presence.
QStringList namesOf(const HVPropertyList &properties) {
    QStringList names;
    for (const auto &p : properties) names.append(p->name());
    return names;
}

// What a resize tells its operation's delegate: the steps' texts in order
// and whether every progress value lay between 0 and 1.
struct ProgressRecorder : PartOperationDelegate {
    bool respondsToProgress() const override { return true; }
    void willPerformSubOperation(const QString &text) override { steps.append(text); }
    // The flag only ever goes from true to false: one value outside the range, or one that is not
    // a number, fails both comparisons and no later good value repairs it.
    void operationProgress(float value) override { inRange &= value >= 0.0f && value <= 1.0f; }
    void operationProgressIsIndeterminate() override { indeterminate++; }
    QStringList steps;
    bool inRange = true;
    int indeterminate = 0;
};

// The usual course of a test is place, which writes a table and a volume into the image, then
// attach, which shows the image as a disk and reads its map. Work on the disk goes through context
// and ends with done, and reread then gives a map built from what the disk holds. Tests that run
// several cases call detach between them, since they share one image and one attached disk.
class HFSSupportTest : public testing::Test {
  protected:
    // The controller is made before it is installed as the shared one and before the operation
    // controller, which is built on it. The short retry pause keeps a busy disk from slowing the
    // tests.
    void SetUp() override {
        backend = diskBackend();
        maps = std::make_unique<PartMapController>();
        maps->setBusyRetryPauseForTesting(0.01);
        PartMapControllerServices::setShared(maps.get());
        operations = std::make_shared<TestOperationController>(*maps);
    }
    // Background jobs still use the disk and its caches, so they are waited for before the claims
    // and caches go, and the controller itself goes last. The name is empty when nothing was
    // attached or when detach has already removed the disk.
    void TearDown() override {
        maps->waitForBackgroundJobsToFinish();
        maps->releaseClaimedDisks();
        maps->closeAllCaches();
        if (!name.empty()) backend->remove_disk(name);
        backend->settle();
        maps.reset();
    }
    // One HFS partition of `blocks` at kBase holding the fixture (or nothing).
    void place(const std::string &fixture, uint64_t blocks) {
        // The -o option clears the old table first, so one image can be laid out again for each
        // case. With 32768 blocks the argument reads 1:2048:+32768, and AF00 is sgdisk's code for
        // an Apple HFS partition.
        ASSERT_EQ(image
                      .run(QStringLiteral("sgdisk"),
                           {"-o", "-n", QStringLiteral("1:%1:+%2").arg(kBase).arg(blocks), "-t",
                            "1:AF00"})
                      .exitCode,
                  0);
        // Without a fixture the partition exists but its bytes stay as they were.
        if (fixture.empty()) return;
        hfs_test::FixtureImage volume(fixture);
        ASSERT_TRUE(volume.ok()) << volume.error();
        // The fixture goes in at the partition's first byte and keeps its own length. A partition
        // may be larger than its volume, which is how the move test gets free room behind it.
        image.writeBytes(kBase * 512, readFile(QString::fromStdString(volume.path())));
    }
    // The disk taken away again, for a table's next case.
    void detach() {
        // The same order as in TearDown: the jobs end before anything they use is taken away.
        maps->waitForBackgroundJobsToFinish();
        maps->releaseClaimedDisks();
        maps->closeAllCaches();
        backend->remove_disk(name);
        backend->settle();
        // An empty name tells TearDown that there is no disk left to remove.
        name.clear();
    }
    // The image's own cache is closed before the backend is given the file. The result is null
    // when no disk appears under the new name, so callers assert on it before they use the map.
    PartitionMapPtr attach() {
        image.closeCache();
        name = backend->attach_image(image.path().toStdString());
        backend->settle();
        disk = JTDiskArbitration::instance()->diskFromBSDName(QString::fromStdString(name));
        return disk ? maps->partitionMapForDevice(disk) : nullptr;
    }
    // The map read afresh.
    PartitionMapPtr reread() {
        // The jobs are waited for twice. The first wait lets work queued for the old map finish
        // before that map is dropped. The second lets the search that the new reading queues
        // finish, so its result is there for the next update or reading.
        maps->waitForBackgroundJobsToFinish();
        maps->flushPartitionMapsForDevice(disk);
        auto map = maps->partitionMapForDevice(disk);
        maps->waitForBackgroundJobsToFinish();
        return map;
    }
    // With commit false the context makes the declaring pass, which must leave the disk alone;
    // with true it makes the committing pass, which writes.
    std::shared_ptr<JTOperationContext> context(bool commit) {
        auto c = JTOperationContext::contextWithOperationController(operations);
        c->setShouldCommit(commit);
        return c;
    }
    // Called after the work on a context and before the image's bytes are looked at. It closes the
    // context's caches, the controller's and the image's, so that the comparison does not depend
    // on what one of them still holds.
    void done(const std::shared_ptr<JTOperationContext> &c) {
        c->closeAllCaches();
        maps->releaseClaimedDisks();
        maps->closeAllCaches();
        image.closeCache();
    }
    // The pointer returned is a plain one into the object held by the support member. The next
    // call replaces that object, so a caller should not count on an earlier pointer after it. The
    // result is null when the partition's support is of another class.
    HFSPartitionSupport *hfsOf(const PartitionObjPtr &p) {
        support = p->supportObject();
        return dynamic_cast<HFSPartitionSupport *>(support.get());
    }
    // A partition's bytes in a file of their own.
    QString partitionFile(uint64_t base, uint64_t blocks) {
        // The file has the same path on each call, so a second call replaces the bytes of the
        // first. Base and length are in sectors and become byte offsets here.
        image.closeCache();
        const QString path = QString::fromStdString(folder.path) + QStringLiteral("/part.img");
        writeFile(path, image.bytes(base * 512, blocks * 512));
        return path;
    }
    // An empty manifest name leaves out the comparison of the files, which suits freshly formatted
    // volumes; the other checks still run. An empty result means no problem was found.
    QString judge(const PartitionObjPtr &p, const std::string &manifest) {
        return QString::fromStdString(judgeVolume(partitionFile(p->base(), p->size()), manifest));
    }
    // The first partition resized through a context's two passes, the map
    // written after the committing one; the declaring pass leaves the disk
    // alone.
    void resizeInTwoPasses(const PartitionMapPtr &map, uint64_t size, uint32_t options,
                           PartOperationDelegate *delegate = nullptr) {
        // The whole image is kept, from the first sector to the last, so a write to either copy of
        // the partition table would be noticed as well as one to the volume.
        image.closeCache();
        const QByteArray before = image.bytes(0, kBlocks * 512);
        for (const bool commit : {false, true}) {
            // Each pass gets its own copy of the map. A successful pass sets the new size in the
            // partition object, even when it only declares, so a shared copy would enter the
            // committing pass with the size already changed.
            auto copy = map->copy();
            auto *resizing = dynamic_cast<PartitionSupportResizing *>(hfsOf(copy->partitions()[0]));
            ASSERT_TRUE(resizing);
            auto c = context(commit);
            JTError error;
            // The delegate is handed to the committing pass only. If the declaring pass got it
            // too, any steps announced there would be recorded as well.
            ASSERT_TRUE(resizing->resizeVolumeToSize(size, *c, commit ? delegate : nullptr, options,
                                                     &error))
                << commit << " " << error.description().toStdString();
            EXPECT_EQ(copy->partitions()[0]->size(), size);
            done(c);
            if (!commit) {
                EXPECT_EQ(image.bytes(0, kBlocks * 512), before);
                continue;
            }
            // The resize has changed the volume on the disk but the partition's new size only in
            // the copy. Writing the copy brings the table into line, and sgdisk then verifies it.
            ASSERT_TRUE(copy->writePartitionMapWithDiskCache(image.cache()));
            image.closeCache();
            EXPECT_EQ(image.run(QStringLiteral("sgdisk"), {"-v"}).exitCode, 0);
        }
    }

    TempFolder folder{"hfssupport"};
    MapImage image{kBlocks};
    std::shared_ptr<diskarb::MemoryBackend> backend;
    std::unique_ptr<PartMapController> maps;
    std::shared_ptr<TestOperationController> operations;
    // The attached disk's device name; empty while no disk is attached.
    std::string name;
    JTDiskPtr disk;
    // Keeps the support object alive for the plain pointers that the tests work with.
    std::shared_ptr<PartitionSupport> support;
};

// The class is looked up in two ways, by partition type together with the map's scheme and by its
// name as text. Both must lead to the one class object, so addresses are compared.
TEST(HFSSupportClassTest, TheRegistrarAndTheFileSystemProbeFindTheClass) {
    PartitionTypeMap &table = PartitionTypeMap::sharedPartitionTypeMap();
    EXPECT_EQ(table.supportClassForPartitionTypeWithScheme(QStringLiteral("Apple_HFS"),
                                                           &GPTPartitionMap::classObject()),
              &HFSPartitionSupportClass::classObject());
    EXPECT_EQ(JTClass::classNamed(QStringLiteral("HFSPartitionSupportClass")),
              &HFSPartitionSupportClass::classObject());
}

// Each row builds a volume, reads it through the map and compares the table by name and by
// position. The second row is the first one's volume with another key comparison in its catalog:
// the type stays HFSX while the case sensitivity turns false, so the two properties are shown to
// come from different places.
TEST_F(HFSSupportTest, ThePropertyTableShowsTheVolumeItsFlagsAndItsWrapper) {
    struct Case {
        std::string fixture;
        uint64_t blocks;
        int compare; // the catalog's key comparison written over it, or -1
        QString type;
        bool caseSensitive, wrapped;
    } cases[] = {
        {"hfsx-case", 32768, -1, "HFSX (Mac OS Extended)", true, false},
        {"hfsx-case", 32768, 0xCF, "HFSX (Mac OS Extended)", false, false},
        {"small-frag-wrapped", 65536, -1, "HFS+ (Mac OS Extended)", false, true},
    };
    // The order matters, as the checks below index the list: 1 is the identifier, 4 the case
    // sensitivity, 5 the wrapper and 6 the flags. A wrapped volume has one more entry at 5, which
    // moves what follows by one.
    const QStringList bare{"Volume name",
                           "Universal Unique Identifier",
                           "Type",
                           "Version",
                           "Case Sensitive",
                           "Has wrapper",
                           "Flags",
                           "Allocation block size",
                           "Number of files",
                           "Number of folders",
                           "Free space",
                           "Last used block"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture + " " + std::to_string(c.compare));
        place(c.fixture, c.blocks);
        if (c.compare >= 0) {
            // keyCompareType: byte 37 of the header record of the catalog's
            // first node, whose first block the volume header names.
            const QByteArray header = image.bytes(kBase * 512 + 1024, 512);
            // HFS+ stores its numbers with the high byte first. Each byte goes through uint8_t
            // because a plain char may be signed, and a byte such as 0x80 would otherwise fill the
            // upper bits of the result with ones.
            auto be32 = [&](int at) {
                return uint32_t(uint8_t(header[at])) << 24 |
                       uint32_t(uint8_t(header[at + 1])) << 16 |
                       uint32_t(uint8_t(header[at + 2])) << 8 | uint32_t(uint8_t(header[at + 3]));
            };
            // The volume header starts 1024 bytes into the volume. Its byte 40 holds the block
            // size, and the catalog's fork data starts at 0x110, where 16 bytes of sizes come
            // before the first extent's start block. The write below adds the 14 bytes of the node
            // descriptor and 37 within the header record, so with 4096-byte blocks it lands at
            // catalog * 4096 + 51.
            const uint64_t block = be32(40), catalog = be32(0x110 + 16);
            image.writeBytes(kBase * 512 + catalog * block + 14 + 37,
                             QByteArray(1, char(c.compare)));
        }
        auto map = attach();
        ASSERT_TRUE(map);
        // The first reading queues the search for the last used block. The map is read again once
        // the search is done, because the expected list ends with that property.
        maps->waitForBackgroundJobsToFinish();
        map = reread();
        ASSERT_TRUE(map);
        auto p = map->partitions()[0];
        ASSERT_EQ(p->supportClass(), &HFSPartitionSupportClass::classObject());
        hfsOf(p)->updateFileSystemData();
        const HVPropertyList &properties = p->filesystemProperties();
        QStringList expected = bare;
        // The group of the wrapper's numbers stands between the case sensitivity and the yes or no
        // of the wrapper.
        if (c.wrapped) expected.insert(5, QStringLiteral("Wrapped filesystem"));
        EXPECT_EQ(namesOf(properties), expected);
        EXPECT_EQ(p->getFilesystemProperty(kPropFSType).toString(), c.type);
        EXPECT_EQ(properties[4]->value().toBool(), c.caseSensitive);
        EXPECT_EQ(properties[c.wrapped ? 6 : 5]->value().toBool(), c.wrapped);
        EXPECT_EQ(p->filesystemValidity(), 1);
        // Index 6 in a bare volume and 7 in a wrapped one, because of the group inserted before
        // it.
        const HVPropertyPtr flags = properties[c.wrapped ? 7 : 6];
        EXPECT_EQ(namesOf(flags->children()),
                  (QStringList{"Locked (by hardware)", "Cleanly unmounted", "Has bad blocks",
                               "No cache needed", "Inconsistent (boot volume)", "Re-used CNIDs",
                               "Journaled", "Damage detected", "Locked (by software)",
                               "Cleared Unused B-Tree Nodes"}));
        // Each flag has a key of its own.
        EXPECT_NE(flags->children()[9]->key(), flags->children()[8]->key());
        EXPECT_EQ(*flags->children()[9]->key(), QStringLiteral("Cleared Unused B-Tree Nodes"));
        EXPECT_TRUE(flags->children()[1]->value().toBool()); // cleanly unmounted
        if (c.wrapped) {
            // Offset and length are in sectors counted from the partition's start, the unit of the
            // partition's size. The offset is above zero because the wrapper comes first, and
            // offset plus length must not reach past the partition.
            const HVPropertyList group = properties[5]->children();
            EXPECT_EQ(namesOf(group),
                      (QStringList{"Offset", "Length", "Minimum length", "Maximum length"}));
            EXPECT_GT(group[0]->value().toULongLong(), 0u);
            EXPECT_LE(group[0]->value().toULongLong() + group[1]->value().toULongLong(), p->size());
            EXPECT_LT(group[2]->value().toULongLong(), group[1]->value().toULongLong());
        }
        // Both comparisons are strict, so the partition must have room to shrink as well as to
        // grow.
        EXPECT_LT(p->minimumSize(), p->size());
        EXPECT_GT(p->maximumSize(), p->size());
        EXPECT_FALSE(p->filesystemName().isEmpty());
        detach();
    }
}

// The search is made to run at a moment the test chooses: the stored result is cleared, a job that
// blocks is queued ahead, and the support object is asked before and after the block is lifted.
TEST_F(HFSSupportTest, TheLastUsedBlockShowsOnceTheJobHasFoundItAndWarnsShrinksBelowIt) {
    place("hfsx-case", 32768);
    auto map = attach();
    ASSERT_TRUE(map);
    auto p = map->partitions()[0];
    HFSPartitionSupport *hfs = hfsOf(p);
    ASSERT_TRUE(hfs);
    // The map's reading queued the search already; start over with the job
    // thread held, so the first reading can be seen.
    maps->waitForBackgroundJobsToFinish();
    // An invalid value takes the place of the stored result for this partition, so the next update
    // has nothing to show.
    maps->setValueForKeyPartitionDevice(QVariant(), kLastBlockKey, p->partitionID(), disk);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The search that the update below queues has to wait behind this job. The job captures a
    // shared future, which can be copied along with the lambda, while a plain future could not.
    maps->scheduleJobOnDevice([released] { released.wait(); }, disk);
    hfs->updateFileSystemData();
    EXPECT_FALSE(namesOf(p->filesystemProperties()).contains(QStringLiteral("Last used block")));
    // Even a resize to a single sector gives no warning while the last used block is unknown.
    EXPECT_TRUE(hfs->warningsForResizeTo(1).isEmpty());
    // The checks since the job was queued are expectations, not assertions, so a failure there
    // still reaches this line and the job thread is set free.
    release.set_value();
    maps->waitForBackgroundJobsToFinish();
    // The job only stores its result; this second update brings it into the property list.
    hfs->updateFileSystemData();
    ASSERT_EQ(p->filesystemProperties().last()->name(), QStringLiteral("Last used block"));
    const uint64_t last = p->filesystemProperties().last()->value().toULongLong();
    // The fixture's blocks are 4096 bytes; the alternate header's block is
    // not counted.
    EXPECT_GT(last, 0u);
    // The volume has 32768 * 512 / 4096 = 4096 blocks, numbered 0 to 4095. Since the last one is
    // not counted, the result must stay below 4095.
    EXPECT_LT(last, 4096u - 1);
    // The smallest size in sectors that still reaches into the last used block. Were that block
    // number 100, it would start at sector 800: a size of 800 ends just before it and warns, while
    // 801 does not.
    const uint64_t needed = last * 4096 / 512 + 1;
    EXPECT_EQ(hfs->warningsForResizeTo(needed - 1).size(), 1);
    EXPECT_TRUE(hfs->warningsForResizeTo(needed).isEmpty());
    EXPECT_TRUE(hfs->warningsForResizeTo(p->size()).isEmpty());
}

// Three of the codes share error 3 and differ only in their text. The first two texts even begin
// alike and part at the second sentence, so the rows compare enough of the start to tell them
// apart. The last row has error 4, and its text takes in the message that is passed along with the
// code.
TEST(HFSSupportClassTest, EachLibraryCodeGivesItsText) {
    struct Case {
        uint32_t code;
        int error;
        const char *start;
    } cases[] = {
        {HFS_ERR_NO_CONTIGUOUS_SPACE, 3,
         "It was not possible to compact your volume prior to "
         "shrinking. Usually"},
        {HFS_ERR_NO_CONTIGUOUS_SPACE_MOVE, 3,
         "It was not possible to compact your volume prior to shrinking. This was due to "
         "excessive fragmentation."},
        {HFS_ERR_SHRINK_NO_ROOM, 3, "The volume has changed since it was first read"},
        {HFS_ERR_RESIZE_TOO_SMALL, 4, "HFS filesystem resize failed; HFS errors:\n\nthe text"},
    };
    for (const Case &c : cases) {
        const JTError error =
            HFSPartitionSupportClass::resizeError(c.code, QStringLiteral("the text"));
        EXPECT_EQ(error.domain(), PartitionSupportErrorDomain);
        EXPECT_EQ(error.code(), c.error) << c.code;
        EXPECT_TRUE(error.localizedDescription().startsWith(QString::fromLatin1(c.start)))
            << error.localizedDescription().toStdString();
    }
}

// The sizes are in sectors, eight to a 4096-byte block: 19456 is 2432 blocks and 81920 is 10240.
// Growing starts from the volume that the shrink has left, so the second turn also shows that the
// shrunk volume can be worked on further.
TEST_F(HFSSupportTest, ResizeBareBothWaysInTwoPassesKeepsEveryFile) {
    // Its last used block is 2488 of 8192 with 140 free blocks below it:
    // the shrink to 2432 blocks has to move files into the holes.
    place("small-frag", 65536);
    auto map = attach();
    ASSERT_TRUE(map);
    // The delegate hears each step's text once, as it starts.
    const std::pair<uint64_t, QStringList> resizes[] = {
        {19456,
         {"Checking filesystem", "Compacting filesystem", "Shrinking filesystem structures"}},
        {81920, {"Growing filesystem structures"}}};
    for (const auto &[size, steps] : resizes) {
        SCOPED_TRACE(size);
        // The turn before wrote a new table and volume, so the map is read again instead of using
        // the one from before that resize.
        map = reread();
        ASSERT_TRUE(map);
        ASSERT_EQ(map->partitions()[0]->filesystemValidity(), 1);
        ProgressRecorder progress;
        resizeInTwoPasses(map, size, 0, &progress);
        // The whole list is compared, so a step that is missing, repeated or out of order fails.
        // Growing has nothing to compact and announces a single step.
        EXPECT_EQ(progress.steps, steps);
        EXPECT_TRUE(progress.inRange);
        map = reread();
        ASSERT_TRUE(map);
        auto p = map->partitions()[0];
        EXPECT_EQ(p->size(), size);
        EXPECT_EQ(p->filesystemValidity(), 1);
        // The manifest is the fixture's own in both turns: files that were moved to make room must
        // still have the hashes they began with.
        EXPECT_EQ(judge(p, "small-frag"), QString());
    }
}

// The shrink goes to 256 sectors more than in the bare test. When shrinking, the embedded volume
// is made smaller before the wrapper is built again; when growing, the wrapper comes first, and
// the volume is then mounted a second time and grown inside it.
TEST_F(HFSSupportTest, ResizeWrappedKeepsTheEmbeddedVolumeWhereItLies) {
    // As in the bare volume, the shrink leaves the embedded volume too few
    // blocks to keep its files where they are.
    place("small-frag-wrapped", 65536);
    auto map = attach();
    ASSERT_TRUE(map);
    // Its steps: the embedded volume mounted, checked and compacted, moved
    // and wrapped again.
    const std::pair<uint64_t, QStringList> resizes[] = {
        {19712,
         {"Mounting filesystem", "Checking filesystem", "Compacting filesystem",
          "Shrinking filesystem structures", "Moving filesystem", "Building HFS wrapper"}},
        {73728,
         {"Mounting filesystem", "Moving filesystem", "Building HFS wrapper", "Mounting filesystem",
          "Growing filesystem structures"}}};
    for (const auto &[size, steps] : resizes) {
        SCOPED_TRACE(size);
        map = reread();
        ASSERT_TRUE(map);
        auto before = map->partitions()[0];
        const HVPropertyList group = before->filesystemProperties()[5]->children();
        // The embedded volume's first sector counted from the start of the disk, as the offset in
        // the group counts from the partition. The sum is compared after the resize, so it is the
        // place on the disk that must stay the same.
        const uint64_t start = before->base() + group[0]->value().toULongLong();
        ProgressRecorder progress;
        resizeInTwoPasses(map, size, 1, &progress);
        EXPECT_EQ(progress.steps, steps);
        EXPECT_TRUE(progress.inRange);
        map = reread();
        ASSERT_TRUE(map);
        auto p = map->partitions()[0];
        EXPECT_EQ(p->size(), size);
        const HVPropertyList after = p->filesystemProperties()[5]->children();
        EXPECT_EQ(p->base() + after[0]->value().toULongLong(), start);
        EXPECT_EQ(judge(p, "small-frag-wrapped"), QString());
        // The group recomputed for the new size names what the volume holds.
        ASSERT_TRUE(hfsOf(p)->updateSizesAfterResize());
        const HVPropertyPtr recomputed = p->filesystemProperties()[5];
        // The recomputed group spells its name with a capital F, unlike the one from a reading, so
        // code that searches for the group by its exact name has to know both spellings.
        EXPECT_EQ(recomputed->name(), QStringLiteral("Wrapped Filesystem"));
        EXPECT_EQ(recomputed->children()[0]->value(), after[0]->value());
        EXPECT_EQ(recomputed->children()[1]->value(), after[1]->value());
    }
}

// 1024 sectors are 128 blocks of 4096 bytes, fewer than the volume's files need. The refusal has
// to leave three things as they were: the disk, the table on it and the size in the map's copy.
TEST_F(HFSSupportTest, AShrinkBelowTheUsedBlocksFailsWithTheDiskUntouched) {
    place("hfsx-case", 32768);
    auto map = attach();
    ASSERT_TRUE(map);
    map = reread();
    image.closeCache();
    const QByteArray before = image.bytes(0, kBlocks * 512);
    auto copy = map->copy();
    auto *resizing = dynamic_cast<PartitionSupportResizing *>(hfsOf(copy->partitions()[0]));
    // A committing context without a declaring pass before it, so that anything the failed resize
    // wrote would reach the disk and show in the comparison.
    auto c = context(true);
    JTError error;
    EXPECT_FALSE(resizing->resizeVolumeToSize(1024, *c, nullptr, 0, &error));
    EXPECT_EQ(error.code(), 3);
    EXPECT_TRUE(error.localizedDescription().startsWith(
        QStringLiteral("The volume has changed since it was first read")))
        << error.description().toStdString();
    // The partition object takes the new size only when the resize succeeds.
    EXPECT_EQ(copy->partitions()[0]->size(), 32768u);
    done(c);
    EXPECT_EQ(image.bytes(0, kBlocks * 512), before);
}

// A volume marked cleanly unmounted is still checked before a resize or a
// move rewrites it: a free-block count our check disagrees with is enough
// to refuse, and nothing on the disk changes.
TEST_F(HFSSupportTest, AnInconsistentVolumeIsNeitherResizedNorMoved) {
    // The partition is 81920 sectors, or 40 MiB, around a volume of 16 MiB. Both the move and the
    // resize therefore have room enough, and the count changed below is what is left to refuse
    // them for.
    for (const bool move : {false, true}) {
        SCOPED_TRACE(move ? "move" : "resize");
        place("hfsx-case", 81920);
        // The header's free-block count, one lower.
        const uint64_t freeBlocks = kBase * 512 + 1024 + 48;
        QByteArray count = image.bytes(freeBlocks, 4);
        // The number is stored high byte first, so byte 3 is the lowest one.
        count[3] = char(uint8_t(count[3]) - 1);
        image.writeBytes(freeBlocks, count);
        auto map = attach();
        ASSERT_TRUE(map);
        map = reread();
        ASSERT_TRUE(map);
        image.closeCache();
        const QByteArray before = image.bytes(0, kBlocks * 512);
        auto copy = map->copy();
        auto c = context(true);
        if (move) {
            auto *moving = dynamic_cast<PartitionSupportMoving *>(hfsOf(copy->partitions()[0]));
            ASSERT_TRUE(moving);
            // The offsets and the length are bytes within the partition. The target would run from
            // 20 MiB to 36 MiB, which is inside the 40 MiB partition and clear of the source.
            EXPECT_FALSE(moving->moveVolumeAt(0, 16 << 20, 20 << 20, *c));
        } else {
            auto *resizing = dynamic_cast<PartitionSupportResizing *>(hfsOf(copy->partitions()[0]));
            ASSERT_TRUE(resizing);
            JTError error;
            EXPECT_FALSE(resizing->resizeVolumeToSize(65536, *c, nullptr, 0, &error));
            // The text is that of a volume that could not be opened, not the one for a shrink
            // without room, so the refusal comes from the check.
            EXPECT_TRUE(error.localizedDescription().startsWith(
                QStringLiteral("Unable to open filesystem")))
                << error.description().toStdString();
        }
        done(c);
        // The comparison is made inside EXPECT_TRUE, so a failure prints the short text and not
        // two images of 48 MiB.
        EXPECT_TRUE(image.bytes(0, kBlocks * 512) == before) << "the disk changed";
        detach();
    }
}

// The limits on the size come first, then one format for each kind of volume. Each format is
// declared, committed, read again and judged by outside tools, and two of the kinds go on to be
// renamed and cloned. The four formats use the same partition, so each one after the first writes
// over the volume before it.
TEST_F(HFSSupportTest, FormatRenameAndCloneGiveVolumesThePeersAccept) {
    place("", 32768);
    auto map = attach();
    ASSERT_TRUE(map);
    auto copy = map->copy();
    auto p = copy->partitions()[0];
    // The support object is made by the class directly, since the partition holds no volume yet.
    support = HFSPartitionSupportClass::classObject().makeSupportObject(p);
    auto *hfs = dynamic_cast<HFSPartitionSupport *>(support.get());
    ASSERT_TRUE(hfs);
    const QString ours = HFSPartitionSupportClass::classObject().className();
    // Sizes: a wrapped volume is capped unless the library lifts the cap.
    const QVariantMap wrapped{{kFormatFilesystemSupportClass, ours}, {kHFSFormatWrapped, true}};
    // The cap is 256 GiB less 256 KiB. The limits in the code are in bytes and the method answers
    // in sectors, here 536870400.
    EXPECT_EQ(hfs->maximumSizeAfterFormatWithParameters(&wrapped), 0x3FFFFC0000ull / 512);
    // The option belongs to the library as a whole and not to this object. It is cleared again
    // right after the one check that needs it, because the refusal tested further down relies on
    // the cap being back.
    hfs_set_options(HFS_OPTION_UNCAPPED_WRAPPER);
    // The byte limit is not a multiple of 512; the division drops the remainder of one byte.
    EXPECT_EQ(hfs->maximumSizeAfterFormatWithParameters(&wrapped), 0xFFFFFFFE00000001ull / 512);
    hfs_clear_options(HFS_OPTION_UNCAPPED_WRAPPER);
    // Null parameters are accepted and stand for a format without any options.
    EXPECT_LT(hfs->minimumSizeAfterFormatWithParameters(nullptr), p->size());
    {
        // A wrapped format one block past the limit is refused.
        auto huge = GPTPartitionObj::classObject().partitionWithBaseSizeTypeNamePartitionID(
            64, 0x3FFFFC0000ull / 512 + 1, QStringLiteral("Apple_HFS"), QString(), 9);
        ASSERT_TRUE(huge);
        auto big = HFSPartitionSupportClass::classObject().makeSupportObject(huge);
        auto declaring = context(false);
        EXPECT_FALSE(dynamic_cast<HFSPartitionSupport *>(big.get())->formatVolumeWithParameters(
            wrapped, *declaring, nullptr));
    }

    struct Case {
        QVariantMap extra;
        QString type;
        // The number of flags the volume shows after the format: ten for HFS+ and HFSX, four for
        // the legacy HFS. The value four also picks the branch that judges with hfsutils.
        int flagChildren;
        bool renameAndClone;
    } cases[] = {
        {{{kHFSFormatJournaled, true}, {QStringLiteral("Colour"), QStringLiteral("blue")}},
         "HFS+ (Mac OS Extended)",
         10,
         true},
        {{{kHFSFormatWrapped, true}}, "HFS+ (Mac OS Extended)", 10, true},
        {{{kHFSFormatCaseSensitive, true}}, "HFSX (Mac OS Extended)", 10, false},
        {{{kHFSFormatLegacy, true}}, "HFS (Mac OS Standard)", 4, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type.toStdString());
        // The format operation's class, on a copy of the map as read now.
        copy = map->copy();
        // The partition, its support object and the plain pointer are renewed together, as the
        // pointer is only good for as long as the object in support lives.
        p = copy->partitions()[0];
        support = HFSPartitionSupportClass::classObject().makeSupportObject(p);
        hfs = dynamic_cast<HFSPartitionSupport *>(support.get());
        QVariantMap parameters = c.extra;
        parameters.insert(kFormatFilesystemSupportClass, ours);
        parameters.insert(kFormatVolumeName, QStringLiteral("Fresh"));
        // A recorder for each case, so a message logged by an earlier format cannot satisfy the
        // check of this one.
        LogRecorder log;
        auto declaring = context(false);
        image.closeCache();
        // The first 8192 bytes of the partition include the place of the volume header at byte
        // 1024, so a format that wrote its header in the declaring pass would be seen.
        const QByteArray before = image.bytes(kBase * 512, 8192);
        ASSERT_TRUE(hfs->formatVolumeWithParameters(parameters, *declaring, nullptr));
        done(declaring);
        EXPECT_EQ(image.bytes(kBase * 512, 8192), before);
        // The log is looked at before the committing pass, so the message about the unknown
        // parameter has to come from the declaring one. In the rows without that parameter the
        // message must be absent.
        EXPECT_EQ(log.contains(
                      QStringLiteral("HFS formatter ignoring unrecognised parameter \"Colour\"")),
                  parameters.contains(QStringLiteral("Colour")));
        // The properties foretold from the parameters alone must name the same type that the
        // reading after the format finds.
        auto formatted = hfs->filesystemPropertiesAfterFormatWithParameters(parameters);
        ASSERT_TRUE(formatted);
        EXPECT_EQ(HVFindProperty(*formatted, kPropFSType).toString(), c.type);
        auto committing = context(true);
        ASSERT_TRUE(hfs->formatVolumeWithParameters(parameters, *committing, nullptr));
        done(committing);

        // Reopened by our reading.
        map = reread();
        ASSERT_TRUE(map);
        auto read = map->partitions()[0];
        EXPECT_EQ(read->getFilesystemProperty(kPropFSType).toString(), c.type);
        EXPECT_EQ(read->filesystemName(), QStringLiteral("Fresh"));
        const HVPropertyList &properties = read->filesystemProperties();
        HVPropertyPtr flags;
        // The flags are searched by name, as their position depends on whether the volume has a
        // wrapper.
        for (const auto &q : properties)
            if (q->name() == QStringLiteral("Flags")) flags = q;
        ASSERT_TRUE(flags);
        EXPECT_EQ(flags->children().size(), c.flagChildren);
        if (c.flagChildren == 4) {
            // Only bits 7, 8, 9 and 15 may be set. They need not be, so the check does not say
            // which state the new volume is in.
            EXPECT_EQ(flags->value().toUInt() & ~0x8380u, 0u);
            // hfsutils judge legacy volumes; they keep their state in $HOME.
            const ScopedEnvironment home("HOME", QByteArray::fromStdString(folder.path));
            const QString file = partitionFile(read->base(), read->size());
            // The three commands belong together: hmount records the volume, hvol reports on the
            // one recorded and humount forgets it. They have to run in this order and under the
            // same home folder.
            EXPECT_EQ(runProgram(QStringLiteral("hmount"), {file}).exitCode, 0);
            EXPECT_TRUE(
                runProgram(QStringLiteral("hvol"), {}).out.contains("Volume name is \"Fresh\""));
            (void)runProgram(QStringLiteral("humount"), {});
            // The judges that follow are for HFS+ and HFSX volumes.
            continue;
        }
        EXPECT_EQ(judge(read, ""), QString());
        // Here fsstat gets the whole partition, wrapper included, while judge gave it the volume
        // cut out on its own.
        const QString file = partitionFile(read->base(), read->size());
        const ProcessResult stat = runProgram(QStringLiteral("fsstat"), {file});
        EXPECT_TRUE(stat.out.contains("Volume Name: Fresh")) << stat.out.constData();
        if (!c.renameAndClone) continue;

        // Renamed, then cloned: the partition's name and a new identifier.
        const QVariant uuid = read->filesystemProperties()[1]->value();
        auto renaming = context(true);
        // This replaces the support object that did the format, so from here on the tests work
        // through this pointer and no longer through hfs.
        auto *named = hfsOf(read);
        p = read;
        ASSERT_TRUE(named->setVolumeName(QStringLiteral("Renamed"), *renaming));
        done(renaming);
        EXPECT_TRUE(
            runProgram(QStringLiteral("fsstat"), {partitionFile(read->base(), read->size())})
                .out.contains("Volume Name: Renamed"));
        // The name is set only in the map's object and the table is not written. The cloning step
        // takes the volume's new name from there.
        read->setPartitionName(QStringLiteral("Clone"));
        auto cloning = context(true);
        ASSERT_TRUE(named->finishCloningPartitionWithContext(*cloning));
        done(cloning);
        map = reread();
        auto cloned = map->partitions()[0];
        EXPECT_EQ(cloned->filesystemName(), QStringLiteral("Clone"));
        // A clone that kept the identifier could not be told from its source, so the cloning step
        // has to write a new one.
        EXPECT_NE(cloned->filesystemProperties()[1]->value(), uuid);
        EXPECT_EQ(judge(cloned, ""), QString());
    }
}

// A format whose journal lies on another GPT partition: the texts name the
// partition, the declaring pass writes nothing, the committing one clears
// the journal partition's first and last 512 KiB through the context and
// the volume names its journal, which our reading shows with the partition
// that holds it. Our check, sleuthkit and sgdisk judge the disk.
TEST_F(HFSSupportTest, AnExternalJournalIsClearedNamedAndShown) {
    // The journal partition follows the volume's directly, from sector 34816 up to 43008, and is 4
    // MiB long.
    constexpr uint64_t kJournalBase = kBase + 32768, kJournalBlocks = 8192;
    const QString uuid = QStringLiteral("0F6C2E1A-5D84-4E0B-9B1E-2C7D0A3F4B51");
    ASSERT_EQ(image
                  .run(QStringLiteral("sgdisk"),
                       {"-o", "-n", QStringLiteral("1:%1:+32768").arg(kBase), "-t", "1:AF00", "-n",
                        QStringLiteral("2:%1:+%2").arg(kJournalBase).arg(kJournalBlocks), "-t",
                        "2:8300", "-c", "2:Journal", "-u", "2:" + uuid})
                  .exitCode,
              0);
    // The fill differs from zero, so the bytes that the format clears can be told from those it
    // leaves alone.
    const QByteArray filled(qsizetype(kJournalBlocks * 512), '\x5a');
    image.writeBytes(kJournalBase * 512, filled);
    auto map = attach();
    ASSERT_TRUE(map);
    auto copy = map->copy();
    auto p = copy->partitions()[0];
    auto journal = copy->partitionAt(kJournalBase);
    // Both the partition and its UUID must exist before the next line goes through them.
    ASSERT_TRUE(journal && journal->uuid());
    EXPECT_EQ(journal->uuid()->stringValue(), uuid);
    support = HFSPartitionSupportClass::classObject().makeSupportObject(p);
    auto *hfs = dynamic_cast<HFSPartitionSupport *>(support.get());
    ASSERT_TRUE(hfs);
    const QVariantMap parameters{
        {kFormatFilesystemSupportClass, HFSPartitionSupportClass::classObject().className()},
        {kFormatVolumeName, QStringLiteral("Logged")},
        {kHFSFormatJournaled, true},
        {kHFSFormatJournalDevice, QVariant::fromValue(journal)}};

    // The texts: the journal's partition by its disk's name and its own,
    // "Journaled" left out, and the warning that the partition is lost.
    const PartDiskPtr journalDisk = journal->disk();
    // The expected name is the disk's name, a dash and the partition's own name. Without a disk
    // the part before the dash is empty.
    const QString named =
        (journalDisk ? journalDisk->bestName() : QString()) + QStringLiteral("\u2014Journal");
    const QString listed =
        HFSPartitionSupportClass::formattedParametersFromFormatParameters(parameters);
    EXPECT_TRUE(listed.contains(QStringLiteral("Journal Device: ") + named))
        << listed.toStdString();
    // The text is split so that whole entries are compared; the entry for the journal device also
    // begins with the word Journal and must not be mistaken for this one.
    EXPECT_FALSE(listed.split(QStringLiteral(", ")).contains(QStringLiteral("Journaled")));
    QStringList warnings;
    HFSPartitionSupportClass::addWarnings(warnings, *p, parameters);
    EXPECT_EQ(warnings,
              QStringList{QStringLiteral("All data on the journal partition will be lost.")});
    auto formatted = hfs->filesystemPropertiesAfterFormatWithParameters(parameters);
    ASSERT_TRUE(formatted);
    // A property that is not in the list gives an empty string, which then fails the comparison
    // with the expected name.
    const auto valueNamed = [](const HVPropertyList &list, const QString &name) {
        for (const auto &q : list)
            if (q->name() == name) return q->value().toString();
        return QString();
    };
    EXPECT_EQ(valueNamed(*formatted, QStringLiteral("Journal device")), named);
    // The record for the library: the partition's UUID and its size.
    std::optional<HFSFormatRecord> record =
        HFSPartitionSupportClass::getParameters(parameters, true);
    ASSERT_TRUE(record);
    EXPECT_EQ(QString::fromLatin1(record->parameters.journal_device_uuid), uuid);
    // The record counts in bytes, so the 8192 sectors of the partition become 4194304.
    EXPECT_EQ(record->parameters.journal_size, kJournalBlocks * 512);

    {
        // A partition not yet written has no UUID: the declaring pass names
        // it with zeros, the committing one refuses it.
        auto fresh = copy->createPartitionOfTypeAtOfLengthWithNameAndIDProperties(
            QStringLiteral("Apple_HFS"), kJournalBase + kJournalBlocks, 8192, QStringLiteral("New"),
            -1, {});
        ASSERT_TRUE(fresh);
        ASSERT_FALSE(fresh->uuid());
        const QVariantMap unwritten{{kHFSFormatJournalDevice, QVariant::fromValue(fresh)}};
        std::optional<HFSFormatRecord> declared =
            HFSPartitionSupportClass::getParameters(unwritten, false);
        ASSERT_TRUE(declared);
        EXPECT_EQ(QString::fromLatin1(declared->parameters.journal_device_uuid),
                  QStringLiteral("00000000-0000-0000-0000-000000000000"));
        EXPECT_EQ(declared->parameters.journal_size, 8192u * 512);
        EXPECT_FALSE(HFSPartitionSupportClass::getParameters(unwritten, true));
        // The copy is put back as it was, since the format below works on a partition of the same
        // copy.
        ASSERT_TRUE(copy->destroyPartitionWithID(fresh->partitionID()));
    }

    auto declaring = context(false);
    image.closeCache();
    const QByteArray before = image.bytes(0, kBlocks * 512);
    ASSERT_TRUE(hfs->formatVolumeWithParameters(parameters, *declaring, nullptr));
    done(declaring);
    EXPECT_EQ(image.bytes(0, kBlocks * 512), before);
    auto committing = context(true);
    ASSERT_TRUE(hfs->formatVolumeWithParameters(parameters, *committing, nullptr))
        << hfs_test::last_message();
    done(committing);
    const QByteArray after = image.bytes(kJournalBase * 512, kJournalBlocks * 512);
    // The journal partition has 4 MiB, so clearing 512 KiB at either end must leave the 3 MiB
    // between them with their fill.
    constexpr qsizetype kSpan = 512 * 1024;
    EXPECT_EQ(after.left(kSpan), QByteArray(kSpan, '\0'));
    EXPECT_EQ(after.right(kSpan), QByteArray(kSpan, '\0'));
    // Zeroing the whole partition would pass the two checks above but not this one.
    EXPECT_EQ(after.mid(kSpan, after.size() - 2 * kSpan),
              filled.mid(kSpan, after.size() - 2 * kSpan));
    EXPECT_EQ(image.run(QStringLiteral("sgdisk"), {"-v"}).exitCode, 0);

    map = reread();
    ASSERT_TRUE(map);
    auto read = map->partitions()[0];
    EXPECT_EQ(read->filesystemName(), QStringLiteral("Logged"));
    const QString shown =
        valueNamed(read->filesystemProperties(), QStringLiteral("Journal device"));
    // The device's name follows when the partition has one (these test
    // disks give partitions none).
    const QString device = map->partitionAt(kJournalBase)->bsdName();
    // The property shows the bare UUID, with the device's name in brackets behind it only when
    // there is one.
    EXPECT_EQ(shown, device.isEmpty() ? uuid : uuid + QStringLiteral(" (%1)").arg(device));
    EXPECT_EQ(judge(read, ""), QString());
}

// A journal device of another scheme, or none, is refused.
TEST(HFSSupportClassTest, AJournalDeviceMustBeAGPTPartition) {
    // The argument is typed as a partition pointer, so a null one still puts the key into the map
    // with an empty device under it. That is another case than parameters without the key, which
    // format without an external journal.
    const auto withDevice = [](const PartitionObjPtr &device) {
        return QVariantMap{{kHFSFormatJournalDevice, QVariant::fromValue(device)}};
    };
    auto pc = PCPartitionObj::classObject().partitionWithBaseSizeTypeNamePartitionID(
        2048, 16384, QStringLiteral("Windows_FAT_32"), QString(), 8);
    ASSERT_TRUE(pc);
    // Both passes refuse, unlike for a GPT partition that is not yet written, which the declaring
    // pass accepts.
    for (const bool commit : {false, true}) {
        EXPECT_FALSE(HFSPartitionSupportClass::getParameters(withDevice(pc), commit));
        EXPECT_FALSE(HFSPartitionSupportClass::getParameters(withDevice(nullptr), commit));
    }
}

TEST_F(HFSSupportTest, AMovedVolumeIsWholeAtItsNewPlace) {
    place("hfsx-case", 81920);
    auto map = attach();
    ASSERT_TRUE(map);
    auto p = map->partitions()[0];
    auto *moving = dynamic_cast<PartitionSupportMoving *>(hfsOf(p));
    ASSERT_TRUE(moving);
    // Bytes within the 40 MiB partition. The volume goes from 0 to 16 MiB and its new place from
    // 20 to 36 MiB, so the two do not overlap.
    constexpr uint64_t kVolume = 16 << 20, kTo = 20 << 20;
    auto c = context(true);
    ASSERT_TRUE(moving->moveVolumeAt(0, kVolume, kTo, *c));
    done(c);
    const QString moved = QString::fromStdString(folder.path) + QStringLiteral("/moved.img");
    // Only the bytes at the new place are cut out and judged, so whatever is left at the old one
    // does not help the volume pass.
    writeFile(moved, image.bytes(kBase * 512 + kTo, kVolume));
    EXPECT_EQ(judgeVolume(moved, "hfsx-case"), "");
}

// The ranges reported as used are copied into an array of zeros, which then replaces the
// partition's bytes. If a range that matters were left out, the volume would have zeros there for
// the check, sleuthkit and the manifest to find.
TEST_F(HFSSupportTest, OnlyTheUsedRangesMakeTheWholeVolume) {
    struct Case {
        std::string fixture;
        uint64_t blocks;
    } cases[] = {{"hfsx-case", 32768}, {"small-frag-wrapped", 65536}};
    for (const auto &[fixture, blocks] : cases) {
        SCOPED_TRACE(fixture);
        place(fixture, blocks);
        auto map = attach();
        ASSERT_TRUE(map);
        auto *used = dynamic_cast<PartitionSupportUsedBitmap *>(hfsOf(map->partitions()[0]));
        ASSERT_TRUE(used);
        auto c = context(true);
        std::shared_ptr<JTUsedBitmap> bitmap = used->usedBitmapWithContext(*c, {});
        done(c);
        ASSERT_TRUE(bitmap);
        // The bytes are read once the context is done, and the partition is still as it was
        // placed.
        const QByteArray old = image.bytes(kBase * 512, blocks * 512);
        QByteArray copy(old.size(), '\0');
        uint64_t copied = 0;
        JTUsedBitmapIterator ranges = bitmap->iterator();
        while (auto r = ranges.nextObject()) {
            // The ranges are in bytes from the partition's start. Each must end inside the
            // partition before it is used to index the two arrays.
            ASSERT_LE(r->end(), uint64_t(old.size()));
            copy.replace(qsizetype(r->offset()), qsizetype(r->length()),
                         old.mid(qsizetype(r->offset()), qsizetype(r->length())));
            copied += r->length();
        }
        // A bitmap that reported everything as used would rebuild a perfect volume, so the amount
        // copied must also stay below half of the partition.
        EXPECT_LT(copied, uint64_t(old.size()) / 2);
        image.writeBytes(kBase * 512, copy);
        // The map is read again so that the validity below belongs to the rebuilt volume and not
        // to the one placed first.
        map = reread();
        ASSERT_TRUE(map);
        EXPECT_EQ(map->partitions()[0]->filesystemValidity(), 1);
        EXPECT_EQ(judge(map->partitions()[0], fixture), QString());
        detach();
    }
}

} // namespace
