// The most-fragmented list, the selected files and the file information
// panel.
#include "app/controller/QVMainController.h"

#include "InterfaceKit/JTTableHeaderView.h"
#include "InterfaceKit/JTUnitHeaderCell.h"
#include "app/controller/QVMainControllerShared.h"

#include "InterfaceKit/JTSizeTableColumn.h"
#include "JTApp/JTCondition.h"
#include "JTApp/JTMainQueue.h"
#include "JTApp/JTUserDefaults.h"
#include "engine/controller/QVDiskController.h"
#include "libhfs/hfs_extents.h"

#include "libhfs/hfs_file.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVVolumeHolder.h"

#include <QEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPointer>
#include <QScrollBar>
#include <QSortFilterProxyModel>
#include <QStyle>
#include <QTableView>

#include <pthread.h>

#include <algorithm>
#include <set>
#include <string>

namespace {

// Calls back when the watched widget changes size.
class ListResizeWatcher : public QObject {
  public:
    ListResizeWatcher(QObject *parent, std::function<void()> resized)
        : QObject(parent), resized_(std::move(resized)) {}
    // Returning false lets the event go on to the widget. Qt sends the resize event once the new
    // geometry is set, so the callback already reads the new width.
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Resize) resized_();
        return false;
    }

  private:
    std::function<void()> resized_;
};

// Cut to 15 bytes, this gives exactly "Most Fragmented". On Linux pthread_setname_np rejects a
// longer name instead of shortening it, which is why the thread cuts it first.
const char *const kUpdaterThreadName = "Most Fragmented Updater";

using qvmain::defaults;

// The controller is held as a plain QObject. The cast gives null when the list isn't set up yet,
// so callers that can run that early test the result.
QSortFilterProxyModel *arranged(QObject *controller) {
    return qobject_cast<QSortFilterProxyModel *>(controller);
}

// A number of a list entry: a whole number that fits, or none.
std::optional<uint64_t> wholeNumber(const QVariant &value) {
    bool ok = false;
    // A key missing from the entry arrives as an invalid QVariant, for which ok becomes false.
    const qulonglong n = value.toULongLong(&ok);
    if (!ok) return std::nullopt;
    return uint64_t(n);
}

// The first data-fork extent, or the first resource-fork extent when the
// data fork has none.
std::optional<QVExtentRecord> firstExtent(QVCatalogObject &file) {
    for (auto extents : {file.dataForkExtents(), file.resourceForkExtents()})
        if (extents && !extents->empty()) return extents->front();
    return std::nullopt;
}

// The extent counts of a file's data and resource forks, read through one
// open of the file by its CNID: the file's catalog record and any overflow
// records, no more. None when no file has the CNID; an unreadable count is
// reported as such.
struct ForkCounts {
    // data and resource mean something only when readable is true; after a failed read they may be
    // incomplete.
    bool found = false, readable = false;
    uint32_t data = 0, resource = 0;
};

ForkCounts countExtents(HFSVolume *volume, uint32_t cnid) {
    ForkCounts counts;
    // Quiet, and by CNID only: a missing file or a folder is no file.
    HFSFile *file = hfs_open_with_cnid(volume, cnid, "r?/");
    if (!file) return counts;
    counts.found = true;
    // A failure on the data fork skips the resource fork, and readable stays false. The file is
    // closed below in either case.
    counts.readable = hfs_extents(file, 0, nullptr, &counts.data) == 0 &&
                      hfs_extents(file, 1, nullptr, &counts.resource) == 0;
    hfs_close(file);
    return counts;
}

} // namespace

void QVMainController::maybeUpdateFileInfoPanel() {
    updateFileInfoPanel();
}

// ---- The list ----

