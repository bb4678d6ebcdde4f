// The extent map following the library's extent changes: a map built at
// the start stays equal to a fresh build of the same open volume through a
// defragmenter's random steps, files grown, truncated, created and deleted,
// attribute extents moved and B-trees rebuilt; and the callback's edge
// cases, one change at a time, on a map without a volume.
#include "volume/testing/VolumeTestSupport.h"

#include "JTApp/JTException.h"
#include "JTApp/testing/JTTestSupport.h"
#include "defrag_simulation.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "libfsutils/rbtree.h"
#include "libfsutils/testing/fault_device.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_attributes.h"
#include "libhfs/hfs_catalog_edit.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_fork_size.h"
#include "libhfs/hfs_used_blocks.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/testing/ScriptedDiskController.h"
#include "volume_checks.h"
#include "volume_internals.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using hfs_test::ImageBuilder;
using hfs_test::TempDir;

namespace {

// Entry fields that a fresh build decides (the class numbers aside).
using Row = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, int, std::string>;

std::vector<Row> rowsOf(QVHFSExtentMap &map) {
    std::vector<Row> rows;
    // Exclusive: in-order iterators write the parity bit under the read lock.
    QVHFSExtentMap::writeLock();
    for (void *p = rbtree_first(map.tree()); p; p = rbtree_next(map.tree(), p)) {
        const auto *e = static_cast<const extentMapEntry *>(p);
        rows.emplace_back(e->startBlock, e->blockCount, e->fileID, e->fileBlock, e->fork(),
                          e->fork() == 2 && e->attributeName ? e->attributeName : "");
    }
    QVHFSExtentMap::unlock();
    return rows;
}

std::string text(const Row &r) {
    std::ostringstream s;
    s << std::get<0>(r) << "+" << std::get<1>(r) << " file " << std::get<2>(r) << " block "
      << std::get<3>(r) << " fork " << std::get<4>(r) << " " << std::get<5>(r);
    return s.str();
}

// The free set of a volume's allocation bitmap, as the disk controller
// keeps it.
tree_bitmap *freeSetOf(HFSVolume *volume) {
    hfs_used_bitmap_result used{};
    if (hfs_used_bitmap(volume, &used, 0) != 0) return nullptr;
    tree_bitmap *free = tb_create();
    EXPECT_EQ(tb_init_from_bitmap(free, used.bitmap, used.blocks, true), 0);
    hfs_used_bitmap_free(&used);
    return free;
}

// The simulation's volume in a holder, with a map built at the start that
// follows the simulation's change stream.
class Tracked {
  public:
    ~Tracked() {
        map.reset();
        holder.reset(); // closes the volume
        sim.close();
        if (controller.freeBlocks) tb_destroy(controller.freeBlocks);
    }

    std::string open(const std::string &path, const char *mode) {
        if (!sim.open(path, mode)) return "cannot open " + path + ": " + hfs_test::last_message();
        holder = QVHFSVolumeHolder::volumeHolder();
        holder->setHFSVolume(sim.volume());
        sim.disown();
        controller.freeBlocks = freeSetOf(sim.volume());
        map = holder->extentMap();
        map->setDelegate(&controller);
        if (!map->buildExtentMapWithBitmap(&controller, false, nullptr))
            return "build: " + map->failureReason().toStdString();
        sim.chain(extentCallback, map.get());
        return "";
    }

    // "" when the callback held nothing and the whole-map check, against
    // the volume as it is now, passes: after every change.
    std::string check() {
        std::string problem = held();
        if (!problem.empty()) return problem;
        if (const QString broken = map->checkMap(); !broken.isEmpty())
            return "map check: " + broken.toStdString();
        return "";
    }

    // "" when, beside that, the map equals a fresh build of the volume.
    std::string compare() {
        std::string problem = check();
        if (!problem.empty()) return problem;
        ScriptedDiskController fresh;
        fresh.answersGotExtent = false;
        fresh.freeBlocks = freeSetOf(sim.volume());
        auto other = holder->extentMap();
        other->setDelegate(&fresh);
        const bool built = other->buildExtentMapWithBitmap(&fresh, false, nullptr);
        // The fresh build installed its own callback.
        sim.chain(extentCallback, map.get());
        tb_destroy(fresh.freeBlocks);
        if (!built) return "fresh build: " + other->failureReason().toStdString();
        const std::vector<Row> ours = rowsOf(*map), theirs = rowsOf(*other);
        other.reset();
        for (size_t i = 0; i < std::max(ours.size(), theirs.size()); i++) {
            if (i < ours.size() && i < theirs.size() && ours[i] == theirs[i]) continue;
            return "entry " + std::to_string(i) + ": map " +
                   (i < ours.size() ? text(ours[i]) : "<none>") + ", fresh build " +
                   (i < theirs.size() ? text(theirs[i]) : "<none>");
        }
        return "";
    }

    // The callback's failure, raised as the worker would meet it.
    std::string held() {
        try {
            map->raiseHeldChangeFailure();
        } catch (const JTAssertionFailure &failure) {
            return "callback: " + failure.reason().toStdString();
        }
        return "";
    }

