// Window actions: block hover, jump to a file, block sizes, class colours,
// eject, and the menus' smaller actions.
#include "app/controller/QVMainController.h"

#include "InterfaceKit/JTSizeTableColumn.h"
#include "app/controller/QVMainControllerShared.h"

#include "InterfaceKit/JTUnitChooser.h"
#include "InterfaceKit/JTUnitTextField.h"
#include "JTApp/JTBundle.h"
#include "JTApp/JTLog.h"
#include "JTApp/JTUserDefaults.h"
#include "JTMail/JTBugReporter.h"
#include "app/views/QVDiskBlockView.h"
#include "app/views/QVDiskView.h"
#include "app/views/QVMainWindow.h"
#include "app/views/QVScrollyDiskBlockView.h"
#include "app/views/QVSplitView.h"
#include "classification/QVClassificationClass.h"
#include "classification/QVClassificationEngine.h"
#include "engine/controller/QVDiskController.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

#include <QAction>
#include <QColorDialog>
#include <QComboBox>
#include <QDataStream>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QTableView>
#include <QUrl>

namespace {

using qvmain::defaults;

// The block size actions below read and write this defaults key and touch no view themselves.
const QString kBlockSize = QStringLiteral("diskViewBlockSize");
// The largest 32-bit unsigned value. Testing against it first keeps the later casts to uint32_t
// from wrapping.
constexpr uint64_t kLargestNumber = 4294967295u;
// Type and creator must both match before okToJumpToFile follows a catalog object as a hard link.
constexpr uint32_t kHardLinkType = 0x686c6e6b;    // 'hlnk'
constexpr uint32_t kHardLinkCreator = 0x6866732b; // 'hfs+'

// Returns nothing, so okToJumpToFile can report a problem and leave in a single return statement.
// The main window is activated again once the modal alert has ended.
void alert(QVMainController &c, const QString &message, const QString &informative) {
    QVAppServices::shared().alerts->runModal({message, informative, {}});
    c.mainWindow->activateWindow();
}

// A whole number from 0 to 4294967295 as the locale writes it (group
// separators allowed, no fraction, no sign).
std::optional<uint32_t> parseNumber(const QString &text) {
    // Signs are refused before the conversion, so "+5" is no number here although its value is in
    // range. Blanks around the digits are allowed.
    const QString trimmed = text.trimmed();
    if (trimmed.startsWith(QLatin1Char('-')) || trimmed.startsWith(QLatin1Char('+')))
        return std::nullopt;
    bool ok = false;
    // Read as 64 bits so that a value too large for the result is still seen: in an English locale
    // "1,234" gives 1234, while "4,294,967,296" converts but fails the bound. Empty text fails the
    // conversion itself.
    const qulonglong value = QLocale().toULongLong(trimmed, &ok);
    if (!ok || value > kLargestNumber) return std::nullopt;
    return uint32_t(value);
}

} // namespace

// Resolves a block in two steps: the extent map gives the entry that covers it, and the catalog
// turns that entry into an object. The result is null when the controller, holder, volume, map,
// entry or catalog is missing, so callers must expect null for a block without a file.
QVCatalogObjectRef QVMainController::catalogObjectAtBlock(uint32_t block) {
    const std::shared_ptr<QVHFSVolumeHolder> holder =
        diskController ? diskController->diskVolumeHolder() : nullptr;
    if (!holder) return nullptr;
    // The borrow lasts until the function returns, so it spans the catalog lookup as well as the
    // map lookup.
    QVHFSVolumeBorrow volume(holder.get());
    const std::shared_ptr<QVHFSExtentMap> map = diskController->extentMap();
    if (!volume || !map) return nullptr;
    // The lock is taken and released by hand, so no return may be placed between the two calls.
    // The entry is held by value and is used after the unlock.
    QVHFSExtentMap::lock();
    const std::optional<QVHFSExtentMapObject> entry = map->extentMapEntryForBlock(block);
    QVHFSExtentMap::unlock();
    if (!entry) return nullptr;
    const std::shared_ptr<QVHFSCatalog> catalog = holder->catalog();
    return catalog ? catalog->catalogObjectForExtent(*entry) : nullptr;
}

