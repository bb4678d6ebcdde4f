// The B-tree service: rebuilding and compacting the volume's B-trees inside
// a defragment job. Each test runs an engine whose run is one of the two
// services, then judges the messages it sent, its answer and failure, the
// extent map against a fresh build, and the image after the job: the same
// catalog records, our check and the independent tools.
#include "engine/testing/JobTestSupport.h"

#include "engine/engines/QVDefragEngine.h"
#include "fixture_support.h"
#include "hot_files_tree.h"
#include "image_builder.h"
#include "libfsutils/rbtree.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_used_blocks.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVCompressionInfoComputer.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"
#include "volume/testing/ScriptedDiskController.h"
#include "volume_checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <tuple>

using namespace engine_test;
using hfs_test::ImageBuilder;

namespace {

// Every shouldAbort of a recording run is written down as "?" among the
// delegate's messages; the test may abort the job at a chosen poll.
class TreeController : public JobController {
  public:
    std::mutex lock;
    std::vector<QString> events;
    bool recording = false;
    QString abortDuring; // abort at the first poll after this operation text
    bool shouldAbort() override {
        bool abortNow = false;
        {
            std::lock_guard<std::mutex> g(lock);
            if (recording) {
                events.push_back(QStringLiteral("?"));
                QString text;
                for (auto it = events.rbegin(); it != events.rend() && text.isEmpty(); ++it)
                    if (it->startsWith("diskController:operationText: ")) text = it->mid(30);
                abortNow = !abortDuring.isEmpty() && text == abortDuring;
            }
        }
        if (abortNow) abort();
        return JobController::shouldAbort();
    }
    void record(const QString &line) {
        std::lock_guard<std::mutex> g(lock);
        if (recording && (line.startsWith("diskController:operationText: ") ||
                          line.startsWith("diskController:progress: ")))
            events.push_back(line);
    }
};

using Row = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, int, std::string>;

std::vector<Row> rowsOf(QVHFSExtentMap &map) {
    std::vector<Row> rows;
    QVHFSExtentMap::writeLock();
    for (void *p = rbtree_first(map.tree()); p; p = rbtree_next(map.tree(), p)) {
        const auto *e = static_cast<const extentMapEntry *>(p);
        rows.emplace_back(e->startBlock, e->blockCount, e->fileID, e->fileBlock, e->fork(),
                          e->fork() == 2 && e->attributeName ? e->attributeName : "");
    }
    QVHFSExtentMap::unlock();
    return rows;
}

// An engine whose run is one B-tree service; it compares the controller's
// map with a fresh build of the volume afterwards.
class TreeEngine : public QVDefragEngine {
  public:
    explicit TreeEngine(TreeController *c) : QVDefragEngine(c), controller(c) {}
    QString identifier() const override { return QStringLiteral("Trees"); }
    QString name() const override { return QStringLiteral("Trees"); }
    bool run() override {
        {
            std::lock_guard<std::mutex> g(controller->lock);
            controller->recording = true;
        }
        answer = rebuild ? rebuildBTrees() : compactBTrees();
        {
            std::lock_guard<std::mutex> g(controller->lock);
            controller->recording = false;
        }
        failure =
            controller->failureInfo().value(QStringLiteral("NSLocalizedDescription")).toString();
        operation = controller->failureInfo().value(QStringLiteral("Failed Operation")).toString();
        mapsEqual = compareWithFreshBuild();
        return answer;
    }
    bool compareWithFreshBuild() {
        auto holder = controller->diskVolumeHolder();
        HFSVolume *v = holder->hfsVolume();
        hfs_used_bitmap_result used{};
        if (hfs_used_bitmap(v, &used, 0) != 0) return false;
        ScriptedDiskController fresh;
        fresh.answersGotExtent = false;
        fresh.freeBlocks = tb_create();
        const bool loaded =
            tb_init_from_bitmap(fresh.freeBlocks, used.bitmap, used.blocks, true) == 0;
        hfs_used_bitmap_free(&used);
        if (!loaded) {
            tb_destroy(fresh.freeBlocks);
            return false;
        }
        auto other = holder->extentMap();
        other->setDelegate(&fresh);
        const bool built = other->buildExtentMapWithBitmap(&fresh, false, nullptr);
        // The fresh build took the volume's callback: the job's map gets it back.
        controller->extentMap()->installExtentUpdateCallback();
        tb_destroy(fresh.freeBlocks);
        if (!built) return false;
        const bool same = rowsOf(*controller->extentMap()) == rowsOf(*other);
        other->setDelegate(nullptr);
        return same;
    }
    TreeController *controller;
    bool rebuild = true;
    bool answer = false;
    bool mapsEqual = false;
    QString failure, operation;
};

using Records = std::set<std::pair<std::string, std::string>>;

Records recordsOf(bt_tree *tree) {
    Records out;
    bt_iterator it;
    bti_stack_init(&it, tree);
    if (bti_goto_first_record_unsafe(&it) == 0) {
        do {
            uint32_t kl = 0, dl = 0;
            auto *k = static_cast<const char *>(bti_key(&it, &kl));
            auto *d = static_cast<const char *>(bti_data(&it, &dl));
            if (!k || !d) break;
            out.insert({std::string(k, kl), std::string(d, dl)});
        } while (bti_next_unsafe(&it) == 0);
    }
    bti_stack_cleanup_abc(&it);
    return out;
}

// What the tests look at in the image: each tree's records and the first
// block of each tree file.
struct TreeState {
    Records records[4];
    bool present[4] = {};
    uint32_t firstBlock[4] = {};
    std::string error;
};

TreeState treeStateOf(const std::string &image) {
    TreeState s;
    auto holder = openHolder(image, "r", &s.error);
    if (!holder) return s;
    HFSVolume *v = holder->hfsVolume();
    for (unsigned t = 0; t < 4; t++) {
        bt_tree *tree = hfs_volume_btree(v, t);
        if (!tree) continue;
        s.present[t] = true;
        s.records[t] = recordsOf(tree);
    }
    for (unsigned t = 0; t < 3; t++)
        s.firstBlock[t] = hfs_file_fork(hfs_system_file(v, t == 0   ? HFS_SYS_EXTENTS
                                                           : t == 1 ? HFS_SYS_CATALOG
                                                                    : HFS_SYS_ATTRIBUTES),
                                        0)
                              ->extents[0]
                              .startBlock;
    return s;
}

// The leaf-record count in a built tree's header, or its root node.
void setHeaderField(std::string *tree, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; i++) (*tree)[14 + offset + i] = char(value >> (24 - 8 * i));
}

