#include "volume/testing/VolumeTestSupport.h"

#include "JTApp/JTUserDefaults.h"
#include "JTApp/testing/JTTestSupport.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "libfsutils/btree/btree.h"
#include "libfsutils/rbtree.h"
#include "libfsutils/testing/fault_device.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_used_blocks.h"
#include "libhfs/hfs_volume.h"
#include "volume/JTFolderTree.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/testing/ScriptedDiskController.h"
#include "volume_checks.h"
#include "volume_internals.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <thread>

using namespace volume_test;
using hfs_test::ImageBuilder;
using hfs_test::TempDir;

namespace {

// A volume read as the disk controller reads it: the stand-in as delegate
// and bitmap owner, its free set from the allocation bitmap.
struct MapRun {
    std::shared_ptr<QVHFSVolumeHolder> holder;
    std::shared_ptr<QVHFSExtentMap> map;
    std::shared_ptr<JTFolderTree> folderTree;
    ScriptedDiskController controller;
    hfs_used_bitmap_result used{};
    bool built = false;

    ~MapRun() {
        map.reset();
        hfs_used_bitmap_free(&used);
        if (controller.freeBlocks) tb_destroy(controller.freeBlocks);
    }

    bool open(const std::string &path, const char *mode, std::string *error) {
        holder = openHolder(path, mode, error);
        if (!holder) return false;
        if (hfs_used_bitmap(holder->hfsVolume(), &used, 0) != 0) {
            *error = "no used bitmap";
            return false;
        }
        controller.freeBlocks = tb_create();
        EXPECT_EQ(tb_init_from_bitmap(controller.freeBlocks, used.bitmap, used.blocks, true), 0);
        map = holder->extentMap();
        map->setDelegate(&controller);
        folderTree = JTFolderTree::folderTreeWithVolume(holder);
        return folderTree != nullptr;
    }

    bool build(bool ignoreMinorErrors = false) {
        built = map->buildExtentMapWithBitmap(&controller, ignoreMinorErrors, folderTree.get());
        return built;
    }
};

std::vector<extentMapEntry> entriesOf(QVHFSExtentMap &map) {
    std::vector<extentMapEntry> out;
    for (void *p = rbtree_first(map.tree()); p; p = rbtree_next(map.tree(), p)) {
        // Only an attribute's entry holds the name pointer: a shorter node
        // may end where the name would be.
        extentMapEntry e{};
        std::memcpy(&e, p, kExtentMapEntryShortSize);
        if (e.fork() == 2) std::memcpy(&e, p, sizeof e);
        out.push_back(e);
    }
    return out;
}

std::vector<HFSPlusExtentDescriptor> libraryExtents(HFSVolume *volume, uint32_t cnid, int fork) {
    HFSFile *file = hfs_open_with_cnid(volume, cnid, "r");
    if (!file) return {};
    auto out = hfs_test::extents_of(file, fork);
    hfs_close(file);
    return out;
}

// Checks one built map against the volume; "" when all holds. Every
// forkStride-th file's forks are compared with the library's (0: none).
std::string checkMap(MapRun &run, size_t forkStride) {
    std::vector<extentMapEntry> entries = entriesOf(*run.map);
    std::vector<uint8_t> covered(run.used.length, 0);
    uint64_t end = 0;
    std::map<std::pair<uint32_t, int>, std::vector<extentMapEntry>> forks;
    for (const extentMapEntry &e : entries) {
        if (e.startBlock < end) return "overlap at block " + std::to_string(e.startBlock);
        end = uint64_t(e.startBlock) + e.blockCount;
        if (end > run.used.blocks) return "entry past the end";
        for (uint32_t b = e.startBlock; b < end; b++) covered[b / 8] |= uint8_t(0x80 >> (b % 8));
        if (e.fork() < 2) forks[{e.fileID, e.fork()}].push_back(e);
    }
    for (uint32_t i = 0; i < run.used.length; i++)
        if (covered[i] != run.used.bitmap[i])
            return "entries differ from the allocation bitmap near block " + std::to_string(i * 8);
    // The free set lost nothing but what the entries own.
    if (!tb_equals_bitmap(run.controller.freeBlocks, run.used.bitmap, run.used.blocks, true))
        return "free set changed";
    size_t n = 0;
    for (auto &[key, list] : forks) {
        if (key.first < 16 || forkStride == 0 || n++ % forkStride) continue;
        std::sort(list.begin(), list.end(), [](const extentMapEntry &a, const extentMapEntry &b) {
            return a.fileBlock < b.fileBlock;
        });
        auto theirs = libraryExtents(run.holder->hfsVolume(), key.first, key.second);
        if (theirs.size() != list.size())
            return "fork " + std::to_string(key.second) + " of " + std::to_string(key.first) +
                   " has " + std::to_string(list.size()) + " extents, not " +
                   std::to_string(theirs.size());
        uint32_t fileBlock = 0;
        for (size_t i = 0; i < list.size(); i++) {
            if (list[i].startBlock != theirs[i].startBlock ||
                list[i].blockCount != theirs[i].blockCount || list[i].fileBlock != fileBlock)
                return "fork of " + std::to_string(key.first) + " differs";
            fileBlock += list[i].blockCount;
        }
    }
    // One report per entry, each with a catalog object of the right kind.
    auto got = run.controller.gotExtents();
    if (got.size() != entries.size()) return "reports differ from entries";
    for (const auto &g : got) {
        if (!g.object) return "a report without a catalog object";
        if (g.fileID == 0 && g.objectKind != QVCatalogObjectKindMainHeader &&
            g.objectKind != QVCatalogObjectKindAlternateHeader)
            return "header reported with another object " + std::to_string(g.objectKind) + " at " +
                   std::to_string(g.startBlock) + " fork " + std::to_string(g.fork);
        if (g.fileID >= 1 && g.fileID < 16 && g.fork < 2 && g.objectKind != 3)
            return "system file reported with another object";
        if (g.fileID >= 16 && g.objectCNID != g.fileID)
            return "file reported with another file's object";
    }
    auto progress = run.controller.progress();
    for (size_t i = 1; i < progress.size(); i++)
        if (progress[i] < progress[i - 1] || progress[i] > 100.0) return "progress not monotonic";
    if (progress.size() > 1100) return "too many progress reports";
    return "";
}

} // namespace