void QVMainController::initMostFragmentedList() {
    // The model is given the address of mostFragmented and not a copy, so each change to that
    // list's rows has to be announced to the model around the change itself.
    mostFragmentedModel = new QVMostFragmentedModel(&mostFragmented, this);
    auto *proxy = new QSortFilterProxyModel(this);
    proxy->setSourceModel(mostFragmentedModel);
    proxy->setSortRole(QVMostFragmentedModel::SortRole);
    // Rows move by themselves when the model reports changed data; the starting order puts the
    // most fragments on top.
    proxy->setDynamicSortFilter(true);
    proxy->sort(QVMostFragmentedModel::FragmentsColumn, Qt::DescendingOrder);
    mostFragmentedFilesController = proxy;
    // The size column's header carries its unit menu.
    auto *header = new JTTableHeaderView(mostFragmentedTableView);
    mostFragmentedTableView->setHorizontalHeader(header);
    // Setting the model gives the view a new selection model, so the connection to
    // selectionChanged further down has to come after this line.
    mostFragmentedTableView->setModel(proxy);
    mostFragmentedTableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    mostFragmentedTableView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    mostFragmentedTableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    header->setStretchLastSection(true);
    header->resizeSection(QVMostFragmentedModel::FragmentsColumn,
                          header->widthToFitSection(QVMostFragmentedModel::FragmentsColumn));
    header->resizeSection(QVMostFragmentedModel::NameColumn, 150);
    mostFragmentedTableView->verticalHeader()->setDefaultSectionSize(
        mostFragmentedTableView->fontMetrics().height() + 6);
    sizeTableColumn =
        new JTSizeTableColumn(mostFragmentedTableView, QVMostFragmentedModel::SizeColumn);
    // The stored unit goes to both the cells and the header, so the sizes shown and the header's
    // unit agree from the start. unitForFragFilesChanged writes the same key back.
    const int64_t unit = defaults().integerForKey(QStringLiteral("unitForFragmentedFiles"));
    const JTUnitInformation units = unitInformationForSizeField();
    sizeTableColumn->dataCell()->setUnitInformation(units);
    sizeTableColumn->dataCell()->setUnit(unit);
    JTUnitHeaderCell *sizeHeader =
        JTUnitHeaderCell::initWithColumnAndUnitInfo(sizeTableColumn, units);
    sizeHeader->setUnit(unit);
    sizeHeader->setUnitChangedAction(
        [this](JTUnitHeaderCell &cell) { unitForFragFilesChanged(cell.unit()); });
    sizeTableColumn->fitContents();
    // The list's width settles with the window's layout, after the rows may
    // have come: the name column is fitted again whenever it changes.
    mostFragmentedTableView->viewport()->installEventFilter(new ListResizeWatcher(
        mostFragmentedTableView->viewport(), [this] { fitMostFragmentedNameColumn(); }));
    connect(mostFragmentedTableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { updateSelectionFromMostFragmented(); });
    connect(mostFragmentedTableView, &QTableView::doubleClicked, this,
            [this] { jumpToFragmentedFile(); });
}

// The size column widens to its sizes; the name column gives up width (down
// to a usable minimum) so that the sizes stay in view without scrolling.
void QVMainController::fitMostFragmentedColumns() {
    // The size column goes first, because the name column is fitted against the size column's
    // final width.
    sizeTableColumn->fitContents();
    fitMostFragmentedNameColumn();
}

void QVMainController::fitMostFragmentedNameColumn() {
    QHeaderView *header = mostFragmentedTableView->horizontalHeader();
    // The rows may not have brought their scroll bar yet: leave room for it.
    QTableView *list = mostFragmentedTableView;
    const int bar = list->verticalScrollBar()->isVisible()
                        ? 0
                        : list->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list);
    // What is left to the right of the size column; negative when it sticks out. With a viewport
    // of 300, 16 kept for the scroll bar and a size column 90 wide starting at 220, spare is -26,
    // and a name column of 150 shrinks to 124.
    const int spare = list->viewport()->width() - bar -
                      header->sectionViewportPosition(QVMostFragmentedModel::SizeColumn) -
                      header->sectionSize(QVMostFragmentedModel::SizeColumn);
    // The name column is only ever narrowed here. When the list grows again, it keeps its width.
    if (spare >= 0) return;
    const int name = header->sectionSize(QVMostFragmentedModel::NameColumn);
    const int minimum = header->fontMetrics().averageCharWidth() * 8;
    if (name > minimum)
        header->resizeSection(QVMostFragmentedModel::NameColumn, qMax(minimum, name + spare));
}

