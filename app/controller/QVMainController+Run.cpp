// Run control: the class sets and algorithms, the volume read, Go, Stop,
// Pause and Resume, the list of files to delete, the question whether to go
// on without the kernel extension, the volume check and the snapshot
// statistics.
#include "app/controller/QVMainController.h"

#include "DiskServices/JTfsckController.h"
#include "InterfaceKit/JTMutableArrayAdaptor.h"
#include "InterfaceKit/JTSizeTableColumn.h"
#include "InterfaceKit/JTXCStatusBar.h"
#include "JTApp/JTApplication.h"
#include "JTApp/JTBundle.h"
#include "JTApp/JTException.h"
#include "JTApp/JTLog.h"
#include "JTApp/JTUserDefaults.h"
#include "app/log/QVMessageLogController.h"
#include "app/views/QVMainWindow.h"
#include "app/views/QVPopUpButton.h"
#include "app/views/QVRunPanels.h"
#include "classification/QVClassificationClass.h"
#include "classification/QVClassificationEngine.h"
#include "engine/controller/QVDiskController.h"
#include "engine/engines/QVDefragEngine.h"
#include "libfsutils/jt_file_descriptor.h"
#include "volume/QVVolumeHolder.h"

#include <QAction>
#include <QApplication>
#include <QDataStream>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLocale>
#include <QMenuBar>
#include <QPointer>
#include <QStandardPaths>
#include <QTableView>
#include <QThread>
#include <QTimer>

#include <sys/ioctl.h>

#include <algorithm>

namespace {

QString name(const QVariant &entry) {
    return entry.toMap().value(QStringLiteral("Name")).toString();
}
QString path(const QVariant &entry) {
    return entry.toMap().value(QStringLiteral("Path")).toString();
}

// The tilde replaces the home folder only as a whole path component, which is why the test
// includes the slash. With a home of /home/u, "/home/u/x" becomes "~/x" and "/home/u" becomes "~",
// while "/home/u2/x" is returned unchanged.
QString abbreviatedWithTilde(const QString &p) {
    const QString home = QDir::homePath();
    if (p == home || p.startsWith(home + QLatin1Char('/')))
        return QLatin1Char('~') + p.mid(home.size());
    return p;
}

// Name is the file name without its last suffix and serves as title, as sort key and as the value
// stored in the defaults. Path is absolute, so it tells apart sets of the same name and can be
// opened later without knowing which folder it was found in.
QVariantMap entryFor(const QFileInfo &file) {
    return {{QStringLiteral("Name"), file.completeBaseName()},
            {QStringLiteral("Path"), file.absoluteFilePath()}};
}

} // namespace

// Each entry pairs a path pattern with a flag for recursion. The two temporary folders are marked
// recursive, the vm folder is not.
QVariantList QVMainController::defaultFilesToDelete() {
    auto entry = [](const char *filename, bool recursive) {
        return QVariantMap{{QStringLiteral("filename"), QString::fromLatin1(filename)},
                           {QStringLiteral("recursive"), recursive}};
    };
    return {entry("/private/tmp/*", true), entry("/private/var/tmp/*", true),
            entry("/private/var/vm/*", false)};
}

