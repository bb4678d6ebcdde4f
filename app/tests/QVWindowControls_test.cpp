// The main window's controls pressed as a user presses them: the toolbar's
// buttons and pop-up clicked, menus opened from the menu bar and their items
// clicked, shortcuts typed, preference fields edited. The journey at the end
// defragments a copy of a fragmented image through those controls only and
// checks that every file survives.
#include "ProgressTestSupport.h"
#include "RunTestSupport.h"

#include "DiskServices/JTfsckController.h"
#include "InterfaceKit/JTAuthorizationView.h"
#include "InterfaceKit/JTPreferencePanel.h"
#include "InterfaceKit/JTSizeTableColumn.h"
#include "InterfaceKit/JTTableHeaderView.h"
#include "InterfaceKit/JTToolbarItem.h"
#include "InterfaceKit/JTUnitChooser.h"
#include "InterfaceKit/JTUnitHeaderCell.h"
#include "InterfaceKit/JTUnitTextField.h"
#include "JTApp/testing/FakeHelper.h"
#include "app/log/QVMessageLogController.h"
#include "app/views/QVColorIndicator.h"
#include "app/views/QVDiskBlockView.h"
#include "app/views/QVFileExtentsView.h"
#include "app/views/QVMainWindow.h"
#include "app/views/QVPanels.h"
#include "app/views/QVPopUpButton.h"
#include "app/views/QVScrollyDiskBlockView.h"
#include "app/views/QVTableCellViews.h"
#include "classification/QVClassificationEngine.h"
#include "engine/controller/QVDiskController.h"
#include "engine/engines/QVDefragEngine.h"
#include "fixture_support.h"
#include "platform/diskarb/memory_backend.h"
#include "volume_verifier.h"

#include <QAction>
#include <QApplication>
#include <QColorDialog>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

using namespace apptest;

namespace {

JTUserDefaults &defaults() {
    return JTUserDefaults::standardUserDefaults();
}

QToolButton *toolbarButton(QVMainController &c, const QString &identifier) {
    return static_cast<QToolButton *>(c.toolbarItemForItemIdentifier(identifier)->view());
}

QToolButton *pauseButton(QVMainController &c) {
    return qobject_cast<QToolButton *>(c.mainWindow->toolbar()->widgetForAction(c.pauseItem()));
}

QAction *menuItem(QVMainController &c, const char *action) {
    return c.mainWindow->menuBar()->findChild<QAction *>(QLatin1String(action));
}

void settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// Opens the item's menu from the menu bar and clicks the item, as a user
// does; answers whether the menu showed it enabled.
bool chooseMenuItem(QVMainController &c, QAction *item) {
    auto *menu = qobject_cast<QMenu *>(item->parent());
    QMenuBar *bar = c.mainWindow->menuBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(menu->menuAction()).center());
    EXPECT_TRUE(runMainUntil([&] { return menu->isVisible(); }, std::chrono::seconds(5)));
    const bool enabled = item->isEnabled();
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(item).center());
    if (menu->isVisible()) menu->close();
    settle();
    return enabled;
}

// Clicks a button whose press opens a menu (a pop-up, maybe modal) and then
// the item in that menu.
void chooseFromPopUp(QWidget *button, QMenu *menu, QAction *item) {
    QTimer::singleShot(0, menu, [menu, item] {
        runMainUntil([menu] { return menu->isVisible(); }, std::chrono::seconds(5));
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(item).center());
    });
    QTest::mouseClick(button, Qt::LeftButton);
    settle();
}

// Every size of the list and the header's unit pop-up are drawn whole in the
// Size column: each pop-up sits right after its text and ends inside the
// column.
void expectSizeColumnShowsWhole(QVMainController &c) {
    QTableView *list = c.mostFragmentedTableView;
    auto *header = static_cast<JTTableHeaderView *>(list->horizontalHeader());
    const int section = QVMostFragmentedModel::SizeColumn;
    const int width = header->sectionSize(section);
    EXPECT_GE(width, c.sizeTableColumn->widthToFitContents());
    // ... and in view at the window's size, without scrolling to it.
    EXPECT_LE(header->sectionViewportPosition(section) + width, list->viewport()->width())
        << "fragments " << header->sectionSize(0) << ", name " << header->sectionSize(1);
    const QRectF headerFrame = header->cellFrameForSection(section);
    const qreal title = header->titleWidthForSection(section);
    JTUnitHeaderCell *unitCell = header->unitHeaderCell(section);
    for (QAction *unit : unitCell->unitMenu()->actions()) {
        if (unit->isSeparator()) continue;
        const QSizeF pill = unitCell->popupCell().cellSizeForTitle(unit->text());
        EXPECT_LE(headerFrame.x() + title + 6 + pill.width(), headerFrame.right())
            << unit->text().toStdString();
    }
    QStyleOptionViewItem option;
    option.font = list->font();
    for (int row = 0; row < list->model()->rowCount(); ++row) {
        const QModelIndex index = list->model()->index(row, section);
        const QRect rect = list->visualRect(index);
        EXPECT_GE(rect.width(), c.sizeTableColumn->sizeHint(option, index).width()) << row;
        const std::shared_ptr<JTUnitTextFieldCell> cell = c.sizeTableColumn->dataCellForRow(row);
        const QRectF frame = QRectF(rect).adjusted(4, 0, 0, 0);
        const QRectF pill = cell->popupCellFrameFromFrame(frame);
        const qreal text = QFontMetricsF(cell->font()).horizontalAdvance(cell->displayString());
        ASSERT_GT(pill.width(), 0) << row;
        EXPECT_GE(pill.x(), frame.x() + text + 6 - 0.5) << row;
        EXPECT_LE(pill.right(), frame.right()) << row;
    }
}

// The row of the volume list that shows the disk, searched depth first.
QModelIndex rowOf(QAbstractItemModel *model, const QModelIndex &parent, const JTDiskPtr &disk) {
    for (int r = 0; r < model->rowCount(parent); ++r) {
        const QModelIndex row = model->index(r, 0, parent);
        if (row.data(Qt::UserRole).toMap().value(QStringLiteral("Disk")).value<JTDiskPtr>() == disk)
            return row;
        if (QModelIndex found = rowOf(model, row, disk); found.isValid()) return found;
    }
    return {};
}

// Clicks the row of the volume list that shows the disk.
void clickVolume(QVMainController &c, const JTDiskPtr &disk) {
    const QModelIndex row = rowOf(c.partitionTable->model(), {}, disk);
    ASSERT_TRUE(row.isValid()) << disk->mediaBSDName().toStdString();
    c.partitionTable->scrollTo(row);
    QTest::mouseClick(c.partitionTable->viewport(), Qt::LeftButton, {},
                      c.partitionTable->visualRect(row).center());
    settle();
}

// Clicks a pane's button on the preference window's toolbar.
void choosePrefPane(QVMainController &c, const QString &label) {
    for (QToolBar *bar : c.preferencePanel->findChildren<QToolBar *>())
        for (QAction *item : bar->actions())
            if (item->text() == label) {
                QTest::mouseClick(bar->widgetForAction(item), Qt::LeftButton);
                settle();
                return;
            }
    ADD_FAILURE() << "no pane " << label.toStdString();
}

void showAndActivate(QVMainController &c) {
    c.mainWindow->show();
    QApplication::setActiveWindow(c.mainWindow);
    EXPECT_TRUE(QTest::qWaitForWindowActive(c.mainWindow));
    settle();
}