std::string hex(const std::string &bytes) {
    std::string out;
    char b[4];
    for (unsigned char ch : bytes) {
        std::snprintf(b, sizeof b, "%02x", ch);
        out += b;
    }
    return out;
}

// "" when the two sets hold the same records, else the first of each side
// that the other lacks.
std::string difference(const Records &a, const Records &b) {
    std::string out;
    for (const auto &r : a)
        if (!b.count(r)) {
            out += "only after: " + hex(r.first) + " " + hex(r.second) + "\n";
            break;
        }
    for (const auto &r : b)
        if (!a.count(r)) {
            out += "only before: " + hex(r.first) + " " + hex(r.second) + "\n";
            break;
        }
    return out;
}

// Records a tree step may change: the root folder's own record (type 1,
// folder ID 2 at byte 8), whose dates show the rebuild's temporary file,
// and the record of the hot-files tree's file, whose fork the tree's
// rebuild or compaction changes.
bool isRootFolderRecord(const std::pair<std::string, std::string> &r) {
    static const std::string hotFiles = [] {
        std::string key("\0\0\0\2\0\x0f", 6);
        for (char ch : std::string(".hotfiles.btree")) key += std::string(1, '\0') + ch;
        return key;
    }();
    if (r.first == hotFiles) return true;
    return r.second.size() >= 12 && r.second[0] == 0 && r.second[1] == 1 &&
           r.second.compare(8, 4, std::string("\0\0\0\2", 4)) == 0;
}

