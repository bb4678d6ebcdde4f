// The volume list: disks and volumes from the disk arbitration layer, the
// list's threads, the outline, the selection and the overlays over the
// block map; the authorisation of devices; the file information panel.
#include "app/controller/QVMainController.h"

#include "DiskServices/QVAuthorisationController.h"
#include "InterfaceKit/JTAuthorizationView.h"
#include "InterfaceKit/JTMediaIcon.h"
#include "InterfaceKit/JTNumberWithUnit.h"
#include "InterfaceKit/JTUnitChooser.h"
#include "InterfaceKit/JTUnitTextField.h"
#include "JTApp/JTLog.h"
#include "app/controller/QVFileInfo.h"
#include "app/controller/QVVolumeListModel.h"
#include "app/views/QVColorIndicator.h"
#include "app/views/QVFileExtentsView.h"
#include "app/views/QVMainView.h"
#include "app/views/QVMainWindow.h"
#include "app/views/QVScrollyDiskBlockView.h"
#include "app/views/QVTableCellViews.h"
#include "classification/QVClassificationEngine.h"
#include "engine/controller/QVDiskController.h"
#include "libhfs/hfs_error.h"
#include "volume/QVVolumeHolder.h"

#include <QEvent>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QProgressBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QTableView>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const QString kName = QStringLiteral("Name");
const QString kDevice = QStringLiteral("Device");
const QString kDisk = QStringLiteral("Disk");
const QString kIcon = QStringLiteral("Icon");
// Marks a whole disk by its mere presence, even with an empty list; partitions have "Parent Disk"
// in its place. rowForDisk() and expandAndSelectFirstVolumeRow() rely on this difference.
const QString kChildren = QStringLiteral("Children");
const QString kParentDisk = QStringLiteral("Parent Disk");
const QString kSelectable = QStringLiteral("Selectable");

// The tab names serve as object names of the overlay pages; showOverlay() and needsAuthorisation()
// find a page by comparing them.
const QString kNothingSelectedTab = QStringLiteral("kNothingSelectedTab");
const QString kNotAuthorisedTab = QStringLiteral("kNotAuthorisedTab");
const QString kErrorOpeningVolumeTab = QStringLiteral("kErrorOpeningVolumeTab");

JTDiskPtr diskOf(const QVariantMap &item, const QString &key = kDisk) {
    // An item without the key gives a null pointer, as the header row may, so callers must be
    // ready for one.
    return item.value(key).value<JTDiskPtr>();
}

// Linux keeps 15 bytes of a thread's name.
void nameThread(const char *name) {
    // A longer name would make the call fail and leave the thread's name unchanged. "Volume List
    // Updater" becomes "Volume List Upd".
    pthread_setname_np(pthread_self(), std::string(name).substr(0, 15).c_str());
}

// The home folder of a user account, empty when there is no such user.
QString homeOfUser(const QString &name) {
    // Uses the reentrant lookup because shouldShowDisk() gets here on the list's thread. The
    // strings of the entry lie in the local buffer, so the path is copied out before returning. A
    // failed lookup, including a buffer that is too small, counts as no such user.
    const QByteArray user = name.toLocal8Bit();
    struct passwd entry {};
    struct passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwnam_r(user.constData(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return {};
    return QString::fromLocal8Bit(found->pw_dir);
}

// Keeps the overlays over the whole main view and eats the volume list's
// clicks and keys while its selection may not change.
class VolumeViewsFilter : public QObject {
  public:
    VolumeViewsFilter(QVMainController *controller, QObject *parent)
        : QObject(parent), controller_(controller) {}
    // The watched widgets, kept here: a widget being destroyed still sends
    // events and must not be asked anything then.
    QObject *mainView = nullptr;
    QObject *listViewport = nullptr;

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        // Only follows the new size; the function still returns false, so the main view handles
        // its own resize.
        if (watched == mainView && event->type() == QEvent::Resize && controller_->overlayViews)
            controller_->overlayViews->setGeometry(static_cast<QWidget *>(watched)->rect());
        if (watched == listViewport) {
            switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::KeyPress:
                // Returning true ends the event here. Other events, such as painting and the
                // wheel, pass through, so the list can still be scrolled during a run.
                if (!controller_->selectionShouldChangeInOutlineView()) return true;
                break;
            default:
                break;
            }
        }
        return false;
    }

  private:
    QVMainController *controller_;
};

// The file paths of the panel: one row per path.
class FilePathsModel : public QAbstractTableModel {
  public:
    // Keeps no rows of its own: it reads the controller's filePaths at each request, so the count
    // and the texts come from the same list.
    explicit FilePathsModel(QVMainController *c) : c_(c) {}
    int rowCount(const QModelIndex &parent = {}) const override {
        return parent.isValid() ? 0 : int(c_->filePaths.size());
    }
    int columnCount(const QModelIndex &parent = {}) const override {
        return parent.isValid() ? 0 : 1;
    }
    QVariant data(const QModelIndex &index, int role) const override {
        if (role != Qt::DisplayRole || index.row() >= c_->filePaths.size()) return {};
        return c_->filePaths.at(index.row());
    }
    // The paths have already been replaced in the controller; the empty reset makes the table ask
    // again. updateFileInfoPanelFromInfo() calls it after assigning them.
    void reload() {
        beginResetModel();
        endResetModel();
    }

  private:
    QVMainController *c_;
};

// The class key: each class of the classifier in use with its colour; no
// row can be selected.
class ClassKeyModel : public QAbstractTableModel {
  public:
    // Keeps the class pointers it took at the last reload(), so a change of classifier shows only
    // after reloadClassKeyTable(), and that call is needed before the rows are asked for again.
    explicit ClassKeyModel(QVMainController *c) : c_(c) {}
    int rowCount(const QModelIndex &parent = {}) const override {
        return parent.isValid() ? 0 : int(classes_.size());
    }
    int columnCount(const QModelIndex &parent = {}) const override {
        return parent.isValid() ? 0 : 1;
    }
    QVariant data(const QModelIndex &index, int role) const override {
        if (index.row() >= classes_.size()) return {};
        const QVClassificationClass *cls = classes_.at(index.row());
        if (role == Qt::DisplayRole) return cls->name();
        if (role == Qt::DecorationRole) {
            const QVClassificationColor &k = cls->color();
            return QColor::fromRgbF(k.red, k.green, k.blue, k.alpha);
        }
        return {};
    }
    // Enabled without being selectable, so the rows are drawn normally but cannot be picked.
    Qt::ItemFlags flags(const QModelIndex &) const override { return Qt::ItemIsEnabled; }
    void reload() {
        beginResetModel();
        classes_ = c_->classifier ? c_->classifier->classes() : QList<QVClassificationClass *>();
        endResetModel();
        // The reset dropped the rows' cell views.
        if (QTableView *table = c_->classKeyTableView)
            for (int row = 0; row < rowCount(); ++row)
                table->setIndexWidget(index(row, 0),
                                      c_->tableViewViewForTableColumnRow(table, row));
    }

  private:
    QVMainController *c_;
    QList<QVClassificationClass *> classes_;
};