// A run that goes on, pausing where an engine would, until it is stopped;
// it reports its start and end as the disk controller's jobs do.
class StoppableDiskController : public RecordingDiskController {
  protected:
    bool defragmentDiskWithNameFromScript(const QString &name, bool fromScript) override {
        RecordingDiskController::defragmentDiskWithNameFromScript(name, fromScript);
        if (QVDiskControllerDelegate *d = delegate()) d->diskControllerDidStartDefragmentJob(this);
        while (!shouldAbort()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (QVDiskControllerDelegate *d = delegate()) d->diskControllerDidFinish(this);
        return true;
    }
};

diskarb::Description hfs() {
    return {{diskarb::kDADiskDescriptionVolumeKindKey, std::string("hfs")}};
}

class WindowControls : public testing::Test, protected RunFixture, protected StagedDisks {
  protected:
    WindowControls() {
        start();
        defaults().setBoolForKey(true, QStringLiteral("disableThermalMonitorWarning"));
    }
    ~WindowControls() override {
        controller.reset();
        unstage();
    }
    QVMainController &c() { return *controller; }
};

// ---- Go, Stop, Pause, Check for Errors and their shortcuts ----

TEST_F(WindowControls, RunItemsFollowSelectionRunStateAndEngine) {
    const JTDiskPtr whole = add("image40"), volume = add("image40p1", hfs());
    c().setVolumeList(c().volumeListForDisks({whole, volume}));
    showAndActivate(c());
    QToolButton *go = toolbarButton(c(), QVMainController::kGoToolbarID);
    QToolButton *stop = toolbarButton(c(), QVMainController::kStopToolbarID);
    QAction *check = menuItem(c(), "checkForErrors:");
    ASSERT_TRUE(check);
    ASSERT_TRUE(pauseButton(c()));
    // Pause stands on the toolbar right after Stop, and in the Disk menu.
    const QList<QAction *> bar = c().mainWindow->toolbar()->actions();
    const auto stopAt =
        bar.indexOf(c().toolbarItemForItemIdentifier(QVMainController::kStopToolbarID));
    EXPECT_EQ(bar.value(stopAt + 1), c().pauseItem());
    EXPECT_EQ(c().pauseItem()->parent(), c().stopGoMenuItem->parent());

    // Launched with nothing selected: Go is off everywhere, its shortcut too.
    EXPECT_FALSE(go->isEnabled());
    EXPECT_FALSE(c().stopGoMenuItem->isEnabled());
    QTest::keyClick(c().mainWindow->windowHandle(), Qt::Key_G,
                    Qt::ControlModifier | Qt::AltModifier);
    EXPECT_FALSE(c().waitingToGo);
    EXPECT_FALSE(chooseMenuItem(c(), check));

    // Selecting a volume with the mouse turns Go and Check for Errors on at once.
    clickVolume(c(), volume);
    ASSERT_EQ(c().selectedDisk, volume);
    EXPECT_TRUE(go->isEnabled());
    EXPECT_FALSE(stop->isEnabled());
    EXPECT_FALSE(pauseButton(c())->isEnabled());
    EXPECT_TRUE(c().stopGoMenuItem->isEnabled());
    EXPECT_TRUE(check->isEnabled());

    // Go on the toolbar: the job starts, the menu item turns into Stop and
    // is validated as Stop; the toolbar's Stop and Pause are live.
    auto stoppable = std::make_unique<StoppableDiskController>();
    stoppable->setDelegate(&c());
    stoppable->setDefragmenter(engine);
    c().diskController = std::move(stoppable);
    // (Shortcuts are enabled exactly with their items; typing them through the
    // offscreen platform does not reach the menu bar's shortcut map here, so
    // the items are pressed.)
    QTest::mouseClick(go, Qt::LeftButton);
    ASSERT_TRUE(c().waitingToGo);
    ASSERT_TRUE(runMainUntil([&] { return c().weAreBusy; }, std::chrono::seconds(10)));
    EXPECT_EQ(c().stopGoMenuItem->text(), "Stop");
    EXPECT_TRUE(c().stopGoMenuItem->isEnabled());
    EXPECT_FALSE(go->isEnabled());
    EXPECT_TRUE(stop->isEnabled());
    EXPECT_TRUE(pauseButton(c())->isEnabled());
    EXPECT_FALSE(check->isEnabled());
    EXPECT_FALSE(toolbarButton(c(), QVMainController::kAlgorithmToolbarID)->isEnabled());

    // Pause from the toolbar; the pause turns it into Resume (in the menu too).
    QTest::mouseClick(pauseButton(c()), Qt::LeftButton);
    ASSERT_TRUE(runMainUntil([&] { return c().weArePaused; }));
    EXPECT_EQ(c().pauseItem()->text(), "Resume");
    EXPECT_TRUE(chooseMenuItem(c(), c().pauseItem()));
    ASSERT_TRUE(runMainUntil([&] { return !c().weArePaused; }));
    EXPECT_EQ(c().pauseItem()->text(), "Pause");

    // Stop from the toolbar: pressed once, then off until the run ends.
    QTest::mouseClick(stop, Qt::LeftButton);
    EXPECT_TRUE(c().waitingToStop);
    EXPECT_FALSE(stop->isEnabled());
    EXPECT_FALSE(c().stopGoMenuItem->isEnabled());
    ASSERT_TRUE(runMainUntil([&] { return !c().weAreBusy; }));
    settle();
    // Idle again: Go is live without a menu being opened, by button and shortcut.
    EXPECT_EQ(c().stopGoMenuItem->text(), "Go");
    EXPECT_TRUE(go->isEnabled());
    EXPECT_TRUE(c().stopGoMenuItem->isEnabled());
    QTest::mouseClick(go, Qt::LeftButton);
    ASSERT_TRUE(runMainUntil([&] { return c().weAreBusy; }));
    EXPECT_TRUE(chooseMenuItem(c(), c().stopGoMenuItem)); // Disk > Stop
    ASSERT_TRUE(runMainUntil([&] { return !c().weAreBusy; }));
}

TEST_F(WindowControls, CheckForErrorsMenuItemChecksTheSelectedVolume) {
    const JTDiskPtr whole = add("image41"), volume = add("image41p1", hfs());
    c().setVolumeList(c().volumeListForDisks({whole, volume}));
    showAndActivate(c());
    clickVolume(c(), volume);
    ASSERT_FALSE(c().fsckController);
    EXPECT_TRUE(chooseMenuItem(c(), menuItem(c(), "checkForErrors:")));
    EXPECT_TRUE(c().fsckController); // the checker was asked
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w != c().mainWindow && w->isVisible()) w->close();
}

// An on-line engine cannot move files of a volume the kernel mounted (the
// helper writes only volumes in our own table): Go says so on a sheet and
// nothing runs. Mounted in our own table, the same Go runs.
TEST_F(WindowControls, GoRefusesAnOnlineEngineOnAVolumeTheKernelMounted) {
    const JTDiskPtr whole = add("image43"), volume = add("image43p1", hfs());
    std::vector<JTMountEntry> mounts{
        {QStringLiteral("/dev/image43p1"), QStringLiteral("/media/work"), 0, true}};
    JTDiskArbitration::instance()->setMountTableSource(
        [&]() -> std::optional<std::vector<JTMountEntry>> { return mounts; });
    useEngine(false);
    c().setVolumeList(c().volumeListForDisks({whole, volume}));
    showAndActivate(c());
    clickVolume(c(), volume);
    QToolButton *go = toolbarButton(c(), QVMainController::kGoToolbarID);
    ASSERT_TRUE(go->isEnabled());
    env.alerts->alerts.clear();
    QTest::mouseClick(go, Qt::LeftButton);
    settle();
    EXPECT_FALSE(c().waitingToGo);
    EXPECT_FALSE(c().weAreBusy);
    EXPECT_EQ(dc->defragments.load(), 0);
    EXPECT_EQ(c().lastScriptError, 1009);
    EXPECT_TRUE(c().lastScriptErrorString.contains(QStringLiteral("/media/work")));
    ASSERT_EQ(env.alerts->alerts.size(), 1u);
    EXPECT_TRUE(env.alerts->alerts[0].sheet);
    EXPECT_EQ(env.alerts->alerts[0].alert.messageText,
              "You cannot use this algorithm on the selected volume.");
    EXPECT_EQ(
        env.alerts->alerts[0].alert.informativeText,
        "The Quick (on-line) algorithm moves files only on volumes Korvane mounts itself, and "
        "the system has mounted this volume at /media/work. Unmount it and press Go "
        "again (Korvane then mounts it), or choose one of the off-line algorithms.");
    EXPECT_TRUE(go->isEnabled());

    // The same volume mounted in our own table: Go starts the run.
    mounts[0].byKernel = false;
    env.alerts->alerts.clear();
    QTest::mouseClick(go, Qt::LeftButton);
    ASSERT_TRUE(runMainUntil([&] { return dc->defragments.load() == 1; }));
    EXPECT_TRUE(env.alerts->alerts.empty());
    JTDiskArbitration::instance()->setMountTableSource({});
}