// The block number is recorded even if no file lies there, and the panel is refreshed in both
// cases. hoveringOverFile ends up true only when the lookup found an object.
void QVMainController::hoveringOverBlock(uint32_t block) {
    hoverBlock = block;
    hoveringOverFile = false;
    const QVCatalogObjectRef found = catalogObjectAtBlock(block);
    if (found) {
        hoveringOverFile = true;
        hoverFile = found;
        // The panel shows the file's extents.
        found->dataForkExtents();
        found->resourceForkExtents();
    } else {
        hoverFile = nullptr;
    }
    updateFileInfoPanel();
}

void QVMainController::notHoveringOverBlock() {
    // If the last block had no file, hoveringOverBlock has already refreshed the panel with the
    // flag cleared, so there is nothing to undo.
    if (!hoveringOverFile) return;
    hoveringOverFile = false;
    fileInfoNeedsUpdate = false;
    updateFileInfoPanel();
}

// A click on a file that is already selected returns before anything is deselected, with or
// without extendSelection. With files 20 and 31 selected, a plain click on a block of 20 keeps
// both. Files are compared by catalog node ID, not by pointer.
void QVMainController::selectedBlock(uint32_t block, bool extendSelection) {
    hoverBlock = block;
    const QVCatalogObjectRef found = catalogObjectAtBlock(block);
    if (found && selectedFiles)
        for (const QVCatalogObjectRef &file : *selectedFiles)
            if (file && file->cnid() == found->cnid()) return;
    // Deselecting has to come before selectFile, or the new file would be cleared again. A plain
    // click on a block without a file therefore just empties the selection, and an extending click
    // there changes nothing.
    if (!extendSelection) deselectAllFiles();
    if (found) selectFile(found);
}

// Fills the blockMap hooks with calls to the two views, so that code such as jumpToBlock and
// updateColourForClass can drive them without naming them, and routes the block view's clicks back
// to the controller. The lambdas keep raw view pointers, so the views must live as long as the
// hooks are called. Without both views no hook is set here.
void QVMainController::connectBlockMapViews() {
    QVDiskView *strip = diskView;
    QVScrollyDiskBlockView *blocks = scrollyBlockView;
    if (!strip || !blocks) return;
    QVDiskBlockView *view = blocks->blockView();
    view->selectedBlockExtendSelection = [this](uint32_t block, bool extend) {
        selectedBlock(block, extend);
    };
    view->deselectAllFiles = [this] { deselectAllFiles(); };
    blockMap.drawExtent = [blocks](uint64_t start, uint64_t count) {
        blocks->drawExtent(start, count);
    };
    blockMap.redrawAll = [view] { view->update(); };
    blockMap.updateDiskView = [strip] { strip->update(); };
    // The bitmap argument is ignored. The holder is fetched from diskController when the hook
    // runs, not when it is connected, so a later change of controller is picked up; without a
    // controller the views receive null.
    blockMap.setDiskSizeAndBitmap = [this, strip, blocks](uint32_t totalBlocks, tree_bitmap *) {
        // The views hold the controller's own holder of the free blocks.
        JTBitmap *bitmap = diskController ? diskController->bitmapHolder() : nullptr;
        strip->setDiskSize(totalBlocks);
        strip->setBitmap(bitmap);
        blocks->setDiskSize(totalBlocks);
        blocks->setBitmap(bitmap);
    };
    // The strip is served first because the move leaves the local pointer empty; swapping the two
    // calls would give the strip no map.
    blockMap.setExtentMap = [strip, blocks](std::shared_ptr<QVHFSExtentMap> map) {
        strip->setMap(map);
        blocks->setMap(std::move(map));
    };
    blockMap.setUpdateDelay = [strip](double seconds) { strip->setUpdateDelay(seconds); };
    blockMap.setReadWritePointersShown = [strip](bool shown) {
        strip->setDisplaysReadWritePointers(shown);
    };
    // Any thread: the strip keeps the pointers in atomics.
    blockMap.setReadPointer = [strip](uint32_t block) { strip->setReadPointer(block); };
    blockMap.setWritePointer = [strip](uint32_t block) { strip->setWritePointer(block); };
    blockMap.showsBlock = [blocks](uint32_t block) { return blocks->blockIsVisible(block); };
    blockMap.scrollToBlock = [blocks](uint32_t block) { blocks->scrollToBlock(block); };
    blockMap.selectCNID = [blocks](uint32_t cnid) { blocks->selectCNID(cnid); };
    blockMap.deselectCNID = [blocks](uint32_t cnid) { blocks->deselectCNID(cnid); };
    blockMap.deselectAll = [blocks] { blocks->deselectAll(); };
}