// Replaces the whole list. The new items are built first, so the model is between its two notices
// only for the move itself.
void QVMainController::setMostFragmented(const QVariantList &list) {
    std::vector<QVFragmentedItemRef> items;
    for (const QVariant &entry : list) {
        const QVariantMap map = entry.toMap();
        // The ID is needed to open the file and has to fit the 32-bit CNID; a missing fragment
        // count merely becomes 0.
        const auto fileID = wholeNumber(map.value(QStringLiteral("fileID")));
        // An entry without a file to name cannot be listed.
        if (!fileID || *fileID > UINT32_MAX) continue;
        items.push_back(std::make_shared<QVFragmentedItem>(
            uint32_t(*fileID), wholeNumber(map.value(QStringLiteral("fragments"))).value_or(0),
            map));
    }
    // The model reads mostFragmented directly, so it has to be told before the rows go and again
    // once the new ones are in place.
    if (mostFragmentedModel) mostFragmentedModel->willReplaceAll();
    mostFragmented = std::move(items);
    if (mostFragmentedModel) mostFragmentedModel->didReplaceAll();
    if (sizeTableColumn) {
        sizeTableColumn->flushCellCache();
        fitMostFragmentedColumns();
    }
    if (mostFragmentedTableView) mostFragmentedTableView->viewport()->update();
    // Until this runs the index still holds the items of the former list. An update queued for one
    // of those does no harm, as the edits look the item up in the current list and stop when it's
    // gone.
    buildMostFragmentedByFileID();
}

// The index maps a CNID to its item for the updater and is shared with other threads under
// mostFragmentedUpdaterLock. It is built outside the lock and only swapped in under it. When two
// items have the same CNID, the later one is kept.
void QVMainController::buildMostFragmentedByFileID() {
    std::map<uint32_t, QVFragmentedItemRef> index;
    if (mostFragmented)
        for (const QVFragmentedItemRef &item : *mostFragmented) index[item->fileID] = item;
    // The lock is created together with the updater thread, so without it there is no updater to
    // guard against.
    if (!mostFragmentedUpdaterLock) {
        mostFragmentedByFileID.swap(index);
        return;
    }
    mostFragmentedUpdaterLock->lock();
    mostFragmentedByFileID.swap(index);
    mostFragmentedUpdaterLock->unlock();
}

// The items in the order the table shows them: the position in the result equals the proxy row,
// which updateMostFragmentedSelection relies on.
std::vector<QVFragmentedItemRef> QVMainController::arrangedFragmentedItems() const {
    std::vector<QVFragmentedItemRef> out;
    QSortFilterProxyModel *proxy = arranged(mostFragmentedFilesController);
    if (!proxy || !mostFragmented) return out;
    for (int row = 0; row < proxy->rowCount(); ++row) {
        const QModelIndex source = proxy->mapToSource(proxy->index(row, 0));
        out.push_back((*mostFragmented)[size_t(source.row())]);
    }
    return out;
}

std::vector<QVFragmentedItemRef> QVMainController::selectedFragmentedItems() const {
    std::vector<QVFragmentedItemRef> out;
    QSortFilterProxyModel *proxy = arranged(mostFragmentedFilesController);
    if (!proxy || !mostFragmented || !mostFragmentedTableView->selectionModel()) return out;
    QModelIndexList rows = mostFragmentedTableView->selectionModel()->selectedRows();
    // selectedRows promises no order. Sorting by proxy row makes front() the topmost selected
    // item, as the callers expect.
    std::sort(rows.begin(), rows.end(),
              [](const QModelIndex &a, const QModelIndex &b) { return a.row() < b.row(); });
    for (const QModelIndex &row : rows) {
        const QModelIndex source = proxy->mapToSource(row);
        if (source.isValid()) out.push_back((*mostFragmented)[size_t(source.row())]);
    }
    return out;
}