void QVMainController::updateClassSetsList() {
    // The list is built in three steps: collect the sets of the bundle and of the data folders,
    // sort them, then rebuild the pop-up from the sorted result. Each item carries its index in
    // classSetsList as its tag, so list and menu have to be replaced together, as they are here.
    QVariantList list;
    const QDir resources(JTBundle::mainBundle().resourcePath());
    for (const QFileInfo &file :
         resources.entryInfoList({QStringLiteral("*.classes")}, QDir::Files, QDir::Name)) {
        const QString base = file.completeBaseName();
        // These two names are left out only among the bundle's own files. A set called "Default"
        // in a data folder is still listed, and the title check further down then adds its path,
        // because the fixed first item already bears that title.
        if (base == QLatin1String("builtin") || base == QLatin1String("Default")) continue;
        list.append(entryFor(file));
    }
    // The user's and the system's data folders stand for the Library
    // folders of all domains.
    for (const QString &library :
         QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
        QDirIterator walk(library + QStringLiteral("/Korvane"), {QStringLiteral("*.classes")},
                          QDir::Files, QDirIterator::Subdirectories);
        while (walk.hasNext()) list.append(entryFor(QFileInfo(walk.next())));
    }
    // Sorting by name first puts equal names next to each other, which the clash test below relies
    // on since it looks only at direct neighbours. The path decides between equal names, so their
    // order doesn't depend on the order in which the folders were walked.
    std::stable_sort(list.begin(), list.end(), [](const QVariant &a, const QVariant &b) {
        if (name(a) != name(b)) return name(a) < name(b);
        return path(a) < path(b);
    });
    classSetsList = list;

    classSetPopUp->removeAllItems();
    const Qt::KeyboardModifiers modifiers = Qt::ControlModifier | Qt::AltModifier;
    // The tag -1 marks the item that stands for no entry of classSetsList. changeClassSet() and
    // selectedClassSetIndex() both take a negative tag to mean the default set.
    classSetPopUp->addItemWithTitle(QStringLiteral("Default"), -1,
                                    QKeySequence(QKeyCombination(modifiers, Qt::Key_1)));
    if (!list.isEmpty()) classSetPopUp->addSeparator();
    bool previousExtended = false;
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QString n = name(list[i]);
        // A title gets its path added when a neighbour has the same name or an existing item
        // already shows that text. For the names A, A, B the first A is extended because of the
        // next entry, the second because of the previous one, and B stays plain.
        const bool clashesWithNext = i + 1 < list.size() && name(list[i + 1]) == n;
        const bool clashesWithPrevious = previousExtended && name(list[i - 1]) == n;
        bool titleTaken = false;
        for (QAction *item : classSetPopUp->itemArray())
            titleTaken = titleTaken || (!item->isSeparator() && item->text() == n);
        const bool extend = clashesWithNext || clashesWithPrevious || titleTaken;
        const QString title =
            extend ? QStringLiteral("%1 (%2)").arg(n, abbreviatedWithTilde(path(list[i]))) : n;
        previousExtended = extend;
        // The digit of the shortcut is the number of items already in the menu. With "Default" and
        // the separator counted, the first set gets 2 and the eighth gets 9; from ten items on
        // there is no single digit left, so later sets have no shortcut.
        const int before = classSetPopUp->numberOfItems();
        const QKeySequence key =
            before <= 9 ? QKeySequence(QKeyCombination(modifiers, Qt::Key(Qt::Key_0 + before)))
                        : QKeySequence();
        classSetPopUp->addItemWithTitle(title, int(i), key);
    }
}

// The first listed set of that name: listing every entry, clashing names
// included, its item stands two places further on (after "Default" and the
// separator). None: the "Default" item.
int QVMainController::classSetItemIndexForName(const QString &wanted) const {
    // The result is a position in the menu, not the index that selectClassSetByIndex() takes. The
    // set at list index 0 is item 2 here but index 1 there.
    for (qsizetype i = 0; i < classSetsList.size(); ++i)
        if (name(classSetsList[i]) == wanted) return int(i) + 2;
    return 0;
}

void QVMainController::changeClassSet() {
    // Takes the set chosen in the pop-up, stores its name in the defaults, and rebuilds what
    // depends on the classifier. The default set is recorded by the absence of the "classSet" key,
    // so choosing it, or falling back to it, removes the key.
    JTUserDefaults &defaults = JTUserDefaults::standardUserDefaults();
    // This copy keeps the former classifier alive while the new one is loaded. The comparison near
    // the end is therefore made against an object that still exists, and a new classifier can't
    // turn up at the same address and pass for the old one.
    const auto previous = classifier;
    QAction *item = classSetPopUp->selectedItem();
    const int tag = item ? item->data().toInt() : -1;
    if (tag >= 0 && tag < classSetsList.size()) {
        classifier.reset();
        classifier = QVClassificationEngine::classificationEngineFromFile(path(classSetsList[tag]));
        if (classifier) {
            defaults.setObjectForKey(name(classSetsList[tag]), QStringLiteral("classSet"));
        } else {
            // A file that can't be loaded leaves the default set in force, with menu, classifier
            // and stored preference all brought back in step. If the default was already active,
            // the comparison below finds no change and the volume isn't read again.
            QVAppServices::shared().beep();
            classSetPopUp->selectItemAtIndex(0);
            classifier = defaultClassifier;
            defaults.removeObjectForKey(QStringLiteral("classSet"));
        }
    } else {
        classifier = defaultClassifier;
        // A tag beyond the end of the list ends up here as well. The menu is then moved back to
        // "Default" so that it shows the set really in use; with -1 it already does.
        if (tag != -1) classSetPopUp->selectItemAtIndex(0);
        defaults.removeObjectForKey(QStringLiteral("classSet"));
    }
    // The order below matters. The pointer to the class being edited belongs to the former set and
    // is dropped first, the stored colours are applied before the key table is reloaded from the
    // classes, and the volume is read last, with the new classifier.
    if (classifier == previous) return;
    colourEditingClass = nullptr;
    processColourOverrides();
    reloadClassKeyTable();
    readSelectedVolume();
}

