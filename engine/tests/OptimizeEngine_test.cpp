// The optimising engine step by step on a builder volume: the layout
// order, the layout list, the search for room and the placing of forks and
// attributes, each run on the controller's worker with extents at known
// blocks and the image judged afterwards against the volume before.
#include "engine/testing/EngineTestSupport.h"
#include "engine/testing/ServicesTestSupport.h"

#include "bench_volumes.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "volume_checks.h"
#include "volume_manifest.h"
#include "volume_verifier.h"

#include "JTApp/JTBundle.h"
#include "JTApp/JTUserDefaults.h"
#include "classification/QVClassificationEngine.h"
#include "engine/engines/QVAdvancedDefragEngine.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <deque>
#include <functional>
#include <random>

namespace {

using hfs_test::ImageBuilder;

// The engine with its merges and attributes written down, and room-making
// answers a test may script.
class Engine : public QVAdvancedDefragEngine {
  public:
    using QVAdvancedDefragEngine::QVAdvancedDefragEngine;
    // A fork is written down before its merge is tried, so a merge that fails is listed as well.
    std::vector<int> merges; // the fork of each merge
    std::vector<std::string> attributes;
    // Each call for room takes one entry from the front. An entry without a value spends its turn
    // and lets the real search run, and so does an empty queue.
    std::deque<std::optional<JTError>> roomAnswers; // none: the real search
    // Zero is no valid catalog ID, so by default no merge is made to fail.
    uint32_t failMergesOf = 0;                      // a file whose merges fail
    bool collapseExtentsForFileFork(HFSFile *file, int fork) override {
        merges.push_back(fork);
        if (hfs_file_cnid(file) == failMergesOf) {
            // The failure is set before the return, as the caller learns only that the merge
            // failed; the test reads the text back through failureString().
            diskController()->setFailureInfo(
                {{QStringLiteral("NSLocalizedDescription"), QStringLiteral("merge failed")}});
            return false;
        }
        return QVAdvancedDefragEngine::collapseExtentsForFileFork(file, fork);
    }
    bool processAttributeOfFileWithIDOfLengthWithExtents(
        const QString &name, uint32_t cnid, uint32_t length,
        const std::vector<QVHFSExtentMapObject> &extents) override {
        // One line per attribute: name, length in blocks, then file block and block count of each
        // extent. An attribute of 11 blocks in three pieces reads "com.example.big 11: 0/4 4/2
        // 6/5", where each file block is the sum of the counts before it.
        std::string s = name.toStdString() + " " + std::to_string(length) + ":";
        for (const auto &e : extents)
            s += " " + std::to_string(e.fileBlock()) + "/" + std::to_string(e.blockCount());
        attributes.push_back(s);
        return QVAdvancedDefragEngine::processAttributeOfFileWithIDOfLengthWithExtents(
            name, cnid, length, extents);
    }
    bool makeSpaceOfLengthAtBlockAvoidingRegionOfLengthAtBlockError(
        uint32_t length, uint32_t block, uint32_t avoidLength, uint32_t avoidBlock,
        std::optional<JTError> *error) override {
        // A scripted error is handed back without calling the base class, so nothing has been
        // moved to make room when the engine gets to judge the answer.
        if (!roomAnswers.empty()) {
            std::optional<JTError> answer = roomAnswers.front();
            roomAnswers.pop_front();
            if (answer) {
                *error = answer;
                return false;
            }
        }
        return QVAdvancedDefragEngine::makeSpaceOfLengthAtBlockAvoidingRegionOfLengthAtBlockError(
            length, block, avoidLength, avoidBlock, error);
    }
};

// Jobs run what the test gives them, on the worker.
using Controller = services_test::WorkerController;

// Gathers what the controller reports during a test. open() replaces the contents after the map is
// built, so the lists hold only what the engine under test caused.
class Notices : public QVDiskControllerDelegate {
  public:
    // One entry for each moved extent, holding the block it came from; the tests use its size as
    // the number of moves.
    std::vector<uint32_t> movedFrom;
    std::vector<double> progress;
    std::vector<QString> texts;
    void diskControllerDefragMovedExtentFromBlock(QVDiskController *, QVHFSExtentMapObject *,
                                                  uint32_t from) override {
        movedFrom.push_back(from);
    }
    void diskControllerProgress(QVDiskController *, double p) override { progress.push_back(p); }
    void diskControllerOperationText(QVDiskController *, const QString &t) override {
        texts.push_back(t);
    }
};

// The bench class set, loaded with the built-in rules beside it.
std::shared_ptr<QVClassificationEngine> benchClasses() {
    // Static, so the folder outlives every call. SetUp() calls this for each test; QFile::copy
    // does not overwrite, so from the second call on the copy is refused and the first one keeps
    // serving.
    static QTemporaryDir folder;
    const QString resources = folder.path() + "/share/korvane";
    QDir().mkpath(resources);
    QFile::copy(QStringLiteral(KORVANE_SOURCE_DIR "/share/korvane/builtin.classes"),
                resources + "/builtin.classes");
    // The bundle path is process-wide state. It points at the temporary folder only while the
    // class set loads and is put back before returning, so other users of the main bundle see no
    // change.
    const QString saved = JTBundle::mainBundle().bundlePath();
    JTBundle::mainBundle().setBundlePath(folder.path());
    auto classes = QVClassificationEngine::classificationEngineFromFile(
        QStringLiteral(ENGINE_TEST_DATA "/bench.classes"));
    JTBundle::mainBundle().setBundlePath(saved);
    return classes;
}

constexpr uint32_t kTen = 1000;     // "ten": one 10-block extent
// With the offsets used in Pristine, "f16" takes 3000, 3003 and so on to 3045, "f17" 3100 to 3148
// and "f40" 3200 to 3317. The two blocks left between neighbours keep the fragments from joining,
// and the three ranges do not meet.
constexpr uint32_t kFrag = 3000;    // "f16", "f17" and "f40": one-block fragments, 3 apart
constexpr uint32_t kTarget = 12000; // free space from here on

// The volume every test starts from, made once.
struct Pristine {
    // Owned by the static instance, so the image stays on disk to be copied until the process
    // ends.
    hfs_test::TempDir dir;
    std::string image;
    uint64_t size = 0;
    std::map<std::string, uint32_t> ids;
    engine_bench::Baseline baseline;
    // A constructor cannot return a failure, so it is kept here and SetUp() asserts that it is
    // empty.
    std::string error;