// ---- The updater ----

void QVMainController::initMostFragmentedUpdater() {
    if (mostFragmentedUpdaterLock) return;
    // The lock must exist before the thread starts, since waiting on it is the first thing the
    // thread does.
    mostFragmentedUpdaterLock = std::make_unique<JTCondition>();
    mostFragmentedUpdater = std::thread([this] {
        // The system keeps the first 15 bytes of the name.
        pthread_setname_np(pthread_self(), std::string(kUpdaterThreadName).substr(0, 15).c_str());
        mostFragmentedUpdaterThread();
    });
}

// Stops the updater in both places where it can wait: for an edit on the main thread, and for new
// work. A thread that was never started, or is already joined, isn't joinable and needs nothing.
void QVMainController::stopMostFragmentedUpdater() {
    if (!mostFragmentedUpdater.joinable()) return;
    {
        // This flag comes first. If the main thread is the one that joins, it can't run the edit
        // the updater is waiting for, and without the flag both would wait for ever. Edits still
        // in the queue see it too and do nothing.
        std::lock_guard<std::mutex> g(mostFragmentedHandOff->mutex);
        mostFragmentedHandOff->stopping = true;
    }
    mostFragmentedHandOff->done.notify_all();
    mostFragmentedUpdaterLock->lock();
    mostFragmentedUpdaterStopping = true;
    mostFragmentedUpdaterLock->broadcast();
    mostFragmentedUpdaterLock->unlock();
    mostFragmentedUpdater.join();
}

void QVMainController::mostFragmentedUpdaterThread() {
    for (;;) {
        mostFragmentedUpdaterLock->lock();
        // The conditions are tested again after each wake-up, as a broadcast may come without
        // work, for instance for a CNID that isn't in the list.
        while (!mostFragmentedItemsToUpdate && !mostFragmentedUpdaterStopping)
            mostFragmentedUpdaterLock->wait();
        // Stopping goes before work: a batch still queued is dropped.
        if (mostFragmentedUpdaterStopping) {
            mostFragmentedUpdaterLock->unlock();
            return;
        }
        // Takes the whole batch and leaves the slot empty before unlocking, so requests that
        // arrive while the volume is being read start a new batch and aren't lost.
        std::vector<QVFragmentedItemRef> batch = std::move(*mostFragmentedItemsToUpdate);
        mostFragmentedItemsToUpdate.reset();
        mostFragmentedUpdaterLock->unlock();
        updateFragmentedItems(batch);
    }
}

// Queues one file for recounting; the disk is read later, on the updater thread. A CNID outside
// the list adds nothing.
void QVMainController::updateMostFragmentedItemWithFileID(uint32_t cnid) {
    if (!mostFragmentedUpdaterLock) return;
    mostFragmentedUpdaterLock->lock();
    const auto found = mostFragmentedByFileID.find(cnid);
    if (found != mostFragmentedByFileID.end()) {
        if (!mostFragmentedItemsToUpdate) mostFragmentedItemsToUpdate.emplace();
        std::vector<QVFragmentedItemRef> &queue = *mostFragmentedItemsToUpdate;
        // An item already waiting isn't queued twice, as one recount covers all changes made
        // before it.
        if (std::find(queue.begin(), queue.end(), found->second) == queue.end())
            queue.push_back(found->second);
    }
    mostFragmentedUpdaterLock->unlock();
    mostFragmentedUpdaterLock->broadcast();
}

void QVMainController::updateMostFragmented() {
    if (!mostFragmentedUpdaterLock) return;
    mostFragmentedUpdaterLock->lock();
    std::vector<QVFragmentedItemRef> all;
    for (const auto &[cnid, item] : mostFragmentedByFileID) all.push_back(item);
    // Replaces anything still queued, since this batch holds each item of the present index.
    mostFragmentedItemsToUpdate = std::move(all);
    mostFragmentedUpdaterLock->unlock();
    mostFragmentedUpdaterLock->broadcast();
}

