// The most-fragmented list following defragmented files through its
// updater thread, and the selected files shared by the list, the block map
// and the file panel; on a volume read by the real read job.
#include "ProgressTestSupport.h"

#include "JTApp/JTCondition.h"
#include "engine/controller/QVDiskController.h"
#include "fixture_support.h"
#include "image_builder.h"

#include <QDir>
#include <QFile>
#include <QItemSelectionModel>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <gtest/gtest.h>

#include <thread>

using namespace apptest;

namespace {

// Builds a small HFS volume with two contiguous and two fragmented files, has the real read job
// load it, then drives the main controller over the result. One group of tests hands the
// controller a made-up fragment list, reports file IDs from a second thread and runs the main loop
// until the updater thread has corrected the list from the volume. The other group selects files
// by ID or by table row and checks the calls recorded by the block map. The updater's lock has to
// exist before anything is reported or the queue is inspected.
class SelectionTest : public testing::Test, public ProgressFixture {
  protected:
    void SetUp() override {
        o.size = 2 << 20;
        hfs_test::ImageBuilder b(o);
        const uint32_t root = hfs_test::ImageBuilder::kRoot;
        const std::string data(4096 * 3, 'x');
        oneData = b.add_file(root, "one", data);
        dataAndResource = b.add_file(root, "both", data);
        b.set_resource_fork(dataAndResource, data);
        // The layout gives the length of each extent in blocks: {2, 1} splits the three blocks of
        // data into two fragments, and {1, 1, 1} below into three. "one" and "both" get no layout
        // and count as unfragmented.
        twoData = b.add_file(root, "two", data, {2, 1});
        threeData = b.add_file(root, "three", data, {1, 1, 1});
        std::string error;
        image = dir.path() + "/sel.img";
        ASSERT_TRUE(b.write(image, &error)) << error;
        // The start of the first extent is where the block map should scroll when the file is
        // selected.
        threeFirstBlock = b.extents(threeData)[0].start;
        twoFirstBlock = b.extents(twoData)[0].start;
        readImage(image);
    }

    QVMainController &c() { return *controller; }
    // The list as the table shows it: file IDs and counts in order.
    std::vector<std::pair<uint32_t, uint64_t>> shown() {
        std::vector<std::pair<uint32_t, uint64_t>> out;
        for (const QVFragmentedItemRef &item : c().arrangedFragmentedItems())
            out.emplace_back(item->fileID, item->fragments.load());
        return out;
    }
    // A list as the disk controller hands it over.
    static QVariantList list(std::initializer_list<std::pair<uint32_t, uint32_t>> items) {
        QVariantList out;
        for (auto [id, fragments] : items)
            out << QVariantMap{{QStringLiteral("fileID"), id},
                               {QStringLiteral("fragments"), fragments}};
        return out;
    }
    // An empty queue is a null pointer, not an empty container, so tests must check this before
    // reading its size. The lock is needed because the updater thread changes the same pointer.
    bool queueEmpty() {
        c().mostFragmentedUpdaterLock->lock();
        const bool empty = !c().mostFragmentedItemsToUpdate;
        c().mostFragmentedUpdaterLock->unlock();
        return empty;
    }
    // Reports from a thread other than the main one. The join means every call has returned when
    // this does, but the list itself may still be waiting for its update.
    void report(std::initializer_list<uint32_t> cnids) {
        std::thread([&] {
            for (uint32_t cnid : cnids) c().diskControllerDidDefragmentFileWithID(cnid);
        }).join();
    }