    Pristine() {
        image = dir.path() + "/pristine.img";
        hfs_test::BuilderOptions o;
        o.size = 64 << 20;
        size = o.size;
        ImageBuilder b(o);
        ids["ten"] = b.add_file(ImageBuilder::kRoot, "ten", hfs_test::pattern(10 * 4096, 1));
        // Sixteen runs of one block each: the file is written in fragments from the start, so that
        // every block is an extent that place_extent can put somewhere by its index.
        ids["f16"] = b.add_file(ImageBuilder::kRoot, "f16", hfs_test::pattern(16 * 4096, 2),
                                std::vector<uint32_t>(16, 1));
        // Five bytes short of 17 blocks: the last block is only partly used, yet the fork still
        // takes 17 blocks.
        ids["f17"] = b.add_file(ImageBuilder::kRoot, "f17", hfs_test::pattern(17 * 4096 - 5, 3),
                                std::vector<uint32_t>(17, 1));
        ids["f40"] = b.add_file(ImageBuilder::kRoot, "f40", hfs_test::pattern(40 * 4096, 5),
                                std::vector<uint32_t>(40, 1));
        // "b.txt" is added before "a.txt" so that name order and CNID order disagree. The layout
        // order rows need this to tell a sort by name from one by CNID.
        ids["b.txt"] = b.add_file(ImageBuilder::kRoot, "b.txt", "b");
        ids["a.txt"] = b.add_file(ImageBuilder::kRoot, "a.txt", "a");
        ids["attr"] = b.add_file(ImageBuilder::kRoot, "attr", "owner");
        // 11 blocks less 9 bytes round up to 11 blocks, which the runs 4 + 2 + 5 fill exactly.
        b.add_attribute(ids["attr"], "com.example.big", hfs_test::pattern(11 * 4096 - 9, 4), true,
                        {4, 2, 5});
        if (!b.write(image, &error)) return;
        bool ok = engine_bench::place_extent(image, "/ten", 0, kTen, &error);
        // One loop serves both files, although "f16" has one fragment fewer: at i = 16 its part
        // counts as done and only "f17" is placed. Once ok is false nothing more is placed, so the
        // first error text is kept.
        for (uint32_t i = 0; ok && i < 17; ++i) {
            ok = i >= 16 || engine_bench::place_extent(image, "/f16", i, kFrag + 3 * i, &error);
            ok = ok && engine_bench::place_extent(image, "/f17", i, kFrag + 100 + 3 * i, &error);
        }
        for (uint32_t i = 0; ok && i < 40; ++i)
            ok = engine_bench::place_extent(image, "/f40", i, kFrag + 200 + 3 * i, &error);
        if (!ok) return;
        // Taken after all extents are placed, since later images are judged against this state.
        // Its own error, empty on success, becomes the error of the whole set-up.
        baseline = engine_bench::take_baseline(image);
        error = baseline.error;
    }
    static const Pristine &get() {
        // Built on first use and shared by every test in the process. Tests work on copies, so the
        // image must not be opened for writing in place.
        static Pristine pristine;
        return pristine;
    }
};

class OptimizeEngine : public ::testing::Test {
  protected:
    // Prepares the controller and the engine but opens no volume; a test calls open() itself, or
    // opens an image of its own.
    void SetUp() override {
        services_test::useMemoryBackend();
        classes = benchClasses();
        ASSERT_TRUE(classes);
        const Pristine &p = Pristine::get();
        // The first test to get here also builds the shared image, and a failure of that build
        // shows up in every test.
        ASSERT_EQ(p.error, "");
        image = dir.path() + "/optimize.img";
        size = p.size;
        ids = p.ids;
        baseline = p.baseline;
        controller.setDelegate(&notices);
        controller.setClassifier(classes);
        engine = std::make_shared<Engine>(&controller);
    }
    void TearDown() override { services_test::closeInController(&controller); }