// The overrides are stored by class name as a QColor written with
// QDataStream; keys naming no class of this set stay for other sets.
void QVMainController::processColourOverrides() {
    if (!classifier) return;
    const QVariantMap overrides =
        JTUserDefaults::standardUserDefaults().dictionaryForKey(QStringLiteral("colourOverrides"));
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
        QVClassificationClass *cls = classifier->classWithName(it.key());
        if (!cls) continue;
        // An empty value makes the stream run past its end, so it fails the status check below
        // like a damaged one. A colour that was read but is invalid is refused there too, and the
        // loop goes on with the next override.
        QByteArray bytes = it.value().toByteArray();
        QDataStream in(&bytes, QIODevice::ReadOnly);
        QColor colour;
        in >> colour;
        if (in.status() != QDataStream::Ok || !colour.isValid()) {
            // The class keeps its colour.
            JTLog("Ignoring the unreadable colour override of class %s", qUtf8Printable(it.key()));
            continue;
        }
        cls->setColor({float(colour.redF()), float(colour.greenF()), float(colour.blueF()),
                       float(colour.alphaF())});
    }
}

int QVMainController::selectedClassSetIndex() const {
    QAction *item = classSetPopUp->selectedItem();
    const int tag = item ? item->data().toInt() : -1;
    // Index 0 means the default set and index n the list entry n - 1, so the separator isn't
    // counted. A tag of 0 gives 1, which selectClassSetByIndex() turns back into menu item 2.
    return tag < 0 ? 0 : tag + 1;
}

void QVMainController::selectClassSetByIndex(int index) {
    // Item 1 is the separator.
    classSetPopUp->selectItemAtIndex(index == 0 ? 0 : index + 1);
    changeClassSet();
}

void QVMainController::changeDefragEngine() {
    // A missing engine list is treated like an empty one: nothing is selected and the stored
    // preference stays as it was.
    const std::vector<QVDefragEngineRegistration> engines =
        QVDefragEngine::engines().value_or(std::vector<QVDefragEngineRegistration>{});
    if (engines.empty()) return;
    QAction *item = defragEnginePopUp->selectedItem();
    int tag = item ? item->data().toInt() : -1;
    // No selection or a tag outside the list falls back to the first engine, and the menu is moved
    // with it so that it shows the engine handed to the disk controller.
    if (tag < 0 || size_t(tag) >= engines.size()) {
        tag = 0;
        defragEnginePopUp->selectItemAtIndex(0);
    }
    const QVDefragEngineRegistration &engine = engines[size_t(tag)];
    if (diskController) diskController->setDefragmenter(engine.instance);
    // A registration may come without an instance. Its own identifier is stored in that case, so
    // the choice is remembered even though there is no engine object to ask.
    JTUserDefaults::standardUserDefaults().setObjectForKey(
        engine.instance ? engine.instance->identifier() : engine.identifier,
        QStringLiteral("defragEngine"));
    validateVisibleToolbarItems();
}

int QVMainController::selectedAlgorithmIndex() const {
    QAction *item = defragEnginePopUp->selectedItem();
    return item ? item->data().toInt() : -1;
}

void QVMainController::selectAlgorithmByIndex(int index) {
    defragEnginePopUp->selectItemAtIndex(index);
    changeDefragEngine();
}

void QVMainController::authorizationViewDidAuthorize() {
    // Only read access is asked for here, as the next step is merely to read the volume. go()
    // makes its own request, with write access for an off-line algorithm.
    const QString raw = selectedDisk ? selectedDisk->rawDiskDeviceName() : QString();
    if (raw.isEmpty() || !authoriseAccessToForWriting(raw, false)) return;
    showMainView();
    readSelectedVolume();
    validateVisibleToolbarItems();
}

void QVMainController::readSelectedVolume() {
    // Empties everything shown about the previous volume before a new read is started, so no old
    // statistics, files or blocks remain on screen in the meantime. Without a disk controller it
    // stops at the emptied display.
    startExtentUpdates();
    hoveringOverFile = false;
    gotExtendedStats = false;
    if (mostFragmentedTableView && mostFragmentedTableView->selectionModel())
        mostFragmentedTableView->selectionModel()->clearSelection();
    // The two model calls must enclose the reset, because views have to learn of the change before
    // the rows vanish and again afterwards. The selection is cleared beforehand, while its rows
    // still exist, and the index by file ID is rebuilt from the emptied list.
    if (mostFragmentedModel) mostFragmentedModel->willReplaceAll();
    mostFragmented.reset();
    if (mostFragmentedModel) mostFragmentedModel->didReplaceAll();
    buildMostFragmentedByFileID();
    if (sizeTableColumn) sizeTableColumn->flushCellCache();
    updatedStats();
    updateFileInfoPanel();
    blockMap.setDiskSizeAndBitmap(0, nullptr);
    blockMap.setExtentMap(nullptr);
    blockMap.redrawAll();
    if (!diskController) return;
    // The classifier is set before the read starts, and also when no read follows. While
    // aboutToDefrag is set the background read is left out, since a run on the volume is about to
    // be started.
    diskController->setClassifier(classifier);
    if (!aboutToDefrag && selectedDisk)
        diskController->readDiskInBackground(selectedDisk->mediaBSDName());
}