// Null until installVolumeViews() has made the model, so methods that may run earlier test the
// result.
QVVolumeListModel *listModel(const QVMainController *c) {
    return static_cast<QVVolumeListModel *>(c->volumeListModel);
}

// Every row of the volume list gets its cell view (a new list dropped the
// old ones), drawn selected when its row is.
void installVolumeCellViews(QVMainController *c, const QModelIndex &parent = {}) {
    const QVVolumeListModel *model = listModel(c);
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        // Rows that already have a view are skipped, so a repeated call makes no second widget.
        if (!c->partitionTable->indexWidget(index)) {
            c->outlineViewBugWorkaround = true;
            c->partitionTable->setIndexWidget(
                index, c->outlineViewViewForTableColumnItem(model->item(index)));
            c->outlineViewBugWorkaround = false;
        }
        installVolumeCellViews(c, index);
    }
}

// Walks the rows as installVolumeCellViews() does and copies the selection into each cell's look.
// The header's view is of another type, so the cast passes over it.
void showVolumeCellSelection(QVMainController *c, const QModelIndex &parent = {}) {
    const QVVolumeListModel *model = listModel(c);
    const QItemSelectionModel *selection = c->partitionTable->selectionModel();
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        if (auto *cell =
                dynamic_cast<QVVolumeTableCellView *>(c->partitionTable->indexWidget(index)))
            cell->setBackgroundStyle(selection->isSelected(index) ? QVCellBackgroundStyle::Selected
                                                                  : QVCellBackgroundStyle::Normal);
        showVolumeCellSelection(c, index);
    }
}

// Builds one page with its text centred between two stretches, and returns the label so that the
// caller can reach the page through its parent.
QLabel *makeOverlayPage(QStackedWidget *stack, const QString &tab, const QString &text) {
    auto *page = new QWidget(stack);
    page->setObjectName(tab);
    auto *layout = new QVBoxLayout(page);
    auto *label = new QLabel(text, page);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() + 3);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(0x70, 0x70, 0x70));
    label->setPalette(palette);
    layout->addStretch(1);
    layout->addWidget(label);
    layout->addStretch(1);
    stack->addWidget(page);
    return label;
}

// The volume list's model, delegate and guards, the overlays, the file
// panel's colour swatch and size text, and the side tables' models: made
// once, the first time any of them is needed.
void installVolumeViews(QVMainController *c) {
    // The model's presence marks the work as done, which lets many methods call this freely.
    // Without the table nothing is made, and a later call tries again.
    if (c->volumeListModel || !c->partitionTable) return;
    auto *model = new QVVolumeListModel(c);
    model->setParent(c);
    c->volumeListModel = model;
    c->partitionTable->setModel(model);
    c->partitionTable->setItemDelegate(new QVCellViewRowDelegate(
        [model](const QModelIndex &index) { return model->rowHeight(index); }, c->partitionTable));
    c->partitionTable->setSelectionMode(QAbstractItemView::SingleSelection);
    c->partitionTable->setIconSize(QSize(32, 32));
    c->partitionTable->setIndentation(12);
    // After the view's own reset, which drops the cell views.
    QObject::connect(model, &QAbstractItemModel::modelReset, c, [c] {
        installVolumeCellViews(c);
        showVolumeCellSelection(c);
    });
    // Must follow setModel(), which gives the view a new selection model; a connection made
    // earlier would listen to the old one.
    QObject::connect(c->partitionTable->selectionModel(), &QItemSelectionModel::selectionChanged, c,
                     [c] {
                         showVolumeCellSelection(c);
                         c->outlineViewSelectionDidChange();
                     });
    auto *filter = new VolumeViewsFilter(c, c);
    filter->listViewport = c->partitionTable->viewport();
    c->partitionTable->viewport()->installEventFilter(filter);

    if (c->mainView) {
        auto *stack = new QStackedWidget(c->mainView);
        stack->setObjectName(QStringLiteral("Overlays"));
        stack->setAutoFillBackground(true);
        makeOverlayPage(stack, kNothingSelectedTab, QStringLiteral("No Volume Selected"));
        QLabel *notAuthorised = makeOverlayPage(
            stack, kNotAuthorisedTab,
            QStringLiteral("Korvane needs an administrator's permission to read this volume.\n"
                           "Click the lock to authorise it."));
        auto *lock = new JTAuthorizationView(notAuthorised->parentWidget());
        // The page's layout holds a stretch at 0, the label at 1 and a stretch at 2, so inserting
        // at 2 puts the lock right below the text and above the lower stretch.
        static_cast<QVBoxLayout *>(notAuthorised->parentWidget()->layout())
            ->insertWidget(2, lock, 0, Qt::AlignHCenter);
        // Unlocking it reads the volume.
        lock->setDelegate(c);
        // A lock view set by someone else is kept; showNotAuthorisedView() works on whichever
        // lockView names.
        if (!c->lockView) c->lockView = lock;
        makeOverlayPage(stack, kErrorOpeningVolumeTab,
                        QStringLiteral("Korvane was unable to open the selected volume."));
        stack->setGeometry(c->mainView->rect());
        stack->hide();
        c->overlayViews = stack;
        filter->mainView = c->mainView;
        c->mainView->installEventFilter(filter);
    }

    // The class colour swatch beside the class name, and a text in place
    // of the size field for values that are not sizes.
    if (auto *form =
            c->fileInfoPane ? qobject_cast<QFormLayout *>(c->fileInfoPane->layout()) : nullptr) {
        // Puts a box in the place of a form field, and lets the caller fill the box with that
        // field and a companion. A field that is not in the form is left alone.
        auto replaceField = [form](QWidget *field, const std::function<void(QHBoxLayout *)> &add) {
            int row = -1;
            QFormLayout::ItemRole role;
            form->getWidgetPosition(field, &row, &role);
            if (row < 0) return;
            auto *box = new QWidget(form->parentWidget());
            auto *layout = new QHBoxLayout(box);
            layout->setContentsMargins(0, 0, 0, 0);
            // Only takes the field out of the layout and does not delete it. The cell has to be
            // empty before setWidget(), since a form layout refuses a second widget there.
            form->removeWidget(field);
            add(layout);
            form->setWidget(row, QFormLayout::FieldRole, box);
        };
        if (!c->fileClassColorIndicator && c->fileClassField) {
            auto *swatch = new QVColorIndicator;
            swatch->setObjectName(QStringLiteral("ClassColour"));
            swatch->setFixedSize(14, 14);
            c->fileClassColorIndicator = swatch;
            replaceField(c->fileClassField, [c, swatch](QHBoxLayout *layout) {
                layout->addWidget(swatch);
                layout->addWidget(c->fileClassField, 1);
            });
        }
        if (!c->fileExtentsView) {
            // The shown file's extents, from its first block at the top.
            c->fileExtentsView = new QVFileExtentsView(form->parentWidget());
            c->fileExtentsView->setObjectName(QStringLiteral("FileExtents"));
            c->fileExtentsView->setFixedSize(24, 96);
            form->addRow(QStringLiteral("Extents:"), c->fileExtentsView);
        }
        // Sets the units only where the field has none yet, and fills the controller's own list
        // first if that is empty too.
        if (c->fileSizeField && c->fileSizeField->unitInformation().isEmpty()) {
            // The sizes' units, as the size column shows them.
            if (c->unitInformation.isEmpty())
                c->unitInformation = JTUnitChooser::standardUnitInformationWithIECUnits(false);
            c->fileSizeField->setUnitInformation(c->unitInformation);
        }
        if (!c->fileSizeTextField && c->fileSizeField) {
            c->fileSizeTextField = new QLabel;
            // Starts hidden: of the size field and this text one is shown at a time, and
            // updateFileInfoPanelFromInfo() switches between them.
            c->fileSizeTextField->hide();
            replaceField(c->fileSizeField, [c](QHBoxLayout *layout) {
                layout->addWidget(c->fileSizeField, 1);
                layout->addWidget(c->fileSizeTextField, 1);
            });
        }
    }
    if (c->filePathsTable && !c->filePathsTable->model()) {
        auto *paths = new FilePathsModel(c);
        paths->setParent(c);
        c->filePathsTable->setModel(paths);
        c->filePathsTable->horizontalHeader()->hide();
        c->filePathsTable->horizontalHeader()->setStretchLastSection(true);
        c->filePathsTable->verticalHeader()->hide();
    }
    if (c->classKeyTableView && !c->classKeyTableView->model()) {
        auto *key = new ClassKeyModel(c);
        key->setParent(c);
        c->classKeyTableView->setModel(key);
        c->classKeyTableView->setItemDelegate(new QVCellViewRowDelegate(
            [](const QModelIndex &) { return 20; }, c->classKeyTableView));
        c->classKeyTableView->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
        c->classKeyTableView->setShowGrid(false);
        c->classKeyTableView->horizontalHeader()->setStretchLastSection(true);
        c->classKeyTableView->setSelectionMode(QAbstractItemView::NoSelection);
        // Comes after setModel(), because the cell views can be attached only to rows of the
        // table's own model.
        key->reload();
    }
}