// ---- Menus and views to their actions ----

void QVMainController::connectWindowActions() {
    // Pairs the object name of a menu action with its handler. The names must match those given to
    // the QAction objects when the menu bar is built, since the loop below finds them by that name
    // alone.
    const std::pair<const char *, std::function<void()>> actions[] = {
        {"orderFrontAboutPanel:", [this] { orderFrontAboutPanel(); }},
        {"checkForUpdates:", [this] { checkForUpdates(); }},
        {"orderFrontPreferencePanel:", [this] { orderFrontPreferencePanel(); }},
        {"runJumpToFilePanel:", [this] { runJumpToFilePanel(); }},
        {"toggleShowHideVolumes:", [this] { toggleShowHideVolumes(); }},
        {"toggleInfo:", [this] { toggleInfo(); }},
        {"toggleLog:", [this] { toggleLog(); }},
        {"increaseBlockSize:", [this] { increaseBlockSize(); }},
        {"decreaseBlockSize:", [this] { decreaseBlockSize(); }},
        {"minimizeBlockSize:", [this] { minimizeBlockSize(); }},
        {"maximizeBlockSize:", [this] { maximizeBlockSize(); }},
        {"launchProgram:", [this] { launchProgram(); }},
        {"showQuickStartGuide:", [this] { showQuickStartGuide(); }},
        {"gotoWebsite:", [this] { gotoWebsite(); }},
        {"orderFrontBugReportPanel:", [this] { orderFrontBugReportPanel(); }},
    };
    QMenuBar *menus = mainWindow->menuBar();
    // A name without an action in the menu bar is skipped silently. Each connection stores its own
    // copy of the function, so the local table may go away on return, and using the controller as
    // context ends the connections with it.
    for (const auto &[name, run] : actions)
        if (QAction *item = menus->findChild<QAction *>(QLatin1String(name)))
            QObject::connect(item, &QAction::triggered, this, run);
    // The menus are validated as they open.
    for (QMenu *menu : menus->findChildren<QMenu *>())
        QObject::connect(menu, &QMenu::aboutToShow, this, [this] { validateMenuItems(); });
    // Clicks in any column are passed on; editColourForClass decides which of them open the colour
    // panel.
    if (classKeyTableView)
        QObject::connect(
            classKeyTableView, &QTableView::clicked, this,
            [this](const QModelIndex &index) { editColourForClass(index.row(), index.column()); });
    windowCalls.setIdleStatus = [this] { setIdleStatus(); };
    windowCalls.updateUnitInformation = [this] { updateUnitInformation(); };
}

// ---- Classes and units ----

QVClassificationClass *QVMainController::classForFile(QVCatalogObject &file) {
    // The class is not worked out from the file but read back from the extent map: the disk block
    // of the file's first extent leads to a map entry, and the entry's category is the class ID. A
    // file without extents thus has no class.
    QVHFSCatalogObject *object = file.hfsCatalogObject();
    // The cast also yields null for a null object, so one test below covers folders and objects
    // without an HFS counterpart.
    auto *hfsFile = dynamic_cast<QVHFSCatalogFile *>(object);
    if (!hfsFile || !classifier || !diskController) return nullptr;
    const std::optional<QVExtentRecord> first = hfsFile->firstExtent();
    const std::shared_ptr<QVHFSExtentMap> map = diskController->extentMap();
    // The extent's block number can exceed 32 bits while the map is asked with 32. Without this
    // test block 4294967296 would wrap to block 0 and find an unrelated entry.
    if (!first || !map || first->diskBlock > kLargestNumber) return nullptr;
    QVHFSExtentMap::lock();
    const std::optional<QVHFSExtentMapObject> entry =
        map->extentMapEntryForBlock(uint32_t(first->diskBlock));
    // Both values are read while the lock is held. The zeros for a missing entry are never used,
    // because the test after the unlock returns first.
    const uint32_t fileID = entry ? entry->fileID() : 0;
    const uint16_t category = entry ? entry->category() : 0;
    QVHFSExtentMap::unlock();
    // The map may give this block to a different file than the one asked about; then the answer is
    // no class rather than the other file's class.
    if (!entry || fileID != file.cnid()) return nullptr;
    return classifier->classFromID(category & 0xffff);
}