// On a snapshot device the on-line engine cannot run either: Go shows the
// sheet and records the error a waiting script would get.
TEST_F(WindowControls, GoRefusesAnOnlineEngineOnASnapshotDevice) {
    diskarb::Description snapshot = hfs();
    snapshot[diskarb::kDADiskDescriptionMediaPathKey] =
        std::string("IOService:/x/com_veltrane_systems_SnapshotController/image44p1");
    const JTDiskPtr whole = add("image44"), volume = add("image44p1", snapshot);
    ASSERT_TRUE(volume->isSnapshotDevice());
    useEngine(false);
    c().setVolumeList(c().volumeListForDisks({whole, volume}));
    showAndActivate(c());
    clickVolume(c(), volume);
    QToolButton *go = toolbarButton(c(), QVMainController::kGoToolbarID);
    ASSERT_TRUE(go->isEnabled());
    env.alerts->alerts.clear();
    QTest::mouseClick(go, Qt::LeftButton);
    settle();
    EXPECT_FALSE(c().waitingToGo);
    EXPECT_EQ(dc->defragments.load(), 0);
    EXPECT_EQ(c().lastScriptError, 1009);
    EXPECT_TRUE(c().lastScriptErrorString.contains(QStringLiteral("whilst running in this mode")));
    ASSERT_EQ(env.alerts->alerts.size(), 1u);
    EXPECT_TRUE(env.alerts->alerts[0].sheet);
    EXPECT_EQ(env.alerts->alerts[0].alert.messageText,
              "You cannot use this algorithm on the selected volume.");
    EXPECT_TRUE(go->isEnabled());
}

TEST_F(WindowControls, UnlockingTheLockReadsTheVolume) {
    const JTDiskPtr whole = add("image42"), volume = add("image42p1", hfs());
    c().setVolumeList(c().volumeListForDisks({whole, volume}));
    showAndActivate(c());
    clickVolume(c(), volume);
    c().showNotAuthorisedView(); // the read found the device locked
    auto *lock = dynamic_cast<JTAuthorizationView *>(c().lockView);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->delegate(), static_cast<JTAuthorizationViewDelegate *>(&c()));
    // The lock clicked: the (fake) helper grants the right, asked with
    // interaction, and the volume is read.
    JTHelperTool *helper = JTHelperTool::sharedInstance();
    const QString helperPath = helper->helperPath();
    FakeHelper::reset();
    auto *button = lock->lockView()->findChild<QToolButton *>();
    ASSERT_TRUE(button);
    const int reads = dc->reads;
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(lock->lockView()->isUnlocked());
    EXPECT_FALSE(c().overlayViews->isVisible());
    ASSERT_TRUE(runMainUntil([&] { return dc->reads > reads; }));
    EXPECT_EQ(auth->asked.back(), std::make_pair(volume->rawDiskDeviceName(), false));
    const auto requests = FakeHelper::requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(std::vector<std::string>(requests.back().begin() + 1, requests.back().end()),
              (std::vector<std::string>{"authorise_global",
                                        lock->lockView()->string().toStdString(), "1"}));
    helper->terminateHelper();
    helper->setHelperPath(helperPath);
}

// ---- Panes, preferences and the View menu ----

// ---- The volume list's and the colour key's cell views ----

// How many pixels of the rectangle of the image are within a few steps of
// the colour.
int pixelsNear(const QImage &image, const QRect &rect, const QColor &colour) {
    int n = 0;
    const qreal dpr = image.devicePixelRatio();
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QColor p = image.pixelColor(int(x * dpr), int(y * dpr));
            if (std::abs(p.red() - colour.red()) < 8 && std::abs(p.green() - colour.green()) < 8 &&
                std::abs(p.blue() - colour.blue()) < 8)
                ++n;
        }
    return n;
}

QVVolumeTableCellView *volumeCell(QVMainController &c, const JTDiskPtr &disk) {
    return dynamic_cast<QVVolumeTableCellView *>(
        c.partitionTable->indexWidget(rowOf(c.partitionTable->model(), {}, disk)));
}

// Each row shows its icon, name and device in its cell view; the row clicked
// draws its cell as selected over the selection's colour, the other not; a
// new list (which drops the old cell views) brings them back, selection kept.
TEST_F(WindowControls, VolumeListRowsShowTheirCellViewsAndTheSelection) {
    diskarb::Description work = hfs(), media = hfs();
    work[diskarb::kDADiskDescriptionVolumeNameKey] = std::string("Work");
    media[diskarb::kDADiskDescriptionVolumeNameKey] = std::string("Media");
    const JTDiskPtr whole = add("image46"), first = add("image46p1", work),
                    second = add("image46p2", media);
    c().setVolumeList(c().volumeListForDisks({whole, first, second}));
    showAndActivate(c());
    QTreeView *list = c().partitionTable;
    const QModelIndex header = list->model()->index(0, 0);
    auto *headerCell = dynamic_cast<QVHeaderTableCellView *>(list->indexWidget(header));
    ASSERT_TRUE(headerCell);
    EXPECT_EQ(headerCell->textField()->text(), "VOLUMES");
    for (const auto &[disk, name] : {std::pair{first, "Work"}, std::pair{second, "Media"}}) {
        QVVolumeTableCellView *cell = volumeCell(c(), disk);
        ASSERT_TRUE(cell) << name;
        EXPECT_EQ(cell->textField()->text(), name);
        EXPECT_EQ(cell->deviceField()->text(), disk->diskDeviceName());
        EXPECT_EQ(cell->deviceField()->text(), "/dev/" + disk->mediaBSDName());
        EXPECT_TRUE(cell->isVisible());
        EXPECT_EQ(cell->geometry(), list->visualRect(rowOf(list->model(), {}, disk)));
        EXPECT_EQ(cell->backgroundStyle(), QVCellBackgroundStyle::Normal);
    }

    const QColor highlight = list->palette().color(QPalette::Active, QPalette::Highlight);
    const QColor highlightedText =
        list->palette().color(QPalette::Active, QPalette::HighlightedText);
    for (const JTDiskPtr &clicked : {first, second}) {
        SCOPED_TRACE(clicked->mediaBSDName().toStdString());
        clickVolume(c(), clicked);
        ASSERT_EQ(c().selectedDisk, clicked);
        const JTDiskPtr other = clicked == first ? second : first;
        EXPECT_EQ(volumeCell(c(), clicked)->backgroundStyle(), QVCellBackgroundStyle::Selected);
        EXPECT_EQ(volumeCell(c(), other)->backgroundStyle(), QVCellBackgroundStyle::Normal);
        // The selection's colour shows through the cell, and its name is
        // drawn over it in the selected text's colour; the other row has
        // neither.
        const QImage shot = list->viewport()->grab().toImage();
        if (const QString dir = qEnvironmentVariable("KORVANE_SCREENSHOT_DIR"); !dir.isEmpty()) {
            QDir().mkpath(dir);
            shot.save(
                QStringLiteral("%1/volumelist-selected-%2.png").arg(dir, clicked->mediaBSDName()));
        }
        QVVolumeTableCellView *cell = volumeCell(c(), clicked);
        const QRect row = cell->geometry();
        EXPECT_GT(pixelsNear(shot, row, highlight), row.width() * row.height() / 3);
        const QRect name = cell->textField()->geometry().translated(row.topLeft());
        EXPECT_GT(pixelsNear(shot, name, highlightedText), 5);
        const QRect otherRow = volumeCell(c(), other)->geometry();
        EXPECT_EQ(pixelsNear(shot, otherRow, highlight), 0);
    }

    // A new list of the same disks: new cell views, the selected one shown so.
    QPointer<QVVolumeTableCellView> old = volumeCell(c(), second);
    c().setVolumeList(c().volumeListForDisks({whole, first, second}));
    settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(old);
    ASSERT_TRUE(volumeCell(c(), second));
    EXPECT_EQ(volumeCell(c(), second)->backgroundStyle(), QVCellBackgroundStyle::Selected);
    EXPECT_EQ(volumeCell(c(), first)->textField()->text(), "Work");
    EXPECT_TRUE(volumeCell(c(), first)->isVisible());
}