// The title for the selected disk, wrapped in test mode.
QString windowTitleFor(QVMainController *c) {
    QString title = QStringLiteral("Korvane");
    if (const JTDiskPtr &disk = c->selectedDisk) {
        QString volume = disk->volumeName();
        if (volume.isEmpty()) volume = disk->bestName();
        title = c->runningFromCD()
                    ? QStringLiteral("Korvane — %1").arg(disk->diskDeviceName())
                    : QStringLiteral("Korvane — %1 — %2").arg(volume, disk->diskDeviceName());
    }
    if (hfs_get_options() & HFS_OPTION_TEST_MODE)
        title = QStringLiteral("** TEST MODE ** TEST MODE ** ") + title +
                QStringLiteral(" ** TEST MODE ** TEST MODE **");
    return title;
}

// The index of the first row (or the last, when `last`) whose disk is
// DISK and, when `volumesOnly`, that has no "Children".
QModelIndex rowForDisk(QVMainController *c, const JTDiskPtr &disk, bool volumesOnly, bool last) {
    QModelIndex found;
    const QVVolumeListModel *model = listModel(c);
    for (QModelIndex i = model->headerIndex(); i.isValid(); i = c->partitionTable->indexBelow(i)) {
        const QVariantMap item = model->item(i);
        if (diskOf(item) != disk || (volumesOnly && item.contains(kChildren))) continue;
        found = i;
        if (!last) break;
    }
    return found;
}

// The disk arbitration thread reads the selected disk under the list's lock.
std::unique_lock<std::mutex> selectedDiskGuard(QVMainController *c) {
    return c->volumeListLock ? std::unique_lock<std::mutex>(c->volumeListLock->mutex)
                             : std::unique_lock<std::mutex>();
}

void selectRow(QVMainController *c, const QModelIndex &index) {
    // This sends selectionChanged, and so leads into outlineViewSelectionDidChange() unless
    // volumeListChanging is set.
    c->partitionTable->selectionModel()->setCurrentIndex(index,
                                                         QItemSelectionModel::ClearAndSelect);
}

} // namespace

// Orders device names as people read them: "disk2s1" comes before "disk10s1", because the digit
// runs 2 and 10 compare by length first. volumeListForDisks() sorts by it.
int QVCompareNumerically(const QString &a, const QString &b) {
    const qsizetype na = a.size(), nb = b.size();
    qsizetype i = 0, j = 0;
    while (i < na && j < nb) {
        const QChar ca = a[i], cb = b[j];
        if (ca.isDigit() && cb.isDigit()) {
            // Runs of digits compare by value: without leading zeros the
            // longer run is the larger, equal lengths compare digit by digit.
            qsizetype si = i, sj = j;
            while (si < na && a[si] == QLatin1Char('0')) ++si;
            while (sj < nb && b[sj] == QLatin1Char('0')) ++sj;
            qsizetype ei = si, ej = sj;
            while (ei < na && a[ei].isDigit()) ++ei;
            while (ej < nb && b[ej].isDigit()) ++ej;
            // "007" against "12" leaves 7 against 12, one digit against two, so the first is
            // smaller. Runs of zeros alone leave nothing on either side and count as equal.
            if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
            for (qsizetype k = 0; k < ei - si; ++k)
                if (a[si + k] != b[sj + k]) return a[si + k] < b[sj + k] ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    // The name that ends first comes first, so "disk1" stands before "disk1s1", and a whole disk
    // before its partitions.
    if (i < na) return 1;
    if (j < nb) return -1;
    // Reached when both names ran out together, as with "disk02" and "disk2". The plain comparison
    // then decides, so only identical names compare as equal.
    return QString::compare(a, b);
}

// ---- disk arbitration (the layer's thread)

unsigned QVMainController::respondsTo() const {
    // Names the three kinds of notice handled by the methods that follow.
    return kDiskAppeared | kDiskDisappeared | kPropertiesChanged;
}

void QVMainController::diskArbitrationDiskAppeared(JTDiskArbitration *, const JTDiskPtr &disk) {
    if (!volumeListLock || !disk) return;
    // The list's thread copies the disks under this same lock. Condition 1 tells it that there is
    // something to rebuild.
    std::lock_guard<std::mutex> g(volumeListLock->mutex);
    disks->push_back(disk);
    volumeListLock->condition = 1;
    volumeListLock->changed.notify_all();
}

void QVMainController::diskArbitrationDiskDisappeared(JTDiskArbitration *, const JTDiskPtr &disk) {
    if (!volumeListLock || !disk) return;
    const QString name = disk->mediaBSDName();
    std::lock_guard<std::mutex> g(volumeListLock->mutex);
    // Compares names rather than pointers, so the entry goes even when the layer hands over
    // another object for the same device.
    std::erase_if(*disks, [&](const JTDiskPtr &d) { return d->mediaBSDName() == name; });
    volumeListLock->condition = 1;
    volumeListLock->changed.notify_all();
}

void QVMainController::diskArbitrationDiskPropertiesChanged(JTDiskArbitration *,
                                                            const JTDiskPtr &disk,
                                                            const QStringList &keys) {
    if (!volumeListLock || !disk) return;
    const QString name = disk->mediaBSDName();
    bool selected = false;
    {
        std::lock_guard<std::mutex> g(volumeListLock->mutex);
        for (const JTDiskPtr &d : *disks) {
            if (d->mediaBSDName() != name) continue;
            d->flushCachedInformation();
            // Compared while the lock is held, because the main thread replaces selectedDisk under
            // it.
            selected |= d == selectedDisk;
        }
        volumeListLock->condition = 1;
        volumeListLock->changed.notify_all();
    }
    if (!selected) return;
    // A new name, icon or mount point is still the same volume.
    const bool other = std::any_of(keys.begin(), keys.end(), [](const QString &key) {
        return key != QLatin1String(diskarb::kDADiskDescriptionVolumeNameKey) &&
               key != QLatin1String(diskarb::kDADiskDescriptionMediaIconKey) &&
               key != QLatin1String(diskarb::kDADiskDescriptionVolumePathKey);
    });
    if (!other) return;
    // This runs on the layer's thread, and widgets may be touched only on the main one. Whether
    // the selection may change is asked there, as a run may have started before the queued call is
    // reached.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!partitionTable || !volumeListModel || !selectionShouldChangeInOutlineView())
                return;
            partitionTable->clearSelection();
            // Clearing a selection already leads here by signal; this call covers the case where
            // no row was selected. A repeat does no harm, since setSelectedDisk() ignores an
            // unchanged disk.
            outlineViewSelectionDidChange();
        },
        Qt::QueuedConnection);
}