TEST(ExtentMapBuild, EveryFixtureIsCoveredExactly) {
    for (const std::string &name : hfs_test::fixture_names()) {
        SCOPED_TRACE(name);
        hfs_test::FixtureImage image(name);
        ASSERT_TRUE(image.ok()) << image.error();
        MapRun run;
        std::string error;
        ASSERT_TRUE(run.open(image.path(), name == "small-frag-wrapped" ? "r{" : "r", &error))
            << error;
        ASSERT_TRUE(run.build()) << run.map->failureReason().toStdString();
        EXPECT_TRUE(run.map->built());
        EXPECT_EQ(checkMap(run, name == "many-files" ? 200 : 1), "");
        // The map's own whole-map check agrees on every kind of volume.
        EXPECT_EQ(run.map->checkMap(), QString());
        EXPECT_EQ(run.map->totalExtents(), entriesOf(*run.map).size());
        // About a thousand progress reports on a volume of many records.
        if (name == "many-files") {
            EXPECT_GE(run.controller.progress().size(), 900u);
            EXPECT_LE(run.controller.progress().size(), 1100u);
        }
        EXPECT_FALSE(run.map->failureError());
        // A sample of files against sleuthkit's block lists.
        if (name == "small-frag") {
            int left = 3;
            for (const auto &g : run.controller.gotExtents()) {
                if (g.fileID < 16 || g.fork != 0 || g.fileBlock == 0 || left == 0) continue;
                left--;
                std::vector<uint32_t> theirs =
                    hfs_test::sleuthkit_data_blocks(image.path(), g.fileID);
                if (theirs.empty()) continue;
                std::vector<uint32_t> ours;
                for (const extentMapEntry &e : entriesOf(*run.map))
                    if (e.fileID == g.fileID && e.fork() == 0)
                        for (uint32_t b = 0; b < e.blockCount; b++)
                            ours.push_back(e.startBlock + b);
                std::sort(ours.begin(), ours.end());
                std::vector<uint32_t> sortedTheirs = theirs;
                sortedTheirs.erase(std::remove(sortedTheirs.begin(), sortedTheirs.end(), 0u),
                                   sortedTheirs.end());
                std::sort(sortedTheirs.begin(), sortedTheirs.end());
                for (uint32_t b : sortedTheirs)
                    EXPECT_TRUE(std::binary_search(ours.begin(), ours.end(), b)) << g.fileID;
            }
        }
    }
}

TEST(ExtentMapBuild, BuilderVolumesOfEveryKind) {
    struct Case {
        uint32_t blockSize;
        bool hfsx, wrapped;
    } cases[] = {{512, false, false}, {1024, false, false},  {2048, false, false},
                 {4096, true, false}, {65536, false, false}, {4096, false, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.blockSize);
        TempDir dir;
        hfs_test::BuilderOptions options;
        options.block_size = c.blockSize;
        options.hfsx = c.hfsx;
        options.wrapped = c.wrapped;
        options.size = c.blockSize == 65536 ? (32u << 20) : (8u << 20);
        ImageBuilder b(options);
        const uint32_t folder = b.add_folder(ImageBuilder::kRoot, "folder");
        // Twelve fragments: four land in the overflow file.
        const uint32_t heavy = b.add_file(folder, "heavy", hfs_test::pattern(12 * c.blockSize, 1),
                                          std::vector<uint32_t>(12, 1));
        const uint32_t forked = b.add_file(folder, "forked", "data");
        b.set_resource_fork(forked, hfs_test::pattern(3 * c.blockSize, 2), {1, 2});
        b.add_attribute(heavy, "user.big", hfs_test::pattern(2 * c.blockSize + 5, 3), true, {1, 2});
        b.add_hard_linked_file("linked", {{ImageBuilder::kRoot, "l1"}, {folder, "l2"}});
        b.add_hard_linked_folder({{ImageBuilder::kRoot, "f1"}, {folder, "f2"}});
        b.add_compressed_file(ImageBuilder::kRoot, "packed", std::string(50000, 'q'), true);
        std::string error;
        const std::string path = dir.path() + "/b.img";
        ASSERT_TRUE(b.write(path, &error)) << error;
        MapRun run;
        ASSERT_TRUE(run.open(path, c.wrapped ? "r{" : "r", &error)) << error;
        ASSERT_TRUE(run.build()) << run.map->failureReason().toStdString();
        EXPECT_EQ(checkMap(run, 1), "");
        EXPECT_EQ(run.map->checkMap(), QString());
        // The attribute's entries carry the pooled name.
        int named = 0;
        const char *pooled = nullptr;
        for (const extentMapEntry &e : entriesOf(*run.map)) {
            if (e.fork() != 2) continue;
            named++;
            EXPECT_STREQ(e.attributeName, "user.big");
            if (pooled) {
                EXPECT_EQ(e.attributeName, pooled); // one copy
            }
            pooled = e.attributeName;
            EXPECT_EQ(e.fileID, heavy);
        }
        EXPECT_EQ(named, 2);
        EXPECT_EQ(run.map->compressedCount(), 1u);
        // The folder links reached the folder tree.
        EXPECT_EQ(run.folderTree->parentOf(folder), 2u);
        EXPECT_EQ(run.folderTree->misses(), 0u);
    }
}

TEST(ExtentMapBuild, LegacyVolume) {
    TempDir dir;
    std::string error;
    const std::string img = makeLegacyVolume(dir.path(), "file.txt", &error);
    if (img.empty()) {
        if (hfs_test::tools_required()) FAIL() << error;
        GTEST_SKIP() << error;
    }
    MapRun run;
    ASSERT_TRUE(run.open(img, "r", &error)) << error;
    ASSERT_TRUE(run.build()) << run.map->failureReason().toStdString();
    // The library opens no legacy file by CNID: coverage and reports only.
    EXPECT_EQ(checkMap(run, 0), "");
    EXPECT_EQ(run.map->checkMap(), QString());
    EXPECT_GE(run.map->totalDataForks(), 1u);
}

TEST(ExtentMapBuild, StatisticsOfAKnownLayout) {
    TempDir dir;
    ImageBuilder b(hfs_test::BuilderOptions{});
    const uint32_t a =
        b.add_file(ImageBuilder::kRoot, "a", hfs_test::pattern(3 * 4096, 1), {1, 1, 1});
    b.add_file(ImageBuilder::kRoot, "b", hfs_test::pattern(2 * 4096, 2));
    const uint32_t c = b.add_file(ImageBuilder::kRoot, "c", hfs_test::pattern(3 * 4096, 3), {2, 1});
    b.set_resource_fork(c, hfs_test::pattern(2 * 4096, 4), {1, 1});
    std::string error;
    ASSERT_TRUE(b.write(dir.path() + "/s.img", &error)) << error;
    for (uint32_t listed : {20u, 1u, 0u}) {
        SCOPED_TRACE(listed);
        MapRun run;
        ASSERT_TRUE(run.open(dir.path() + "/s.img", "r", &error)) << error;
        JTUserDefaults::standardUserDefaults().registerDefaults(
            {{QStringLiteral("numFragmentedFilesToList"), listed}});
        run.map->setShouldStashCatalogInfo(listed == 20);
        ASSERT_TRUE(run.build()) << run.map->failureReason().toStdString();
        QVHFSExtentMap &m = *run.map;
        // The stash holds every file record's properties when asked for.
        mapCatalogInfo info;
        EXPECT_EQ(m.getCatalogInfoForCNID(&info, c), listed == 20);
        if (listed == 20) {
            EXPECT_STREQ(info.name, "c");
            EXPECT_EQ(info.dataForkSize, 3u * 4096);
            EXPECT_EQ(info.resourceForkSize, 2u * 4096);
            EXPECT_EQ(info.parentCNID, 2u);
            auto object = std::dynamic_pointer_cast<QVHFSCatalogObject>(
                run.holder->catalog()->catalogObjectForCNID(c));
            ASSERT_TRUE(object);
            EXPECT_EQ(info.creationDate, object->creationDateValue());
            EXPECT_EQ(info.contentModificationDate, object->contentModificationDateValue());
            EXPECT_EQ(info.fileMode, object->fileMode());
            EXPECT_FALSE(m.getCatalogInfoForCNID(&info, 0x7FFFFFF0));
        }
        EXPECT_EQ(m.fragmentedFileCount(), 2u);
        EXPECT_EQ(m.fragmentedDataForkCount(), 2u);
        EXPECT_EQ(m.fragmentedResourceForkCount(), 1u);
        EXPECT_EQ(m.totalDataForks(), 3u);
        EXPECT_EQ(m.totalResourceForks(), 1u);
        EXPECT_EQ(m.totalDataForkFragments(), 6u);
        EXPECT_EQ(m.totalResourceForkFragments(), 2u);
        EXPECT_EQ(m.totalFragments(), 8u);
        EXPECT_EQ(m.catalogFileFragments(), 1u);
        EXPECT_EQ(m.compressedCount(), 0u);
        // a: 2/3 outside its largest extent; c: data 1/3, resource 1/2,
        // the file (3 x 1/3 + 2 x 1/2) / 5.
        EXPECT_DOUBLE_EQ(m.fragmentedDataForkFraction(), 2.0 / 3 + 1.0 / 3);
        EXPECT_DOUBLE_EQ(m.fragmentedResourceForkFraction(), 0.5);
        EXPECT_DOUBLE_EQ(m.fragmentedFileFraction(), 2.0 / 3 + 2.0 / 5);
        std::vector<QVFragmentedFile> expected = {{c, 4}, {a, 3}};
        expected.resize(std::min<size_t>(listed, 2));
        EXPECT_EQ(m.mostFragmented(), expected);
    }
}