// The counts are taken with the volume held; the edits follow once it is
// given back, each waited for on the main thread. Waiting for the main
// thread while holding the volume would stall a close that the main thread
// waits for.
void QVMainController::updateFragmentedItems(const std::vector<QVFragmentedItemRef> &items) {
    struct Edit {
        QVFragmentedItemRef item;
        std::optional<uint64_t> count; // none: no longer fragmented
    };
    std::vector<Edit> edits;
    {
        // The shared pointer keeps the holder alive while the volume is borrowed; the block ends
        // the borrow before any edit is sent.
        const std::shared_ptr<QVHFSVolumeHolder> holder =
            diskController ? diskController->diskVolumeHolder() : nullptr;
        QVHFSVolumeBorrow volume(holder.get());
        // Without a volume the counts can't be checked, so the batch is dropped and the list stays
        // as it is.
        if (!volume) return;
        for (const QVFragmentedItemRef &item : items) {
            const ForkCounts counts = countExtents(volume.get(), item->fileID);
            // A file counts as fragmented when either fork has more than one extent. One extent in
            // each fork takes the item off the list although the total is 2, while 3 and 1 give a
            // count of 4. A file that exists but can't be read matches neither branch and keeps
            // its old count.
            if (!counts.found || (counts.readable && counts.data <= 1 && counts.resource <= 1))
                edits.push_back({item, std::nullopt});
            else if (counts.readable && counts.data + counts.resource != item->fragments.load())
                edits.push_back({item, uint64_t(counts.data) + counts.resource});
        }
    }
    // The queued blocks hold their own share of the hand-off, so its mutex and flag stay valid for
    // a block that runs after the controller is gone.
    const std::shared_ptr<QVUpdaterHandOff> handOff = mostFragmentedHandOff;
    for (const Edit &edit : edits) {
        // A flag of its own for each edit, shared with the block because the updater may stop
        // waiting and leave before the block runs.
        auto done = std::make_shared<bool>(false);
        QPointer<QVMainController> guard(this);
        JTMainQueue::async([guard, handOff, done, edit] {
            {
                // The edit runs with the mutex held, so stopping can't be set halfway through it.
                // The guard turns null when the controller is destroyed, which skips the edit.
                std::lock_guard<std::mutex> g(handOff->mutex);
                if (guard && !handOff->stopping) {
                    if (edit.count)
                        guard->fragmentCountForItemChangedTo(edit.item, *edit.count);
                    else
                        guard->itemNoLongerFragmented(edit.item);
                }
                *done = true;
            }
            handOff->done.notify_all();
        });
        std::unique_lock<std::mutex> g(handOff->mutex);
        // The flags are tested under the same mutex that the block and stopMostFragmentedUpdater
        // set them under, so a notice sent before the wait begins isn't missed.
        handOff->done.wait(g, [&] { return *done || handOff->stopping; });
        if (handOff->stopping) return;
    }
}

void QVMainController::fragmentCountForItemChangedTo(const QVFragmentedItemRef &item,
                                                     uint64_t count) {
    if (!mostFragmented) return;
    // Compares pointers, not file IDs: if the list was replaced after the count was taken, the old
    // item isn't found and its edit is ignored.
    const auto found = std::find(mostFragmented->begin(), mostFragmented->end(), item);
    if (found == mostFragmented->end()) return;
    // The count is atomic because the updater thread compares against it while the main thread may
    // be storing a new one.
    item->fragments.store(count);
    mostFragmentedModel->didChangeRow(int(found - mostFragmented->begin()));
    QSortFilterProxyModel *proxy = arranged(mostFragmentedFilesController);
    // Sorts again, as the new count can move the row. If the item is the topmost selected one, the
    // table then scrolls so that the selection doesn't drift out of view.
    proxy->invalidate();
    const std::vector<QVFragmentedItemRef> selected = selectedFragmentedItems();
    if (!selected.empty() && selected.front()->fileID == item->fileID) {
        const QModelIndexList rows = mostFragmentedTableView->selectionModel()->selectedRows();
        if (!rows.isEmpty()) mostFragmentedTableView->scrollTo(rows.front());
    }
}