enum class HotFiles { None, Sound, TooFewLeafRecords, RootBeyondEnd };

class EngineBTrees : public ::testing::Test {
  protected:
    void SetUp() override {
        diskBackend();
        controller = std::make_unique<TreeController>();
        controller->setDelegate(&log);
        log.keepExtentLines = false;
        log.setPrinter(
            [this](const DiskControllerMessageLog::Line &l) { controller->record(l.text); });
        controller->setClassifier(nameOnlyClassSet());
        engine = std::make_shared<TreeEngine>(controller.get());
        controller->setDefragmenter(engine);
        image = dir.path() + "/v.img";
    }
    void TearDown() override { controller.reset(); }

    // A volume whose catalog spans many nodes, with or without an
    // attributes tree, and a hot-files tree as asked.
    void makeVolume(bool attributes, HotFiles hot) {
        hfs_test::BuilderOptions o;
        o.size = 24 << 20;
        ImageBuilder b(o);
        for (int d = 0; d < 6; d++) {
            uint32_t folder = b.add_folder(ImageBuilder::kRoot, "folder" + std::to_string(d));
            for (int f = 0; f < 60; f++) {
                uint32_t cnid = b.add_file(folder, "a file with a long name " + std::to_string(f),
                                           hfs_test::pattern(100 + 700 * f, d * 100 + f), {});
                if (attributes && f % 7 == 0)
                    b.add_attribute(cnid, "com.example.note", hfs_test::pattern(40, f), false);
            }
        }
        if (hot != HotFiles::None) {
            std::vector<hfs_test::HotFileRecord> records;
            for (uint32_t c = 100; c < 180; c++) records.push_back({c, false, 500 + c});
            std::string tree = hfs_test::hot_files_tree(records);
            ASSERT_FALSE(tree.empty());
            if (hot == HotFiles::TooFewLeafRecords) setHeaderField(&tree, 6, 1);
            if (hot == HotFiles::RootBeyondEnd) setHeaderField(&tree, 2, 5000);
            b.add_file(ImageBuilder::kRoot, ".hotfiles.btree", tree);
        }
        std::string error;
        ASSERT_TRUE(b.write(image, &error)) << error;
    }

    // Runs the engine in a defragment job; answers the job's ending.
    QString runJob(bool rebuild) {
        engine->rebuild = rebuild;
        controller->events.clear();
        log.clear();
        const QString name = attachImage(image, false, &log);
        runDefragment(*controller, name);
        return mainMessages(log).last();
    }
    // The operation texts, each with the progress and polls after it.
    std::vector<std::pair<QString, std::vector<QString>>> steps() {
        std::vector<std::pair<QString, std::vector<QString>>> out;
        for (const QString &e : controller->events) {
            if (e.startsWith("diskController:operationText: "))
                out.push_back({e.mid(30), {}});
            else if (!out.empty())
                out.back().second.push_back(e.startsWith("diskController:progress: ") ? e.mid(25)
                                                                                      : e);
        }
        return out;
    }
    void expectSound() {
        std::string why;
        auto holder = openHolder(image, "r", &why);
        ASSERT_TRUE(holder) << why;
        hfs_error_clear();
        EXPECT_EQ(hfs_check_volume(holder->hfsVolume(), 0, 1), 0) << hfs_test::last_message();
        EXPECT_EQ(hfs_test::check_allocation(holder->hfsVolume()), "");
        // The per-file tools on a sample: the trees are what changed.
        static const std::set<uint32_t> sample = {16, 17, 40, 200, 380};
        EXPECT_EQ(hfs_test::check_with_tools(image, holder->hfsVolume(), &sample), "");
    }

    hfs_test::TempDir dir;
    std::string image;
    DiskControllerMessageLog log;
    std::unique_ptr<TreeController> controller;
    std::shared_ptr<TreeEngine> engine;
};

const char *const kRebuildTexts[] = {"Optimizing extents B-Tree", "Optimizing catalog B-Tree",
                                     "Optimizing attributes B-Tree", "Optimizing hot files B-Tree"};