// A build that ignores minor errors takes the blocks of every extent out of
// the free set, whichever of them the set wrongly held: every block, one
// block inside an extent, or runs reaching from free space into extents.
TEST(ExtentMapBuild, IgnoringMinorErrorsTakesExtentBlocksOutOfTheFreeSet) {
    TempDir dir;
    ImageBuilder b(hfs_test::BuilderOptions{});
    const uint32_t folder = b.add_folder(ImageBuilder::kRoot, "folder");
    const uint32_t file = b.add_file(folder, "file", hfs_test::pattern(6 * 4096, 1), {1, 2, 3});
    b.add_file(folder, "other", hfs_test::pattern(2 * 4096, 2), {2});
    std::string error;
    const std::string path = dir.path() + "/f.img";
    ASSERT_TRUE(b.write(path, &error)) << error;
    const std::vector<hfs_test::BuilderExtent> extents = b.extents(file);
    ASSERT_EQ(extents.size(), 3u);
    const std::function<void(tree_bitmap *)> damages[] = {
        [](tree_bitmap *free) { EXPECT_EQ(tb_set_range(free, tb_range_make(0, 0xFFFFFFFF)), 0); },
        [&](tree_bitmap *free) {
            EXPECT_EQ(tb_set_range(free, tb_range_make(extents[1].start + 1, 1)), 0);
        },
        [&](tree_bitmap *free) {
            for (const auto &e : extents)
                EXPECT_EQ(
                    tb_set_range(free, tb_range_make(e.start > 2 ? e.start - 2 : 0, e.count + 4)),
                    0);
        },
    };
    // With the allocation bits the set was read from, and without.
    for (const bool withBits : {false, true})
        for (const auto &damage : damages) {
            MapRun run;
            ASSERT_TRUE(run.open(path, "r", &error)) << error;
            damage(run.controller.freeBlocks);
            if (withBits) {
                std::vector<uint8_t> &bits = run.controller.allocationBytes;
                bits.assign(run.used.length, 0xFF);
                for (uint32_t b = 0; b < run.used.blocks; b++)
                    if (tb_count_set_bits(run.controller.freeBlocks, tb_range_make(b, 1)))
                        bits[b / 8] &= uint8_t(~(0x80u >> (b % 8)));
                run.controller.allocationBlocks = run.used.blocks;
            }
            ASSERT_TRUE(run.build(true));
            // Blocks beyond the volume were never its own.
            ASSERT_EQ(tb_clear_range(run.controller.freeBlocks,
                                     tb_range_make(run.used.blocks, 0xFFFFFFFF - run.used.blocks)),
                      0);
            // The bits lost what the set lost.
            if (withBits) {
                EXPECT_TRUE(tb_equals_bitmap(run.controller.freeBlocks,
                                             run.controller.allocationBytes.data(), run.used.blocks,
                                             true));
            }
            // Free again only what is free on disk (the runs around the
            // extents may have covered free blocks too).
            EXPECT_EQ(checkMap(run, 1), "");
        }
}

// Failures of the build: each with its text or code and hash, and no tree
// left behind.
TEST(ExtentMapBuild, FailuresLeaveNoTree) {
    TempDir dir;
    ImageBuilder b(hfs_test::BuilderOptions{});
    const uint32_t folder = b.add_folder(ImageBuilder::kRoot, "folder");
    const uint32_t file = b.add_file(folder, "file", hfs_test::pattern(3 * 4096, 1), {1, 2});
    std::string error;
    const std::string path = dir.path() + "/f.img";
    ASSERT_TRUE(b.write(path, &error)) << error;
    const std::vector<hfs_test::BuilderExtent> fileExtents = b.extents(file);

    { // A block marked free under a file.
        MapRun run;
        ASSERT_TRUE(run.open(path, "r", &error)) << error;
        EXPECT_EQ(
            tb_set_range(run.controller.freeBlocks, tb_range_make(fileExtents[1].start + 1, 1)), 0);
        EXPECT_FALSE(run.build());
        EXPECT_EQ(run.map->failureReason(),
                  QString::asprintf("File system inconsistencies detected when trying to read "
                                    "extents for file %u. Please repair your disk.",
                                    file));
        EXPECT_EQ(run.map->failureHash(),
                  (fileExtents[1].start << 16) ^ fileExtents[1].count ^ 0x1F951CE9u);
        EXPECT_EQ(run.map->tree(), nullptr);
        EXPECT_FALSE(run.map->built());
        // Ignoring minor errors, the same volume builds.
        EXPECT_EQ(
            tb_init_from_bitmap(run.controller.freeBlocks, run.used.bitmap, run.used.blocks, true),
            0);
        run.controller.clear();
        EXPECT_TRUE(run.build(true));
    }
    { // A second parent for a folder.
        MapRun run;
        ASSERT_TRUE(run.open(path, "r", &error)) << error;
        LogRecorder log;
        ASSERT_TRUE(run.folderTree->addParentForChild(999, folder));
        EXPECT_FALSE(run.build());
        ASSERT_TRUE(run.map->failureError());
        EXPECT_EQ(run.map->failureError()->domain(), QStringLiteral("QVHFSExtentMapErrorDomain"));
        EXPECT_EQ(run.map->failureError()->code(), 5);
        EXPECT_EQ(run.map->failureHash(), ((folder << 16) | (folder >> 16)) ^ 2u);
        EXPECT_EQ(run.map->failureError()->userInfo().value("QVShowCheckForErrorsKey"), true);
        EXPECT_EQ(run.map->tree(), nullptr);
    }
    { // Abort: "Aborted", no tree; the next build on the same map works.
        MapRun run;
        ASSERT_TRUE(run.open(path, "r", &error)) << error;
        run.controller.abortAtCall = 2; // the first catalog poll
        EXPECT_FALSE(run.build());
        EXPECT_EQ(run.map->failureReason(), QStringLiteral("Aborted"));
        EXPECT_EQ(run.map->tree(), nullptr);
        run.controller.abortAtCall = 0;
        EXPECT_EQ(
            tb_init_from_bitmap(run.controller.freeBlocks, run.used.bitmap, run.used.blocks, true),
            0);
        run.controller.clear();
        run.folderTree = JTFolderTree::folderTreeWithVolume(run.holder);
        EXPECT_TRUE(run.build());
        EXPECT_EQ(checkMap(run, 1), "");
    }
    { // A catalog header announcing no records.
        std::string bytes = readImage(path);
        const uint32_t bs = getBE32(bytes, 1024 + 40);
        const size_t catalog = size_t(getBE32(bytes, 1024 + 272 + 16)) * bs;
        putBE32(&bytes, catalog + 14 + 6, 0); // leafRecords
        const std::string zero = dir.path() + "/zero.img";
        writeImage(zero, bytes);
        MapRun run;
        ASSERT_TRUE(run.open(zero, "r", &error)) << error;
        EXPECT_FALSE(run.build());
        EXPECT_EQ(run.map->failureReason(),
                  QStringLiteral("Found more catalog file records than indicated in the catalog "
                                 "file header (there are supposed to be 0 records, so far we have "
                                 "found 1).  Please check your disk for errors."));
        EXPECT_EQ(run.map->failureHash(), 0x1F951CE9u);
        for (double p : run.controller.progress()) EXPECT_EQ(p, 0.0); // never NaN
    }
}