void QVMainController::updateUnitInformation() {
    const std::shared_ptr<QVHFSVolumeHolder> holder =
        diskController ? diskController->diskVolumeHolder() : nullptr;
    {
        // The inner scope ends the borrow before any widget is touched. If no volume can be
        // borrowed, the shared chooser keeps the block size it had.
        QVHFSVolumeBorrow volume(holder.get());
        if (volume) JTUnitChooser::unitChooser().setBlockSize(hfs_block_size(volume.get()));
    }
    unitInformation = unitInformationForSizeField();
    if (fileSizeField) fileSizeField->setUnitInformation(unitInformation);
    // The list's sizes in blocks use the same block size; rows take it anew.
    if (sizeTableColumn) {
        // The unit is saved and set again around setUnitInformation, so the column keeps the
        // user's unit whatever that call does to it.
        const int64_t unit = sizeTableColumn->dataCell()->unit();
        sizeTableColumn->dataCell()->setUnitInformation(unitInformation);
        sizeTableColumn->dataCell()->setUnit(unit);
        sizeTableColumn->flushCellCache();
    }
}

JTUnitInformation QVMainController::unitInformationForSizeField() const {
    return JTUnitChooser::unitChooser().unitInformationWithIECUnits(false);
}

// ---- Jump to File ----

void QVMainController::runJumpToFilePanel() {
    // The panel is built on first use and then reused, so the chosen kind and the typed text are
    // still there the next time it opens.
    if (!jumpToFilePanel) {
        jumpToFilePanel = new QDialog(mainWindow);
        jumpToFilePanel->setObjectName(QStringLiteral("JumpToFile"));
        jumpToFilePanel->setWindowTitle(QStringLiteral("Jump to File"));
        jumpToFilePanel->setWindowModality(Qt::WindowModal);
        auto *form = new QFormLayout(jumpToFilePanel);
        jumpToFilePopUpButton = new QComboBox(jumpToFilePanel);
        // The handlers read the data values 0, 1 and 2, not the row positions, so rows may be
        // reordered as long as each keeps its value.
        jumpToFilePopUpButton->addItem(QStringLiteral("Path"), 0);
        jumpToFilePopUpButton->addItem(QStringLiteral("Catalog Node ID"), 1);
        jumpToFilePopUpButton->addItem(QStringLiteral("Block Number"), 2);
        form->addRow(QStringLiteral("Find by:"), jumpToFilePopUpButton);
        jumpToFileFieldLabel = new QLabel(QStringLiteral("Name:"), jumpToFilePanel);
        jumpToFileTextField = new QLineEdit(jumpToFilePanel);
        jumpToFileTextField->setMinimumWidth(300);
        form->addRow(jumpToFileFieldLabel, jumpToFileTextField);
        auto *buttons =
            new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, jumpToFilePanel);
        form->addRow(buttons);
        // Connected after the items and the label exist. Adding the first item moves the index
        // from -1 to 0, and an earlier connection would run the handler before there is a label to
        // write to.
        QObject::connect(jumpToFilePopUpButton, &QComboBox::currentIndexChanged, this,
                         [this] { jumpToFilePopUpDidChange(); });
        // Accepting does not close the dialog by itself. jumpToBlock closes it on success, so
        // after an alert the sheet stays open with the text ready to be corrected.
        QObject::connect(buttons, &QDialogButtonBox::accepted, this, [this] { okToJumpToFile(); });
        QObject::connect(buttons, &QDialogButtonBox::rejected, this, [this] { cancelSheet(); });
    }
    // Returns at once; the outcome arrives through the button connections.
    jumpToFilePanel->open();
}

void QVMainController::jumpToFilePopUpDidChange() {
    switch (jumpToFilePopUpButton->currentData().toInt()) {
    case 0:
        jumpToFileFieldLabel->setText(QStringLiteral("Name:"));
        break;
    case 1:
        jumpToFileFieldLabel->setText(QStringLiteral("Node ID:"));
        break;
    // Covers value 2, the block number.
    default:
        jumpToFileFieldLabel->setText(QStringLiteral("Block:"));
        break;
    }
}

void QVMainController::cancelSheet() {
    if (jumpToFilePanel) jumpToFilePanel->done(0);
}

// Selects as a plain click would, so a block without a file empties the selection. The panel test
// allows calls made before the sheet was ever built.
void QVMainController::jumpToBlock(uint32_t block) {
    blockMap.scrollToBlock(block);
    selectedBlock(block);
    if (jumpToFilePanel) jumpToFilePanel->done(1);
}