const char *const kCompactTexts[] = {"Compacting extents B-Tree", "Compacting catalog B-Tree",
                                     "Compacting attributes B-Tree", "Compacting hot files B-Tree"};

TEST_F(EngineBTrees, EveryTreePresentIsRebuiltOrCompactedWithItsTextAndProgress) {
    struct Case {
        bool rebuild, attributes;
        HotFiles hot;
    };
    for (Case c : {Case{true, true, HotFiles::Sound}, Case{false, true, HotFiles::Sound},
                   Case{true, false, HotFiles::None}, Case{false, false, HotFiles::None}}) {
        SCOPED_TRACE(std::string(c.rebuild ? "rebuild" : "compact") +
                     (c.attributes ? " all trees" : " no attributes, no hot files"));
        makeVolume(c.attributes, c.hot);
        const TreeState before = treeStateOf(image);
        ASSERT_EQ(before.error, "");
        EXPECT_EQ(runJob(c.rebuild), "diskControllerDidFinish:");
        EXPECT_TRUE(engine->answer);
        EXPECT_TRUE(engine->mapsEqual);

        const auto s = steps();
        ASSERT_EQ(s.size(), 4u);
        for (unsigned t = 0; t < 4; t++) {
            EXPECT_EQ(s[t].first, (c.rebuild ? kRebuildTexts : kCompactTexts)[t]);
            ASSERT_FALSE(s[t].second.empty());
            EXPECT_EQ(s[t].second.front(), "0.0");
            const bool present = before.present[t];
            // An absent tree shows its text and 0.0, nothing more (the last
            // step ends with the run's 100.0).
            const size_t extra = t == 3 ? 1 : 0;
            if (!present) {
                EXPECT_EQ(s[t].second.size(), 1 + extra) << t;
            }
            // The catalog's steps show progress; an empty tree need not.
            if (t == 1) {
                EXPECT_GT(s[t].second.size(), 1 + extra) << t;
            }
            double last = 0.0;
            size_t sent = 0, polls = 0;
            for (size_t i = 1; i < s[t].second.size() - extra; i++) {
                const QString &e = s[t].second[i];
                if (e == "?") {
                    ++polls;
                    // Compaction asks only right after a progress it sent.
                    if (!c.rebuild) {
                        EXPECT_NE(s[t].second[i - 1], "?") << t;
                    }
                    continue;
                }
                ++sent;
                if (!c.rebuild) {
                    EXPECT_GT(e.toDouble(), last) << t;
                }
                last = e.toDouble();
            }
            // The rebuild asks at every record, also when it sends nothing.
            if (t == 1 && c.rebuild) {
                EXPECT_GT(polls, sent) << t;
            }
            if (!c.rebuild) {
                EXPECT_EQ(polls, sent) << t;
            }
        }
        EXPECT_EQ(s[3].second.back(), "100.0");

        const TreeState after = treeStateOf(image);
        ASSERT_EQ(after.error, "");
        // The rebuild made and deleted its temporary file in the root
        // folder, whose record keeps the dates of that; every other record
        // is as it was.
        for (unsigned t = 0; t < 4; t++) {
            Records a = after.records[t], b = before.records[t];
            if (t == 1) {
                std::erase_if(a, isRootFolderRecord);
                std::erase_if(b, isRootFolderRecord);
            }
            EXPECT_EQ(difference(a, b), "") << "tree " << t;
        }
        if (c.rebuild) {
            EXPECT_NE(after.firstBlock[1], before.firstBlock[1]) << "the catalog was rewritten";
        }
        expectSound();
    }
}