    // A fresh copy, its free set and its map (with the catalog information).
    void open() {
        // The volume has to be closed before its image file is overwritten. This also lets table
        // tests call open() once per row and start each from the same state.
        services_test::closeInController(&controller);
        ASSERT_TRUE(engine_bench::copy_image(Pristine::get().image, image));
        ASSERT_TRUE(services_test::openInController(&controller, image, size));
        bool ok = false;
        controller.runOnWorker([&] {
            // The bitmap comes first because the map is built with it. Catalog information must be
            // asked for before the build, as the sort by a class's own rule needs it. A failed
            // step skips the build, and ok carries the result out of the job to be asserted on the
            // test's thread.
            ok = controller.QVDCreadBitmap();
            auto map = controller.diskVolumeHolder()->extentMap();
            map->setShouldStashCatalogInfo(true);
            ok = ok && map->buildExtentMapWithBitmap(&controller, false, nullptr);
            controller.setExtentMap(map);
        });
        ASSERT_TRUE(ok);
        // Drops what opening and building reported.
        notices = Notices();
    }
    // The object works on the map's own entry, so a category or file block set through it changes
    // the map the engine reads. When no extent covers the block, the test is marked failed and an
    // empty object is returned.
    QVHFSExtentMapObject entryAt(uint32_t block) {
        auto e = controller.extentMap()->extentMapEntryForBlock(block);
        EXPECT_TRUE(e) << block;
        return e ? *e : QVHFSExtentMapObject();
    }
    uint16_t classID(const char *name) { return classes->classWithName(name)->classID(); }
    // Runs on the worker and answers what the call answered.
    bool onWorker(std::function<bool()> call) {
        // Starts as false, so a job that did not run counts as a failure. The job writes to this
        // local through a reference, which relies on runOnWorker returning only after the job is
        // done.
        bool result = false;
        controller.runOnWorker([&] { result = call(); });
        return result;
    }
    // Closes the volume and judges the image: sound, and holding what it held.
    engine_bench::VolumeManifest judge() {
        // The image is read from disk by the verifier, so the volume is closed first. After this
        // call a test has to open() again before it can use the engine.
        services_test::closeInController(&controller);
        engine_bench::Verdict v =
            engine_bench::verify_image(image, baseline.manifest, baseline.tools);
        // An expectation rather than an assertion, so the manifest is still returned and the
        // caller can go on to check extents.
        EXPECT_TRUE(v.ok()) << v.text();
        return v.manifest;
    }
    using Extents = std::vector<std::pair<uint32_t, uint32_t>>;
    // Reduces a fork to pairs of start block and block count, in file order, so that a table can
    // state the expected placing directly.
    static Extents extentsOf(const engine_bench::ForkManifest &f) {
        Extents out;
        for (const auto &e : f.extents) out.push_back({e.startBlock, e.blockCount});
        return out;
    }