    hfs_test::TempDir dir;
    hfs_test::BuilderOptions o;
    std::string image;
    uint32_t oneData = 0, dataAndResource = 0, twoData = 0, threeData = 0;
    uint32_t threeFirstBlock = 0, twoFirstBlock = 0;
};

// "both" stays out although it has two forks, since each fork is in one piece.
TEST_F(SelectionTest, TheReadListsTheFragmentedFilesMostFragmentedFirst) {
    EXPECT_EQ(shown(), (std::vector<std::pair<uint32_t, uint64_t>>{{threeData, 3}, {twoData, 2}}));
    EXPECT_EQ(c().mostFragmentedTableView->model()->rowCount(), 2);
}

TEST_F(SelectionTest, DefragmentedFilesLeaveTheListOrShowTheirNewCount) {
    c().initMostFragmentedUpdater();
    // As the list was before the run moved the files.
    c().setMostFragmented(
        list({{oneData, 5}, {dataAndResource, 4}, {twoData, 6}, {threeData, 3}, {99999, 9}}));
    EXPECT_EQ(shown().front(), (std::pair<uint32_t, uint64_t>{99999, 9}));
    report({oneData, dataAndResource, twoData, 99999, threeData});
    const std::vector<std::pair<uint32_t, uint64_t>> expected{{threeData, 3}, {twoData, 2}};
    // Both conditions are needed: the list could already match while "three", whose count does not
    // change, is still queued.
    EXPECT_TRUE(runMainUntil([&] { return shown() == expected && queueEmpty(); }));
    EXPECT_EQ(shown(), expected);
}

TEST_F(SelectionTest, AFileReportedTwiceIsQueuedOnceAndOthersNotAtAll) {
    // The lock alone: nothing takes the queue until the thread starts.
    c().mostFragmentedUpdaterLock = std::make_unique<JTCondition>();
    c().setMostFragmented(list({{twoData, 6}, {threeData, 3}}));
    // "one" is not in the list just set, so its report must not create a queue.
    report({oneData});
    EXPECT_TRUE(queueEmpty());
    report({twoData, twoData});
    ASSERT_FALSE(queueEmpty());
    EXPECT_EQ(c().mostFragmentedItemsToUpdate->size(), 1u);
    // The thread starts with work already waiting, so it must look at the queue before it sleeps.
    c().mostFragmentedUpdater = std::thread([this] { c().mostFragmentedUpdaterThread(); });
    // The last row starts as "three" with 3. Once "two" falls from 6 to 2 it sorts behind "three",
    // so a last count of 2 shows the update has landed.
    EXPECT_TRUE(runMainUntil([&] { return queueEmpty() && shown().back().second == 2; }));
    EXPECT_EQ(shown(), (std::vector<std::pair<uint32_t, uint64_t>>{{threeData, 3}, {twoData, 2}}));
}

TEST_F(SelectionTest, WithoutAVolumeTheQueueDrainsAndTheListStays) {
    c().initMostFragmentedUpdater();
    c().setMostFragmented(list({{oneData, 5}, {twoData, 6}}));
    job().closeDisk(job().disk()->mediaBSDName());
    report({oneData, twoData});
    EXPECT_TRUE(runMainUntil([&] { return queueEmpty(); }));
    // An empty queue does not prove that edits already posted to the main thread have run;
    // draining lets a wrong one show up before the check.
    drainMain();
    EXPECT_EQ(shown(), (std::vector<std::pair<uint32_t, uint64_t>>{{twoData, 6}, {oneData, 5}}));
}

TEST_F(SelectionTest, EditsForAnOlderListDoNothing) {
    c().setMostFragmented(list({{twoData, 6}, {threeData, 3}}));
    const std::vector<QVFragmentedItemRef> old = c().arrangedFragmentedItems();
    // The same IDs and counts again, so only the identity of the items tells the lists apart.
    // Edits matched by file ID would turn 6 into 2 and remove "three".
    c().setMostFragmented(list({{twoData, 6}, {threeData, 3}}));
    c().fragmentCountForItemChangedTo(old[0], 2);
    c().itemNoLongerFragmented(old[1]);
    EXPECT_EQ(shown(), (std::vector<std::pair<uint32_t, uint64_t>>{{twoData, 6}, {threeData, 3}}));
}

TEST_F(SelectionTest, TheUpdaterThreadCarriesItsName) {
    c().initMostFragmentedUpdater();
    // Linux keeps at most 15 characters of a thread name, which here leaves "Most Fragmented".
    const std::string expected = std::string("Most Fragmented Updater").substr(0, 15);
    bool found = false;
    // The new thread may not have set its name yet, so this polls for about a second: 500 tries, 2
    // ms apart.
    for (int attempt = 0; attempt < 500 && !found; ++attempt) {
        for (const QString &task :
             QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
            if (comm.open(QIODevice::ReadOnly) &&
                comm.readAll().trimmed().toStdString() == expected)
                found = true;
        }
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(found);
}

TEST_F(SelectionTest, SelectingFilesScrollsHighlightsAndSelectsTheirRows) {
    ASSERT_TRUE(c().selectFileWithID(threeData));
    EXPECT_EQ(c().hoverBlock, threeFirstBlock);
    EXPECT_EQ(blockMap.named("scrollToBlock"),
              (std::vector<BlockMapCall>{{"scrollToBlock", threeFirstBlock, 0, {}}}));
    EXPECT_EQ(blockMap.named("selectCNID"),
              (std::vector<BlockMapCall>{{"selectCNID", threeData, 0, {}}}));
    EXPECT_EQ(c().selectedFragmentedItems().size(), 1u);
    // Selecting it again changes nothing.
    blockMap.clear();
    c().selectFile(c().selectedFiles->front());
    EXPECT_TRUE(blockMap.calls().empty());
    EXPECT_EQ(c().selectedFiles->size(), 1u);
    // A second file: no scroll, both highlighted.
    ASSERT_TRUE(c().selectFileWithID(twoData));
    // The calls were cleared above, so a scroll found here could only come from selecting the
    // second file.
    EXPECT_TRUE(blockMap.named("scrollToBlock").empty());
    EXPECT_EQ(c().selectedFragmentedItems().size(), 2u);

    c().deselectFileWithID(threeData);
    EXPECT_EQ(blockMap.named("deselectCNID"),
              (std::vector<BlockMapCall>{{"deselectCNID", threeData, 0, {}}}));
    EXPECT_EQ(c().selectedFiles->size(), 1u);
    c().deselectAllFiles();
    EXPECT_EQ(blockMap.named("deselectAll").size(), 1u);
    EXPECT_TRUE(c().selectedFiles->empty());
    EXPECT_TRUE(c().selectedFragmentedItems().empty());
}

TEST_F(SelectionTest, TwoTableRowsSelectBothFilesAndTheJumpTakesTheFirst) {
    QTableView *table = c().mostFragmentedTableView;
    QAbstractItemModel *model = table->model();
    table->selectionModel()->select(QItemSelection(model->index(0, 0), model->index(1, 0)),
                                    QItemSelectionModel::ClearAndSelect |
                                        QItemSelectionModel::Rows);
    ASSERT_TRUE(c().selectedFiles);
    std::vector<uint32_t> cnids;
    for (const QVCatalogObjectRef &file : *c().selectedFiles) cnids.push_back(file->cnid());
    EXPECT_EQ(cnids, (std::vector<uint32_t>{threeData, twoData}));
    std::vector<uint64_t> highlighted;
    for (const BlockMapCall &call : blockMap.named("selectCNID")) highlighted.push_back(call.a);
    EXPECT_EQ(highlighted, (std::vector<uint64_t>{threeData, twoData}));
    // One clearing for the whole new selection, not one per row.
    EXPECT_EQ(blockMap.named("deselectAll").size(), 1u);

    c().deselectAllFiles();
    table->selectionModel()->select(model->index(1, 0), QItemSelectionModel::ClearAndSelect |
                                                            QItemSelectionModel::Rows);
    blockMap.clear();
    // Empties the controller's selected files, yet the jump must still reach "two", whose row was
    // selected in the table.
    c().deselectAllFilesNoUpdate();
    c().jumpToFragmentedFile();
    EXPECT_EQ(blockMap.named("scrollToBlock"),
              (std::vector<BlockMapCall>{{"scrollToBlock", twoFirstBlock, 0, {}}}));
}

} // namespace