// ---- the list's threads

void QVMainController::startVolumeListUpdater() {
    // A joinable thread means the updater was already started, so a second call does nothing.
    if (volumeListThread_.joinable() || !volumeListLock) return;
    if (!volumeIconLock) volumeIconLock = std::make_unique<QVConditionLock>(0);
    // Both this flag and the icon lock must be ready before the thread starts, as it uses them at
    // once.
    stopVolumeThreads_ = false;
    volumeListThread_ = std::thread([this] { updateVolumeListThread(); });
}

void QVMainController::stopVolumeListThreads() {
    // The flag is raised first, and each mutex is taken before notifying. A thread is then either
    // still going to test the flag or already asleep and woken, so the wake-up cannot fall in
    // between and be lost.
    stopVolumeThreads_ = true;
    for (QVConditionLock *lock : {volumeListLock.get(), volumeIconLock.get()}) {
        if (!lock) continue;
        std::lock_guard<std::mutex> g(lock->mutex);
        lock->changed.notify_all();
    }
    if (volumeListThread_.joinable()) volumeListThread_.join();
    // Started by the list thread, which has ended.
    if (volumeIconThread_.joinable()) volumeIconThread_.join();
}

// Waits for a change, gathers further ones for 100 ms, builds the list from a copy of the disks,
// gives the icons up to a second, and sends the result to the main thread. Each wait also ends
// when stopVolumeListThreads() raises the flag.
void QVMainController::updateVolumeListThread() {
    nameThread("Volume List Updater");
    // Serves the icons this thread asks for; joined after this thread.
    volumeIconThread_ = std::thread([this] { volumeIconThread(); });
    for (;;) {
        std::unique_lock<std::mutex> l(volumeListLock->mutex);
        volumeListLock->changed.wait(
            l, [this] { return volumeListLock->condition == 1 || stopVolumeThreads_; });
        // A burst of changes is taken in one pass.
        if (volumeListLock->changed.wait_for(l, 100ms,
                                             [this] { return stopVolumeThreads_.load(); }))
            return;
        // The copy and the cleared condition belong under one lock: a disk that arrives afterwards
        // sets the condition again and gets a pass of its own.
        std::vector<JTDiskPtr> current = *disks;
        volumeListLock->condition = 0;
        // Has to be released before building. volumeIconForDisk() takes the icon lock, while
        // volumeIconThread() takes this lock with the icon lock held; keeping it here could leave
        // the two threads waiting for each other.
        l.unlock();

        const QVariantList list = volumeListForDisks(current);

        {
            std::unique_lock<std::mutex> icons(volumeIconLock->mutex);
            // Condition 0 means that all icons asked for are there. After one second the list goes
            // out with the plain icons, and volumeIconThread() asks for another pass when the late
            // ones arrive.
            volumeIconLock->changed.wait_for(
                icons, 1s, [this] { return volumeIconLock->condition == 0 || stopVolumeThreads_; });
        }
        if (stopVolumeThreads_) return;
        QMetaObject::invokeMethod(
            this, [this, list] { setVolumeList(list); }, Qt::QueuedConnection);
    }
}

// Holds the icon lock except while an icon is being fetched, so the list's thread can add requests
// meanwhile.
void QVMainController::volumeIconThread() {
    nameThread("Volume Icons");
    QVConditionLock &lock = *volumeIconLock;
    std::unique_lock<std::mutex> l(lock.mutex);
    for (;;) {
        lock.changed.wait(l, [&] { return lock.condition == 1 || stopVolumeThreads_; });
        if (stopVolumeThreads_) return;
        while (!iconsRequired.empty() && !stopVolumeThreads_) {
            // Copied before the entry is erased, because the disk is still needed once the lock is
            // released.
            const JTDiskPtr disk = *iconsRequired.begin();
            iconsRequired.erase(iconsRequired.begin());
            l.unlock();
            QImage icon;
            // The service is asked first; a missing service or a null picture falls back to the
            // disk's own media icon.
            if (const auto &fetch = QVAppServices::shared().volumeIcon) icon = fetch(disk);
            icon = icon.isNull() ? disk->mediaIconOfSize32By32() : JTMediaIcon::sized32By32(icon);
            l.lock();
            // setVolumeList() swaps the icons out and leaves this empty, which shows that the list
            // went out before this icon was ready.
            if (!volumeIcons) {
                // A list was installed meanwhile: build again with the icons.
                volumeIcons.emplace();
                std::lock_guard<std::mutex> g(volumeListLock->mutex);
                volumeListLock->condition = 1;
                volumeListLock->changed.notify_all();
            }
            (*volumeIcons)[disk] = icon;
        }
        // Releases updateVolumeListThread() from its wait for the icons.
        lock.condition = 0;
        lock.changed.notify_all();
    }
}

// The order matters beyond its looks: a whole disk sorts directly before its partitions, and
// processDiskForVolumeList() looks for a partition's parent only at the end of the list.
QVariantList QVMainController::volumeListForDisks(const std::vector<JTDiskPtr> &all) {
    std::vector<std::pair<QString, JTDiskPtr>> named;
    named.reserve(all.size());
    for (const JTDiskPtr &d : all)
        if (d) named.emplace_back(d->mediaBSDName(), d);
    // The names were read once into pairs, so sorting does not ask the disks again at each
    // comparison.
    std::stable_sort(named.begin(), named.end(), [](const auto &a, const auto &b) {
        return QVCompareNumerically(a.first, b.first) < 0;
    });
    QVariantList list;
    for (const auto &[name, disk] : named) processDiskForVolumeList(disk, list);
    // Disks that went take their whole disks with them.
    std::erase_if(wholeDisks_, [](const auto &entry) { return !entry.first->visible(); });
    // Drops a whole disk that has no partition to show and cannot be selected itself. One that is
    // a volume in its own right stays, even without children.
    list.removeIf([](const QVariant &v) {
        const QVariantMap item = v.toMap();
        return item.value(kChildren).toList().isEmpty() && !item.value(kSelectable).toBool();
    });
    return list;
}