// The colour key: each class's name and swatch in its row's cell view; a
// click on a row selects nothing and opens the colour panel for its class,
// whose new colour the row's swatch then draws.
TEST_F(WindowControls, ClassKeyRowsShowEachClassAndItsColour) {
    showAndActivate(c());
    ASSERT_TRUE(c().classifier);
    const QList<QVClassificationClass *> classes = c().classifier->classes();
    ASSERT_GE(classes.size(), 2);
    QTabBar *tabs = c().tabView->tabBar();
    for (int i = 0; i < tabs->count(); ++i)
        if (c().tabView->widget(i) == c().classKeyPane)
            QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(i).center());
    settle();
    QTableView *key = c().classKeyTableView;
    ASSERT_TRUE(key->isVisible());
    ASSERT_EQ(key->model()->rowCount(), classes.size());
    auto cellAt = [&](int row) {
        return dynamic_cast<QVKeyTableCellView *>(key->indexWidget(key->model()->index(row, 0)));
    };
    auto colourOf = [](const QVClassificationClass *cls) {
        const QVClassificationColor &k = cls->color();
        return QColor::fromRgbF(k.red, k.green, k.blue, k.alpha);
    };
    auto swatchPixel = [&](int row) {
        QVKeyTableCellView *cell = cellAt(row);
        const QImage shot = key->viewport()->grab().toImage();
        const QPoint at =
            cell->colorIndicator()->geometry().translated(cell->pos()).topLeft() + QPoint(3, 3);
        return shot.pixelColor(at * shot.devicePixelRatio());
    };
    for (int row = 0; row < classes.size(); ++row) {
        SCOPED_TRACE(row);
        QVKeyTableCellView *cell = cellAt(row);
        ASSERT_TRUE(cell);
        EXPECT_EQ(cell->textField()->text(), classes[row]->name());
        ASSERT_TRUE(cell->colorIndicator()->color());
        EXPECT_EQ(cell->colorIndicator()->color()->rgb(), colourOf(classes[row]).rgb());
        if (key->visualRect(key->model()->index(row, 0)).bottom() < key->viewport()->height()) {
            EXPECT_EQ(swatchPixel(row).rgb(), colourOf(classes[row]).rgb());
        }
    }

    const int row = 1;
    QTest::mouseClick(key->viewport(), Qt::LeftButton, {},
                      key->visualRect(key->model()->index(row, 0)).center());
    settle();
    EXPECT_FALSE(key->selectionModel()->hasSelection());
    ASSERT_EQ(c().colourEditingClass, classes[row]);
    ASSERT_TRUE(c().colourPanel && c().colourPanel->isVisible());
    c().colourPanel->setCurrentColor(QColor(200, 30, 40));
    settle();
    ASSERT_TRUE(cellAt(row));
    EXPECT_EQ(cellAt(row)->colorIndicator()->color()->rgb(), QColor(200, 30, 40).rgb());
    EXPECT_EQ(swatchPixel(row).rgb(), QColor(200, 30, 40).rgb());
    c().colourPanel->hide();
}

TEST_F(WindowControls, NothingSelectedBringsBackAHiddenVolumeList) {
    showAndActivate(c());
    QWidget *list = c().horizSplitView->widget(0);
    EXPECT_TRUE(chooseMenuItem(c(), c().showVolumesMenuItem));
    ASSERT_TRUE(list->isHidden());
    c().setSelectedDisk(nullptr);
    c().showNothingSelectedViewWithAnimation(true);
    EXPECT_FALSE(list->isHidden());
    EXPECT_GE(list->width(), 200);
    EXPECT_EQ(c().showVolumesMenuItem->text(), "Hide Volumes");
}

TEST_F(WindowControls, ThresholdFieldsKeepThePairInOrder) {
    struct Case {
        const char *field;
        double typed;
        double wantThreshold, wantEnd;
    } cases[] = {
        {"overheatThreshold", 50, 50, 50},    // below the end: the end follows
        {"overheatEndThreshold", 65, 65, 65}, // above the threshold: it follows
        {"overheatThreshold", 70, 70, 55},    // in order: nothing else moves
        {"overheatEndThreshold", 60, 60, 60}, // equal is in order
    };
    showAndActivate(c());
    QAction *preferences = menuItem(c(), "orderFrontPreferencePanel:");
    for (const Case &k : cases) {
        SCOPED_TRACE(k.field);
        defaults().setDoubleForKey(60, QStringLiteral("overheatThreshold"));
        defaults().setDoubleForKey(55, QStringLiteral("overheatEndThreshold"));
        chooseMenuItem(c(), preferences);
        choosePrefPane(c(), QStringLiteral("Safety"));
        auto *spin = c().safetyPrefPaneView->findChild<QDoubleSpinBox *>(QLatin1String(k.field));
        auto *other = c().safetyPrefPaneView->findChild<QDoubleSpinBox *>(
            QLatin1String(k.field) == QLatin1String("overheatThreshold") ? "overheatEndThreshold"
                                                                         : "overheatThreshold");
        ASSERT_TRUE(spin && other);
        {
            const QSignalBlocker quiet(spin);
            spin->setValue(defaults().doubleForKey(QLatin1String(k.field)));
        }
        spin->setFocus();
        spin->selectAll();
        QTest::keyClicks(spin, QString::number(k.typed));
        QTest::keyClick(spin, Qt::Key_Return);
        EXPECT_DOUBLE_EQ(defaults().doubleForKey(QStringLiteral("overheatThreshold")),
                         k.wantThreshold);
        EXPECT_DOUBLE_EQ(defaults().doubleForKey(QStringLiteral("overheatEndThreshold")),
                         k.wantEnd);
        // Both fields show what is stored.
        EXPECT_DOUBLE_EQ(other->value(), defaults().doubleForKey(other->objectName()));
    }
}