// A block number is used directly. A path or node ID is first resolved to a catalog object, and
// the jump goes to the first block of its data fork or, failing that, of its resource fork. Input
// that leads to no block ends in an alert.
void QVMainController::okToJumpToFile() {
    const int kind = jumpToFilePopUpButton->currentData().toInt();
    const QString text = jumpToFileTextField->text();
    const QString bound = QLocale().toString(qulonglong(kLargestNumber));
    // A path is never parsed as a number, so a file named "123" can still be looked up by path.
    const std::optional<uint32_t> number = kind == 0 ? std::nullopt : parseNumber(text);
    if (kind == 2) {
        if (!number)
            return alert(*this, QStringLiteral("Bad Block Number"),
                         QStringLiteral("Block numbers must be a number between 0 and %1 "
                                        "inclusive.")
                             .arg(bound));
        return jumpToBlock(*number);
    }
    if (kind == 1 && !number)
        return alert(*this, QStringLiteral("Bad Catalog Node ID"),
                     QStringLiteral("Catalog node IDs must be a number between 0 and %1 "
                                    "inclusive.")
                         .arg(bound));
    // Path searches get 0 here, which is below 16; the tests for reserved IDs therefore have to
    // check the kind as well.
    const uint32_t nodeID = number.value_or(0);

    const std::shared_ptr<QVHFSVolumeHolder> holder =
        diskController ? diskController->diskVolumeHolder() : nullptr;
    const std::shared_ptr<QVHFSCatalog> catalog = holder ? holder->catalog() : nullptr;
    QVCatalogObjectRef object;
    // Without a catalog, or with an empty path, the object stays null, the loop is skipped and the
    // last alert is shown.
    if (catalog) {
        if (kind == 1)
            object = catalog->catalogObjectForCNID(nodeID);
        else if (!text.isEmpty())
            object = catalog->catalogObjectForPath(text);
    }
    // A hard link leads to its target; a chain of links ends in nothing.
    for (int hops = 0; object && hops < 8; ++hops) {
        // Tested on each pass, so a link whose target is a folder gets this message too.
        if (object->isFolder())
            return alert(*this,
                         QStringLiteral("The details you have specified identify something "
                                        "other than a file."),
                         QStringLiteral("The most probable explanation is that you have entered "
                                        "the path or the ID of a folder; since folders in "
                                        "HFS/HFS+ are not represented as files, it is not "
                                        "possible to jump to their location using this sheet."));
        // A size above zero is not enough: if the extents are unavailable or empty, the search
        // goes on to the resource fork instead of jumping.
        if (object->dataForkSize() > 0) {
            const std::optional<QVExtentList> extents = object->dataForkExtents();
            if (extents && !extents->empty())
                return jumpToBlock(uint32_t(extents->front().diskBlock));
        }
        if (object->resourceForkSize() > 0) {
            const std::optional<QVExtentList> extents = object->resourceForkExtents();
            if (extents && !extents->empty())
                return jumpToBlock(uint32_t(extents->front().diskBlock));
        }
        QVHFSCatalogObject *hfs = object->hfsCatalogObject();
        // The reserved IDs without contents (the bad-block file, unused
        // ones) count as not found.
        if (kind == 1 && nodeID <= 15) break;
        if (hfs && object->creator() == kHardLinkCreator && object->type() == kHardLinkType) {
            // The next pass examines the target from the start. Links that point at each other use
            // up the eight passes, and a null target stops the loop at once; both then end in the
            // not-found alert.
            object = hfs->linkTarget();
            continue;
        }
        return alert(*this, QStringLiteral("File has zero size"),
                     QStringLiteral("The details you have specified identify a file that "
                                    "takes-up no space on the disk, thus it is not possible to "
                                    "jump to its location using this sheet."));
    }
    // Reached by the break above and also when a low ID has no catalog object. An unknown ID 15
    // gives this text, an unknown 16 the general one below.
    if (kind == 1 && nodeID <= 15)
        return alert(*this, QStringLiteral("Bad Catalog Node ID"),
                     QStringLiteral("Catalog node IDs below 16 are reserved for system use; the "
                                    "following IDs are currently in use for files:\n\n"
                                    "\t3\tExtents Overflow File\n\t4\tCatalog File\n"
                                    "\t6\tAllocation File\n"
                                    "\t7\tStartup File (not usually present)\n"
                                    "\t8\tAttributes File\n"));
    alert(*this, QStringLiteral("File not found"),
          QStringLiteral("The specified file cannot be located. If you are entering a filename, "
                         "please include the full path of the file within the volume, starting "
                         "with a \u2018/\u2019 for the root directory.  Do not include any "
                         "/Volumes/<volume name> prefix."));
}