void QVMainController::spawnUnderlings() {
    mainWindow->show();
    startVolumeListUpdater();
}

// ---- Go and the run's actions ----

void QVMainController::go() {
    // Go passes through a series of checks, each of which returns before any state of the run is
    // set. Only after them does waitingToGo become true, and the run starts in reallyGo(), either
    // at once or after the thermal warning has been answered.
    QVAppServices &services = QVAppServices::shared();
    // A failure ends the script's part in the run: remember where Go came from.
    const bool fromScript = runningFromScript;
    const std::shared_ptr<QVDefragEngine> engine =
        diskController ? diskController->defragmenter() : nullptr;
    const bool offline = engine && engine->isOffline();
    if (!selectedDisk) {
        failWithScriptErrorCode(1013, QStringLiteral("You must select a disk first."));
        return;
    }
    // An off-line algorithm has to unmount the volume, which can't be done to the one the system
    // runs from. The refusal is recorded with code 1009 in either case, but the sheet appears only
    // when no script started the run, as nobody may be there to close it.
    if (offline && selectedDisk->isRootDevice()) {
        failWithScriptErrorCode(
            1009, QStringLiteral("You cannot use this algorithm on the selected volume. Off-line "
                                 "algorithms need to unmount the disk so you need to boot from a "
                                 "different disk, partition, computer or CD/DVD. Alternatively, "
                                 "use the Quick (on-line) algorithm."));
        if (!fromScript) {
            if (!rootDeviceSheet) rootDeviceSheet = QVRunPanels::makeRootDeviceSheet(this);
            rootDeviceSheet->show();
        }
        return;
    }
    if (!offline && selectedDisk->isSnapshotDevice()) {
        // Recorded for a script as well: a suspended "defragment" would
        // otherwise wait for a run that never starts.
        const QString title =
            QStringLiteral("You cannot use this algorithm on the selected volume.");
        const QString why =
            QStringLiteral("The Quick (on-line) algorithm cannot be used on this volume whilst "
                           "running in this mode. Select one of the off-line algorithms or quit "
                           "Korvane and let your machine start up normally.");
        failWithScriptErrorCode(1009, title + QLatin1Char(' ') + why);
        if (!fromScript) services.alerts->beginSheet(mainWindow, {title, why, {}}, nullptr);
        return;
    }
    if (!offline && engine) {
        // On-line moves go through the helper, which writes only volumes
        // mounted in our own table: on a volume the kernel mounted every
        // file would fail. Not mounted at all is fine: the run mounts it.
        selectedDisk->flushCachedInformation();
        // A mount table that can't be read counts as no mounts, and the run goes on. The cached
        // information was flushed just before so that a volume unmounted since the last look isn't
        // refused.
        const std::vector<JTMountEntry> mounts =
            selectedDisk->currentMounts().value_or(std::vector<JTMountEntry>{});
        // The test for an empty list is needed because all_of is true for an empty range, which
        // would refuse an unmounted volume. One mount that isn't the kernel's is enough to let the
        // run pass.
        if (!mounts.empty() && std::all_of(mounts.begin(), mounts.end(),
                                           [](const JTMountEntry &m) { return m.byKernel; })) {
            const QString why =
                QStringLiteral("The %1 algorithm moves files only on volumes Korvane mounts "
                               "itself, and the system has mounted this volume at %2. Unmount "
                               "it and press Go again (Korvane then mounts it), or choose one of "
                               "the off-line algorithms.")
                    .arg(engine->name(), mounts.front().mountedAt);
            const QString title =
                QStringLiteral("You cannot use this algorithm on the selected volume.");
            failWithScriptErrorCode(1009, title + QLatin1Char(' ') + why);
            if (!fromScript) services.alerts->beginSheet(mainWindow, {title, why, {}}, nullptr);
            return;
        }
    }
    // A Go is already under way, perhaps still waiting for the answer to the thermal warning. A
    // second one never starts another run; it reports error 1012 if a script command is pending
    // and is otherwise ignored.
    if (waitingToGo) {
        if (currentDefragCommand)
            failWithScriptErrorCode(1012, QStringLiteral("Defragmentation already in progress"));
        aboutToDefrag = false;
        return;
    }
    if (needsAuthorisation()) {
        // Write access is requested only for off-line algorithms. If it is refused, waitingToGo is
        // still false, so Go can be tried again.
        if (!authoriseAccessToForWriting(selectedDisk->rawDiskDeviceName(), offline)) {
            failWithScriptErrorCode(1011, QStringLiteral("Authorisation required"));
            return;
        }
        showMainView();
    }
    // Set before the warning sheet can appear, so that another Go during the question ends at the
    // check above. The monitor is then dropped and made afresh, and whether that produced one
    // decides below if a warning is due.
    waitingToGo = true;
    dropThermalMonitor();
    makeThermalMonitor();

    JTUserDefaults &defaults = JTUserDefaults::standardUserDefaults();
    // The warning is shown only if no monitor could be made although monitoring is enabled,
    // neither preference suppresses it and the disk isn't a disk image. A run with a script behind
    // it skips the question, since it would hold the script up.
    if (fromScript || currentDefragCommand || thermalMonitor || !enableThermalMonitor ||
        defaults.boolForKey(QStringLiteral("disableThermalMonitorWarning")) ||
        defaults.boolForKey(QStringLiteral("disableThermalMonitoringCompletely")) ||
        selectedDisk->deviceModel() == QStringLiteral("Disk Image")) {
        reallyGo();
    } else {
        // Return code 0 goes on; any other cancels the Go.
        showThermalMonitorWarningSheet([this](int returnCode) {
            if (returnCode == 0) {
                reallyGo();
                return;
            }
            // Cancelling has to undo what was set up above. If waitingToGo stayed true, each later
            // Go would be taken for a second one and ignored.
            waitingToGo = false;
            dropThermalMonitor();
            validateVisibleToolbarItems();
        });
    }
    aboutToDefrag = false;
    validateVisibleToolbarItems();
}