TEST(ExtentMapEntries, InsertChecksOverlapsAndTheFreeSet) {
    QVHFSExtentMap map(nullptr);
    ASSERT_TRUE(map.createTree());
    ASSERT_TRUE(map.insertEntry({10, 5, 20, 0, 0, nullptr}));
    LogRecorder log;
    EXPECT_FALSE(map.insertEntry({14, 3, 21, 0, 0, nullptr}));
    EXPECT_EQ(log.count(QStringLiteral("Overlapped Extents Detected!")), 1);
    EXPECT_EQ(map.failureHash(), (14u << 16) ^ 3u ^ 0xE98F18FCu);
    map.setIgnoreMinorErrors(true);
    ASSERT_TRUE(map.createTree());
    ASSERT_TRUE(map.insertEntry({10, 5, 20, 0, 0, nullptr}));
    EXPECT_TRUE(map.insertEntry({14, 3, 21, 0, 0, nullptr}));

    // A block in the free set: refused with checking on, else inserted and
    // taken out of the set.
    tree_bitmap *free = tb_create();
    EXPECT_EQ(tb_set_range(free, tb_range_make(100, 10)), 0);
    map.setCurrentBitmap(free);
    map.setShouldCheckForBitmapErrors(true);
    EXPECT_FALSE(map.insertEntry({105, 2, 30, 0, 0, nullptr}));
    EXPECT_EQ(tb_count_set_bits(free, tb_range_make(100, 10)), 10u);
    map.setShouldCheckForBitmapErrors(false);
    EXPECT_TRUE(map.insertEntry({105, 2, 30, 0, 0, nullptr}));
    EXPECT_EQ(tb_count_set_bits(free, tb_range_make(100, 10)), 8u);
    map.setCurrentBitmap(nullptr);
    tb_destroy(free);
}

// The whole-map check names the first broken rule, on small hand-made maps
// (overlaps get in only when minor errors are ignored).
TEST(ExtentMapEntries, TheWholeMapCheckNamesTheFirstBrokenRule) {
    constexpr uint32_t kResource = 1u << extentMapEntry::kForkShift;
    struct Case {
        const char *what;
        std::vector<extentMapEntry> entries;
        const char *problem; // a part of the answer; "" for a sound map
    };
    const std::vector<Case> cases = {
        {"sound: two forks of a file and another file",
         {{10, 5, 20, 0, 0, nullptr},
          {15, 3, 20, 5, 0, nullptr},
          {18, 2, 20, 0, kResource, nullptr},
          {30, 2, 21, 0, 0, nullptr}},
         ""},
        {"overlap", {{10, 5, 20, 0, 0, nullptr}, {14, 3, 21, 0, 0, nullptr}}, "overlap"},
        {"a gap in a fork",
         {{10, 5, 20, 0, 0, nullptr}, {20, 3, 20, 7, 0, nullptr}},
         "file 20 fork 0: block 7 follows 5 blocks"},
        {"a fork not starting at its first block",
         {{10, 5, 20, 2, 0, nullptr}},
         "block 2 follows 0 blocks"},
        {"two entries for the same blocks of a fork",
         {{10, 5, 20, 0, 0, nullptr}, {20, 5, 20, 0, 0, nullptr}},
         "block 0 follows 5 blocks"},
    };
    for (const Case &c : cases) {
        QVHFSExtentMap map(nullptr);
        map.setIgnoreMinorErrors(true);
        ASSERT_TRUE(map.createTree());
        LogRecorder log;
        for (const extentMapEntry &e : c.entries) ASSERT_TRUE(map.insertEntry(e)) << c.what;
        const std::string problem = map.checkMap().toStdString();
        if (*c.problem == 0)
            EXPECT_EQ(problem, "") << c.what;
        else
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.what << ": " << problem;
    }
    QVHFSExtentMap empty(nullptr);
    EXPECT_EQ(empty.checkMap(), QString()); // no tree yet
}

// The allocation bits answer for the free set exactly: an extent is refused
// when checking iff one of its blocks is clear in them (blocks past them are
// in use), and without checking its free blocks leave both.
TEST(ExtentMapEntries, AllocationBitsAnswerForTheFreeSet) {
    constexpr uint32_t kBlocks = 200;
    const std::vector<uint32_t> freeBlocks = {0, 7, 8, 63, 64, 65, 127, 128, 190, 196, 199};
    std::vector<uint8_t> bits((kBlocks + 7) / 8, 0xFF);
    for (uint32_t b : freeBlocks) bits[b / 8] &= uint8_t(~(0x80u >> (b % 8)));
    tree_bitmap *free = tb_create();
    EXPECT_EQ(tb_init_from_bitmap(free, bits.data(), kBlocks, true), 0);
    auto anyFree = [&](uint32_t start, uint32_t count) {
        for (uint32_t b : freeBlocks)
            if (b >= start && uint64_t(b) < uint64_t(start) + count) return true;
        return false;
    };

    QVHFSExtentMap map(nullptr);
    map.setIgnoreMinorErrors(true); // the same blocks inserted over and over
    ASSERT_TRUE(map.createTree());
    map.setCurrentBitmap(free);
    map.setAllocationBits(bits.data(), kBlocks);
    map.setShouldCheckForBitmapErrors(true);
    for (uint32_t start = 0; start < kBlocks + 10; ++start)
        for (uint32_t count : {1u, 2u, 7u, 8u, 9u, 56u, 64u, 65u, 130u, 0xFFFFFFFFu - start})
            EXPECT_EQ(map.insertEntry({start, count, 30, 0, 0, nullptr}) == nullptr,
                      anyFree(start, count))
                << start << "+" << count;
    EXPECT_TRUE(tb_equals_bitmap(free, bits.data(), kBlocks, true));

    // Without checking: the free blocks named leave the set and the bits.
    map.setShouldCheckForBitmapErrors(false);
    EXPECT_TRUE(map.insertEntry({5, 4, 31, 0, 0, nullptr}));    // 7 and 8
    EXPECT_TRUE(map.insertEntry({60, 70, 32, 0, 0, nullptr}));  // 63 to 128
    EXPECT_TRUE(map.insertEntry({195, 90, 33, 0, 0, nullptr})); // 196, 199 and past the end
    EXPECT_TRUE(tb_equals_bitmap(free, bits.data(), kBlocks, true));
    EXPECT_EQ(tb_count_set_bits(free, tb_range_make(0, 0xFFFFFFFF)), 2u); // 0 and 190
    EXPECT_EQ(bits[0], 0x7F);
    map.setAllocationBits(nullptr, 0);
    map.setCurrentBitmap(nullptr);
    tb_destroy(free);
}