// The list is edited through the pane's table and buttons; every edit is in
// the stored list at once (each through a new adaptor over the defaults).
TEST_F(WindowControls, FilesToDeleteAreAddedEditedRemovedAndReset) {
    showAndActivate(c());
    chooseMenuItem(c(), menuItem(c(), "orderFrontPreferencePanel:"));
    choosePrefPane(c(), QStringLiteral("Files to Delete"));
    QWidget *pane = c().filesToDeletePrefPaneView.get();
    auto *table = pane->findChild<QTableView *>(QStringLiteral("filesToDelete"));
    ASSERT_TRUE(table);
    // The pane is shown once the window has grown to it.
    ASSERT_TRUE(runMainUntil([&] { return table->isVisible(); }, std::chrono::seconds(5)));
    QAbstractItemModel *model = table->model();
    const QVariantList defaultList = QVMainController::defaultFilesToDelete();
    ASSERT_EQ(model->rowCount(), defaultList.size());
    for (int row = 0; row < model->rowCount(); ++row)
        EXPECT_EQ(model->index(row, 0).data(), defaultList[row].toMap().value("filename"));
    auto cellCentre = [&](int row, int column) {
        return table->visualRect(model->index(row, column)).center();
    };
    auto typeInto = [&](const QString &text) {
        QWidget *editor = table->viewport()->findChild<QLineEdit *>();
        ASSERT_TRUE(editor && editor->isVisible());
        static_cast<QLineEdit *>(editor)->selectAll();
        QTest::keyClicks(editor, text);
        QTest::keyClick(editor, Qt::Key_Return);
        settle();
    };

    // Added: a new entry at the end, its name typed in place.
    QTest::mouseClick(pane->findChild<QPushButton *>(QStringLiteral("addFileToDelete")),
                      Qt::LeftButton);
    settle();
    ASSERT_EQ(model->rowCount(), 4);
    typeInto(QStringLiteral("/private/var/log/old/*"));
    QVariantList stored = c().filesToDelete();
    ASSERT_EQ(stored.size(), 4);
    EXPECT_EQ(stored[3].toMap().value("filename"), "/private/var/log/old/*");
    EXPECT_FALSE(stored[3].toMap().value("recursive").toBool());

    // Made recursive with the keyboard on its check box, then renamed.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cellCentre(3, 1));
    QTest::keyClick(table, Qt::Key_Space);
    settle();
    EXPECT_TRUE(c().filesToDelete()[3].toMap().value("recursive").toBool());
    EXPECT_EQ(model->index(3, 1).data(Qt::CheckStateRole).toInt(), Qt::Checked);
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cellCentre(1, 0));
    QTest::keyClick(table, Qt::Key_F2);
    settle();
    typeInto(QStringLiteral("/Library/Caches/*"));
    stored = c().filesToDelete();
    ASSERT_EQ(stored.size(), 4);
    EXPECT_EQ(stored[1].toMap().value("filename"), "/Library/Caches/*");
    EXPECT_EQ(stored[1].toMap().value("recursive"), defaultList[1].toMap().value("recursive"));
    EXPECT_EQ(stored[3].toMap().value("filename"), "/private/var/log/old/*");
    EXPECT_EQ(model->index(1, 0).data(), "/Library/Caches/*");
    if (const QString dir = qEnvironmentVariable("KORVANE_SCREENSHOT_DIR"); !dir.isEmpty()) {
        QDir().mkpath(dir);
        EXPECT_TRUE(pane->grab().save(dir + QStringLiteral("/files-to-delete.png")));
    }

    // Removed: the row clicked goes, the others keep their edits.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cellCentre(0, 0));
    QTest::mouseClick(pane->findChild<QPushButton *>(QStringLiteral("removeFileToDelete")),
                      Qt::LeftButton);
    settle();
    stored = c().filesToDelete();
    ASSERT_EQ(stored.size(), 3);
    EXPECT_EQ(stored[0].toMap().value("filename"), "/Library/Caches/*");
    EXPECT_EQ(stored[2].toMap().value("filename"), "/private/var/log/old/*");
    EXPECT_TRUE(stored[2].toMap().value("recursive").toBool());
    EXPECT_EQ(model->rowCount(), 3);

    QTest::mouseClick(pane->findChild<QPushButton *>(QStringLiteral("resetFilesToDelete")),
                      Qt::LeftButton);
    EXPECT_EQ(c().filesToDelete(), defaultList);
    ASSERT_EQ(model->rowCount(), 3);
    EXPECT_EQ(model->index(0, 0).data(), defaultList[0].toMap().value("filename"));
}

TEST_F(WindowControls, CompletionSoundIsChosenFromTheGeneralPane) {
    // Any file may be chosen; a default that exists is the sound theme's.
    const QString registered = QVMainController::defaultCompletionSound();
    EXPECT_TRUE(registered.isEmpty() || QFileInfo::exists(registered));
    EXPECT_FALSE(registered.startsWith(QStringLiteral("/System/")));
    QTemporaryDir sounds;
    const QString chosen = sounds.filePath(QStringLiteral("done.oga"));
    QFile file(chosen);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    defaults().setBoolForKey(false, QStringLiteral("playSoundWhenDone"));
    showAndActivate(c());
    chooseMenuItem(c(), menuItem(c(), "orderFrontPreferencePanel:"));
    choosePrefPane(c(), QStringLiteral("General"));
    QWidget *pane = c().generalPrefPaneView.get();
    auto *choose = pane->findChild<QPushButton *>(QStringLiteral("chooseSoundFile"));
    ASSERT_TRUE(choose);
    QTest::mouseClick(choose, Qt::LeftButton);
    QFileDialog *dialog = nullptr;
    ASSERT_TRUE(runMainUntil(
        [&] {
            return (dialog = pane->findChild<QFileDialog *>()) != nullptr && dialog->isVisible();
        },
        std::chrono::seconds(10)));
    auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    ASSERT_TRUE(name);
    name->setText(chosen);
    auto *buttons = dialog->findChild<QDialogButtonBox *>();
    ASSERT_TRUE(buttons);
    QPushButton *open = buttons->button(QDialogButtonBox::Open);
    ASSERT_TRUE(open);
    QTest::mouseClick(open, Qt::LeftButton);
    ASSERT_TRUE(
        runMainUntil([&] { return !dialog || !dialog->isVisible(); }, std::chrono::seconds(10)));
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("soundToPlayWhenDone")), chosen);
    EXPECT_TRUE(defaults().boolForKey(QStringLiteral("playSoundWhenDone")));
    EXPECT_EQ(pane->findChild<QLineEdit *>(QStringLiteral("soundToPlayWhenDone"))->text(), chosen);
}

TEST_F(WindowControls, ViewMenuBlockSizesReachTheMapAtOnce) {
    showAndActivate(c());
    defaults().setIntegerForKey(5, QStringLiteral("diskViewBlockSize"));
    settle();
    QVDiskBlockView *map = c().scrollyBlockView->blockView();
    EXPECT_TRUE(chooseMenuItem(c(), menuItem(c(), "increaseBlockSize:")));
    settle();
    EXPECT_EQ(map->blockSize(), 6u);
    EXPECT_TRUE(chooseMenuItem(c(), menuItem(c(), "maximizeBlockSize:")));
    settle();
    EXPECT_EQ(map->blockSize(), 15u);
    EXPECT_FALSE(chooseMenuItem(c(), menuItem(c(), "increaseBlockSize:")));
    EXPECT_EQ(map->blockSize(), 15u);
    EXPECT_TRUE(chooseMenuItem(c(), menuItem(c(), "minimizeBlockSize:")));
    settle();
    EXPECT_EQ(map->blockSize(), 1u);
    EXPECT_FALSE(chooseMenuItem(c(), menuItem(c(), "decreaseBlockSize:")));
    EXPECT_EQ(defaults().integerForKey(QStringLiteral("diskViewBlockSize")), 1);
    EXPECT_TRUE(chooseMenuItem(c(), menuItem(c(), "increaseBlockSize:")));
    settle();
    EXPECT_EQ(map->blockSize(), 2u);
    // A size stored elsewhere reaches the map as well; a stored 0 gives
    // 5-point squares.
    defaults().setIntegerForKey(3, QStringLiteral("diskViewBlockSize"));
    settle();
    EXPECT_EQ(map->blockSize(), 3u);
    defaults().setIntegerForKey(0, QStringLiteral("diskViewBlockSize"));
    settle();
    EXPECT_EQ(map->blockSize(), 5u);
    // The strip's update delay follows its default too.
    double delay = 0;
    c().blockMap.setUpdateDelay = [&](double seconds) { delay = seconds; };
    defaults().setDoubleForKey(0.25, QStringLiteral("diskViewUpdateFrequency"));
    settle();
    EXPECT_DOUBLE_EQ(delay, 0.25);
}

// ---- The journey ----

constexpr std::chrono::seconds kRunLimit(60);