void QVMainController::goFromScript() {
    runningFromScript = true;
    go();
}

void QVMainController::closeRootDeviceSheet() {
    if (rootDeviceSheet) rootDeviceSheet->hide();
}

void QVMainController::reallyGo() {
    const std::shared_ptr<QVDefragEngine> engine =
        diskController ? diskController->defragmenter() : nullptr;
    // Everything the run needs is handed to the disk controller before the job is started: the
    // files to delete, the selected files and, with the start itself, whether a script asked for
    // it. The returned id is kept as the current job.
    const QString device = selectedDisk ? selectedDisk->mediaBSDName() : QString();
    if (QVMessageLogController *log = QVMessageLogController::sharedController()) {
        log->ruleOff();
        log->logMessageWithLevel(
            QStringLiteral("Starting %1 on %2").arg(engine ? engine->name() : QString(), device),
            0);
    }
    startThermalMonitor();
    if (!diskController) return;
    // With the preference off, an empty optional is passed rather than skipping the call, so a
    // list set for an earlier run doesn't stay in force. An empty optional means no deletion step,
    // which is distinct from a list without entries.
    if (JTUserDefaults::standardUserDefaults().boolForKey(
            QStringLiteral("shouldDeleteFilesBeforeDefrag")))
        diskController->setFilesToDelete(std::optional<QVariantList>(filesToDelete()));
    else
        diskController->setFilesToDelete(std::optional<QVariantList>());
    diskController->setSelectedFiles(selectedFiles.value_or(std::vector<QVCatalogObjectRef>()));
    currentJobId = diskController->defragmentDiskInBackgroundFromScript(device, runningFromScript);
}

void QVMainController::stop() {
    // Once per run; the flag is cleared at the end of the run.
    if (waitingToStop || !isBusy()) return;
    // Set before the abort, so that a repeated Stop returns at the check above while the run is
    // still winding down.
    waitingToStop = true;
    if (diskController) diskController->abort();
    validateVisibleToolbarItems();
}

void QVMainController::setStopGoItemStops(bool stops) {
    // One menu item serves for both commands. Its text, shortcut and "action" property change
    // together, and the property is what performRunAction() receives when the item is triggered.
    if (stopGoMenuItem) {
        stopGoMenuItem->setText(stops ? QStringLiteral("Stop") : QStringLiteral("Go"));
        stopGoMenuItem->setShortcut(
            QKeySequence(Qt::CTRL | Qt::ALT | (stops ? Qt::Key_S : Qt::Key_G)));
        stopGoMenuItem->setProperty("action",
                                    stops ? QStringLiteral("stop:") : QStringLiteral("go:"));
    }
    validateVisibleToolbarItems();
}