TEST(ExtentMapEntries, ObjectBitsAndDescription) {
    extentMapEntry e{7, 3, 40, 2, 0, nullptr};
    QVHFSExtentMapObject o(nullptr, &e);
    o.setOddIndex(true);
    o.setDisplayCategory(9);
    e.bits |= 1u << 31 | 1u << extentMapEntry::kForkShift;
    o.setCategory(0x4001);
    EXPECT_EQ(o.category(), 1u);
    EXPECT_EQ(o.displayCategory(), 9u);
    EXPECT_TRUE(o.isOddIndex());
    EXPECT_EQ(o.fork(), 1);
    EXPECT_TRUE(e.bits & (1u << 31));
    EXPECT_EQ(o.attributeName(), nullptr); // no name field for forks 0 and 1
    o.setDisplayCategory(0);
    EXPECT_EQ(o.displayCategory(), 1u);
    EXPECT_EQ(o.description(),
              QString::asprintf("%p: (fileID 40, fileBlock 2, startBlock 7, blockCount 3, "
                                "category 1, display Category 1)",
                                static_cast<void *>(&e)));
}

namespace {

std::shared_ptr<QVHFSExtentMap> mapOf(std::initializer_list<extentMapEntry> entries) {
    auto map = std::make_shared<QVHFSExtentMap>(nullptr);
    map->createTree();
    for (const extentMapEntry &e : entries) map->insertEntry(e);
    return map;
}

uint32_t categoryBits(uint32_t category) {
    return category << extentMapEntry::kCategoryShift;
}

} // namespace

TEST(ExtentMapIterators, EdgeCases) {
    auto map = mapOf({{10, 2, 16, 0, 0, nullptr},
                      {20, 1, 17, 0, 0, nullptr},
                      {21, 1, 18, 0, 0, nullptr},
                      {22, 1, 19, 0, 0, nullptr},
                      {23, 1, 20, 0, categoryBits(5), nullptr},
                      {24, 1, 21, 0, 0, nullptr}});
    // From a free block both ways.
    auto forward = map->inOrderIteratorFromBlock(15);
    ASSERT_TRUE(forward->currentObject());
    EXPECT_EQ(forward->startBlock(), 20u);
    EXPECT_TRUE(forward->moveToNext());
    EXPECT_EQ(forward->startBlock(), 21u);
    auto backward = map->reverseOrderIteratorFromBlock(15);
    EXPECT_EQ(backward->startBlock(), 10u);
    EXPECT_FALSE(backward->moveToNext());
    // Beyond the last extent: no current entry, then the first one.
    auto beyond = map->inOrderIteratorFromBlock(1000);
    EXPECT_FALSE(beyond->currentObject());
    EXPECT_TRUE(beyond->moveToNext());
    EXPECT_EQ(beyond->startBlock(), 10u);
    // Parity: 20, 21, 22 alternate; 23 of another class breaks it, and 24
    // follows 23 of another class.
    std::vector<bool> odd;
    while (beyond->moveToNext()) odd.push_back(beyond->isOddIndex());
    EXPECT_EQ(odd, (std::vector<bool>{false, true, false, false, false}));
    beyond.reset();
    forward.reset();
    backward.reset();

    // The sorted iterator: by file ID descending; stopped at its first
    // report, it still gives every live entry once, and skips blanks.
    struct Count {
        int reports = 0;
    } count;
    auto sorted = map->sortedIteratorWithComparator(
        [](const QVHFSExtentMapObject &a, const QVHFSExtentMapObject &b, void *) {
            return a.fileID() > b.fileID() ? -1 : a.fileID() < b.fileID();
        },
        [](void *c, uint64_t, uint64_t, double percent) {
            static_cast<Count *>(c)->reports++;
            EXPECT_GE(percent, 1.0);
            return false;
        },
        &count);
    ASSERT_TRUE(sorted);
    EXPECT_EQ(count.reports, 1);
    sorted->entries()[2]->startBlock = sorted->entries()[2]->blockCount = 0xFFFFFFFF;
    std::multiset<uint32_t> seen;
    while (auto o = sorted->nextObject()) seen.insert(o->fileID());
    EXPECT_EQ(seen.size(), 5u);
    EXPECT_EQ(std::set<uint32_t>(seen.begin(), seen.end()).size(), 5u);
}

TEST(ExtentMapLocks, DestroyTreeWaitsForALiveIterator) {
    auto map = mapOf({{10, 2, 16, 0, 0, nullptr}, {20, 1, 17, 0, 0, nullptr}});
    auto iterator = map->inOrderIterator();
    ASSERT_TRUE(iterator);
    ASSERT_TRUE(iterator->moveToNext());
    std::atomic<bool> released{false};
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(iterator->startBlock(), 10u); // still readable
        released = true;
        iterator.reset();
    });
    map->destroyTree();
    EXPECT_TRUE(released.load());
    EXPECT_EQ(map->tree(), nullptr);
    reader.join();
    EXPECT_FALSE(map->inOrderIterator());
}

TEST(ExtentMapLocks, FlushIfPossibleDoesNothingWhileTheLockIsHeld) {
    auto map = mapOf({{10, 2, 16, 0, 0, nullptr}, {20, 1, 17, 0, 0, nullptr}});
    // A removed entry stays readable until a flush.
    QVHFSExtentMap::writeLock();
    auto *gone = static_cast<extentMapEntry *>(rbtree_first(map->tree()));
    rbtree_remove_node(map->tree(), gone);
    rbtree_release_node(map->tree(), gone);
    QVHFSExtentMap::unlock();
    std::atomic<bool> holding{false}, done{false};
    std::thread holder([&] {
        QVHFSExtentMap::lock();
        holding = true;
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        QVHFSExtentMap::unlock();
    });
    while (!holding) std::this_thread::yield();
    map->flushDeletedEntriesIfPossible(); // returns at once
    EXPECT_EQ(gone->startBlock, 10u);     // not released
    done = true;
    holder.join();
    map->flushDeletedEntriesIfPossible();
    EXPECT_EQ(map->totalExtents(), 1u);
}