TEST(WindowJourney, FullDefragDrivenByTheControlsKeepsEveryFile) {
    HFS_REQUIRE_TOOL("fls");
    hfs_test::FixtureImage image("small-frag");
    ASSERT_TRUE(image.ok()) << image.error();
    const engine_bench::Baseline baseline = engine_bench::take_baseline(image.path());
    ASSERT_TRUE(baseline.error.empty()) << baseline.error;
    AppFolder folder;
    AppEnvironment env(folder.path());
    QVAppServices::shared().offlineEngines = QVAppServices::real().offlineEngines;
    defaults().setBoolForKey(false, QStringLiteral("playSoundWhenDone"));
    defaults().setBoolForKey(true, QStringLiteral("disableThermalMonitorWarning"));
    defaults().setIntegerForKey(JTUnitBlocks, QStringLiteral("unitForFragmentedFiles"));

    QVMainController::initialize();
    ImageController c;
    c.awakeFromNib();
    const QString name = QString::fromStdString(diskBackend()->attach_image(image.path()));
    diskBackend()->settle();
    JTDiskPtr disk = JTDiskArbitration::instance()->diskFromBSDName(name);
    ASSERT_TRUE(disk);
    c.devices[disk->rawDiskDeviceName()] = image.path();
    c.setVolumeList(c.volumeListForDisks({disk}));
    showAndActivate(c);
    auto logText = [] {
        return QVMessageLogController::sharedController()->logView()->toPlainText();
    };

    // Launch, select the volume with the mouse: it is read.
    clickVolume(c, disk);
    ASSERT_EQ(c.selectedDisk, disk);
    ASSERT_TRUE(runMainUntil([&] { return c.mostFragmented.has_value(); }, kRunLimit));
    settle();
    // The list shows every size whole, in blocks: each a whole number of
    // blocks, those the file takes.
    ASSERT_GT(c.mostFragmentedTableView->model()->rowCount(), 0);
    expectSizeColumnShowsWhole(c);
    const uint64_t blockSize = JTUnitChooser::unitChooser().blockSize();
    for (int row = 0; row < c.mostFragmentedTableView->model()->rowCount(); ++row) {
        const uint64_t bytes = c.mostFragmentedTableView->model()
                                   ->index(row, QVMostFragmentedModel::SizeColumn)
                                   .data()
                                   .toULongLong();
        EXPECT_EQ(c.sizeTableColumn->dataCellForRow(row)->displayString(),
                  QLocale().toString(qulonglong((bytes + blockSize - 1) / blockSize)))
            << row;
    }

    // Full Defrag from the toolbar's algorithm pop-up.
    QVPopUpButton *algorithms = c.defragEnginePopUp;
    QAction *full = nullptr;
    for (QAction *item : algorithms->itemArray())
        if (item->text() == QLatin1String("Full Defrag")) full = item;
    ASSERT_TRUE(full);
    chooseFromPopUp(algorithms, algorithms->menu(), full);
    ASSERT_EQ(algorithms->selectedItem(), full);
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("defragEngine")), "Full Defrag");

    // The Size column's unit from its header: sizes show in KB and it is kept.
    auto *header = static_cast<JTTableHeaderView *>(c.mostFragmentedTableView->horizontalHeader());
    const int section = QVMostFragmentedModel::SizeColumn;
    JTUnitHeaderCell *unitCell = header->unitHeaderCell(section);
    ASSERT_TRUE(unitCell);
    ASSERT_GT(c.mostFragmentedTableView->model()->rowCount(), 0);
    const QPointF popup = unitCell
                              ->popupCellFrameFromFrame(header->cellFrameForSection(section),
                                                        header->titleWidthForSection(section))
                              .center();
    ASSERT_GT(popup.x(), 0);
    QMenu *units = unitCell->unitMenu();
    QAction *kb = unitCell->popupCell().itemWithTag(JTUnitKB);
    ASSERT_TRUE(kb);
    chooseFromPopUp(header->viewport(), units, kb);
    // chooseFromPopUp clicked the viewport's centre; the pop-up is where the
    // header draws it.
    if (unitCell->unit() != JTUnitKB) {
        QTimer::singleShot(0, units, [units, kb] {
            runMainUntil([units] { return units->isVisible(); }, std::chrono::seconds(5));
            QTest::mouseClick(units, Qt::LeftButton, {}, units->actionGeometry(kb).center());
        });
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, popup.toPoint());
        settle();
    }
    EXPECT_EQ(unitCell->unit(), JTUnitKB);
    EXPECT_EQ(defaults().integerForKey(QStringLiteral("unitForFragmentedFiles")), JTUnitKB);
    const std::shared_ptr<JTUnitTextFieldCell> row0 = c.sizeTableColumn->dataCellForRow(0);
    EXPECT_EQ(row0->unit(), JTUnitKB);
    EXPECT_FALSE(row0->displayString().isEmpty());
    expectSizeColumnShowsWhole(c);

    // A file of the list clicked: the file pane shows its extents and its
    // class colour.
    QTableView *list = c.mostFragmentedTableView;
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualRect(list->model()->index(0, 0)).center());
    settle();
    ASSERT_TRUE(c.selectedFiles.has_value());
    EXPECT_EQ(c.selectedFiles->size(), 1u);
    QTabBar *tabs = c.tabView->tabBar();
    QTest::mouseClick(tabs, Qt::LeftButton, {},
                      tabs->tabRect(c.tabView->indexOf(c.fileInfoPane)).center());
    settle();
    ASSERT_TRUE(c.fileExtentsView);
    EXPECT_GT(c.fileExtentsView->extents().size(), 1);
    EXPECT_TRUE(c.fileExtentsView->isVisible());
    EXPECT_TRUE(dynamic_cast<QVColorIndicator *>(c.fileClassColorIndicator));

    // Its size in blocks is the whole number of blocks it takes.
    ASSERT_EQ(c.fileSizeField->unit(), JTUnitBlocks);
    const uint64_t bytes =
        list->model()->index(0, QVMostFragmentedModel::SizeColumn).data().toULongLong();
    ASSERT_GT(bytes % blockSize, 0u) << "pick a file whose size is not whole blocks";
    EXPECT_EQ(c.fileSizeField->accessibleValue(),
              QStringLiteral("%1 blocks").arg((bytes + blockSize - 1) / blockSize));

    // The information panel is the side pane; the file's path is shown.
    ASSERT_TRUE(c.infoPanel);
    EXPECT_FALSE(c.infoPanel->isWindow());
    EXPECT_TRUE(c.infoPanel->isAncestorOf(c.fileInfoPane));
    ASSERT_EQ(c.filePaths.size(), 1);
    EXPECT_TRUE(c.filePaths[0].startsWith(u'/')) << c.filePaths[0].toStdString();
    EXPECT_EQ(c.filePathsView->text(), c.filePaths[0]);
    EXPECT_TRUE(c.filePathsView->isVisible());
    // A second file added with Control-click: both paths; the paths button
    // lists them in the floating panel under the field.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier,
                      list->visualRect(list->model()->index(1, 0)).center());
    settle();
    ASSERT_EQ(c.selectedFiles->size(), 2u);
    ASSERT_EQ(c.filePaths.size(), 2);
    EXPECT_EQ(c.filePathsView->text(), c.filePaths[0]);
    ASSERT_TRUE(c.filePathsButton->isEnabled());
    EXPECT_FALSE(c.infoPanel->showingPaths());
    QTest::mouseClick(c.filePathsButton, Qt::LeftButton);
    settle();
    ASSERT_TRUE(c.infoPanel->showingPaths());
    QWidget *paths = c.filePathsPanel;
    EXPECT_TRUE(paths->isWindow());
    EXPECT_TRUE(paths->windowFlags() & Qt::FramelessWindowHint);
    const QPoint under = c.filePathsView->mapToGlobal(QPoint(0, c.filePathsView->height()));
    EXPECT_NEAR(paths->geometry().top(), under.y(), 4);
    EXPECT_NEAR(paths->geometry().left(), under.x(), 4);
    QTableView *pathList = c.filePathsTable;
    ASSERT_EQ(pathList->model()->rowCount(), 2);
    EXPECT_EQ(pathList->model()->index(1, 0).data().toString(), c.filePaths[1]);
    // Both rows in view, their text drawn.
    const QRect second = pathList->visualRect(pathList->model()->index(1, 0));
    EXPECT_LE(second.bottom(), pathList->viewport()->height());
    const QImage drawn = paths->grab().toImage();
    int dark = 0;
    for (int y = 0; y < drawn.height(); ++y)
        for (int x = 0; x < drawn.width(); ++x) dark += qGray(drawn.pixel(x, y)) < 100;
    EXPECT_GT(dark, 20) << "the paths are not drawn";
    if (const QString dir = qEnvironmentVariable("KORVANE_SCREENSHOT_DIR"); !dir.isEmpty()) {
        QDir().mkpath(dir);
        EXPECT_TRUE(paths->grab().save(dir + QStringLiteral("/paths-panel.png")));
        QPixmap both = c.mainWindow->grab();
        QPainter painter(&both);
        painter.drawPixmap(paths->geometry().topLeft() - c.mainWindow->mapToGlobal(QPoint()),
                           paths->grab());
        painter.end();
        EXPECT_TRUE(both.save(dir + QStringLiteral("/window-paths.png")));
    }
    // The second path chosen: it is shown and the panel goes.
    QTest::mouseClick(pathList->viewport(), Qt::LeftButton, {}, second.center());
    settle();
    EXPECT_EQ(c.selectedFilePath, 1u);
    EXPECT_EQ(c.filePathsView->text(), c.filePaths[1]);
    EXPECT_FALSE(c.infoPanel->showingPaths());
    // Escape closes the panel too.
    QTest::mouseClick(c.filePathsButton, Qt::LeftButton);
    settle();
    ASSERT_TRUE(c.infoPanel->showingPaths());
    QTest::keyClick(pathList, Qt::Key_Escape);
    settle();
    EXPECT_FALSE(c.infoPanel->showingPaths());
    EXPECT_EQ(c.filePathsView->text(), c.filePaths[1]);
    // A click in the field takes the keyboard; a click elsewhere in the
    // panel ends that.
    QTest::mouseClick(c.filePathsView, Qt::LeftButton);
    settle();
    // (The offscreen platform gives no focus on a synthetic click.)
    if (!c.filePathsView->hasFocus()) c.filePathsView->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(c.filePathsView->hasFocus());
    // On the pane's margin, which takes no focus of its own.
    ASSERT_EQ(c.fileInfoPane->childAt(2, 2), nullptr);
    QTest::mouseClick(c.fileInfoPane, Qt::LeftButton, {}, QPoint(2, 2));
    settle();
    EXPECT_FALSE(c.filePathsView->hasFocus());
    // Back to the one file.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualRect(list->model()->index(0, 0)).center());
    settle();
    ASSERT_EQ(c.selectedFiles->size(), 1u);

    // Pictures: the toolbar with Pause, the Size column with its sizes, the
    // file pane with its extents bar and colour swatch, the Disk menu.
    const QString pictures = qEnvironmentVariable("KORVANE_SCREENSHOT_DIR");
    if (!pictures.isEmpty()) {
        QDir().mkpath(pictures);
        c.mainWindow->resize(1200, 760);
        settle();
        EXPECT_TRUE(c.mainWindow->grab().save(pictures + QStringLiteral("/window.png")));
        EXPECT_TRUE(
            c.mainWindow->toolbar()->grab().save(pictures + QStringLiteral("/toolbar.png")));
        EXPECT_TRUE(c.fileInfoPane->grab().save(pictures + QStringLiteral("/file-pane.png")));
        EXPECT_TRUE(c.partitionTable->grab().save(pictures + QStringLiteral("/volume-list.png")));
        QTest::mouseClick(tabs, Qt::LeftButton, {},
                          tabs->tabRect(c.tabView->indexOf(c.classKeyPane)).center());
        settle();
        EXPECT_TRUE(c.classKeyPane->grab().save(pictures + QStringLiteral("/key-pane.png")));
        QTest::mouseClick(tabs, Qt::LeftButton, {},
                          tabs->tabRect(c.tabView->indexOf(c.fileInfoPane)).center());
        settle();
        list->scrollTo(list->model()->index(0, QVMostFragmentedModel::SizeColumn));
        settle();
        EXPECT_TRUE(list->grab().save(pictures + QStringLiteral("/size-column.png")));
        auto *disk = qobject_cast<QMenu *>(c.stopGoMenuItem->parent());
        QMenuBar *bar = c.mainWindow->menuBar();
        QTest::mouseClick(bar, Qt::LeftButton, {},
                          bar->actionGeometry(disk->menuAction()).center());
        runMainUntil([&] { return disk->isVisible(); }, std::chrono::seconds(5));
        EXPECT_TRUE(disk->grab().save(pictures + QStringLiteral("/disk-menu.png")));
        disk->close();
        settle();
    }

    // Go on the toolbar; Pause holds the run so that Stop lands mid-run.
    QToolButton *go = toolbarButton(c, QVMainController::kGoToolbarID);
    QToolButton *stop = toolbarButton(c, QVMainController::kStopToolbarID);
    ASSERT_TRUE(go->isEnabled());
    QTest::mouseClick(go, Qt::LeftButton);
    ASSERT_TRUE(runMainUntil([&] { return c.weAreBusy; }, kRunLimit));
    ASSERT_TRUE(
        runMainUntil([&] { return pauseButton(c)->isEnabled() || !c.weAreBusy; }, kRunLimit));
    ASSERT_TRUE(c.weAreBusy) << "the run ended before it could be paused";
    QTest::mouseClick(pauseButton(c), Qt::LeftButton);
    ASSERT_TRUE(runMainUntil([&] { return c.weArePaused || !c.weAreBusy; }, kRunLimit));
    ASSERT_TRUE(c.weArePaused);
    EXPECT_EQ(c.pauseItem()->text(), "Resume");
    ASSERT_TRUE(stop->isEnabled());
    QTest::mouseClick(stop, Qt::LeftButton);
    ASSERT_TRUE(runMainUntil([&] { return !c.weAreBusy && !c.waitingToGo; }, kRunLimit));
    ASSERT_TRUE(runMainUntil([&] { return c.mostFragmented.has_value(); }, kRunLimit));
    settle();
    EXPECT_TRUE(logText().contains(QStringLiteral("Aborted"))) << logText().toStdString();
    EXPECT_EQ(c.lastScriptError, 1007);
    EXPECT_EQ(c.pauseItem()->text(), "Pause");

    // Go again, on the toolbar, without opening a menu first: to the end.
    ASSERT_TRUE(go->isEnabled());
    env.alerts->alerts.clear();
    QTest::mouseClick(go, Qt::LeftButton);
    ASSERT_TRUE(runMainUntil([&] { return c.weAreBusy || c.waitingToGo; }, kRunLimit));
    ASSERT_TRUE(runMainUntil([&] { return !c.weAreBusy && !c.waitingToGo; }, kRunLimit));
    ASSERT_TRUE(runMainUntil([&] { return c.mostFragmented.has_value(); }, kRunLimit));
    settle();
    EXPECT_TRUE(logText().contains(QStringLiteral("Finished"))) << logText().toStdString();
    EXPECT_EQ(c.lastScriptError, 0);
    // The completion sheet, answered by the alert stand-in.
    ASSERT_FALSE(env.alerts->alerts.empty());
    EXPECT_EQ(env.alerts->alerts.back().alert.messageText, "Defragmentation complete");
    EXPECT_TRUE(env.alerts->alerts.back().sheet);

    // Jump to File from the Disk menu (its shortcut is on while the item is).
    QAction *jump = menuItem(c, "runJumpToFilePanel:");
    EXPECT_EQ(jump->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_J));
    EXPECT_TRUE(chooseMenuItem(c, jump));
    settle();
    ASSERT_TRUE(c.jumpToFilePanel);
    EXPECT_TRUE(c.jumpToFilePanel->isVisible());
    c.jumpToFilePanel->reject();
    settle();

    // The image afterwards: our check, the independent readers, every file.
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

    // The image goes away after the run: reading it again fails, and the
    // finished run's result stays as it was; no error overlay.
    c.devices.erase(disk->rawDiskDeviceName());
    diskBackend()->remove_disk(name.toStdString());
    diskBackend()->settle();
    c.readSelectedVolume(); // what the end of a run does
    ASSERT_TRUE(runMainUntil([&] { return !c.diskController->isBusy(); }, kRunLimit));
    settle();
    EXPECT_EQ(c.lastScriptError, 0);
    EXPECT_EQ(c.scriptValueForKey(QStringLiteral("status")).toString(), "idle");
    EXPECT_NE(c.overlayViews->currentWidget()->objectName(), "kErrorOpeningVolumeTab");
}