    // Members are constructed in the order they are declared and destroyed in reverse, so this one
    // is in place before the controller exists and goes after it. Keep it first.
    services_test::MemoryBackendFirst backendFirst;
    hfs_test::TempDir dir;
    std::string image;
    uint64_t size = 0;
    std::map<std::string, uint32_t> ids;
    std::shared_ptr<QVClassificationEngine> classes;
    engine_bench::Baseline baseline;
    // Declared before the controller, which keeps a pointer to it as its delegate, so that it is
    // destroyed later than the controller. The engine, declared last, goes before both.
    Notices notices;
    Controller controller;
    std::shared_ptr<Engine> engine;
};

// ---- the layout order

TEST_F(OptimizeEngine, LayoutOrderTable) {
    // The volume supplies the map and the catalog information for "a.txt" and "b.txt"; the extents
    // compared are made on the stack and are not inserted in the map.
    open();
    auto map = controller.extentMap();
    struct Side {
        const char *cls; // null: no class
        uint32_t file;
        int fork;
        uint32_t fileBlock;
    };
    const uint32_t a = ids["a.txt"], b = ids["b.txt"]; // b is the older: a lower CNID
    ASSERT_LT(b, a);
    const struct {
        const char *why;
        Side x, y;
        // Whether extents of one class are ordered by that class's own sort. The same pair of
        // documents gives -1 with it, by name, and 1 without it, by CNID.
        bool perClass;
        int expected;
    } rows[] = {
        {"left alone sorts last", {"Scratch", 20, 0, 0}, {"Other files", 30, 0, 0}, true, 1},
        {"a missing class is never left alone",
         {nullptr, 30, 0, 0},
         {"Scratch", 20, 0, 0},
         true,
         -1},
        {"a missing class orders last", {nullptr, 20, 0, 0}, {"Large files", 30, 0, 0}, true, 1},
        {"class order first", {"Large files", 20, 0, 0}, {"Special files", 30, 0, 0}, true, 1},
        {"the class's own sort", {"Documents", a, 0, 0}, {"Documents", b, 0, 0}, true, -1},
        {"by CNID without it", {"Documents", a, 0, 0}, {"Documents", b, 0, 0}, false, 1},
        {"by CNID without both infos", {"Documents", a, 0, 0}, {"Documents", 9999, 0, 0}, true, -1},
        {"not across classes of one order",
         {"Documents", a, 0, 0},
         {"Other files", b, 0, 0},
         true,
         -1},
        {"fork", {"Other files", 20, 1, 0}, {"Other files", 20, 0, 9}, true, 1},
        {"attributes after forks", {"Other files", 20, 2, 0}, {"Other files", 20, 1, 5}, true, 1},
        {"file block", {"Other files", 20, 0, 3}, {"Other files", 20, 0, 5}, true, -1},
        {"equal", {"Other files", 20, 0, 3}, {"Other files", 20, 0, 3}, true, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        // The fork is stored from the second bit of the flags up: 0 is the data fork, 1 the
        // resource fork and 2 stands for attributes, giving the values 0, 2 and 4.
        extentMapEntry ex{1, 1, row.x.file, row.x.fileBlock, uint32_t(row.x.fork) << 1, nullptr};
        extentMapEntry ey{2, 1, row.y.file, row.y.fileBlock, uint32_t(row.y.fork) << 1, nullptr};
        QVHFSExtentMapObject x(map.get(), &ex), y(map.get(), &ey);
        // Category 0 means no class.
        x.setCategory(row.x.cls ? classID(row.x.cls) : 0);
        y.setCategory(row.y.cls ? classID(row.y.cls) : 0);
        QVAdvancedDefragEngine::LayoutSortContext context{classes.get(), row.perClass, map.get(),
                                                          &controller};
        EXPECT_EQ(QVAdvancedDefragEngine::compare_layout_extents(x, y, &context), row.expected);
        // The comparison must change sign when the sides are swapped, or a sort using it has no
        // defined order. The "equal" row needs 0 both ways.
        EXPECT_EQ(QVAdvancedDefragEngine::compare_layout_extents(y, x, &context), -row.expected);
    }
}

// The layout sort over packed keys against the map's sorted iterator with
// the comparator: the same order (ties too), the same reports, the same
// partly sorted array after a stop.
struct SortReports {
    std::vector<uint64_t> done;
    size_t stopAfter = 0; // 0: never
};
// The sort hands its one context pointer to the comparator, which needs the layout context there,
// so the progress callback keeps its record in a global. It must be reset before each sort.
SortReports sortReports;
bool recordSortProgress(void *, uint64_t done, uint64_t, double) {
    sortReports.done.push_back(done);
    // Returning false stops the sort. The report is stored before the count is compared, so a
    // limit of 1 stops at the first report and a limit of 40 at the fortieth.
    return sortReports.stopAfter == 0 || sortReports.done.size() < sortReports.stopAfter;
}

TEST_F(OptimizeEngine, PackedLayoutSortMatchesTheComparatorsSort) {
    open();
    auto map = controller.extentMap();
    // Files with catalog information and without; classes of one order
    // (locked, left alone and missing share the last), left alone, a
    // category beyond the class set; repeated places in a file as in a
    // damaged map.
    const uint32_t files[] = {ids["a.txt"], ids["b.txt"], ids["ten"], ids["f16"],
                              ids["attr"],  20,           30,         9999};
    const uint16_t categories[] = {0,
                                   200,
                                   classID("Scratch"),
                                   classID("Locked files"),
                                   classID("Documents"),
                                   classID("Other files"),
                                   classID("Large files"),
                                   classID("Special files")};
    // A fixed seed gives the same entries on every run. The draws inside the braces below are
    // evaluated from left to right, so their order is fixed too.
    std::mt19937 random{5};
    for (uint32_t i = 0; i < 700; ++i) {
        // The entries start at block 20000, behind the 16384 blocks of the 64 MiB volume, and take
        // every second block, so they neither overlap nor touch each other or the real extents.
        // With 8 files, 6 file blocks and 3 forks there are only 144 different places, so 700
        // entries are sure to hold many ties.
        extentMapEntry *in =
            map->insertEntry({20000 + 2 * i, 1, files[random() % 8], uint32_t(random() % 6),
                              uint32_t(random() % 3) << 1, nullptr});
        ASSERT_TRUE(in);
        // One file's extents mostly share a category, as the build gives them.
        const uint16_t category =
            random() % 4 ? categories[in->fileID % 8] : categories[random() % 8];
        // Three draws in four take the category that follows from the file ID; the fourth picks
        // freely, which leaves files whose extents disagree about their category.
        QVHFSExtentMapObject(map.get(), in).setCategory(category);
    }
    for (bool perClass : {false, true}) {
        for (size_t stopAfter : {size_t(0), size_t(1), size_t(40)}) {
            SCOPED_TRACE(testing::Message() << "per class " << perClass << ", stop " << stopAfter);
            QVAdvancedDefragEngine::LayoutSortContext context{classes.get(), perClass, map.get(),
                                                              &controller};
            sortReports = {{}, stopAfter};
            auto reference = map->sortedIteratorWithComparator(
                QVAdvancedDefragEngine::compare_layout_extents, recordSortProgress, &context);
            ASSERT_TRUE(reference);
            // Copied before the reset below, as both sorts write to the same global.
            const SortReports referenceReports = sortReports;
            sortReports = {{}, stopAfter};
            const std::vector<extentMapEntry *> packed =
                QVAdvancedDefragEngine::sortedLayoutEntries(context, recordSortProgress);
            // Compares pointers, so entries with equal keys must also come out in the same
            // positions.
            EXPECT_EQ(packed, reference->entries());
            EXPECT_EQ(sortReports.done, referenceReports.done);
            // Guards against a comparison of two empty records: a full sort must report more than
            // 90 times, and a stopped one must have reached its limit, at least 1 or 40 reports.
            EXPECT_GT(referenceReports.done.size(), stopAfter ? stopAfter - 1 : 90);
        }
    }
}

// ---- the layout list

TEST_F(OptimizeEngine, LayoutListTable) {
    open();
    const uint32_t fileCount =
        hfs_get_volume_info(controller.diskVolumeHolder()->hfsVolume())->fileCount;
    struct Entry {
        uint32_t start, count, file, fileBlock;
        const char *cls;
    };
    const struct {
        const char *why;
        std::vector<Entry> entries;
        bool ok;
        std::vector<uint32_t> files;
        // The expected progress total. File 20 ends at file block 2 + 3 = 5, file 30 at 4 and file
        // 40 at 1, so the second row gives 15 + 14 + 11 = 40; the third gives 12 + 11 = 23.
        uint64_t total;
    } rows[] = {
        {"an empty map lists nothing", {}, true, {}, 0},
        {"by class order, each file once",
         {{100, 4, 30, 0, "Large files"},
          {200, 2, 20, 0, "Documents"},
          {300, 3, 20, 2, "Documents"},
          {400, 1, 40, 0, nullptr}},
         true,
         {20, 30, 40},
         // 10 a file, plus the end file block of its last extent
         (10 + 5) + (10 + 4) + (10 + 1)},
        {"left alone ends the scan, locked is skipped",
         {{100, 4, 30, 0, "Locked files"},
          {200, 2, 20, 0, "Documents"},
          {300, 3, 50, 0, "Scratch"},
          {400, 1, 40, 0, nullptr}},
         true,
         {20, 40},
         (10 + 2) + (10 + 1)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        // Each row gets a map of its own in place of the one open() built, so only the listed
        // extents are seen.
        auto map = std::make_shared<QVHFSExtentMap>(controller.diskVolumeHolder());
        ASSERT_TRUE(map->createTree());
        for (const Entry &e : row.entries) {
            extentMapEntry *in =
                map->insertEntry({e.start, e.count, e.file, e.fileBlock, 0, nullptr});
            ASSERT_TRUE(in);
            QVHFSExtentMapObject(map.get(), in).setCategory(e.cls ? classID(e.cls) : 0);
        }
        controller.setExtentMap(map);
        std::vector<uint32_t> files;
        // A value no row expects, so the check below proves that the count is written even when no
        // file is listed.
        uint32_t count = 99;
        notices = Notices();
        EXPECT_EQ(onWorker([&] { return engine->getFilesCount(&files, &count); }), row.ok);
        EXPECT_EQ(files, row.files);
        EXPECT_EQ(count, row.files.size());
        EXPECT_EQ(engine->progressTotal(), row.total);
        ASSERT_FALSE(notices.texts.empty());
        EXPECT_EQ(notices.texts.front(), QStringLiteral("Computing layout"));
    }

    // More files than the header counts, with its slack of 8.
    auto map = std::make_shared<QVHFSExtentMap>(controller.diskVolumeHolder());
    ASSERT_TRUE(map->createTree());
    // Every extent belongs to a different file, which makes one file more than the limit of
    // fileCount + 8.
    for (uint32_t i = 0; i < fileCount + 9; ++i)
        ASSERT_TRUE(map->insertEntry({100 + i, 1, 100 + i, 0, 0, nullptr}));
    controller.setExtentMap(map);
    std::vector<uint32_t> files;
    uint32_t count = 0;
    EXPECT_FALSE(onWorker([&] { return engine->getFilesCount(&files, &count); }));
    // The count stops at the limit; the file that went over it is not counted.
    EXPECT_EQ(count, fileCount + 8);
    ASSERT_TRUE(controller.failureError());
    EXPECT_EQ(controller.failureError()->code(),
              QVDiskController::volumeInconsistentError().code());
}

TEST_F(OptimizeEngine, ExtentsInOrAcrossTheZoneDoNotListTheirFile) {
    hfs_test::BuilderOptions o;
    o.size = 10ull << 30; // big enough for a metadata zone
    o.journal_size = 1 << 20;
    const std::string path = dir.path() + "/zone.img";
    std::string error;
    ASSERT_TRUE(ImageBuilder(o).write(path, &error)) << error;
    services_test::closeInController(&controller);
    ASSERT_TRUE(services_test::openInController(&controller, path, o.size));
    const QVDefragEngine::MetadataZone zone = engine->metadataZone();
    ASSERT_GE(zone.Z, 1u); // block 0 lies before it
    // Keeps the entries below apart: the one inside ends at Z + 8, while the one across the end
    // starts at end - 2, which is Z + 15 or later.
    ASSERT_GT(zone.L, 16u);
    const uint32_t Z = zone.Z, end = uint32_t(zone.end());
    auto map = std::make_shared<QVHFSExtentMap>(controller.diskVolumeHolder());
    ASSERT_TRUE(map->createTree());
    const extentMapEntry entries[] = {
        {Z + 5, 4, 40, 0, 0, nullptr},    // inside...
        {end + 10, 2, 40, 4, 0, nullptr}, // ...and a later extent outside
        {Z - 1, 4, 43, 0, 0, nullptr},    // across its start
        {end - 2, 4, 42, 0, 0, nullptr},  // across its end
        {end + 2, 3, 44, 0, 0, nullptr},  // after it
    };
    for (const extentMapEntry &e : entries) ASSERT_TRUE(map->insertEntry(e)) << e.startBlock;
    controller.setExtentMap(map);
    std::vector<uint32_t> files;
    uint32_t count = 0;
    EXPECT_TRUE(onWorker([&] { return engine->getFilesCount(&files, &count); }));
    // File 40 is listed for its second extent, although its first lies inside the zone. Files 42
    // and 43 have only an extent that crosses a border, which does not count as outside.
    EXPECT_EQ(files, (std::vector<uint32_t>{40, 44}));
    // Closed before the image is removed; the close in TearDown() then finds no volume open.
    services_test::closeInController(&controller);
    std::remove(path.c_str());
}

TEST_F(OptimizeEngine, EmptyMapRunSetsTheHintAndFinishes) {
    open();
    auto map = std::make_shared<QVHFSExtentMap>(controller.diskVolumeHolder());
    ASSERT_TRUE(map->createTree());
    controller.setExtentMap(map);
    EXPECT_TRUE(onWorker([&] { return engine->runWithOptions({}); }));
    // With nothing to place the run still goes through to its end: progress reaches 100 and the
    // allocation hint is set.
    EXPECT_TRUE(notices.movedFrom.empty());
    ASSERT_FALSE(notices.progress.empty());
    EXPECT_EQ(notices.progress.back(), 100.0);
    // The expected hint is worked out from the controller's bitmap: the start of the largest free
    // run on the whole volume.
    const tb_range largest =
        tb_find_largest_run(controller.bitmap(), tb_range_make(0, 0xFFFFFFFF), 0, nullptr);
    EXPECT_EQ(hfs_get_volume_info(controller.diskVolumeHolder()->hfsVolume())->nextAllocation,
              tb_range_start(largest));
}

// ---- room at the target

TEST_F(OptimizeEngine, RoomSearchTable) {
    open();
    // "ten" is locked for this test.
    entryAt(kTen).setCategory(classID("Locked files"));
    const uint32_t total = controller.totalBlocks();
    // "ten" covers 1000 to 1009. From 998 only two blocks come before it, so a search for 5 starts
    // again at 1010 while one for 2 stays at 998. A search for 60 from 2998 runs over the
    // fragments of "f16", which can be moved away. From total - 20 a search for 50 would pass the
    // end by 30 blocks, so it fails and the result holds the start it was given.
    const struct {
        const char *why;
        uint32_t count, start;
        bool ok;
        uint32_t result;
    } rows[] = {
        {"free enough", 20, kTarget, true, kTarget},
        {"movable files count as room", 60, kFrag - 2, true, kFrag - 2},
        {"restarts behind the locked file", 5, kTen - 2, true, kTen + 10},
        {"fits before it", 2, kTen - 2, true, kTen - 2},
        {"the end of the volume", 50, total - 20, false, total - 20},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        // A failure left by an earlier row must not satisfy the check of the message.
        controller.setFailureError(std::nullopt);
        uint32_t result = 0;
        EXPECT_EQ(onWorker([&] {
                      return engine->findAtLeastBlocksOfFreeSpaceStartingAtBlockStoringResultIn(
                          row.count, row.start, &result);
                  }),
                  row.ok);
        EXPECT_EQ(result, row.result);
        if (!row.ok) {
            EXPECT_TRUE(controller.failureString().startsWith(
                "Insufficient movable free space on disk for optimization."))
                << controller.failureString().toStdString();
        }
    }
}

// ---- placing forks and attributes

// A merge costs a journal transaction: a fork is merged at its end, and
// on the way only with a safe point or after many moves. A fork that ends
// with moves not yet durable is merged after the next safe point, where
// its transaction need not carry them first.
TEST_F(OptimizeEngine, ForksMoveAndMergeWithTheSafePointsTable) {
    // The numbers are forks, 0 for data and 1 for resource. For "f16" fork 0 has 16 moves pending
    // when it ends, so only fork 1 is merged at once and 0 follows after the safe point. "f40"
    // merges fork 0 after move 32, has 8 further moves pending at its end, and so merges fork 0 a
    // second time later.
    const struct {
        const char *file;
        uint32_t target;
        size_t moves;
        std::vector<int> merges;         // when the file is placed
        std::vector<int> afterSafePoint; // and after the next safe point
    } rows[] = {
        // Already in place: nothing moves, each fork is merged once.
        {"ten", kTen, 0, {0, 1}, {0, 1}},
        {"f16", kTarget, 16, {1}, {1, 0}},
        {"f17", kTarget, 17, {1}, {1, 0}},
        // The 32nd move makes a safe point, and the merge follows it.
        {"f40", kTarget, 40, {0, 1}, {0, 1, 0}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.file);
        open();
        // Its count of moves since the last safe point starts at zero.
        engine = std::make_shared<Engine>(&controller);
        engine->setTargetBlock(row.target);
        EXPECT_TRUE(onWorker([&] { return engine->processFileWithID(ids[row.file]); }))
            << controller.failureString().toStdString();
        EXPECT_EQ(notices.movedFrom.size(), row.moves);
        EXPECT_EQ(engine->merges, row.merges);
        // Makes the safe point by hand. "ten" has nothing waiting, so its list stays as it was.
        EXPECT_TRUE(onWorker([&] { return engine->synchroniseWithDisk(); }));
        EXPECT_EQ(engine->merges, row.afterSafePoint);
        const engine_bench::VolumeManifest after = judge();
        const engine_bench::ItemManifest *item = after.find(std::string("/") + row.file);
        ASSERT_TRUE(item);
        // However many fragments it began with, the data fork must end as a single extent that
        // starts at the target.
        EXPECT_EQ(extentsOf(item->data), (Extents{{row.target, item->data.blocks()}}));
    }
}

// A merge that waited for a safe point and failed there stops the run with
// its failure, like one made at once: the next file is not placed.
TEST_F(OptimizeEngine, AMergeFailingAfterTheSafePointStopsTheRun) {
    open();
    engine->setTargetBlock(kTarget);
    EXPECT_TRUE(onWorker([&] { return engine->processFileWithID(ids["f16"]); }));
    EXPECT_EQ(engine->merges, (std::vector<int>{1}));
    // Set only now, so that the merge of fork 1 above succeeds and the one still waiting for fork
    // 0 is the one that fails.
    engine->failMergesOf = ids["f16"];
    EXPECT_FALSE(onWorker([&] {
        // Both calls have to answer false: a successful synchronise would make the result true at
        // once, and after a failed one the next file must be refused as well.
        const bool synced = engine->synchroniseWithDisk();
        return synced || engine->processFileWithID(ids["f17"]);
    }));
    EXPECT_EQ(controller.failureString(), QStringLiteral("merge failed"));
    // These are the moves of "f16" alone, so no block of "f17" was touched.
    EXPECT_EQ(notices.movedFrom.size(), 16u);
    judge();
}

TEST_F(OptimizeEngine, AttributeExtentsAreCheckedAndPlacedAfterTheForks) {
    open();
    engine->setTargetBlock(kTarget);
    EXPECT_TRUE(onWorker([&] { return engine->processFileWithID(ids["attr"]); }))
        << controller.failureString().toStdString();
    EXPECT_EQ(engine->attributes, (std::vector<std::string>{"com.example.big 11: 0/4 4/2 6/5"}));
    // The data fork takes one block at 12000 and the attribute the next 11, which leaves the
    // target at 12012, ready for the next file.
    EXPECT_EQ(engine->targetBlock(), kTarget + 1 + 11);
    const engine_bench::VolumeManifest after = judge();
    const engine_bench::ItemManifest *item = after.find("/attr");
    ASSERT_TRUE(item);
    EXPECT_EQ(extentsOf(item->data), (Extents{{kTarget, 1}}));
    // Placed extent by extent, one after another (merging is not asked).
    EXPECT_EQ(extentsOf(item->attributes.at("com.example.big")),
              (Extents{{kTarget + 1, 4}, {kTarget + 5, 2}, {kTarget + 7, 5}}));
}

TEST_F(OptimizeEngine, WhatMakingRoomAnswersTable) {
    const uint32_t obstacleEnd = kTarget + 100;
    // Builds the answer for a file in the way: the code tells the kind of obstacle, and extentEnd
    // tells the engine where it may go on.
    auto obstacle = [&](int code) {
        return JTError(QString::fromLatin1(kQVDEErrorDomain), code,
                       {{QStringLiteral("extentEnd"), obstacleEnd}});
    };
    const struct {
        const char *why;
        std::optional<JTError> answer;
        bool ok;
        // With an obstacle the first block stays at 3000 and the other 15 go to 12101, that is
        // extentEnd 12100 plus the count of 1. Without free space elsewhere the fork is still
        // placed whole at the target. With another error it stays in its fragments, the first two
        // at 3000 and 3003.
        Extents firstTwo; // of "f16" afterwards
    } rows[] = {
        // The first extent stays; the next goes to extentEnd plus its count.
        {"an immovable file in the way", obstacle(1), true, {{kFrag, 1}, {obstacleEnd + 1, 15}}},
        {"a file with a bad block in the way",
         obstacle(2),
         true,
         {{kFrag, 1}, {obstacleEnd + 1, 15}}},
        {"no free space elsewhere",
         QVDiskController::insufficientFreeSpaceError(),
         true,
         {{kTarget, 16}}},
        {"anything else",
         JTError(QString::fromLatin1(kQVDEErrorDomain), 3),
         false,
         {{kFrag, 1}, {kFrag + 3, 1}}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        open();
        controller.setFailureError(std::nullopt);
        // Only the first request for room is scripted; later ones in the same run use the real
        // search.
        engine->roomAnswers = {row.answer};
        engine->setTargetBlock(kTarget);
        EXPECT_EQ(onWorker([&] { return engine->processFileWithID(ids["f16"]); }), row.ok);
        if (row.ok) {
            // Its merge waits for the next safe point.
            EXPECT_TRUE(onWorker([&] { return engine->synchroniseWithDisk(); }));
        } else {
            ASSERT_TRUE(controller.failureError());
            EXPECT_EQ(controller.failureError()->code(), 3);
        }
        const engine_bench::VolumeManifest after = judge();
        Extents got = extentsOf(after.find("/f16")->data);
        // Cut to two extents at most. The smaller size is taken because resize would otherwise pad
        // a fork of one extent with an empty pair.
        got.resize(std::min<size_t>(got.size(), 2));
        EXPECT_EQ(got, row.firstTwo);
    }
}

TEST_F(OptimizeEngine, MapOutOfStepStopsBeforeAnyMove) {
    open();
    // The map now claims that the extent begins at file block 3, while the file on the volume
    // begins at 0. The engine must notice this before it moves anything.
    entryAt(kTen).entry()->fileBlock = 3;
    engine->setTargetBlock(kTarget);
    EXPECT_FALSE(onWorker([&] { return engine->processFileWithID(ids["ten"]); }));
    EXPECT_EQ(controller.failureString(),
              QStringLiteral("Inconsistency detected between extent map and filesystem.  Please "
                             "check your disk for errors. (Block %1, CNID %2)")
                  .arg(kTen)
                  .arg(ids["ten"]));
    EXPECT_TRUE(notices.movedFrom.empty());
    // Puts the map right again before judge() closes the volume.
    entryAt(kTen).entry()->fileBlock = 0;
    judge();
}

} // namespace