// A walk in block order gives adjacent extents of one class alternate
// parities and keeps them in the entries for a walk that starts part way.
// Other readers (a lookup under the read lock, a second walk) read the same
// entries meanwhile: the parity is stored only under the write lock, and
// never into an entry another walk stands on.
TEST(ExtentMapLocks, WalksStoreTheirParityWhileOthersRead) {
    auto map = mapOf({{10, 1, 16, 0, 0, nullptr},
                      {11, 1, 17, 0, 0, nullptr},
                      {12, 1, 18, 0, 0, nullptr},
                      {13, 1, 19, 0, 0, nullptr},
                      {14, 1, 20, 0, 0, nullptr},
                      {15, 1, 21, 0, 0, nullptr}});
    std::atomic<bool> done{false};
    std::thread lookups([&] {
        while (!done) {
            QVHFSExtentMap::lock();
            for (uint32_t block = 10; block < 16; ++block) {
                const auto entry = map->extentMapEntryForBlock(block);
                EXPECT_TRUE(entry && entry->category() == 0 && entry->fork() == 0);
            }
            QVHFSExtentMap::unlock();
        }
    });
    std::thread walker([&] {
        while (!done) {
            auto it = map->inOrderIterator();
            while (it && it->moveToNext()) EXPECT_EQ(it->category(), 0u);
        }
    });
    for (int round = 0; round < 300; ++round) {
        std::vector<bool> odd;
        for (auto it = map->inOrderIterator(); it && it->moveToNext();)
            odd.push_back(it->isOddIndex());
        EXPECT_EQ(odd, (std::vector<bool>{false, true, false, true, false, true}));
    }
    done = true;
    lookups.join();
    walker.join();
    // Alone, a walk stores every parity: from block 13 it carries on.
    for (auto it = map->inOrderIterator(); it && it->moveToNext();) {
    }
    auto part = map->inOrderIteratorFromBlock(13);
    ASSERT_TRUE(part && part->currentObject());
    EXPECT_TRUE(part->isOddIndex());
}

namespace {

// An HFS+ extents overflow key: data fork, the file, its first file block.
std::string overflowKey(uint32_t file, uint32_t fileBlock) {
    std::string key("\x00\x0A\x00\x00", 4);
    key += std::string(8, '\0');
    putBE32(&key, 4, file);
    putBE32(&key, 8, fileBlock);
    return key;
}

// Where a B-tree system file of the volume header (its fork data at
// `forkOffset`) starts in the image; builder files lie in one extent.
size_t systemFileStart(const std::string &bytes, size_t forkOffset) {
    return size_t(getBE32(bytes, 1024 + forkOffset + 16)) * getBE32(bytes, 1024 + 40);
}

uint32_t getBE16(const std::string &image, size_t at) {
    return uint32_t(uint8_t(image[at])) << 8 | uint8_t(image[at + 1]);
}

// What a damaged image must give: a failure reason (with its hash) or a
// failure error code; a text logged; whether ignoring minor errors lets the
// build through.
struct Damage {
    QString reason;
    int code = 0;
    uint32_t hash = 0;
    QString logged;
    bool minor = false;
    bool builds = false; // the build goes through all the same
};

} // namespace

// A legacy volume whose overflow tree is out of order: the failure is the
// text itself (legacy volumes get no error code), with its hash.
TEST(ExtentMapBuild, LegacyOutOfOrderOverflowTree) {
    TempDir dir;
    if (hfs_test::find_tool("hformat").empty() || hfs_test::find_tool("hdel").empty()) {
        if (hfs_test::tools_required()) FAIL() << "hfsutils missing";
        GTEST_SKIP() << "hfsutils missing";
    }
    // 200 files of 12 blocks, every other one deleted, then a file that
    // only fits in the holes: its extents fill overflow records.
    const std::string img = dir.path() + "/legacy.img", small = dir.path() + "/small",
                      big = dir.path() + "/big";
    writeImage(img, std::string(1440 * 1024, '\0'));
    writeImage(small, hfs_test::pattern(6000, 1));
    writeImage(big, hfs_test::pattern(400000, 2));
    const std::string env = "HOME='" + dir.path() + "' ";
    std::string script = env + "hformat -l Legacy '" + img + "' >/dev/null && " + env + "hmount '" +
                         img + "' >/dev/null";
    for (int i = 0; i < 200; i++)
        script += " && " + env + "hcopy -r '" + small + "' :s" + std::to_string(i);
    for (int i = 0; i < 200; i += 2) script += " && " + env + "hdel :s" + std::to_string(i);
    script += " && " + env + "hcopy -r '" + big + "' :big && " + env + "humount";
    const hfs_test::ToolResult made = hfs_test::run_tool({"sh", "-c", script});
    ASSERT_EQ(made.status, 0) << made.err;

    // The extents file (first extent of the master directory block's
    // record) and the second overflow record of the first file that has two.
    std::string bytes = readImage(img);
    const uint32_t blockSize = getBE32(bytes, 1024 + 0x14);
    const size_t firstBlock = size_t(getBE16(bytes, 1024 + 0x1C)) * 512;
    const size_t extents = firstBlock + size_t(getBE16(bytes, 1024 + 0x86)) * blockSize;
    const size_t extentsEnd = extents + size_t(getBE16(bytes, 1024 + 0x88)) * blockSize;
    size_t second = 0;
    uint32_t node = 0, record = 0, file = 0, seen = 0;
    for (size_t at = extents; at < extentsEnd && !second; at += 512) {
        if (uint8_t(bytes[at + 8]) != 0xFF) continue;
        for (uint32_t r = 0; r < getBE16(bytes, at + 10) && !second; r++) {
            const size_t key = at + getBE16(bytes, at + 510 - 2 * r);
            if (bytes[key] != 7 || getBE32(bytes, key + 2) < 16) continue;
            if (file && getBE32(bytes, key + 2) != file) continue;
            file = getBE32(bytes, key + 2);
            if (++seen == 2) {
                second = key;
                node = uint32_t((at - extents) / 512);
                record = r;
            }
        }
    }
    ASSERT_NE(second, 0u) << "no file with two overflow records";
    const uint32_t expected = getBE16(bytes, second + 6);
    bytes[second + 7] = char(expected + 1); // its start one block on
    bytes[second + 6] = char((expected + 1) >> 8);
    writeImage(img, bytes);

    MapRun run;
    std::string error;
    ASSERT_TRUE(run.open(img, "r", &error)) << error;
    LogRecorder log;
    EXPECT_FALSE(run.build());
    const QString reason = run.map->failureReason();
    EXPECT_TRUE(reason.startsWith(QString::asprintf(
        "Extents overflow B-Tree is out of order (expected [0 %u %u], found [0 %u %u] at node %u "
        "record %u) and an attempt to work around the problem failed (now at node ",
        file, expected, file, expected + 1, node, record)))
        << reason.toStdString();
    // Not the volume-inconsistent error of HFS+ volumes.
    ASSERT_TRUE(run.map->failureError());
    EXPECT_NE(run.map->failureError()->domain(), QStringLiteral("QVHFSExtentMapErrorDomain"));
    EXPECT_EQ(run.map->failureHash(), (node << 16) ^ record ^ file ^ ((expected + 1) << 8));
    EXPECT_EQ(run.map->tree(), nullptr);
}