// Adds one disk to the list and returns its item, or an empty map when the disk was left out.
// Whole disks go in at the top level, partitions under the last top item.
QVariantMap QVMainController::processDiskForVolumeList(const JTDiskPtr &disk, QVariantList &list) {
    // A disk without a name has no place in the list.
    if (!disk || disk->mediaBSDName().isEmpty()) return {};
    if (disk->mediaIsWhole()) {
        QVariantMap item = infoForDiskParent(disk, nullptr);
        list.append(item);
        return item;
    }
    if (!shouldShowDisk(disk)) return {};
    // A partition's whole disk follows from its name; the layer's answer is
    // kept while that disk is present, as asking costs a walk of all disks.
    JTDiskPtr whole;
    // The kept answer counts only while that whole disk is still visible; otherwise the layer is
    // asked again and the entry replaced.
    if (auto known = wholeDisks_.find(disk); known != wholeDisks_.end() && known->second->visible())
        whole = known->second;
    else if ((whole = disk->wholeDisk()))
        wholeDisks_[disk] = whole;
    // Ensures that the call below gets a whole disk, which is appended directly, so the recursion
    // goes one level deep at most.
    if (!whole || whole == disk || !whole->mediaIsWhole()) return {};
    // The parent is added here when the list does not end with it, as happens when the layer
    // reported a partition but not its whole disk.
    if (list.isEmpty() || diskOf(list.last().toMap()) != whole)
        if (processDiskForVolumeList(whole, list).isEmpty()) return {};
    // Passes true because shouldShowDisk() was already asked above, which saves a second round of
    // questions.
    QVariantMap item = infoForDiskParentShown(disk, whole, true);
    // Maps and lists in a QVariant come out as copies, so the changed children go back into the
    // parent and the parent back into the list; without that the new partition would be lost.
    QVariantMap parent = list.last().toMap();
    QVariantList children = parent.value(kChildren).toList();
    children.append(item);
    parent.insert(kChildren, children);
    list.last() = parent;
    return item;
}

QVariantMap QVMainController::infoForDiskParent(const JTDiskPtr &disk, const JTDiskPtr &parent) {
    return infoForDiskParentShown(disk, parent, shouldShowDisk(disk));
}

// Builds the map behind one row. A null parent means a whole disk, which gets an empty "Children"
// list to be filled later; otherwise the parent is recorded.
QVariantMap QVMainController::infoForDiskParentShown(const JTDiskPtr &disk, const JTDiskPtr &parent,
                                                     bool shown) {
    QString name = disk->volumeName();
    if (name.isEmpty()) name = disk->bestName();
    QVariantMap item{{kName, name.isNull() ? QString(QStringLiteral("")) : name},
                     {kDevice, disk->diskDeviceName()},
                     {kDisk, QVariant::fromValue(disk)},
                     {kIcon, volumeIconForDisk(disk)},
                     {kSelectable, shown}};
    if (parent)
        item.insert(kParentDisk, QVariant::fromValue(parent));
    else
        item.insert(kChildren, QVariantList());
    return item;
}

// The refusals come first and override what follows. Snapshot devices are then accepted before the
// question about HFS, and a volume that is not browsable has one last chance as a user's home.
bool QVMainController::shouldShowDisk(const JTDiskPtr &disk) {
    const QString content = disk->mediaContent();
    if (content == QLatin1String("Apple_Boot") ||
        content.compare(QLatin1String("426F6F74-0000-11AA-AA11-00306543ECAC"),
                        Qt::CaseInsensitive) == 0)
        return false;
    if (hideRootVolume() && disk->isMountedAtRoot()) return false;
    if (runningFromCD() && disk->isDiskImage()) return false;
    if (snapshotMode() && !disk->mediaIsLeaf()) return false;
    if (disk->isSnapshotDevice()) return true;
    if (!disk->mightContainKind(QStringLiteral("hfs"))) return false;
    if (disk->isBrowsable()) return true;
    // A user's home volume: mounted at that user's home, named after it.
    const QString name = disk->volumeName(), path = disk->volumePath();
    // The cheap comparison of names spares most volumes the account lookup. A volume "guest"
    // mounted at /home/guest passes, and is shown if the account guest has that very home; mounted
    // at /mnt/guest it passes here but fails below.
    if (name.isEmpty() || path.isEmpty() || QFileInfo(path).fileName() != name) return false;
    const QString home = homeOfUser(name);
    return !home.isEmpty() && home == path;
}

// Answers at once with what is known and leaves the fetching to volumeIconThread(). Whole disks
// use their media icon and are never queued.
QImage QVMainController::volumeIconForDisk(const JTDiskPtr &disk) {
    if (disk->mediaIsWhole()) return disk->mediaIconOfSize32By32();
    if (!volumeIconLock) volumeIconLock = std::make_unique<QVConditionLock>(0);
    {
        std::lock_guard<std::mutex> g(volumeIconLock->mutex);
        if (volumeIcons)
            if (auto found = volumeIcons->find(disk); found != volumeIcons->end())
                return found->second;
        // Marks that a list is being built and has not yet taken its icons, so an icon that
        // arrives in time does not cause another pass.
        if (!volumeIcons) volumeIcons.emplace();
        iconsRequired.insert(disk);
        volumeIconLock->condition = 1;
        volumeIconLock->changed.notify_all();
    }
    return disk->mediaIconOfSize32By32();
}

// ---- the outline (main thread)