TEST_F(EngineBTrees, ADamagedTreeFailsItsStepAndTheTreesBeforeItStayDone) {
    struct Case {
        bool rebuild;
        HotFiles hot;
        const char *failure;
        const char *operation;
    };
    for (Case c :
         {Case{true, HotFiles::TooFewLeafRecords,
               "Unable to rebuild hot files B-Tree. HFS errors:\n\n", "Optimizing metadata"},
          Case{false, HotFiles::RootBeyondEnd,
               "Unable to compact hot files B-Tree. Last B-Tree error ", "Compacting metadata"}}) {
        SCOPED_TRACE(c.failure);
        makeVolume(true, c.hot);
        const TreeState before = treeStateOf(image);
        ASSERT_EQ(before.error, "");
        EXPECT_EQ(runJob(c.rebuild), "diskControllerDefragmentationDidFail:");
        EXPECT_FALSE(engine->answer);
        EXPECT_TRUE(engine->failure.startsWith(c.failure)) << engine->failure.toStdString();
        EXPECT_EQ(engine->operation, c.operation);
        if (!c.rebuild) {
            EXPECT_TRUE(engine->failure.endsWith(".")) << engine->failure.toStdString();
        }
        const auto s = steps();
        ASSERT_EQ(s.size(), 4u);
        EXPECT_NE(s[3].second.back(), "100.0");
        const TreeState after = treeStateOf(image);
        ASSERT_EQ(after.error, "");
        EXPECT_EQ(difference(after.records[2], before.records[2]), "");
        if (c.rebuild) {
            EXPECT_NE(after.firstBlock[1], before.firstBlock[1]);
        }
        expectSound();
    }
}

TEST_F(EngineBTrees, AnAbortDuringARebuildAnswersNoWithTheStepsTextAndEndsAsAnAbort) {
    makeVolume(true, HotFiles::Sound);
    const TreeState before = treeStateOf(image);
    controller->abortDuring = QStringLiteral("Optimizing catalog B-Tree");
    EXPECT_EQ(runJob(true), "diskController:didAbortJob:");
    EXPECT_FALSE(engine->answer);
    EXPECT_TRUE(engine->failure.startsWith("Unable to rebuild catalog file. HFS errors:\n\n"))
        << engine->failure.toStdString();
    EXPECT_TRUE(engine->mapsEqual);
    const TreeState after = treeStateOf(image);
    ASSERT_EQ(after.error, "");
    Records a = after.records[1], b = before.records[1];
    std::erase_if(a, isRootFolderRecord);
    std::erase_if(b, isRootFolderRecord);
    EXPECT_EQ(difference(a, b), "");
    EXPECT_EQ(after.firstBlock[1], before.firstBlock[1]);
    expectSound();
}

// The job's compression summary reads the attributes tree on a thread of
// its own, with no lock, while the job goes on; a rebuild closes the tree
// it reads and a compaction moves its nodes. So no step may begin while a
// summary runs. Here the summary is held at its last message until the
// steps begin or it is asked to stop: before, the steps did not wait for it
// (on a loaded machine its scan was still reading the old tree when the
// rebuild freed it, and the driver died).
TEST_F(EngineBTrees, NoStepRunsBesideTheCompressionSummary) {
    for (bool rebuild : {true, false}) {
        SCOPED_TRACE(rebuild ? "rebuild" : "compact");
        makeVolume(true, HotFiles::Sound);
        std::atomic<bool> held{false}, stepsBegan{false}, besideSummary{false};
        log.setPrinter([&](const DiskControllerMessageLog::Line &l) {
            controller->record(l.text);
            if (l.thread == kCompressionThread &&
                l.text.startsWith("diskControllerUpdatedStatistics:") && !held.exchange(true)) {
                auto summary = controller->compressionInfoComputer();
                waitUntil(
                    [&] { return stepsBegan.load() || (summary && summary->stopRequested()); },
                    std::chrono::seconds(10));
            }
            if (l.text.startsWith("diskController:operationText: ") && l.text.endsWith("B-Tree") &&
                !stepsBegan.exchange(true)) {
                auto summary = controller->compressionInfoComputer();
                besideSummary = summary && summary->running();
            }
        });
        EXPECT_EQ(runJob(rebuild), "diskControllerDidFinish:");
        log.setPrinter(
            [this](const DiskControllerMessageLog::Line &l) { controller->record(l.text); });
        EXPECT_TRUE(engine->answer);
        EXPECT_TRUE(stepsBegan.load());
        EXPECT_FALSE(besideSummary.load());
        expectSound();
    }
}

} // namespace