// Runs on the main thread, sent by updateFragmentedItems. The item stays in mostFragmentedByFileID
// until the next build; a later edit for it ends at the search below.
void QVMainController::itemNoLongerFragmented(const QVFragmentedItemRef &item) {
    if (!mostFragmented) return;
    const auto found = std::find(mostFragmented->begin(), mostFragmented->end(), item);
    if (found == mostFragmented->end()) return;
    const int row = int(found - mostFragmented->begin());
    // The row has to be announced before the erase and confirmed after it, because the model reads
    // the list in place.
    mostFragmentedModel->willRemoveRow(row);
    mostFragmented->erase(found);
    mostFragmentedModel->didRemoveRow();
}

void QVMainController::jumpToFragmentedFile() {
    const std::vector<QVFragmentedItemRef> selected = selectedFragmentedItems();
    // With several rows selected, only the topmost one is jumped to.
    if (!selected.empty()) selectFileWithID(selected.front()->fileID);
}

void QVMainController::unitForFragFilesChanged(int64_t unit) {
    defaults().setIntegerForKey(unit, QStringLiteral("unitForFragmentedFiles"));
    if (sizeTableColumn) {
        // Another unit changes the width of the sizes, so the columns are fitted again afterwards.
        sizeTableColumn->dataCell()->setUnit(unit);
        fitMostFragmentedColumns();
    }
    if (mostFragmentedTableView) mostFragmentedTableView->viewport()->update();
}

// ---- Selection ----

namespace {

bool containsFile(const std::vector<QVCatalogObjectRef> &files, const QVCatalogObject &file) {
    return std::any_of(files.begin(), files.end(),
                       [&](const QVCatalogObjectRef &f) { return f->isEqual(&file); });
}

} // namespace

// Adds a file to the selection and marks its blocks, but leaves the table and the panel alone, so
// a caller can add many files and refresh once. A null file is ignored, which lets callers pass a
// failed catalog lookup straight in.
void QVMainController::selectFileNoUpdate(const QVCatalogObjectRef &file) {
    if (!file) return;
    if (!selectedFiles) selectedFiles.emplace();
    // A file already selected changes nothing, not even selectedFilePath.
    if (containsFile(*selectedFiles, *file)) return;
    selectedFilePath = 0;
    blockMap.selectCNID(file->cnid());
    selectedFiles->push_back(file);
}

void QVMainController::selectFile(const QVCatalogObjectRef &file) {
    selectFileNoUpdate(file);
    updateMostFragmentedSelection();
    maybeUpdateFileInfoPanel();
}

// Adds to the selection and doesn't replace it. True means only that a volume was at hand: a CNID
// without a catalog object selects nothing and still returns true.
bool QVMainController::selectFileWithID(uint32_t cnid) {
    const std::shared_ptr<QVHFSVolumeHolder> holder =
        diskController ? diskController->diskVolumeHolder() : nullptr;
    QVHFSVolumeBorrow volume(holder.get());
    if (!volume) return false;
    const QVCatalogObjectRef file = holder->catalog()->catalogObjectForCNID(cnid);
    selectFile(file);
    // The map scrolls only when a single file is selected in all, as with several there is no one
    // place to show. The target is the start of the data fork, or of the resource fork if the data
    // fork has no extents.
    if (selectedFiles && selectedFiles->size() == 1) {
        if (const std::optional<QVExtentRecord> first = firstExtent(*selectedFiles->front())) {
            hoverBlock = uint32_t(first->diskBlock);
            blockMap.scrollToBlock(hoverBlock);
        }
    }
    return true;
}