    hfs_test::DefragSimulator sim;
    std::shared_ptr<QVHFSVolumeHolder> holder;
    std::shared_ptr<QVHFSExtentMap> map;
    ScriptedDiskController controller;
};

// Files made, grown past eight extents (two files grown by turns, so that
// their runs interleave), truncated and deleted, through the library's fork
// calls. `round` names them.
std::string growAndShrink(HFSVolume *v, unsigned round) {
    const std::string a = "grown-a" + std::to_string(round), b = "grown-b" + std::to_string(round);
    uint32_t ca = 0, cb = 0;
    if (hfs_create_file(v, kHFSRootFolderID, a.c_str(), 0, 0, 0, &ca) < 0 ||
        hfs_create_file(v, kHFSRootFolderID, b.c_str(), 0, 0, 0, &cb) < 0)
        return "create: " + hfs_test::last_message();
    HFSFile *fa = hfs_open_with_cnid(v, ca, "+");
    HFSFile *fb = hfs_open_with_cnid(v, cb, "+");
    if (!fa || !fb) return "open: " + hfs_test::last_message();
    const uint64_t block = hfs_block_size(v);
    std::string problem;
    for (uint64_t n = 1; n <= 12 && problem.empty(); n++)
        if (hfs_set_fork_size(fa, int(round % 2), n * block, true, false) < 0 ||
            hfs_set_fork_size(fb, HFSDataFork, n * block, true, false) < 0)
            problem = "grow: " + hfs_test::last_message();
    // Back below the overflow record, then to nothing.
    if (problem.empty() && hfs_set_fork_size(fa, int(round % 2), 5 * block, false, false) < 0)
        problem = "truncate: " + hfs_test::last_message();
    if (problem.empty() && hfs_set_fork_size(fb, HFSDataFork, 0, false, false) < 0)
        problem = "truncate: " + hfs_test::last_message();
    hfs_close(fa);
    hfs_close(fb);
    if (problem.empty() && hfs_delete_file(v, kHFSRootFolderID, b.c_str()) < 0)
        problem = "delete: " + hfs_test::last_message();
    if (problem.empty() && round % 3 == 2 && hfs_delete_file(v, kHFSRootFolderID, a.c_str()) < 0)
        problem = "delete: " + hfs_test::last_message();
    return problem;
}

// A built volume: fragmented files, some with overflow records and
// resource forks, one with an attribute in ten extents.
std::string buildVolume(const std::string &path, std::vector<uint32_t> *files,
                        uint32_t *withAttribute) {
    hfs_test::BuilderOptions o;
    o.block_size = 4096;
    o.size = 24 << 20;
    ImageBuilder b(o);
    for (uint32_t i = 0; i < 60; i++) {
        std::vector<uint32_t> fragments(1 + i % 12, 1 + i % 3);
        uint32_t blocks = 0;
        for (uint32_t c : fragments) blocks += c;
        const uint32_t cnid =
            b.add_file(ImageBuilder::kRoot, "f" + std::to_string(i),
                       std::string(size_t(blocks) * 4096 - 7, char('a' + i % 26)), fragments);
        if (i % 5 == 0) b.set_resource_fork(cnid, std::string(3 * 4096, 'r'), {1, 1, 1});
        files->push_back(cnid);
    }
    *withAttribute = files->front();
    b.add_attribute(*withAttribute, "big", std::string(10 * 4096, 'x'), true,
                    std::vector<uint32_t>(10, 1));
    std::string error;
    if (!b.write(path, &error)) return error;
    return "";
}

// An attribute extent moved through the library (fork 2 in the stream);
// where it lies is taken from the map, which must know it.
std::string moveAttributeExtent(HFSVolume *v, QVHFSExtentMap &map, uint32_t cnid, uint32_t index) {
    std::vector<Row> rows;
    for (const Row &r : rowsOf(map))
        if (std::get<2>(r) == cnid && std::get<4>(r) == 2) rows.push_back(r);
    std::sort(rows.begin(), rows.end(),
              [](const Row &a, const Row &b) { return std::get<3>(a) < std::get<3>(b); });
    if (index >= rows.size()) return "attribute has " + std::to_string(rows.size());
    HFSPlusExtentDescriptor from{std::get<0>(rows[index]), std::get<1>(rows[index])};
    HFSPlusExtentDescriptor to{0, from.blockCount};
    if (hfs_allocate_contiguous(v, &to, false) < 0 || hfs_mark_allocated(v, &to) != 0)
        return "allocate: " + hfs_test::last_message();
    if (hfs_move_attr_extent(v, cnid, "big", &from, &to, 0, nullptr, nullptr) != 0)
        return "move: " + hfs_test::last_message();
    if (hfs_release(v, &from) != 0) return "release: " + hfs_test::last_message();
    return "";
}

TEST(ExtentMapTracking, FollowsTheSimulationOnABuiltVolume) {
    TempDir dir;
    std::vector<uint32_t> files;
    uint32_t withAttribute = 0;
    ASSERT_EQ(buildVolume(dir.path() + "/t.img", &files, &withAttribute), "");
    Tracked t;
    ASSERT_EQ(t.open(dir.path() + "/t.img", "r+"), "");
    for (uint32_t cnid : files)
        for (int fork : {HFSDataFork, HFSRsrcFork}) ASSERT_EQ(t.sim.follow(cnid, fork), "");
    t.sim.follow_system_files();
    ASSERT_EQ(t.compare(), "");
    for (unsigned s = 1; s <= 240; s++) {
        ASSERT_EQ(t.sim.step(), "") << "step " << s;
        ASSERT_EQ(t.check(), "") << "step " << s;
        if (s % 40 == 0) {
            ASSERT_EQ(growAndShrink(t.sim.volume(), s / 40), "") << "step " << s;
            ASSERT_EQ(t.check(), "") << "files grown and shrunk at step " << s;
        }
        if (s % 10 == 0) {
            ASSERT_EQ(t.compare(), "") << "step " << s;
        }
    }
    ASSERT_EQ(t.sim.check(), "");
    ASSERT_EQ(t.sim.rebuild_trees(), "");
    ASSERT_EQ(t.compare(), "") << "after the rebuilds";
    ASSERT_EQ(t.sim.compact_trees(), "");
    ASSERT_EQ(t.compare(), "") << "after the compactions";
    // Attribute extents, which the simulation's model does not follow.
    for (uint32_t i : {0u, 7u, 8u, 9u}) {
        ASSERT_EQ(moveAttributeExtent(t.sim.volume(), *t.map, withAttribute, i), "");
        ASSERT_EQ(t.compare(), "") << "after moving attribute extent " << i;
    }
    // Attribute entries keep fork 2 and their name.
    unsigned named = 0;
    for (const Row &r : rowsOf(*t.map))
        if (std::get<4>(r) == 2 && std::get<2>(r) == withAttribute && std::get<5>(r) == "big")
            named++;
    EXPECT_EQ(named, 10u);
}

class ExtentMapTrackingOnImages : public ::testing::TestWithParam<const char *> {};

TEST_P(ExtentMapTrackingOnImages, FollowsTheSimulation) {
    hfs_test::FixtureImage image(GetParam());
    ASSERT_TRUE(image.ok()) << image.error();
    Tracked t;
    ASSERT_EQ(t.open(image.path(), "r+"), "");
    HFSVolume *v = t.sim.volume();
    std::vector<uint32_t> files;
    for (const auto &[path, item] : hfs_test::read_tree(v))
        if (item.kind == 'F' && path.rfind("/.journal", 0) != 0) files.push_back(item.cnid);
    for (uint32_t cnid : files)
        for (int fork : {HFSDataFork, HFSRsrcFork}) ASSERT_EQ(t.sim.follow(cnid, fork), "");
    t.sim.follow_system_files();
    for (unsigned s = 1; s <= 120; s++) {
        ASSERT_EQ(t.sim.step(), "") << "step " << s;
        ASSERT_EQ(t.check(), "") << "step " << s;
        if (s % 40 == 0) {
            ASSERT_EQ(growAndShrink(v, s / 40), "") << "step " << s;
            ASSERT_EQ(t.check(), "") << "files grown and shrunk at step " << s;
        }
        if (s % 15 == 0) {
            ASSERT_EQ(t.compare(), "") << "step " << s;
        }
    }
    ASSERT_EQ(t.sim.rebuild_trees(), "");
    ASSERT_EQ(t.compare(), "") << "after the rebuilds";
}

INSTANTIATE_TEST_SUITE_P(Images, ExtentMapTrackingOnImages,
                         ::testing::Values("small-frag", "small-frag-512"), [](const auto &info) {
                             std::string n = info.param;
                             for (char &c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

// A reader walks the map forwards and backwards, lingering on entries,
// while the simulation moves extents: writers wait for the entry a reader
// stands on, nothing deadlocks, and every walk sees its order.
TEST(ExtentMapLocks, ReadersWalkWhileTheMapFollowsMoves) {
    TempDir dir;
    std::vector<uint32_t> files;
    uint32_t withAttribute = 0;
    ASSERT_EQ(buildVolume(dir.path() + "/t.img", &files, &withAttribute), "");
    Tracked t;
    ASSERT_EQ(t.open(dir.path() + "/t.img", "r+"), "");
    for (uint32_t cnid : files) ASSERT_EQ(t.sim.follow(cnid, HFSDataFork), "");
    t.sim.follow_system_files();
    std::atomic<bool> stop{false};
    std::atomic<unsigned> walks{0};
    std::string readerProblem;
    std::thread reader([&] {
        for (unsigned w = 0; !stop; w++) {
            const bool forward = w % 2 == 0;
            auto it = forward ? t.map->inOrderIterator() : t.map->reverseOrderIterator();
            uint64_t last = forward ? 0 : UINT64_MAX;
            for (unsigned n = 0; it->moveToNext(); n++) {
                const uint64_t start = it->startBlock();
                if (forward ? start < last : start > last) {
                    readerProblem = "walk out of order at " + std::to_string(start);
                    return;
                }
                last = start;
                if (n % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            walks++;
        }
    });
    std::string problem;
    for (unsigned s = 1; s <= 60 && problem.empty(); s++) problem = t.sim.step();
    while (walks < 4) std::this_thread::yield();
    stop = true;
    reader.join();
    EXPECT_EQ(problem, "");
    EXPECT_EQ(readerProblem, "");
    EXPECT_EQ(t.compare(), "");
}

// Library calls that fail, through the fault device and otherwise, change
// nothing the map does not follow: moves whose copy cannot read the source,
// cancelled moves, updates of extents the fork does not have, refused
// splits; each between moves that succeed.
TEST(ExtentMapTracking, FollowsThroughFailedCalls) {
    TempDir dir;
    std::vector<uint32_t> files;
    uint32_t withAttribute = 0;
    ASSERT_EQ(buildVolume(dir.path() + "/t.img", &files, &withAttribute), "");
    const std::string bytes = volume_test::readImage(dir.path() + "/t.img");
    fault_device device(bytes.size());
    std::copy(bytes.begin(), bytes.end(), device.medium.begin());
    cache_ref cache = fault_cache_create(&device);
    HFSVolume *v = hfs_open(cache, 0, 0, bytes.size(), "r+");
    cache_release(cache);
    ASSERT_TRUE(v);
    auto holder = QVHFSVolumeHolder::volumeHolder();
    holder->setHFSVolume(v);
    ScriptedDiskController controller;
    controller.freeBlocks = freeSetOf(v);
    auto map = holder->extentMap();
    map->setDelegate(&controller);
    ASSERT_TRUE(map->buildExtentMapWithBitmap(&controller, false, nullptr));
    auto compare = [&]() -> std::string {
        try {
            map->raiseHeldChangeFailure();
        } catch (const JTAssertionFailure &failure) {
            return "callback: " + failure.reason().toStdString();
        }
        if (const QString broken = map->checkMap(); !broken.isEmpty())
            return "map check: " + broken.toStdString();
        ScriptedDiskController fresh;
        fresh.freeBlocks = freeSetOf(v);
        auto other = holder->extentMap();
        const bool built = other->buildExtentMapWithBitmap(&fresh, false, nullptr);
        map->installExtentUpdateCallback();
        tb_destroy(fresh.freeBlocks);
        if (!built) return "fresh build: " + other->failureReason().toStdString();
        return rowsOf(*map) == rowsOf(*other) ? "" : "the map differs from a fresh build";
    };
    const uint32_t blockSize = hfs_block_size(v);
    for (size_t n = 0; n < 12; n++) {
        const uint32_t cnid = files[5 + n * 4];
        HFSFile *f = hfs_open_with_cnid(v, cnid, "+");
        ASSERT_NE(f, nullptr);
        const std::vector<HFSPlusExtentDescriptor> list = hfs_test::extents_of(f, HFSDataFork);
        ASSERT_FALSE(list.empty());
        const HFSPlusExtentDescriptor from = list[n % list.size()];
        HFSPlusExtentDescriptor to{0, from.blockCount};
        ASSERT_EQ(hfs_allocate_contiguous(v, &to, false), 0);
        ASSERT_EQ(hfs_mark_allocated(v, &to), 0);
        // The source cannot be read: the copy fails, the records stay.
        {
            std::lock_guard<std::mutex> guard(device.mutex);
            device.read_faults[uint64_t(from.startBlock) * blockSize / fault_device::unit] = -1;
        }
        // Written out first, so that only the source's cached blocks go.
        ASSERT_EQ(cache_flush(holder->cache()), 0);
        cache_invalidate(holder->cache());
        EXPECT_EQ(hfs_move_extent(f, HFSDataFork, nullptr, &from, &to, 0, nullptr, nullptr), -1);
        {
            std::lock_guard<std::mutex> guard(device.mutex);
            device.read_faults.clear();
        }
        hfs_error_clear();
        ASSERT_EQ(compare(), "") << "after a failed copy of file " << cnid;
        // An extent the fork does not have; a split of an attribute fork.
        const HFSPlusExtentDescriptor nowhere{to.startBlock, from.blockCount};
        EXPECT_EQ(hfs_update_extent(f, HFSDataFork, &nowhere, &to), -1);
        ASSERT_EQ(map->checkMap(), QString()) << "after a refused update on file " << cnid;
        EXPECT_EQ(hfs_split_extent(f, kHFSAttributeForkValue, 1, nullptr), -1);
        hfs_error_clear();
        ASSERT_EQ(compare(), "") << "after refused calls on file " << cnid;
        // Then the move succeeds.
        ASSERT_EQ(hfs_move_extent(f, HFSDataFork, nullptr, &from, &to, 0, nullptr, nullptr), 0)
            << hfs_test::last_message();
        ASSERT_EQ(hfs_release(v, &from), 0);
        hfs_close(f);
        ASSERT_EQ(compare(), "") << "after moving an extent of file " << cnid;
    }
    map.reset();
    holder->close();
    tb_destroy(controller.freeBlocks);
}

// ---------------------------------------------------------------------------
// One change at a time on a map without a volume.

HFSPlusExtentDescriptor ext(uint32_t start, uint32_t count) {
    return {start, count};
}

struct SmallMap {
    std::shared_ptr<QVHFSExtentMap> map = std::make_shared<QVHFSExtentMap>(nullptr);
    ScriptedDiskController controller;

    explicit SmallMap(std::vector<extentMapEntry> entries) {
        EXPECT_TRUE(map->createTree());
        for (const extentMapEntry &e : entries) EXPECT_TRUE(map->insertEntry(e));
        map->setDelegate(&controller);
    }
    // One change, then the whole-map check: a change that applies and one
    // that is refused both leave a sound map.
    void change(int kind, HFSPlusExtentDescriptor first, HFSPlusExtentDescriptor second,
                uint32_t cnid, int fork = 0, uint32_t fileBlock = 0) {
        map->applyExtentChange(kind, first, second, cnid, fork, fileBlock, 1000);
        EXPECT_EQ(map->checkMap(), QString()) << "after a change of kind " << kind;
    }
    std::string failure() {
        try {
            map->raiseHeldChangeFailure();
        } catch (const JTAssertionFailure &f) {
            return f.reason().toStdString() + " in " + f.function();
        }
        return "";
    }
    std::vector<Row> rows() { return rowsOf(*map); }
};

constexpr uint32_t kFragmented = 7;

uint32_t classBits(uint32_t category, uint32_t display) {
    return category << extentMapEntry::kCategoryShift | display << extentMapEntry::kDisplayShift;
}

TEST(ExtentMapTracking, EachKindOfChange) {
    // Kind 1 with count 0: one removal, no addition, no entry left.
    {
        SmallMap m({{10, 2, 20, 0, 0, nullptr}, {30, 1, 20, 2, 0, nullptr}});
        m.change(1, ext(0, 0), ext(30, 1), 20, 0, 2);
        EXPECT_EQ(m.failure(), "");
        EXPECT_EQ(m.controller.removedExtents().size(), 1u);
        EXPECT_EQ(m.controller.gotExtents().size(), 0u);
        EXPECT_EQ(m.rows(), std::vector<Row>({{10, 2, 20, 0, 0, ""}}));
        // A move keeps file block, fork and classes.
        m.change(1, ext(50, 2), ext(10, 2), 20);
        EXPECT_EQ(m.rows(), std::vector<Row>({{50, 2, 20, 0, 0, ""}}));
        EXPECT_EQ(m.controller.gotExtents().size(), 1u);
    }
    // Kind 3 clears the fragmented display class; kind 2 does not.
    for (int kind : {2, 3}) {
        SmallMap m({{10, 2, 20, 0, classBits(3, kFragmented), nullptr},
                    {12, 1, 20, 2, classBits(3, kFragmented), nullptr}});
        m.map->setFragmentedCategory(kFragmented);
        m.change(kind, ext(10, 2), ext(12, 1), 20);
        EXPECT_EQ(m.failure(), "");
        EXPECT_EQ(m.rows(), std::vector<Row>({{10, 3, 20, 0, 0, ""}}));
        auto o = m.map->extentMapEntryForBlock(12);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->displayCategory(), kind == 3 ? 3u : kFragmented) << kind;
        EXPECT_EQ(m.controller.removedExtents().size(), 0u);
    }
    // A split tail gets the head's classes.
    {
        SmallMap m({{10, 5, 20, 0, classBits(4, 9), nullptr}});
        m.change(4, ext(10, 2), ext(12, 3), 20, 0, 2);
        EXPECT_EQ(m.failure(), "");
        EXPECT_EQ(m.rows(), std::vector<Row>({{10, 2, 20, 0, 0, ""}, {12, 3, 20, 2, 0, ""}}));
        auto tail = m.map->extentMapEntryForBlock(14);
        ASSERT_TRUE(tail);
        EXPECT_EQ(tail->category(), 4u);
        EXPECT_EQ(tail->displayCategory(), 9u);
        EXPECT_EQ(m.controller.gotExtents().size(), 2u);
    }
    // Kind 5: every block answers the new owner.
    {
        SmallMap m({{10, 4, 20, 0, 0, nullptr}});
        m.change(5, ext(10, 4), ext(10, 4), 33);
        EXPECT_EQ(m.failure(), "");
        for (uint32_t b = 10; b < 14; b++)
            EXPECT_EQ(m.map->extentMapEntryForBlock(b)->fileID(), 33u);
    }
    // Kind 0 inserts and reports (here the rest of a resource fork whose
    // first four blocks lie at 40); kinds above 5 are ignored.
    {
        constexpr uint32_t kResource = 1u << extentMapEntry::kForkShift;
        SmallMap m({{10, 4, 20, 0, 0, nullptr}, {40, 4, 21, 0, kResource, nullptr}});
        m.change(0, ext(20, 2), ext(20, 2), 21, 1, 4);
        m.change(6, ext(10, 4), ext(10, 4), 22);
        EXPECT_EQ(m.failure(), "");
        EXPECT_EQ(m.rows(),
                  std::vector<Row>(
                      {{10, 4, 20, 0, 0, ""}, {20, 2, 21, 4, 1, ""}, {40, 4, 21, 0, 1, ""}}));
    }
}

// A change that does not match the map is held and raised afterwards,
// naming the callback; the map is not changed by it, and nothing crashes
// on extents that name no entry or lie beyond the volume.
TEST(ExtentMapTracking, MismatchesAreHeldAndRaisedAfterwards) {
    struct Case {
        const char *name;
        int kind;
        HFSPlusExtentDescriptor first, second;
        uint32_t cnid;
        const char *failure;
    } const cases[] = {
        {"move of no entry", 1, ext(50, 1), ext(40, 1), 20, "Cannot find old extent"},
        {"move inside an entry", 1, ext(50, 1), ext(11, 1), 20, "Cannot find old extent"},
        {"move of another file's", 1, ext(50, 2), ext(10, 2), 21,
         "Found old extent for wrong file"},
        {"move beyond the volume", 1, ext(999, 2), ext(10, 2), 20,
         "New extent lies beyond the end of the volume"},
        {"merge of no entry", 2, ext(40, 1), ext(41, 1), 20,
         "Can't find extent for merging 0 40 0 1"},
        {"merge of a wrong count", 2, ext(10, 3), ext(12, 1), 20,
         "Can't find extent for merging 10 10 2 3"},
        {"merge with a wrong second", 3, ext(10, 2), ext(13, 1), 20,
         "Can't find second entry for merging"},
        {"split of a wrong count", 4, ext(10, 1), ext(11, 5), 20,
         "Can't find extent for splitting"},
        {"owner of no entry", 5, ext(40, 1), ext(40, 1), 20, "Cannot find old extent"},
        {"insert over an entry", 0, ext(11, 3), ext(11, 3), 22, "Cannot insert extent 11 3"},
        {"insert beyond the volume", 0, ext(998, 5), ext(998, 5), 22, "Cannot insert extent 998 5"},
    };
    for (const Case &c : cases) {
        SmallMap m({{10, 2, 20, 0, 0, nullptr}, {12, 1, 20, 2, 0, nullptr}});
        const std::vector<Row> before = m.rows();
        m.change(c.kind, c.first, c.second, c.cnid);
        EXPECT_TRUE(m.map->hasHeldChangeFailure()) << c.name;
        EXPECT_EQ(m.failure(),
                  std::string(c.failure) +
                      " in void extentCallback(HFSVolume *, extent_op_t, "
                      "HFSPlusExtentDescriptor, HFSPlusExtentDescriptor, uint32_t, HFSFork, "
                      "uint32_t, void *)")
            << c.name;
        EXPECT_EQ(m.failure(), "") << c.name << ": raised once";
        EXPECT_EQ(m.rows(), before) << c.name;
        // The map lock was given back.
        QVHFSExtentMap::writeLock();
        QVHFSExtentMap::unlock();
    }
}

// Through the library: a callback failure inside a move leaves the volume
// lock free and is raised by the guard once the move returned.
TEST(ExtentMapTracking, AFailureInsideTheLibraryIsRaisedAfterItReturns) {
    TempDir dir;
    std::vector<uint32_t> files;
    uint32_t withAttribute = 0;
    ASSERT_EQ(buildVolume(dir.path() + "/t.img", &files, &withAttribute), "");
    Tracked t;
    ASSERT_EQ(t.open(dir.path() + "/t.img", "r+"), "");
    HFSVolume *v = t.sim.volume();
    HFSFile *f = hfs_open_with_cnid(v, files[3], "+");
    ASSERT_NE(f, nullptr);
    std::vector<HFSPlusExtentDescriptor> list = hfs_test::extents_of(f, HFSDataFork);
    ASSERT_FALSE(list.empty());
    // The map loses the extent behind the library's back.
    t.map->removeEntriesFromMap({t.map->extentMapEntryForBlock(list[0].startBlock)->entry()},
                                files[3]);
    HFSPlusExtentDescriptor to{0, list[0].blockCount};
    ASSERT_EQ(hfs_allocate_contiguous(v, &to, false), 0);
    ASSERT_EQ(hfs_mark_allocated(v, &to), 0);
    bool raised = false;
    try {
        QVExtentChangeGuard::run(t.map.get(), [&] {
            return hfs_move_extent(f, HFSDataFork, nullptr, &list[0], &to, 0, nullptr, nullptr);
        });
    } catch (const JTAssertionFailure &failure) {
        raised = failure.reason() == QStringLiteral("Cannot find old extent");
    }
    EXPECT_TRUE(raised);
    // The volume lock is free: another thread can take it.
    std::thread other([&] {
        hfs_fs_lock(v);
        hfs_fs_unlock(v);
    });
    other.join();
    hfs_close(f);
    EXPECT_EQ(hfs_release(v, &list[0]), 0);
    // The map missed the move: the check names the fork it lost track of.
    EXPECT_NE(t.check().find("file " + std::to_string(files[3]) + " fork 0"), std::string::npos)
        << t.check();
}

// The re-reads of one file: an update with stale extents removes every
// entry of the file; the check repairs a map corrupted on purpose and is
// silent on a sound one; a map built ignoring minor errors does not follow.
TEST(ExtentMapTracking, UpdateAndCheckOfOneFile) {
    TempDir dir;
    std::vector<uint32_t> files;
    uint32_t withAttribute = 0;
    ASSERT_EQ(buildVolume(dir.path() + "/t.img", &files, &withAttribute), "");
    Tracked t;
    ASSERT_EQ(t.open(dir.path() + "/t.img", "r+"), "");
    const uint32_t cnid = files[11]; // 12 extents: an overflow record
    {
        LogRecorder log;
        t.map->checkExtentsForFileWithCNID(cnid);
        EXPECT_EQ(
            log.count(QStringLiteral("checkExtentsForFile: extents inconsistent for %1").arg(cnid)),
            0);
    }
    // Corrupt one entry's file block.
    QVHFSExtentMap::writeLock();
    for (void *p = rbtree_first(t.map->tree()); p; p = rbtree_next(t.map->tree(), p)) {
        auto *e = static_cast<extentMapEntry *>(p);
        if (e->fileID == cnid && e->fileBlock > 0) {
            e->fileBlock += 1;
            break;
        }
    }
    QVHFSExtentMap::unlock();
    EXPECT_NE(t.check().find("file " + std::to_string(cnid) + " fork 0: block "),
              std::string::npos);
    EXPECT_NE(t.compare(), "");
    {
        LogRecorder log;
        t.map->checkExtentsForFileWithCNID(cnid);
        EXPECT_EQ(
            log.count(QStringLiteral("checkExtentsForFile: extents inconsistent for %1").arg(cnid)),
            1);
    }
    EXPECT_EQ(t.compare(), "");

    // An object whose extents no longer match: every entry of the file goes
    // and the file is read again.
    auto object = std::dynamic_pointer_cast<QVHFSCatalogFile>(
        t.holder->catalog()->catalogObjectForCNID(files[7]));
    ASSERT_TRUE(object);
    ASSERT_TRUE(object->dataForkExtents());
    ASSERT_EQ(t.sim.follow(files[7], HFSDataFork), "");
    t.sim.follow_system_files();
    for (int i = 0; i < 30; i++) ASSERT_EQ(t.sim.step(), "");
    const size_t removedBefore = t.controller.removedExtents().size();
    EXPECT_TRUE(t.map->updateExtentsForFileObject(object));
    EXPECT_GE(t.controller.removedExtents().size(), removedBefore);
    EXPECT_EQ(t.compare(), "");
    // A system file, which has no catalog record.
    EXPECT_TRUE(t.map->updateExtentsForFileWithCNID(kHFSCatalogFileID));
    EXPECT_EQ(t.compare(), "");
    EXPECT_FALSE(t.map->updateExtentsForFileWithCNID(9999));

    // Built ignoring minor errors: the callback is not installed.
    auto ignoring = t.holder->extentMap();
    ScriptedDiskController c;
    ASSERT_TRUE(ignoring->buildExtentMapWithBitmap(&c, true, nullptr));
    EXPECT_EQ(hfs_testing::extent_update_context(t.sim.volume()), nullptr);
}

// "Fragmented" counts files whose data or resource fork lies in more than
// one extent (the rule korvanectl counts by); a system file has no catalog
// record and is no such file. Re-reading a system file in more than one
// extent, as the map does after a run moved it, leaves the count as a
// fresh build gives it: it added one each time.
TEST(ExtentMapTracking, ASystemFileReReadCountsAsNoFragmentedFile) {
    TempDir dir;
    std::vector<uint32_t> files;
    uint32_t withAttribute = 0;
    ASSERT_EQ(buildVolume(dir.path() + "/t.img", &files, &withAttribute), "");
    Tracked t;
    ASSERT_EQ(t.open(dir.path() + "/t.img", "r+"), "");
    const uint32_t before = t.map->fragmentedFileCount();
    ASSERT_GT(before, 0u);
    // The catalog file in two extents: its second half moved elsewhere
    // (user files are untouched, so a fresh build counts as the first).
    HFSVolume *v = t.sim.volume();
    HFSFile *catalog = hfs_open_with_cnid(v, kHFSCatalogFileID, "r+");
    ASSERT_TRUE(catalog);
    const HFSPlusExtentDescriptor whole = hfs_file_fork(catalog, HFSDataFork)->extents[0];
    ASSERT_GE(whole.blockCount, 2u);
    const uint32_t half = whole.blockCount / 2;
    uint32_t split = 0;
    ASSERT_EQ(hfs_split_extent(catalog, HFSDataFork, half, &split), 0) << hfs_test::last_message();
    const HFSPlusExtentDescriptor from{whole.startBlock + half, whole.blockCount - half};
    HFSPlusExtentDescriptor to{0, from.blockCount};
    ASSERT_EQ(hfs_allocate_contiguous(v, &to, false), 0) << hfs_test::last_message();
    ASSERT_EQ(hfs_mark_allocated(v, &to), 0) << hfs_test::last_message();
    ASSERT_EQ(hfs_move_extent(catalog, HFSDataFork, nullptr, &from, &to, 0, nullptr, nullptr), 0)
        << hfs_test::last_message();
    ASSERT_EQ(hfs_release(v, &from), 0) << hfs_test::last_message();
    ASSERT_NE(hfs_file_fork(catalog, HFSDataFork)->extents[1].blockCount, 0u);
    hfs_close(catalog);
    EXPECT_EQ(t.compare(), "");
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(t.map->updateExtentsForFileWithCNID(kHFSCatalogFileID));
        EXPECT_EQ(t.map->fragmentedFileCount(), before) << "re-read " << i + 1;
    }
    // The same entries as a fresh build, whose count is the one at the open.
    EXPECT_EQ(t.compare(), "");
}

// The whole-map check against the volume names each way a map can disagree
// with it while every rule inside the map holds: a fork's last extent or all
// of a fork missing, an extent in the wrong place, a split the volume does
// not have, a file the volume does not have. Each is mended by re-reading
// the file before the next.
TEST(ExtentMapTracking, TheCheckFindsWhatTheMapMissed) {
    TempDir dir;
    std::vector<uint32_t> files;
    uint32_t withAttribute = 0;
    ASSERT_EQ(buildVolume(dir.path() + "/t.img", &files, &withAttribute), "");
    Tracked t;
    ASSERT_EQ(t.open(dir.path() + "/t.img", "r+"), "");
    ASSERT_EQ(t.check(), "");
    // file i has 1 + i % 12 extents of 1 + i % 3 blocks each.
    const uint32_t fragmented = files[4]; // 5 extents of 2 blocks
    const std::string name = "file " + std::to_string(fragmented) + " fork 0: ";
    auto entriesOf = [&](uint32_t cnid) {
        std::vector<extentMapEntry *> out;
        QVHFSExtentMap::writeLock();
        for (void *p = rbtree_first(t.map->tree()); p; p = rbtree_next(t.map->tree(), p))
            if (static_cast<extentMapEntry *>(p)->fileID == cnid &&
                static_cast<extentMapEntry *>(p)->fork() == 0)
                out.push_back(static_cast<extentMapEntry *>(p));
        QVHFSExtentMap::unlock();
        std::sort(out.begin(), out.end(), [](const extentMapEntry *a, const extentMapEntry *b) {
            return a->fileBlock < b->fileBlock;
        });
        return out;
    };
    auto freeRun = [&](uint32_t count) {
        HFSPlusExtentDescriptor run{0, count};
        EXPECT_EQ(hfs_allocate_contiguous(t.sim.volume(), &run, false), 0);
        return run.startBlock;
    };
    struct Case {
        const char *what;
        std::function<void()> spoil;
        std::string problem;
    } const cases[] = {
        {"the last extent lost",
         [&] { t.map->removeEntriesFromMap({entriesOf(fragmented).back()}, fragmented); },
         name + "its entries add up to 8 blocks, the fork has 10"},
        {"the whole fork lost",
         [&] {
             const std::vector<extentMapEntry *> all = entriesOf(fragmented);
             t.map->removeEntriesFromMap({all.begin(), all.end()}, fragmented);
         },
         name + "the volume gives it 10 blocks, the map none"},
        {"an extent in the wrong place",
         [&] {
             extentMapEntry *e = entriesOf(fragmented)[2];
             const uint32_t to = freeRun(e->blockCount);
             QVHFSExtentMap::writeLock();
             rbtree_remove_node(t.map->tree(), e);
             e->startBlock = to;
             rbtree_insert_node(t.map->tree(), e);
             QVHFSExtentMap::unlock();
         },
         name + "extent 2 is "},
        {"a split the volume does not have",
         [&] {
             extentMapEntry *e = entriesOf(fragmented)[1];
             QVHFSExtentMap::writeLock();
             e->blockCount = 1;
             QVHFSExtentMap::unlock();
             ASSERT_TRUE(t.map->insertEntry({e->startBlock + 1, 1, fragmented, 3, 0, nullptr}));
         },
         name + "the map holds 6 extents, the volume 5"},
        {"a file the volume does not have",
         [&] {
             ASSERT_TRUE(t.map->insertEntry({freeRun(3), 3, 9999, 0, 0, nullptr}));
         },
         "file 9999 fork 0: the map holds 1 extents of it, the volume none"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        const std::string problem = t.check();
        EXPECT_EQ(problem.rfind("map check: " + c.problem, 0), 0u) << problem;
        t.map->removeAllExtentsForFileWithCNID(9999);
        ASSERT_TRUE(t.map->updateExtentsForFileWithCNID(fragmented));
        ASSERT_EQ(t.check(), "");
    }
}

// A writer that must change the entry a reader stands on waits, without
// the write lock (the reader can still take the read lock), until the
// reader moves on.
TEST(ExtentMapLocks, AWriterWaitsForTheEntryAReaderStandsOn) {
    SmallMap m({{10, 2, 20, 0, 0, nullptr}, {30, 1, 21, 0, 0, nullptr}});
    auto it = m.map->inOrderIterator();
    ASSERT_TRUE(it->moveToNext());
    ASSERT_EQ(it->startBlock(), 10u);
    std::atomic<bool> moved{false};
    std::thread writer([&] {
        m.change(1, ext(50, 2), ext(10, 2), 20);
        moved = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(moved.load());
    QVHFSExtentMap::lock(); // the waiting writer gave the lock up
    EXPECT_EQ(it->startBlock(), 10u);
    QVHFSExtentMap::unlock();
    ASSERT_TRUE(it->moveToNext());
    EXPECT_EQ(it->startBlock(), 30u);
    writer.join();
    EXPECT_TRUE(moved.load());
    EXPECT_EQ(m.failure(), "");
    EXPECT_EQ(m.rows(), std::vector<Row>({{30, 1, 21, 0, 0, ""}, {50, 2, 20, 0, 0, ""}}));
}

} // namespace