void QVMainController::setVolumeList(const QVariantList &arrived) {
    // A copy: the list may be the one kept during a run, which is dropped below.
    const QVariantList list = arrived;
    ++volumeListsReceived;
    // Only the latest list is kept during a run, each new one replacing the one before.
    if (weAreBusy) {
        newVolumeList = list; // installed at the end of the run
        return;
    }
    installVolumeViews(this);
    QVVolumeListModel *model = listModel(this);
    if (!model) return;
    if (volumeListProgressIndicator) volumeListProgressIndicator->hide();
    partitionTable->show();

    newVolumeList.reset();
    // Remembered by disk, since the row indexes do not outlive the reload. Disks new to the list
    // are not in the set and so appear opened.
    std::set<JTDiskPtr> collapsed;
    const QModelIndex header = model->headerIndex();
    for (int row = 0; row < model->rowCount(header); ++row) {
        const QModelIndex index = model->index(row, 0, header);
        const QVariantMap item = model->item(index);
        if (!item.value(kChildren).toList().isEmpty() && !partitionTable->isExpanded(index))
            collapsed.insert(diskOf(item));
    }

    // While this is set, outlineViewSelectionDidChange() ignores the clearing and selecting below,
    // so that a refreshed list does not read the volume again. It also lets rows open.
    volumeListChanging = true;
    QVariantList installed = list;
    if (volumeIconLock) {
        std::optional<std::map<JTDiskPtr, QImage>> icons;
        {
            std::lock_guard<std::mutex> g(volumeIconLock->mutex);
            // Taking the icons leaves volumeIcons empty, which is how volumeIconThread() learns
            // that later icons need another pass. The lock is held for the swap only.
            icons.swap(volumeIcons);
        }
        // Only children are given new icons, because whole disks never ask for one. As the maps
        // are copies, each changed level is written back.
        if (icons)
            for (QVariant &top : installed) {
                QVariantMap item = top.toMap();
                QVariantList children = item.value(kChildren).toList();
                for (QVariant &child : children) {
                    QVariantMap c = child.toMap();
                    if (auto found = icons->find(diskOf(c)); found != icons->end()) {
                        c.insert(kIcon, found->second);
                        child = c;
                    }
                }
                item.insert(kChildren, children);
                top = item;
            }
    }

    model->beginReload();
    // Replaced between beginReload() and endReload(), so the views are told of the change around
    // it; the reset then puts in new cell views.
    visibleVolumeList = installed;
    model->endReload();
    partitionTable->expand(header);
    for (int row = 0; row < model->rowCount(header); ++row) {
        const QModelIndex index = model->index(row, 0, header);
        if (!collapsed.count(diskOf(model->item(index)))) partitionTable->expand(index);
    }

    partitionTable->clearSelection();
    // The last matching row is taken, so a partition's row wins over an earlier one for the same
    // disk.
    const QModelIndex selected =
        selectedDisk ? rowForDisk(this, selectedDisk, false, true) : QModelIndex();
    if (selected.isValid()) selectRow(this, selected);
    volumeListChanging = false;
    // The selected disk is still there, so nothing about the open volume changes and the steps
    // below are skipped.
    if (selected.isValid()) return;

    if (selectedDisk) {
        JTLog("Didn't find disk %s", qUtf8Printable(selectedDisk->description()));
        const QList<QVariantMap> rows = outlineRows();
        for (int row = 0; row < rows.size(); ++row) {
            const JTDiskPtr disk = diskOf(rows[row]);
            JTLog("  %lu: %s", static_cast<unsigned long>(row),
                  disk ? qUtf8Printable(disk->description()) : "(null)");
        }
        {
            // The inner block keeps the lock to this one change, so it is free again before the
            // window is touched.
            std::unique_lock<std::mutex> g = selectedDiskGuard(this);
            selectedDisk.reset();
        }
        mainWindow->setWindowTitle(windowTitleFor(this));
    }
    // Reached when the selected disk has gone, and also when none was selected; either way the
    // views are brought to the state without a volume.
    showNothingSelectedViewWithAnimation(true);
    ++volumeReadsRequested;
    readSelectedVolume();
    validateVisibleToolbarItems();
}

QList<QVariantMap> QVMainController::outlineRows() const {
    QList<QVariantMap> rows;
    const QVVolumeListModel *model = listModel(this);
    if (!model) return rows;
    // Follows the rows as they stand open in the view, from the header down, so children of closed
    // disks are missing from the result.
    for (QModelIndex i = model->headerIndex(); i.isValid(); i = partitionTable->indexBelow(i))
        rows.append(model->item(i));
    return rows;
}

// Walks the rows from the top, reading on as opened rows add rows: opens the
// header and the rows with children, selects the first selectable row.
void QVMainController::expandAndSelectFirstVolumeRow() {
    installVolumeViews(this);
    const QVVolumeListModel *model = listModel(this);
    if (!model) return;
    bool selected = false;
    for (QModelIndex i = model->headerIndex(); i.isValid(); i = partitionTable->indexBelow(i)) {
        const QVariantMap item = model->item(i);
        if (QVVolumeListModel::isHeader(item) || item.contains(kChildren)) {
            // Opened before the loop moves on, since indexBelow() then steps into the new children
            // rather than past them.
            partitionTable->expand(i);
        } else if (!selected && item.value(kSelectable).toBool()) {
            // Rows with "Children" never get here, so a whole disk is not chosen even if it is
            // selectable.
            selectRow(this, i);
            selected = true;
        }
    }
}

// The selection stays fixed from the moment a run is asked for. The event filter and the notice of
// changed properties ask this too.
bool QVMainController::selectionShouldChangeInOutlineView() const {
    return !weAreBusy && !waitingToGo;
}

bool QVMainController::outlineViewShouldExpandItem(const QVariantMap &) const {
    // A list being installed may open its rows even while a run is waiting to start.
    return volumeListChanging || (!weAreBusy && !waitingToGo);
}

bool QVMainController::outlineViewShouldCollapseItem(const QVariantMap &) const {
    return !weAreBusy && !waitingToGo;
}

bool QVMainController::outlineViewShouldSelectItem(const QVariantMap &item) const {
    return item.value(kSelectable).toBool();
}

// Returns a new widget, which installVolumeCellViews() hands over to the table. Disks that cannot
// be selected get a dimmed icon.
QWidget *QVMainController::outlineViewViewForTableColumnItem(const QVariantMap &item) {
    if (QVVolumeListModel::isHeader(item))
        return new QVHeaderTableCellView(QStringLiteral("Volumes"));
    auto *cell = new QVVolumeTableCellView;
    const bool selectable = item.value(kSelectable).toBool();
    const QImage icon = item.value(kIcon).value<QImage>();
    cell->setItem(selectable ? icon : QVDimmedIcon(icon), item.value(kName).toString(),
                  item.value(kDevice).toString(), selectable);
    return cell;
}

QWidget *QVMainController::tableViewViewForTableColumnRow(QTableView *table, int row) {
    // Answers null for another table, without a classifier and for a row out of range;
    // setIndexWidget() takes null as no widget.
    if (table != classKeyTableView || !classifier) return nullptr;
    const QList<QVClassificationClass *> classes = classifier->classes();
    if (row < 0 || row >= classes.size()) return nullptr;
    auto *cell = new QVKeyTableCellView;
    const QVClassificationColor &k = classes[row]->color();
    cell->colorIndicator()->setColor(QColor::fromRgbF(k.red, k.green, k.blue, k.alpha));
    cell->textField()->setText(classes[row]->name());
    return cell;
}

void QVMainController::outlineViewSelectionDidChange() {
    if (volumeListChanging || !volumeListModel) return;
    const QModelIndexList rows = partitionTable->selectionModel()->selectedRows();
    // An empty selection becomes a null disk, which setSelectedDisk() treats as nothing selected.
    setSelectedDisk(rows.isEmpty() ? nullptr : diskOf(listModel(this)->item(rows.first())));
}