void QVMainController::performRunAction(const QString &action) {
    // Any string other than the three tested here starts a run, so a new action name needs its own
    // branch before the last one.
    if (action == QLatin1String("stop:"))
        stop();
    else if (action == QLatin1String("pause:"))
        pause();
    else if (action == QLatin1String("resume:"))
        resume();
    else
        go();
}

void QVMainController::connectRunActions() {
    // Connects an item once and looks up its "action" property only when it is triggered. Later
    // changes of the property, such as those by setStopGoItemStops(), thus take effect without a
    // new connection. The fallback is used only if no property is set, and an item that is missing
    // or no QAction is skipped.
    auto connectItem = [this](QObject *item, const char *fallback) {
        auto *action = qobject_cast<QAction *>(item);
        if (!action) return;
        if (!action->property("action").isValid())
            action->setProperty("action", QString::fromLatin1(fallback));
        connect(action, &QAction::triggered, this,
                [this, action] { performRunAction(action->property("action").toString()); });
    };
    connectItem(toolbarItems.value(QStringLiteral("Pause")).value<QObject *>(), "pause:");
    if (stopGoMenuItem) {
        stopGoMenuItem->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_G));
        connectItem(stopGoMenuItem, "go:");
    }
    if (QAction *check = mainWindow ? mainWindow->menuBar()->findChild<QAction *>(
                                          QStringLiteral("checkForErrors:"))
                                    : nullptr)
        connect(check, &QAction::triggered, this, [this] { checkForErrors(); });
    if (showDebugInfoMenuItem)
        connect(showDebugInfoMenuItem, &QAction::triggered, this,
                [this] { showOrHideDebugInfo(); });
    defragEnginePopUp->setAction([this](QVPopUpButton *) { changeDefragEngine(); });
}

void QVMainController::moveBlocksStartingAtOfLengthTo(uint32_t start, uint32_t length,
                                                      uint32_t destination) {
    if (!diskController || !selectedDisk) return;
    currentJobId = diskController->moveBlocksInBackgroundParameters(
        selectedDisk->mediaBSDName(), {{QStringLiteral("Start"), start},
                                       {QStringLiteral("Length"), length},
                                       {QStringLiteral("Destination"), destination}});
}

void QVMainController::setWeAreBusy(bool busy) {
    // The toolbar is validated only when the state really changes, so repeated calls with the same
    // value cost nothing.
    if (busy == weAreBusy) return;
    weAreBusy = busy;
    // Sudden termination has no counterpart here: quitting asks while busy.
    validateVisibleToolbarItems();
}

// ---- Files deleted before a run ----

QVariantList QVMainController::filesToDelete() const {
    return JTUserDefaults::standardUserDefaults().arrayForKey(QStringLiteral("filesToDelete"));
}

std::shared_ptr<JTMutableArrayAdaptor> QVMainController::mutableFilesToDelete() {
    // The adaptor works on the same defaults key that filesToDelete() reads, so changes made
    // through it are found there when reallyGo() fetches the list.
    return JTMutableArrayAdaptor::adaptorWithTargetKeyPath(
        std::make_shared<JTUserDefaultsKeyPathStore>(JTUserDefaults::standardUserDefaults()),
        QStringLiteral("filesToDelete"));
}

void QVMainController::setMutableFilesToDelete(const std::optional<QVariantList> &files) {
    JTUserDefaults &defaults = JTUserDefaults::standardUserDefaults();
    // An empty list and no list are different: the first is stored as a list without entries, the
    // second removes the key altogether.
    if (files)
        defaults.setObjectForKey(*files, QStringLiteral("filesToDelete"));
    else
        defaults.removeObjectForKey(QStringLiteral("filesToDelete"));
}

// ---- Going on without the kernel extension ----

std::optional<bool> QVMainController::shouldContinueWithoutKEXT(QVDiskController *) {
    // The caller is blocked until the user answers, and the answer comes through the main thread.
    // Waiting on that thread would stop the sheet from ever being shown, hence the exception.
    if (QThread::currentThread() == QCoreApplication::instance()->thread())
        throw JTException(QStringLiteral("NSInternalInconsistencyException"),
                          QStringLiteral("shouldContinueWithoutKEXT called from main thread"));
    if (JTUserDefaults::standardUserDefaults().boolForKey(QStringLiteral("noWarningWhenNoKEXT")))
        return true;
    // The question lives on the stack of the waiting thread and is passed by address. This holds
    // only because the function can't return before condition is 1, so each path on the main
    // thread has to set it.
    QVKextQuestion question;
    QPointer<QVMainController> guard(this);
    JTApplication::sharedApplication()->safelyPerformOnMainThread([guard, &question] {
        // If the controller is gone by the time this runs, no sheet can be shown. The waiting
        // thread is then released with the result left as it was constructed; without this it
        // would wait for ever.
        if (guard) {
            guard->showContinueWithoutKEXTSheet(&question);
            return;
        }
        std::lock_guard<std::mutex> g(question.lock.mutex);
        question.lock.condition = 1;
        question.lock.changed.notify_all();
    });
    std::unique_lock<std::mutex> g(question.lock.mutex);
    // The predicate is checked before the first wait and after each wake-up. An answer given
    // before this line is reached isn't missed, and a spurious wake-up doesn't end the wait.
    question.lock.changed.wait(g, [&] { return question.lock.condition == 1; });
    return question.result;
}