// ---- Block size ----

void QVMainController::minimizeBlockSize() {
    // The limits 1 and 15 used by these four actions are also written out in validateItemAction;
    // change them together, or menu items will be enabled at the wrong sizes.
    defaults().setIntegerForKey(1, kBlockSize);
}

void QVMainController::maximizeBlockSize() {
    defaults().setIntegerForKey(15, kBlockSize);
}

void QVMainController::increaseBlockSize() {
    const qint64 size = defaults().integerForKey(kBlockSize);
    // The bound is tested here as well as in the menu validation, so a stored 15 stays 15 however
    // the action is called.
    if (size < 15) defaults().setIntegerForKey(size + 1, kBlockSize);
}

void QVMainController::decreaseBlockSize() {
    const qint64 size = defaults().integerForKey(kBlockSize);
    if (size > 1) defaults().setIntegerForKey(size - 1, kBlockSize);
}

// ---- Colours ----

void QVMainController::editColourForClass(int row, int column) {
    // Only the first column opens the panel, and nothing opens while runningFromCD() holds, where
    // updateColourForClass would refuse the change too.
    if (runningFromCD() || !classifier || column != 0 || row < 0) return;
    const QList<QVClassificationClass *> classes = classifier->classes();
    if (row >= classes.size()) return;
    if (!colourPanel) {
        colourPanel = new QColorDialog(mainWindow);
        colourPanel->setObjectName(QStringLiteral("ColourPanel"));
        colourPanel->setOption(QColorDialog::NoButtons);
        colourPanel->setOption(QColorDialog::DontUseNativeDialog);
        // Every change of the colour is applied at once.
        QObject::connect(colourPanel, &QColorDialog::currentColorChanged, this,
                         [this](const QColor &colour) { updateColourForClass(colour); });
    }
    colourPanel->setOption(QColorDialog::ShowAlphaChannel, false);
    // setCurrentColor can emit currentColorChanged. With no class set, updateColourForClass
    // returns at once; otherwise the class edited before would be given the colour of the newly
    // clicked row.
    colourEditingClass = nullptr; // showing the class's colour is no edit
    const QVClassificationColor c = classes[row]->color();
    colourPanel->setCurrentColor(QColor::fromRgbF(c.red, c.green, c.blue));
    colourEditingClass = classes[row];
    colourPanel->show();
    colourPanel->raise();
}

// Stores the override first, then changes the live class, and redraws last, so that the key table,
// the block view and the strip are all refreshed after the class has its new colour.
void QVMainController::updateColourForClass(const QColor &colour) {
    if (!colourEditingClass || runningFromCD() || !colour.isValid()) return;
    // Archived as a QColor, which processColourOverrides reads back.
    QByteArray archived;
    QDataStream out(&archived, QIODevice::WriteOnly);
    // Going through rgb() drops the alpha channel, so the stored colour is opaque, like the 1.0
    // given to the class below.
    out << QColor(colour.rgb());
    // The whole dictionary is read, changed and written back, which keeps the overrides of the
    // other classes. Entries are keyed by class name, so a renamed class no longer matches its old
    // entry.
    QVariantMap overrides = defaults().dictionaryForKey(QStringLiteral("colourOverrides"));
    overrides.insert(colourEditingClass->name(), archived);
    defaults().setObjectForKey(overrides, QStringLiteral("colourOverrides"));
    colourEditingClass->setColor(
        {float(colour.redF()), float(colour.greenF()), float(colour.blueF()), 1.0f});
    reloadClassKeyTable();
    blockMap.redrawAll();
    blockMap.updateDiskView();
}

// ---- Eject ----

void QVMainController::diskControllerAboutToEject(QVDiskController *, const JTDiskPtr &disk) {
    // Queued so that the work runs later on the controller's own thread, whichever thread reports
    // the eject. The lambda copies the disk pointer because the reference may no longer be valid
    // by then.
    QMetaObject::invokeMethod(
        this, [this, disk] { aboutToEjectDisk(disk); }, Qt::QueuedConnection);
}