// The argument must not be a reference to an element of selectedFiles: the erase would destroy or
// overwrite it, and it is used again afterwards for the block map.
void QVMainController::deselectFile(const QVCatalogObjectRef &file) {
    if (!file || !selectedFiles) return;
    const auto found =
        std::find_if(selectedFiles->begin(), selectedFiles->end(),
                     [&](const QVCatalogObjectRef &f) { return f->isEqual(file.get()); });
    if (found == selectedFiles->end()) return;
    selectedFiles->erase(found);
    updateMostFragmentedSelection();
    maybeUpdateFileInfoPanel();
    blockMap.deselectCNID(file->cnid());
}

void QVMainController::deselectFileWithID(uint32_t cnid) {
    if (!selectedFiles) return;
    for (const QVCatalogObjectRef &file : *selectedFiles)
        if (file->cnid() == cnid) {
            // Passes a copy, because deselectFile erases the very element that the loop variable
            // refers to. The erase also invalidates the loop, so the method returns at once.
            deselectFile(QVCatalogObjectRef(file));
            return;
        }
}

// Empties the selection and the block map but leaves the table's rows selected, which
// updateSelectionFromMostFragmented depends on.
void QVMainController::deselectAllFilesNoUpdate() {
    if (selectedFiles) selectedFiles->clear();
    blockMap.deselectAll();
}

void QVMainController::deselectAllFiles() {
    deselectAllFilesNoUpdate();
    updateMostFragmentedSelection();
    maybeUpdateFileInfoPanel();
}

// Carries the selection from the files to the table: the rows whose CNID is among the selected
// files become the table's whole selection. Selected files that aren't in the list have no row and
// are passed over.
void QVMainController::updateMostFragmentedSelection() {
    QSortFilterProxyModel *proxy = arranged(mostFragmentedFilesController);
    if (!proxy || !mostFragmentedTableView) return;
    QItemSelectionModel *selection = mostFragmentedTableView->selectionModel();
    std::set<uint32_t> cnids;
    if (selectedFiles)
        for (const QVCatalogObjectRef &file : *selectedFiles) cnids.insert(file->cnid());
    // Read before the change, so the table scrolls only when a selection appears where there was
    // none. Extending an existing selection doesn't move the view.
    const bool hadSelection = selection->hasSelection();
    QItemSelection rows;
    const std::vector<QVFragmentedItemRef> items = arrangedFragmentedItems();
    for (size_t row = 0; row < items.size(); ++row)
        if (cnids.count(items[row]->fileID))
            rows.select(proxy->index(int(row), 0),
                        proxy->index(int(row), proxy->columnCount() - 1));
    // The table tells of its own changes; this one comes from the files.
    const QSignalBlocker quiet(selection);
    // With the signals blocked, this doesn't call updateSelectionFromMostFragmented, which would
    // call back here without end. The view doesn't hear of the change either, hence the repaint by
    // hand.
    selection->select(rows, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    mostFragmentedTableView->viewport()->update();
    if (!hadSelection && selection->hasSelection())
        mostFragmentedTableView->scrollTo(selection->selectedRows().front());
}

// The opposite direction, run when the user changes the table's selection: the selected rows
// replace the selected files, including files that were chosen elsewhere. Without a volume the
// files can't be looked up, and the former selection stays.
void QVMainController::updateSelectionFromMostFragmented() {
    const std::shared_ptr<QVHFSVolumeHolder> holder =
        diskController ? diskController->diskVolumeHolder() : nullptr;
    QVHFSVolumeBorrow volume(holder.get());
    if (!volume) return;
    const std::shared_ptr<QVHFSCatalog> catalog = holder->catalog();
    // Has to be the variant without updates. deselectAllFiles would clear the table's selection as
    // well, and the loop below would then find no rows to read.
    deselectAllFilesNoUpdate();
    for (const QVFragmentedItemRef &item : selectedFragmentedItems())
        selectFileNoUpdate(catalog->catalogObjectForCNID(item->fileID));
    // Brings the table back in line with the files really selected: a row whose CNID gave no
    // catalog object loses its selection here.
    updateMostFragmentedSelection();
    maybeUpdateFileInfoPanel();
}