void QVMainController::showContinueWithoutKEXTSheet(QVKextQuestion *question) {
    QVAppServices::shared().alerts->beginSheet(
        mainWindow,
        {QStringLiteral("Korvane is unable to check whether files are in use and so you might "
                        "lose data."),
         QStringLiteral("With OS X version 10.4 (Tiger) and later, Korvane can check to see "
                        "whether files are in use and will refuse to defragment them if they "
                        "are. On earlier versions of OS X, this isn’t possible. If you’re running "
                        "on Tiger or later and you see this, it means that Korvane encountered an "
                        "unexpected problem trying to make these checks and you should report "
                        "this to our support team (use the Bug Report feature from the menu). "),
         {QStringLiteral("Abort"), QStringLiteral("Continue"),
          QStringLiteral("Continue and Don’t Warn Again")}},
        [question](int button) {
            // Buttons count from 0 in the order listed above: 0 aborts, 1 and 2 continue. Button 2
            // also stores the preference that makes shouldContinueWithoutKEXT() return true at
            // once next time.
            if (button == 2)
                JTUserDefaults::standardUserDefaults().setBoolForKey(
                    true, QStringLiteral("noWarningWhenNoKEXT"));
            // Result and condition are set and the notification is sent while the mutex is held.
            // The waiting thread needs the mutex to leave its wait, so it can't destroy the
            // question before the notification has been made.
            std::lock_guard<std::mutex> g(question->lock.mutex);
            question->result = button != 0;
            question->lock.condition = 1;
            question->lock.changed.notify_all();
        });
}

// ---- Check for errors ----

namespace {

// Passes the check's requests for access and its notices on to the main controller, so that
// QVMainController needn't derive from the delegate interface itself.
class FsckDelegate : public JTfsckControllerDelegate {
  public:
    explicit FsckDelegate(QVMainController *c) : c_(c) {}
    bool authoriseAccessToForWriting(const QString &device, bool forWriting) override {
        return c_->authoriseAccessToForWriting(device, forWriting);
    }
    int authOpenFileWritableInteractive(const QString &path, bool writable,
                                        bool interactive) override {
        return c_->authOpenFileWritableInteractive(path, writable, interactive);
    }
    void fsckControllerWillRepairVolume(JTfsckController *, const JTDiskPtr &disk) override {
        c_->fsckControllerWillRepairVolume(disk);
    }
    void fsckControllerDidFinish(JTfsckController *) override { c_->fsckControllerDidFinish(); }

  private:
    // Not owned. The controller holds this delegate through fsckDelegate, and owning it in return
    // would form a cycle.
    QVMainController *c_;
};

} // namespace

void QVMainController::checkForErrors() {
    if (!selectedDisk) {
        QVAppServices::shared().beep();
        return;
    }
    // The check controller and its delegate are made on first use and kept for later checks.
    // setDelegate() gets a bare pointer, so the member fsckDelegate is what keeps the object
    // alive.
    if (!fsckController) {
        fsckController = JTfsckController::fsckController();
        fsckDelegate = std::make_shared<FsckDelegate>(this);
        fsckController->setDelegate(fsckDelegate.get());
    }
    // Work on the disk is told to abort before the check begins, so that the two don't run on the
    // same volume by intention.
    if (diskController) diskController->abort();
    fsckController->verifyDiskForWindow(selectedDisk->rawDiskDeviceName(), mainWindow);
}

void QVMainController::fsckControllerWillRepairVolume(const JTDiskPtr &disk) {
    // The disk controller gives up its hold on the disk before the repair changes it.
    // fsckControllerDidFinish() reads the volume afresh afterwards, as what was known of it may no
    // longer be true.
    if (diskController && disk) diskController->closeDisk(disk->diskDeviceName());
}

void QVMainController::fsckControllerDidFinish() {
    readSelectedVolume();
}

// ---- Snapshot statistics ----