// Sets the disk before it touches the list's selection. Changing the selection leads back here
// through outlineViewSelectionDidChange(), and that inner call then finds the same disk and
// returns at the first line. In the other order the volume would be read twice.
void QVMainController::setSelectedDisk(const JTDiskPtr &disk) {
    if (disk == selectedDisk) return;
    installVolumeViews(this);
    {
        std::unique_lock<std::mutex> g = selectedDiskGuard(this);
        selectedDisk = disk;
    }
    mainWindow->setWindowTitle(windowTitleFor(this));
    if (!disk) {
        showNothingSelectedViewWithAnimation(true);
        if (partitionTable->selectionModel()->hasSelection()) partitionTable->clearSelection();
    } else {
        if (scrollyBlockView) scrollyBlockView->setFocus();
        const QModelIndexList current = partitionTable->selectionModel()->selectedRows();
        // Nothing is selected again when the row is already right, as it is when the call came
        // from a click in the list.
        if (current.isEmpty() || diskOf(listModel(this)->item(current.first())) != disk) {
            QModelIndex row = rowForDisk(this, disk, true, false);
            if (!row.isValid()) {
                // The row may lie under a closed disk, where the first search cannot see it.
                partitionTable->expandAll();
                row = rowForDisk(this, disk, true, false);
            }
            if (row.isValid()) selectRow(this, row);
        }
        // Refreshes the debug window once it is shown.
        if (!debugInfoTimer) {
            debugInfoTimer = new QTimer(this);
            debugInfoTimer->setInterval(1000);
            connect(debugInfoTimer, &QTimer::timeout, this, [this] { updateDebugInfo(); });
        }
        if (!debugInfoTimer->isActive()) debugInfoTimer->start();
    }
    // No file of another volume stays selected.
    if (selectedFiles) selectedFiles->clear();
    // Cleared before the panel is updated, because updateFileInfoPanel() prefers the hovered file
    // and would go on showing one from the volume just left.
    hoveringOverFile = false;
    updateFileInfoPanel();
    ++volumeReadsRequested;
    readSelectedVolume();
    validateVisibleToolbarItems();
}

// ---- overlays

void QVMainController::showMainView() {
    installVolumeViews(this);
    if (overlayViews) overlayViews->hide();
}

// Over the block map; the main view fades it in once it is in place.
static void showOverlay(QVMainController *c, const QString &tab) {
    if (!c->overlayViews) return;
    // The page is found by its object name; the order in which the pages were made does not
    // matter.
    for (int i = 0; i < c->overlayViews->count(); ++i)
        if (c->overlayViews->widget(i)->objectName() == tab) c->overlayViews->setCurrentIndex(i);
    // Sized to the main view at each showing, then raised above the widgets beside it.
    c->overlayViews->setGeometry(c->mainView->rect());
    c->overlayViews->show();
    c->overlayViews->raise();
}

void QVMainController::showNothingSelectedViewWithAnimation(bool) {
    // The toggle below is called only when the list's pane is hidden, since otherwise it would
    // hide a list that is showing.
    installVolumeViews(this);
    // The volume list comes back, by its own toggle (which gives it its
    // kept width, at least the minimum), so that a volume can be chosen.
    if (horizSplitView && horizSplitView->count() > 1 && horizSplitView->widget(0)->isHidden())
        toggleShowHideVolumes();
    showOverlay(this, kNothingSelectedTab);
}

void QVMainController::showNotAuthorisedView() {
    installVolumeViews(this);
    if (auto *lock = dynamic_cast<JTAuthorizationView *>(lockView)) {
        const QString raw = selectedDisk ? selectedDisk->rawDiskDeviceName() : QString();
        // Without a raw device there is no right to ask for, so the lock is hidden. Otherwise the
        // right is made of a fixed beginning and the raw device's path, and updateStatus() runs
        // once that text is set.
        lock->setVisible(!raw.isEmpty());
        if (!raw.isEmpty()) lock->setString(("sys.openfile.read." + raw).toUtf8().constData());
        lock->updateStatus();
    }
    showOverlay(this, kNotAuthorisedTab);
}

bool QVMainController::needsAuthorisation() const {
    // No flag of its own: the answer is which page the overlays have as current, so it is false
    // before they are made.
    return overlayViews && overlayViews->currentWidget() &&
           overlayViews->currentWidget()->objectName() == kNotAuthorisedTab;
}

void QVMainController::showErrorOpeningVolumeView() {
    installVolumeViews(this);
    showOverlay(this, kErrorOpeningVolumeTab);
}

// ---- device authorisation