// Damaged overflow and attribute records and overlapping extents: each row
// crafts one fault into the same builder image and gives its text or code
// and hash. No tree remains after a failure; minor faults build when they
// are ignored, and such a map does not follow changes. An overflow tree out
// of order builds when the second search finds the expected record.
TEST(ExtentMapBuild, DamagedRecordsAndOverlaps) {
    TempDir dir;
    hfs_test::BuilderOptions options;
    options.extents_node_size = 512; // the overflow records span two leaves
    ImageBuilder b(options);
    const uint32_t heavy =
        b.add_file(ImageBuilder::kRoot, "heavy", hfs_test::pattern(120 * 4096, 1),
                   std::vector<uint32_t>(120, 1));
    b.add_attribute(heavy, "user.big", hfs_test::pattern(2 * 4096 + 5, 3), true, {1, 2});
    b.add_attribute(heavy, "user.many", hfs_test::pattern(10 * 4096, 4), true,
                    std::vector<uint32_t>(10, 1));
    const uint32_t first = b.add_file(ImageBuilder::kRoot, "first", hfs_test::pattern(4096, 5));
    const uint32_t second = b.add_file(ImageBuilder::kRoot, "second", hfs_test::pattern(4096, 6));
    std::string error;
    const std::string path = dir.path() + "/d.img";
    ASSERT_TRUE(b.write(path, &error)) << error;
    const std::string pristine = readImage(path);
    const uint32_t firstStart = b.extents(first)[0].start;
    const uint32_t secondStart = b.extents(second)[0].start;

    // The first overflow record of `heavy` in the second leaf (node `leaf`),
    // and the index record that leads to it.
    const size_t extents = systemFileStart(pristine, 192);
    const size_t extentsEnd = extents + size_t(getBE32(pristine, 1024 + 192 + 12)) * 4096;
    uint32_t split = 0, leaf = 0;
    size_t leafKey = 0, indexKey = 0;
    for (uint32_t fileBlock = 16; fileBlock < 120 && !split; fileBlock += 8) {
        const std::string key = overflowKey(heavy, fileBlock);
        size_t inLeaf = 0, inIndex = 0;
        for (size_t at = pristine.find(key, extents); at < extentsEnd;
             at = pristine.find(key, at + 1)) {
            const size_t node = (at - extents) / 512;
            const int8_t kind = int8_t(pristine[extents + node * 512 + 8]);
            if (kind == -1 && (at - extents) % 512 == 14) inLeaf = at;
            if (kind == 0) inIndex = at;
        }
        if (inLeaf && inIndex) {
            split = fileBlock;
            leaf = uint32_t((inLeaf - extents) / 512);
            leafKey = inLeaf;
            indexKey = inIndex;
        }
    }
    ASSERT_NE(split, 0u) << "no overflow record of heavy opens a leaf";
    // The leaf before it, whose forward link leads to it.
    const size_t beforeLeaf =
        extents + (pristine.find(overflowKey(heavy, split - 8), extents) - extents) / 512 * 512;
    ASSERT_EQ(getBE32(pristine, beforeLeaf), leaf);
    const uint32_t afterLeaf = getBE32(pristine, extents + size_t(leaf) * 512);
    ASSERT_NE(afterLeaf, 0u) << "heavy's records fill fewer than three leaves";
    const uint32_t outOfOrderHash = (leaf << 16) ^ heavy ^ ((split + 1) << 8) ^ ((split + 1) >> 24);

    // The extents record of "user.many": the last record of its leaf.
    const size_t attributes = systemFileStart(pristine, 352);
    const std::string many("\0u\0s\0e\0r\0.\0m\0a\0n\0y", 18);
    const size_t manyKey = pristine.rfind(many) - 14;
    ASSERT_EQ(getBE32(pristine, manyKey + 8), 8u); // start block 8
    const size_t attrNodeSize = 4096;
    const size_t attrNode = attributes + (manyKey - attributes) / attrNodeSize * attrNodeSize;
    const uint32_t records = getBE16(pristine, attrNode + 10);
    const size_t lastOffset = attrNode + attrNodeSize - 2 * records;
    ASSERT_EQ(attrNode + getBE16(pristine, lastOffset), manyKey)
        << "the extents record is not its leaf's last";

    struct Row {
        const char *name;
        std::function<Damage(std::string *)> craft;
    };
    const std::vector<Row> rows = {
        {"missing overflow record",
         [&](std::string *bytes) {
             // The record of the ninth block now starts at the tenth.
             const size_t at = bytes->find(overflowKey(heavy, 8), extents);
             putBE32(bytes, at + 8, 9);
             return Damage{QString::asprintf("Unable to find extents for file %u (fork 0) in "
                                             "extents overflow file",
                                             heavy),
                           0,
                           heavy ^ 0x149931Au,
                           {},
                           false};
         }},
        {"out-of-order overflow tree, the second search lands elsewhere",
         [&](std::string *bytes) {
             putBE32(bytes, leafKey + 8, split + 1);
             return Damage{
                 {},
                 1,
                 outOfOrderHash,
                 QString::asprintf("Extents overflow B-Tree is out of order (expected [0 %u %u], "
                                   "found [0 %u %u] at node %u record 0) and an attempt to work "
                                   "around the problem failed (now at node %u record 0 - [0 %u "
                                   "%u])",
                                   heavy, split, heavy, split + 1, leaf, leaf, heavy, split + 1),
                 false};
         }},
        {"out-of-order overflow tree, the second search fails",
         [&](std::string *bytes) {
             putBE32(bytes, leafKey + 8, split + 1);
             putBE32(bytes, indexKey + 12, 0); // the index record's child
             return Damage{{},
                           1,
                           outOfOrderHash ^ (uint32_t(BTI_ERR_ZERO_CHILD) << 24),
                           QString::asprintf("Extents overflow B-Tree is out of order (expected "
                                             "[0 %u %u], found [0 %u %u]) and an attempt to work "
                                             "around the problem failed (B-Tree error 0, iterator "
                                             "error %d, node %u, record 0)",
                                             heavy, split, heavy, split + 1,
                                             int(BTI_ERR_ZERO_CHILD), leaf),
                           false};
         }},
        {"out-of-order overflow tree, the second search finds the record",
         [&](std::string *bytes) {
             // The leaf chain skips the leaf that holds the next record.
             putBE32(bytes, beforeLeaf, afterLeaf);
             return Damage{{}, 0, 0, {}, true, true};
         }},
        {"out-of-order overflow tree, the second search lands on a short record",
         [&](std::string *bytes) {
             putBE32(bytes, beforeLeaf, afterLeaf);
             // The record found is the only one of its leaf now, and one
             // byte short of a full extents record.
             const size_t node = extents + size_t(leaf) * 512;
             (*bytes)[node + 10] = 0;
             (*bytes)[node + 11] = 1;
             (*bytes)[node + 508] = 0;
             (*bytes)[node + 509] = char(14 + 12 + 64 - 1);
             return Damage{QString::asprintf("Unable to read extent record for file %u (fork 0, "
                                             "total blocks in file 120, current block %u, node "
                                             "%u, record 0, B-Tree error 0, iterator error 0)",
                                             heavy, split, leaf),
                           0,
                           (leaf << 8) ^ 0x8370F6F0u,
                           {},
                           false};
         }},
        {"attribute key whose name runs past the key",
         [&](std::string *bytes) {
             // The key claims a 127-unit name in its 28 bytes.
             const size_t at = bytes->find(std::string("\0u\0s\0e\0r\0.\0b\0i\0g", 16));
             (*bytes)[at - 2] = 0;
             (*bytes)[at - 1] = 127;
             return Damage{{}, 2, 0, {}, true};
         }},
        {"attribute extents record of 71 bytes",
         [&](std::string *bytes) {
             // The free space of the leaf starts one byte earlier.
             const size_t freeOffset = lastOffset - 2;
             const uint32_t value = getBE16(*bytes, freeOffset) - 1;
             (*bytes)[freeOffset] = char(value >> 8);
             (*bytes)[freeOffset + 1] = char(value);
             return Damage{{}, 2, 0, {}, true};
         }},
        {"overlapping extents",
         [&](std::string *bytes) {
             // The second file's extent now lies on the first file's block.
             const size_t catalog = systemFileStart(*bytes, 272);
             std::string extent(8, '\0');
             putBE32(&extent, 0, secondStart);
             putBE32(&extent, 4, 1);
             putBE32(bytes, bytes->find(extent, catalog), firstStart);
             return Damage{QString::asprintf("File system inconsistencies detected when trying "
                                             "to read extents for file %u. Please repair your "
                                             "disk.",
                                             second),
                           0, (firstStart << 16) ^ 1u ^ 0xE98F18FCu,
                           QStringLiteral("Overlapped Extents Detected!"), true};
         }},
    };
    const std::string damaged = dir.path() + "/damaged.img";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string bytes = pristine;
        const Damage want = row.craft(&bytes);
        writeImage(damaged, bytes);
        MapRun run;
        ASSERT_TRUE(run.open(damaged, "r", &error)) << error;
        LogRecorder log;
        if (want.builds) {
            ASSERT_TRUE(run.build()) << run.map->failureReason().toStdString();
            uint32_t fileBlock = 0;
            for (const extentMapEntry &e : entriesOf(*run.map))
                if (e.fileID == heavy && e.fork() == 0) fileBlock += e.blockCount;
            EXPECT_EQ(fileBlock, 120u);
            EXPECT_EQ(checkMap(run, 0), "");
            continue;
        }
        EXPECT_FALSE(run.build());
        if (want.code) {
            ASSERT_TRUE(run.map->failureError());
            EXPECT_EQ(run.map->failureError()->domain(),
                      QStringLiteral("QVHFSExtentMapErrorDomain"));
            EXPECT_EQ(run.map->failureError()->code(), want.code);
        } else {
            EXPECT_EQ(run.map->failureReason(), want.reason);
        }
        EXPECT_EQ(run.map->failureHash(), want.hash);
        if (!want.logged.isNull()) {
            EXPECT_EQ(log.count(want.logged), 1) << log.recorded().join("\n").toStdString();
        }
        EXPECT_EQ(run.map->tree(), nullptr);
        EXPECT_FALSE(run.map->built());

        EXPECT_EQ(
            tb_init_from_bitmap(run.controller.freeBlocks, run.used.bitmap, run.used.blocks, true),
            0);
        run.controller.clear();
        run.folderTree = JTFolderTree::folderTreeWithVolume(run.holder);
        EXPECT_EQ(run.build(true), want.minor);
        if (!want.minor) {
            EXPECT_EQ(run.map->tree(), nullptr);
            continue;
        }
        // Accepted: the map does not follow changes.
        EXPECT_EQ(hfs_testing::extent_update_context(run.holder->hfsVolume()), nullptr);
        bool bigSkipped = true, manySkipped = true;
        uint32_t onFirstBlock = 0;
        for (const extentMapEntry &e : entriesOf(*run.map)) {
            if (e.fork() == 2 && e.attributeName == std::string("user.big")) bigSkipped = false;
            if (e.fork() == 2 && e.attributeName == std::string("user.many") && e.fileBlock == 8)
                manySkipped = false;
            if (e.startBlock == firstStart) onFirstBlock++;
        }
        const bool overlap = want.hash == ((firstStart << 16) ^ 1u ^ 0xE98F18FCu);
        EXPECT_EQ(onFirstBlock, overlap ? 2u : 1u);
        EXPECT_EQ(bigSkipped, std::string(row.name).find("name runs past") != std::string::npos);
        EXPECT_EQ(manySkipped, std::string(row.name).find("71 bytes") != std::string::npos);
    }

    // The undamaged image builds and its map follows changes.
    writeImage(damaged, pristine);
    MapRun run;
    ASSERT_TRUE(run.open(damaged, "r", &error)) << error;
    ASSERT_TRUE(run.build()) << run.map->failureReason().toStdString();
    EXPECT_EQ(checkMap(run, 1), "");
    EXPECT_EQ(hfs_testing::extent_update_context(run.holder->hfsVolume()), run.map.get());
}