namespace {

// The snapshot driver's statistics record: eight unsigned 64-bit counters.
constexpr unsigned long kSnapshotStatisticsRequest = 0x40405303;
// The control call fills this record directly, so the order and width of the fields must match
// what the driver writes. Eight counters of 8 bytes make 64, and the assertion below stops the
// build if a change alters that size.
struct SnapshotStatistics {
    uint64_t kernelMemoryUsed, scratchSpaceTotal, scratchSpaceUsed, spaceUsedForSnapshotWrites,
        spaceUsedForWrites, spaceUsedForMoves, spaceUsedForBTree, numberOfMappings;
};
static_assert(sizeof(SnapshotStatistics) == 64);

} // namespace

void QVMainController::updateDebugInfo() {
    const std::shared_ptr<QVHFSVolumeHolder> holder =
        diskController ? diskController->diskVolumeHolder() : nullptr;
    if (!holder) return;
    // The borrow and the shared pointer to the holder both last until the function returns, so the
    // descriptor taken from the holder below is used within their lifetime. Without a holder or a
    // volume the panel keeps what it showed.
    QVHFSVolumeBorrow volume(holder.get());
    if (!volume) return;
    if (!debugInfoWindow) debugInfoWindow = QVRunPanels::makeDebugInfoPanel(this);
    SnapshotStatistics stats{};
    const int fd = jt_fd_fileno(holder->fd());
    // A function set in deviceControl takes the place of the system call; when it is empty, ioctl
    // is used. Either way, any result other than 0 counts as failure.
    std::function<int(int, unsigned long, void *)> control = deviceControl;
    if (!control) control = [](int f, unsigned long r, void *a) { return ::ioctl(f, r, a); };
    // The labels stand in the same order as the counters in values below, because the loop pairs
    // them by index. A new counter has to be added at the same place in both arrays.
    QLabel *const fields[] = {debugKernelMemoryUsed,   debugScratchSpaceTotal,
                              debugScratchSpaceUsed,   debugSpaceUsedForSnapshotWrites,
                              debugSpaceUsedForWrites, debugSpaceUsedForMoves,
                              debugSpaceUsedForBTree,  debugNumberOfMappings};
    if (control(fd, kSnapshotStatisticsRequest, &stats) != 0) {
        for (QLabel *field : fields) field->setText(QStringLiteral("n/a"));
        debugBytesPerMapping->setText(QStringLiteral("n/a"));
        // If the statistics can't be had, the timer is removed so the request isn't repeated.
        // Clearing the pointer makes a further failure harmless, as deleting a null pointer does
        // nothing.
        delete debugInfoTimer;
        debugInfoTimer = nullptr;
        return;
    }
    const uint64_t values[] = {stats.kernelMemoryUsed,   stats.scratchSpaceTotal,
                               stats.scratchSpaceUsed,   stats.spaceUsedForSnapshotWrites,
                               stats.spaceUsedForWrites, stats.spaceUsedForMoves,
                               stats.spaceUsedForBTree,  stats.numberOfMappings};
    const QLocale locale;
    for (size_t i = 0; i < std::size(fields); ++i)
        fields[i]->setText(locale.toString(qulonglong(values[i])));
    // Integer division, rounded down: 1000 bytes for 300 mappings show as 3. With no mappings the
    // quotient would be undefined, so 0 is shown.
    debugBytesPerMapping->setText(QString::number(
        stats.numberOfMappings ? stats.spaceUsedForBTree / stats.numberOfMappings : 0));
}

void QVMainController::showOrHideDebugInfo() {
    // The panel is made on first use, here or in updateDebugInfo(), and afterwards only shown or
    // hidden. The menu title is set after the visibility has changed, since
    // showDebugInfoMenuItemTitle() derives it from the panel's current state.
    if (!debugInfoWindow) debugInfoWindow = QVRunPanels::makeDebugInfoPanel(this);
    debugInfoWindow->setVisible(!debugInfoWindow->isVisible());
    if (debugInfoWindow->isVisible()) debugInfoWindow->raise();
    if (QAction *check = mainWindow ? mainWindow->menuBar()->findChild<QAction *>(
                                          QStringLiteral("checkForErrors:"))
                                    : nullptr)
        connect(check, &QAction::triggered, this, [this] { checkForErrors(); });
    if (showDebugInfoMenuItem) showDebugInfoMenuItem->setText(showDebugInfoMenuItemTitle());
}

QString QVMainController::showDebugInfoMenuItemTitle() const {
    // A panel that hasn't been made yet counts as hidden, so the title offers to show it.
    return debugInfoWindow && debugInfoWindow->isVisible() ? QStringLiteral("Hide Debug Info")
                                                           : QStringLiteral("Show Debug Info");
}