int QVMainController::authOpenFileWritableInteractive(const QString &path, bool writable,
                                                      bool interactive) {
    const QByteArray name = path.toLocal8Bit();
    int fd = ::open(name.constData(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd >= 0) return fd;
    // Kept at once, because later calls, logging among them, may change errno.
    int error = errno;
    if (error != EPERM && error != EACCES) {
        JTLog("unexpected error %d whilst trying to open \"%s\".", error, name.constData());
        errno = error;
        return -1;
    }
    // Without a controller fd stays negative, and the error of the plain open is the one reported.
    if (authController)
        fd = writable ? authController->fdForWriteAccessToDiskAllowInteraction(path, interactive)
                      : authController->fdForReadAccessToDiskAllowInteraction(path, interactive);
    if (fd >= 0) {
        std::lock_guard<std::mutex> g(authorizedDisksLock);
        // Only access gained through the controller is recorded; a device that opens plainly needs
        // no authorisation and is not added.
        if (authorizedDisks) authorizedDisks->insert(path);
        return fd;
    }
    if (authController) error = errno;
    // A refusal with EACCES is an ordinary answer to a silent attempt and is not logged; neither
    // are failures after the user was asked.
    if (!interactive && error != EACCES)
        JTLog("unable to gain access to \"%s\" (error %d).", name.constData(), error);
    // Set again after the logging, so that the caller sees the error of the open.
    errno = error;
    return -1;
}

// Gains access without opening anything. The path is recorded whether reading or writing was
// granted, so haveAuthorisedAccessFor() does not tell the two apart.
bool QVMainController::authoriseAccessToForWritingInteractive(const QString &path, bool forWriting,
                                                              bool interactive) {
    if (!authController) return false;
    const bool granted =
        forWriting ? authController->authoriseWriteAccessForDiskAllowInteraction(path, interactive)
                   : authController->authoriseReadAccessForDiskAllowInteraction(path, interactive);
    if (granted) {
        std::lock_guard<std::mutex> g(authorizedDisksLock);
        if (authorizedDisks) authorizedDisks->insert(path);
    }
    return granted;
}

bool QVMainController::haveAuthorisedAccessFor(const QString &path) {
    // The set is shared by the methods that open, authorise and revoke, so each use takes this
    // lock.
    std::lock_guard<std::mutex> g(authorizedDisksLock);
    return authorizedDisks && authorizedDisks->contains(path);
}

bool QVMainController::deauthoriseAccessToForWritingOnly(const QString &path, bool writingOnly) {
    if (!authController) return true;
    // Giving up writing leaves the path recorded, since access for reading remains; only the full
    // withdrawal below removes it.
    if (writingOnly) {
        authController->revokeWriteAccessForDisk(path);
        return true;
    }
    authController->revokeReadAccessForDisk(path);
    std::lock_guard<std::mutex> g(authorizedDisksLock);
    if (authorizedDisks) authorizedDisks->remove(path);
    return true;
}

std::optional<int> QVMainController::openFileDescriptorForDiskControllerWithNameForWriting(
    QVDiskController *, const QString &name, bool forWriting) {
    if (forWriting) return authOpenFileWritable(name, true);
    // A device never authorised is not asked about: the not-authorised
    // overlay offers it instead.
    int fd = authOpenFileWritableInteractive(name, false, false);
    // The first attempt was silent. Asking is allowed only for a device authorised before, whose
    // permission may have to be renewed. If it fails too, the result holds -1 rather than being
    // empty.
    if (fd < 0 && haveAuthorisedAccessFor(name))
        fd = authOpenFileWritableInteractive(name, false, true);
    return fd;
}

// ---- file information

QVariantMap QVMainController::emptyFileInfo() {
    return QVFileInfo::emptyFileInfo();
}

QVariantMap QVMainController::fileInfoFromFile(QVCatalogObject &file) {
    // The local shared pointer keeps the holder alive during the call; without a disk controller a
    // null holder is passed on.
    const auto holder = diskController ? diskController->diskVolumeHolder() : nullptr;
    return QVFileInfo::fileInfoFromFile(file, classifier.get(), holder.get());
}

QVariantMap QVMainController::fileInfoFromFiles(const std::vector<QVCatalogObjectRef> &files) {
    const auto holder = diskController ? diskController->diskVolumeHolder() : nullptr;
    return QVFileInfo::fileInfoFromFiles(files, classifier.get(), holder.get());
}

void QVMainController::updateFileInfoPanel() {
    const auto holder = diskController ? diskController->diskVolumeHolder() : nullptr;
    // The catalog objects are read with the volume held open.
    void *volume = holder ? holder->retainVolume() : nullptr;
    // Without an open volume the panel is emptied. Otherwise a hovered file goes before the
    // selection, and hovering over no file gives an empty panel even when files are selected.
    QVariantMap info;
    if (!volume)
        info = emptyFileInfo();
    else if (hoveringOverFile)
        info = hoverFile ? fileInfoFromFile(*hoverFile) : emptyFileInfo();
    else
        info = fileInfoFromFiles(selectedFiles.value_or(std::vector<QVCatalogObjectRef>()));
    // The extents bar shows one file: the hovered one or the only selected.
    QVCatalogObjectRef shown = hoveringOverFile ? hoverFile : nullptr;
    if (!hoveringOverFile && selectedFiles && selectedFiles->size() == 1)
        shown = selectedFiles->front();
    QVariantList extents;
    // Becomes the end of the furthest extent, which gives the bar its full length. Extents of 8
    // blocks from file block 0 and 4 from block 8 make 12.
    uint64_t blocks = 0;
    if (volume && shown)
        for (const QVExtentRecord &e : shown->dataForkExtents().value_or(QVExtentList())) {
            extents << QVariantMap{{QStringLiteral("FileBlock"), qulonglong(e.fileBlock)},
                                   {QStringLiteral("DiskBlock"), qulonglong(e.diskBlock)},
                                   {QStringLiteral("BlockCount"), qulonglong(e.blockCount)}};
            blocks = std::max(blocks, e.fileBlock + e.blockCount);
        }
    // Released exactly when it was retained, and only after the info and extents have been copied
    // out of the catalog objects. The widgets need just those copies.
    if (volume) holder->releaseVolume();
    updateFileInfoPanelFromInfo(info);
    installVolumeViews(this);
    if (fileExtentsView) {
        fileExtentsView->setExtents(extents);
        fileExtentsView->setTotalSize(blocks);
        fileExtentsView->update();
    }
}

void QVMainController::updateFileInfoPanelFromInfo(const QVariantMap &info) {
    installVolumeViews(this);
    const QString multiple = QStringLiteral("<multiple selection>");
    auto text = [&](const QString &key) {
        const QVariant v = info.value(key);
        // Where the selected files differ, the info holds a marker in place of a value; it is
        // replaced by readable words here.
        if (v.toString() == QVFileInfo::kMultipleSelection) return multiple;
        return v.toString();
    };
    // A date is shown as one, a null date as "-".
    auto dateText = [&](const QString &key) {
        const QVariant v = info.value(key);
        // Three cases: a real date is turned to local time in the short local form, a missing
        // value becomes "-", and anything else, such as the marker for several files, goes through
        // text().
        if (v.metaType() == QMetaType::fromType<QDateTime>())
            return QLocale().toString(v.toDateTime().toLocalTime(), QLocale::ShortFormat);
        if (!v.isValid()) return QStringLiteral("-");
        return text(key);
    };

    const QVariant size = info.value(QStringLiteral("size"));
    if (fileSizeField) {
        // The type decides, not the content: only an unsigned 64-bit value is a size. Anything
        // else is shown as words, with the size field cleared and hidden.
        const bool number = size.metaType() == QMetaType::fromType<qulonglong>();
        fileSizeField->setObjectValue(
            number ? JTNumberWithUnit::numberUnit(size.toULongLong(), fileSizeField->unit())
                   : QVariant());
        if (fileSizeTextField) {
            fileSizeTextField->setText(number ? QString() : text(QStringLiteral("size")));
            fileSizeTextField->setVisible(!number);
            fileSizeField->setVisible(number);
        }
    }
    const std::pair<QLabel *, const char *> texts[] = {
        {fileIDField, "cnid"},       {fileClassField, "className"}, {fileTypeField, "type"},
        {fileFileModeField, "mode"}, {fileOwnerField, "owner"},     {fileGroupField, "group"}};
    for (const auto &[field, key] : texts)
        if (field) field->setText(text(QLatin1String(key)));
    const std::pair<QLabel *, const char *> dates[] = {
        {fileCreationDateField, "creationDate"},
        {fileContentModDateField, "modificationDate"},
        {fileAttrModDateField, "attributeModificationDate"},
        {fileLastAccessDateField, "accessDate"},
        {fileLastBackupDateField, "backupDate"}};
    for (const auto &[field, key] : dates)
        if (field) field->setText(dateText(QLatin1String(key)));

    const QVariant colour = info.value(QStringLiteral("classColor"));
    // Anything but a colour gives an invalid QColor, which empties the swatch below instead of
    // painting it black.
    const QColor shown =
        colour.metaType() == QMetaType::fromType<QColor>() ? colour.value<QColor>() : QColor();
    if (fileClassColorIndicator) {
        fileClassColorIndicator->setProperty("color",
                                             shown.isValid() ? QVariant(shown) : QVariant());
        if (auto *swatch = dynamic_cast<QVColorIndicator *>(fileClassColorIndicator))
            swatch->setColor(shown.isValid() ? std::optional<QColor>(shown) : std::nullopt);
    }

    // Assigned before reload(), because FilePathsModel reads this very list. Info without paths
    // gives an empty list and so clears the table.
    filePaths = info.value(QStringLiteral("paths")).toStringList();
    if (filePathsTable)
        if (auto *paths = dynamic_cast<FilePathsModel *>(filePathsTable->model())) paths->reload();
    showSelectedFilePath();
}

void QVMainController::reloadClassKeyTable() {
    // The first call makes the table's model and fills it; later calls take the classes from the
    // classifier now in use.
    installVolumeViews(this);
    if (classKeyTableView)
        if (auto *key = dynamic_cast<ClassKeyModel *>(classKeyTableView->model())) key->reload();
}