// The newest message box shown on the window, if any.
QMessageBox *shownBox(QVMainController &c) {
    const QList<QMessageBox *> boxes = c.mainWindow->findChildren<QMessageBox *>();
    for (qsizetype i = boxes.size(); i-- > 0;)
        if (boxes[i]->isVisible()) return boxes[i];
    return nullptr;
}

QAbstractButton *buttonTitled(QMessageBox *box, const QString &title) {
    for (QAbstractButton *button : box->buttons())
        if (button->text() == title) return button;
    return nullptr;
}

// A volume without a journal as a power cut mid-run may leave it: not
// marked cleanly unmounted, and block 0 (the volume header's) marked free.
// Go's writable open runs our check, which refuses it; the failure sheet's
// "Verify Disk" runs the checker through the real helper, its sheet offers
// the repair, and once repaired the volume is sound and Go defragments it.
// Every control is pressed: the sheets are the real message boxes.
TEST(WindowJourney, ACrashStateIsRepairedFromTheFailureSheetAndThenGoRuns) {
    HFS_REQUIRE_TOOL("fls");
    hfs_test::FixtureImage image("small-frag");
    ASSERT_TRUE(image.ok()) << image.error();
    const engine_bench::Baseline baseline = engine_bench::take_baseline(image.path());
    ASSERT_TRUE(baseline.error.empty()) << baseline.error;
    {
        std::string bytes;
        ASSERT_TRUE(hfs_test::read_file(image.path(), &bytes));
        auto be32 = [&](size_t at) {
            return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
                   uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
        };
        ASSERT_EQ(be32(1024 + 12), 0u) << "small-frag has no journal";
        bytes[1024 + 6] = char(uint8_t(bytes[1024 + 6]) & ~1u); // the unmounted bit (0x100)
        const uint64_t bitmap = uint64_t(be32(1024 + 128)) * be32(1024 + 40);
        bytes[bitmap] = char(uint8_t(bytes[bitmap]) & 0x7f); // block 0
        std::ofstream(image.path(), std::ios::binary | std::ios::trunc) << bytes;
    }
    AppFolder folder;
    AppEnvironment env(folder.path());
    QVAppServices::shared().offlineEngines = QVAppServices::real().offlineEngines;
    QVAppServices::shared().alerts = QVAppServices::real().alerts;
    defaults().setBoolForKey(false, QStringLiteral("playSoundWhenDone"));
    defaults().setBoolForKey(true, QStringLiteral("disableThermalMonitorWarning"));
    // The checker runs through the application's own helper.
    JTHelperTool *helper = JTHelperTool::sharedInstance();
    const QString helperPath = helper->helperPath();
    helper->terminateHelper();
    helper->setHelperPath(QString::fromUtf8(KORVANE_HELPER_PROGRAM));
    struct Restore {
        JTHelperTool *helper;
        QString path;
        std::string disk;
        ~Restore() {
            helper->terminateHelper();
            helper->setHelperPath(path);
            diskBackend()->remove_disk(disk);
            diskBackend()->settle();
        }
    } restore{helper, helperPath, image.path()};

    QVMainController::initialize();
    ImageController c;
    c.awakeFromNib();
    // The disk is named by its image, so that the checker opens the image.
    diskBackend()->add_disk(image.path(),
                            {{diskarb::kDADiskDescriptionVolumeKindKey, std::string("hfs")},
                             {diskarb::kDADiskDescriptionVolumeNameKey, std::string("small-frag")},
                             {diskarb::kDADiskDescriptionVolumeMountableKey, true},
                             {diskarb::kDADiskDescriptionMediaBlockSizeKey, uint64_t(512)}});
    diskBackend()->settle();
    JTDiskPtr disk =
        JTDiskArbitration::instance()->diskFromBSDName(QString::fromStdString(image.path()));
    ASSERT_TRUE(disk);
    c.devices[disk->rawDiskDeviceName()] = image.path();
    c.setVolumeList(c.volumeListForDisks({disk}));
    showAndActivate(c);
    auto logText = [] {
        return QVMessageLogController::sharedController()->logView()->toPlainText();
    };
    clickVolume(c, disk);
    ASSERT_TRUE(runMainUntil([&] { return c.mostFragmented.has_value(); }, kRunLimit));
    settle();

    // Go: the writable open is refused, and the sheet offers the check.
    QToolButton *go = toolbarButton(c, QVMainController::kGoToolbarID);
    ASSERT_TRUE(go->isEnabled());
    QTest::mouseClick(go, Qt::LeftButton);
    QMessageBox *sheet = nullptr;
    ASSERT_TRUE(runMainUntil([&] { return (sheet = shownBox(c)) != nullptr; }, kRunLimit));
    EXPECT_EQ(sheet->text(), "Korvane was unable to open the volume for write access.");
    EXPECT_EQ(c.lastScriptError, 1002);
    EXPECT_TRUE(c.lastScriptErrorString.contains(QStringLiteral("needs repair")))
        << c.lastScriptErrorString.toStdString();
    QAbstractButton *verify = buttonTitled(sheet, QStringLiteral("Verify Disk"));
    ASSERT_TRUE(verify);
    QTest::mouseClick(verify, Qt::LeftButton);
    settle();

    // The checker's sheet finds the damage and offers the repair.
    ASSERT_TRUE(c.fsckController);
    JTfsckController *fsck = c.fsckController.get();
    auto detail = [&] { return fsck->detailView()->toPlainText().toStdString(); };
    ASSERT_TRUE(runMainUntil([&] { return fsck->waitingToBeToldToRepair(); }, kRunLimit))
        << detail();
    ASSERT_TRUE(fsck->repairButton()->isVisible());
    QTest::mouseClick(fsck->repairButton(), Qt::LeftButton);
    ASSERT_TRUE(runMainUntil(
        [&] { return fsck->titleField()->text() == "Repair Complete" && !fsck->running(); },
        kRunLimit))
        << fsck->titleField()->text().toStdString() << "\n"
        << detail();
    EXPECT_NE(detail().find("was repaired successfully."), std::string::npos) << detail();
    QTest::mouseClick(fsck->okButton(), Qt::LeftButton);
    // The sheet's end reads the volume again.
    ASSERT_TRUE(runMainUntil(
        [&] { return c.mostFragmented.has_value() && !c.diskController->isBusy(); }, kRunLimit));
    settle();
    // Repaired: our check and the outside readers find it sound, every file whole.
    {
        const engine_bench::Verdict verdict =
            engine_bench::verify_image(image.path(), baseline.manifest, baseline.tools);
        EXPECT_TRUE(verdict.ok()) << verdict.text();
    }

    // Go again: the run opens the volume and finishes.
    ASSERT_TRUE(go->isEnabled());
    QTest::mouseClick(go, Qt::LeftButton);
    ASSERT_TRUE(runMainUntil([&] { return c.weAreBusy || c.waitingToGo; }, kRunLimit));
    ASSERT_TRUE(runMainUntil([&] { return !c.weAreBusy && !c.waitingToGo; }, kRunLimit));
    ASSERT_TRUE(runMainUntil([&] { return c.mostFragmented.has_value(); }, kRunLimit));
    settle();
    EXPECT_TRUE(logText().contains(QStringLiteral("Finished"))) << logText().toStdString();
    EXPECT_EQ(c.lastScriptError, 0);
    QMessageBox *done = shownBox(c);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->text(), "Defragmentation complete");
    QAbstractButton *ok = buttonTitled(done, QStringLiteral("OK"));
    ASSERT_TRUE(ok);
    QTest::mouseClick(ok, Qt::LeftButton);
    settle();
    c.diskController->closeDisk(QString::fromStdString(image.path()));
    const engine_bench::Verdict verdict =
        engine_bench::verify_image(image.path(), baseline.manifest, baseline.tools);
    EXPECT_TRUE(verdict.ok()) << verdict.text();
}

} // namespace