void QVMainController::aboutToEjectDisk(const JTDiskPtr &disk) {
    if (!selectedDisk || !disk) return;
    // Disks are matched by the BSD name of the whole disk: with the volume disk2s1 selected,
    // ejecting disk2 clears the selection, while ejecting disk3 leaves it alone.
    const JTDiskPtr whole = selectedDisk->wholeDisk();
    if (whole && whole->mediaBSDName() == disk->mediaBSDName()) setSelectedDisk(nullptr);
}

// ---- Menus ----

void QVMainController::orderFrontBugReportPanel() {
    JTBugReporter::sharedBugReporter()->doDefaultBugReport();
}

void QVMainController::gotoWebsite() {
    // A missing websiteURL entry produces an empty, invalid URL, and then nothing is opened.
    const QUrl url(vendorInfo().value(QStringLiteral("websiteURL")).toString());
    if (url.isValid()) QDesktopServices::openUrl(url);
}

QString QVMainController::quickStartGuidePath() {
    // quickStartGuidePath_ has three states: empty before the first search, "none" after a search
    // without result, otherwise the path found. The file system is thus searched once, and callers
    // see an empty string rather than the marker.
    if (quickStartGuidePath_ == QLatin1String("none")) return {};
    if (!quickStartGuidePath_.isEmpty()) return quickStartGuidePath_;
    JTBundle &bundle = JTBundle::mainBundle();
    const QString folder =
        bundle.objectForInfoDictionaryKey(QStringLiteral("CFBundleHelpBookFolder")).toString();
    QString found;
    if (!folder.isEmpty()) {
        const QString help = QDir(bundle.resourcePath()).filePath(folder);
        const QString guide = QStringLiteral("Quick Start Guide.pdf");
        const QStringList languages = QLocale().uiLanguages();
        if (!languages.isEmpty()) {
            // Only the first interface language is tried, cut at the hyphen: "de-DE" looks in
            // de.lproj. If the guide is not there, the copy directly in the help folder is used.
            const QString localised = QDir(help).filePath(
                QStringLiteral("%1.lproj/%2")
                    .arg(languages.front().section(QLatin1Char('-'), 0, 0), guide));
            if (QFileInfo::exists(localised)) found = localised;
        }
        if (found.isEmpty() && QFileInfo::exists(QDir(help).filePath(guide)))
            found = QDir(help).filePath(guide);
    }
    quickStartGuidePath_ = found.isEmpty() ? QStringLiteral("none") : found;
    return found;
}

void QVMainController::showQuickStartGuide() {
    const QString path = quickStartGuidePath();
    if (!path.isEmpty()) QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void QVMainController::launchProgram() {
    // A new panel is made for each call and deletes itself when closed, so no pointer to it is
    // kept.
    auto *panel = new QFileDialog(mainWindow);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setWindowModality(Qt::WindowModal);
    QObject::connect(panel, &QFileDialog::filesSelected, this, [this](const QStringList &paths) {
        if (paths.size() == 1) launchProgramAtPath(paths.front());
    });
    panel->open();
}

void QVMainController::launchProgramAtPath(const QString &path) {
    QVAppServices &services = QVAppServices::shared();
    QString why;
    // With root as the real user everything is started through the tools service and the branch
    // always returns, so a document is never passed to the desktop services.
    if (services.realUserIsRoot()) {
        // A boot disc: start the bundle's executable itself; a bundle
        // without one starts nothing.
        const QString executable = QFileInfo(path).isDir() ? JTBundle(path).executablePath() : path;
        // launch comes last in the condition, so the log line is written only for a start that was
        // tried and failed; a path that is not executable is passed over silently.
        if (!executable.isEmpty() && QFileInfo(executable).isExecutable() &&
            !services.tools->launch(executable, {}, &why))
            JTLog("%s", qUtf8Printable(why));
        return;
    }
    // Directories usually carry the execute permission too. The isDir test sends folders and
    // application bundles to the desktop services, which open them, instead of trying to run them
    // as programs.
    if (QFileInfo(path).isExecutable() && !QFileInfo(path).isDir()) {
        if (!services.tools->launch(path, {}, &why)) JTLog("%s", qUtf8Printable(why));
    } else {
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    }
}