// A read failure of the catalog while it is scanned: volume-inconsistent
// code 4, no tree; once the device reads again and the volume is reopened,
// the same map builds.
TEST(ExtentMapBuild, ReadFailureThroughTheFaultDevice) {
    TempDir dir;
    ImageBuilder b(hfs_test::BuilderOptions{});
    for (int i = 0; i < 40; i++)
        b.add_file(ImageBuilder::kRoot, "file" + std::to_string(i), hfs_test::pattern(100, i));
    std::string error;
    const std::string path = dir.path() + "/r.img";
    ASSERT_TRUE(b.write(path, &error)) << error;
    const std::string bytes = readImage(path);
    fault_device device(bytes.size());
    std::copy(bytes.begin(), bytes.end(), device.medium.begin());
    cache_ref cache = fault_cache_create(&device);
    HFSVolume *volume = hfs_open(cache, 0, 0, bytes.size(), "r");
    cache_release(cache);
    ASSERT_TRUE(volume);
    auto holder = QVHFSVolumeHolder::volumeHolder();
    holder->setHFSVolume(volume);
    ScriptedDiskController controller;
    auto map = holder->extentMap();
    map->setDelegate(&controller);
    // Every unit of the catalog file fails from now on.
    const uint32_t bs = getBE32(bytes, 1024 + 40);
    const uint64_t start = uint64_t(getBE32(bytes, 1024 + 272 + 16)) * bs;
    const uint64_t length = uint64_t(getBE32(bytes, 1024 + 272 + 20)) * bs;
    {
        std::lock_guard<std::mutex> guard(device.mutex);
        for (uint64_t u = start / fault_device::unit; u < (start + length) / fault_device::unit;
             u++)
            device.read_faults[u] = -1;
    }
    cache_invalidate(holder->cache());
    bt_invalidate_buffers(hfs_volume_btree(volume, HFS_BTREE_CATALOG));
    EXPECT_FALSE(map->buildExtentMapWithBitmap(&controller, false, nullptr));
    ASSERT_TRUE(map->failureError());
    EXPECT_EQ(map->failureError()->domain(), QStringLiteral("QVHFSExtentMapErrorDomain"));
    EXPECT_EQ(map->failureError()->code(), 4);
    EXPECT_EQ(map->tree(), nullptr);
    {
        std::lock_guard<std::mutex> guard(device.mutex);
        device.read_faults.clear();
    }
    // The disk controller reopens the volume between its attempts.
    holder->reloadVolume();
    ASSERT_TRUE(holder->hfsVolume());
    EXPECT_TRUE(map->buildExtentMapWithBitmap(&controller, false, nullptr))
        << map->failureReason().toStdString();
    holder->close();
}
