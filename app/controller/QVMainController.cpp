// Start-up: the process-wide values, the set-up of the window state, the
// work after launching, quitting and changed preferences.
#include "app/controller/QVMainController.h"
#include "app/controller/QVMainControllerShared.h"

#include "DiskServices/QVAuthorisationController.h"
#include "InterfaceKit/JTUnitTextField.h"
#include "JTApp/JTBundle.h"
#include "JTApp/JTCondition.h"
#include "JTApp/JTLog.h"
#include "JTApp/JTNotificationCenter.h"
#include "JTApp/JTPropertyList.h"
#include "JTApp/JTUserDefaults.h"
#include "JTApp/JTVersion.h"
#include "app/log/QVMessageLogController.h"
#include "app/style/QVStyleKit.h"
#include "app/views/QVMainWindow.h"
#include "app/views/QVPopUpButton.h"
#include "app/views/QVScrollyDiskBlockView.h"
#include "classification/QVClassificationEngine.h"
#include "engine/controller/QVDiskController.h"
#include "engine/engines/QVDefragEngine.h"
#include "libhfs/hfs_error.h"

#include <QApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QProgressBar>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>

#include <ifaddrs.h>
#include <net/if.h>

namespace {

// Empty until initialize() stores the values, so an empty optional means "not computed yet". The
// function-local static is built on first use, which keeps it independent of the order in which
// other globals are set up.
std::optional<QVMainController::ProcessValues> &classValues() {
    static std::optional<QVMainController::ProcessValues> values;
    return values;
}

// Null before awakeFromNib() and again after the destructor of the controller it points to. It
// does not own the object.
QVMainController *sharedMainController = nullptr;

const QString kBuiltInFeedURL = QStringLiteral("https://www.veltrane.com/updates/Korvane-5");
const QString kSettingsTool =
    QStringLiteral("/System/Library/PrivateFrameworks/Admin.framework/Resources/activateSettings");

using qvmain::defaults;

QString infoString(const char *key) {
    return JTBundle::mainBundle().objectForInfoDictionaryKey(QLatin1String(key)).toString();
}

// The tab's picture follows its selection.
void addTab(QTabWidget *tabs, QWidget *pane, const QString &label, const QIcon &image,
            const QIcon &selectedImage) {
    // The index is captured by value below, so the picture switching relies on tabs keeping their
    // places. Inserting or moving a tab later would make it point at the wrong one.
    const int index = tabs->addTab(pane, image, label);
    // The pane is the context object of the connection: when the pane is destroyed, Qt drops the
    // lambda with it.
    QObject::connect(tabs, &QTabWidget::currentChanged, pane,
                     [tabs, index, image, selectedImage](int current) {
                         tabs->setTabIcon(index, current == index ? selectedImage : image);
                     });
    // The first tab added to an empty QTabWidget becomes current inside addTab, before the
    // connection above exists. Its selected picture must therefore be set by hand here.
    if (tabs->currentIndex() == index) tabs->setTabIcon(index, selectedImage);
}

void removeFromMenus(QAction *item) {
    if (!item) return;
    // associatedObjects() returns a list by value, so removing the action from a menu does not
    // disturb the loop. The action itself is not deleted, and pointers to it stay valid.
    for (QObject *owner : item->associatedObjects())
        if (auto *menu = qobject_cast<QMenu *>(owner)) menu->removeAction(item);
}

} // namespace

// Later calls return at once, so defaults changed afterwards do not alter these values. The body
// must not use kioskMode(), snapshotMode() or the other accessors: they call back into
// initialize() while the values are still unset and would recurse without end.
void QVMainController::initialize() {
    if (classValues()) return;
    QVAppServices &services = QVAppServices::shared();
    ProcessValues values;
    QString vendorName = infoString("JTVendorInfoPlist");
    if (vendorName.isEmpty()) vendorName = QStringLiteral("VendorInfo-VELT");
    values.vendorInfo = JTPropertyList::dictionaryFromFile(
        JTBundle::mainBundle().pathForResourceOfType(vendorName, QStringLiteral("plist")));
    // Both conditions are needed. A root file system whose state cannot be told counts as
    // read-only here.
    if (services.realUserIsRoot() && services.rootFileSystemIsReadOnlyOrUnknown())
        values.runningFromCD = true;
    values.snapshotMode = defaults().boolForKey(QStringLiteral("snapshotMode"));
    // Snapshot mode or running from a CD forces kiosk mode and the hidden root volume, whatever
    // their own defaults say. With snapshotMode true and kioskMode stored as false, the result is
    // still true.
    values.kioskMode = values.snapshotMode || values.runningFromCD ||
                       defaults().boolForKey(QStringLiteral("kioskMode"));
    if (values.kioskMode) JTWindow::disableMiniaturizeInAllWindows();
    values.hideRootVolume = values.snapshotMode || values.runningFromCD ||
                            defaults().boolForKey(QStringLiteral("hideRootVolume"));
    // Stored last and in one piece, so a reader sees either no values or the complete set.
    classValues() = values;
}

const QVMainController::ProcessValues &QVMainController::processValues() {
    // The dereference below relies on initialize() leaving a value on every path. The reference
    // handed out is good until resetClassForTesting() empties the optional.
    initialize();
    return *classValues();
}

void QVMainController::resetClassForTesting() {
    classValues().reset();
}

QVMainController *QVMainController::mainController() {
    return sharedMainController;
}

QVMainController::QVMainController() {
    // What the window's nib holds: the window, its views and menus, and the
    // log's controller connected to the log pane.
    mainWindow = new QVMainWindow(this);
    QVMessageLogController::init()->setLogView(mainWindow->logView());
}

// Whatever can call back into this object from outside is stopped or disconnected first, while the
// members it uses still exist. It also has to work when awakeFromNib() never ran or stopped early,
// hence the null and zero checks.
QVMainController::~QVMainController() {
    stopMostFragmentedUpdater();
    if (defaultsObserver_) JTNotificationCenter::defaultCenter().removeObserver(defaultsObserver_);
    if (diskArbitration) diskArbitration->setDelegate(nullptr);
    stopVolumeListThreads();
    // The log controller is shared, so its view is cleared only if it is still this window's. The
    // comparison needs mainWindow, which is one reason the window is deleted at the very end.
    if (QVMessageLogController *log = QVMessageLogController::sharedController();
        log && log->logView() == mainWindow->logView())
        log->setLogView(nullptr);
    // The engines hold the disk controller; they go before it does.
    diskController.reset();
    // Another controller may have registered itself since; its pointer must survive this one's
    // end.
    if (sharedMainController == this) sharedMainController = nullptr;
    delete mainWindow;
}

QString QVMainController::defaultCompletionSound() {
    // The freedesktop sound theme's when it is installed; without a sound
    // the end of a run beeps.
    const QString sound = QStringLiteral("/usr/share/sounds/freedesktop/stereo/complete.oga");
    return QFileInfo::exists(sound) ? sound : QString();
}

// Fallbacks for keys the user has not stored. Types and units matter to the readers:
// statsUpdateFrequency is in seconds, so 0.1 becomes a 100 ms timer in userDefaultsChanged(), and
// defragFollowing 2 selects followDefrag in updateFollowing().
QVariantMap QVMainController::registeredDefaults() {
    return {
        {QStringLiteral("InfoVisible"), false},
        {QStringLiteral("KeyVisible"), false},
        {QStringLiteral("LogVisible"), false},
        {QStringLiteral("OpenDrawer"), true},
        {QStringLiteral("enableDefragFollowing"), true},
        {QStringLiteral("defragFollowing"), 2},
        {QStringLiteral("selectedPrefPane"), QStringLiteral("General")},
        {QStringLiteral("simpleCompactFullyCompact"), true},
        {QStringLiteral("simpleCompactRespectsMetadata"), true},
        {QStringLiteral("simpleCompactCompactsBTrees"), false},
        {QStringLiteral("simpleCompactAllowUnsafeMoves"), false},
        {QStringLiteral("compactUseOldEngine"), false},
        {QStringLiteral("metadataReservationsAreHardLimits"), false},
        {QStringLiteral("metadataCompactsBTrees"), false},
        {QStringLiteral("advancedDefragPerClassSort"), true},
        {QStringLiteral("advancedDefragSkipOversizedExtents"), true},
        {QStringLiteral("advancedDefragUseScratchAreaAtTopOfDisk"), true},
        {QStringLiteral("diskViewUpdateFrequency"), 1.0f},
        {QStringLiteral("numFragmentedFilesToList"), 1024u},
        {QStringLiteral("hfsDebugFlags"), 0u},
        {QStringLiteral("regDebugFlags"), 0u},
        {QStringLiteral("statsUpdateFrequency"), 0.1f},
        {QStringLiteral("verifyWrites"), true},
        {QStringLiteral("soundToPlayWhenDone"), defaultCompletionSound()},
        {QStringLiteral("playSoundWhenDone"), true},
        {QStringLiteral("sendMailWhenDone"), false},
        {QStringLiteral("sendMachineToSleepWhenDone"), false},
        {QStringLiteral("turnMachineOffWhenDone"), false},
        {QStringLiteral("unitForFileSize"), 0},
        {QStringLiteral("addressToSendEmailTo"), QString(QStringLiteral(""))},
        {QStringLiteral("unitForFragmentedFiles"), 0},
        {QStringLiteral("shouldDeleteFilesBeforeDefrag"), false},
        {QStringLiteral("filesToDelete"), defaultFilesToDelete()},
        {QStringLiteral("enableThermalMonitor"), true},
        {QStringLiteral("disableThermalMonitoringCompletely"), false},
        {QStringLiteral("disableThermalMonitorWarning"), false},
        {QStringLiteral("overheatThreshold"), 60.0f},
        {QStringLiteral("overheatEndThreshold"), 55.0f},
    };
}

// Builds the state in dependency order: defaults, disk arbitration, class rules, pop-ups, disk
// controller, engines, then the menus that share the pop-ups' contents. If the class rules cannot
// be loaded it returns early with setUpComplete_ still false, and applicationDidFinishLaunching()
// then does nothing.
void QVMainController::awakeFromNib() {
    // The volume list's cell views come from the same nib and wake its
    // owner again: only the first call builds.
    if (alreadyWokenUp || outlineViewBugWorkaround) return;
    // Set before any building, so that a second wake arriving in the middle of the work also
    // returns at the check above.
    alreadyWokenUp = true;
    initialize();
    QVAppServices &services = QVAppServices::shared();
    JTBundle &bundle = JTBundle::mainBundle();

    JTLog("Launched version %s (%s)", qUtf8Printable(infoString("CFBundleShortVersionString")),
          qUtf8Printable(infoString("CFBundleVersion")));

    // Width and height are maximised separately: screens of 2560x1440 and 1080x1920 give
    // 2560x1920, a size that no single screen needs to have.
    QSize largest(0, 0);
    for (QScreen *screen : QGuiApplication::screens())
        largest = largest.expandedTo(screen->geometry().size());
    mainWindow->setMaximumSize(largest);
    // The title stays: a Qt window has no hidden-title style.

    sharedMainController = this;
    // Has to come before the reads of defaults further down, which count on these fallbacks for
    // keys the user has not set.
    defaults().registerDefaults(registeredDefaults());
    restorePaneConfiguration();
    mainWindow->hide();

    // The arbitration callbacks arrive on another thread and may start once the delegate is set,
    // so the lock and the (empty, not absent) disk list are made before that.
    volumeListLock = std::make_unique<QVConditionLock>(0);
    disks.emplace();

    JTDiskArbitration::instance()->setUseHelperToMount(true);
    diskArbitration = JTDiskArbitration::init();
    diskArbitration->setDelegate(this);

    const QString rules =
        bundle.pathForResourceOfType(QStringLiteral("Default"), QStringLiteral("classes"));
    // A missing resource and a file the engine cannot read both end as a null classifier, and so
    // share the one failure path below.
    classifier =
        rules.isEmpty() ? nullptr : QVClassificationEngine::classificationEngineFromFile(rules);
    if (!classifier) {
        services.alerts->runModal({QStringLiteral("Korvane cannot read the default set of file "
                                                  "classes, and will therefore terminate."),
                                   QString(),
                                   {}});
        services.terminate();
        // Leaves the rest of set-up undone whether or not terminate() comes back; everything below
        // assumes a classifier.
        return;
    }
    // Both pointers share one engine for now. This one keeps hold of the default set when
    // classifier is pointed at another.
    defaultClassifier = classifier;

    addTab(tabView, diskInfoPane, QStringLiteral("Filesystem Info"), QVStyleKit::imageOfDisk(),
           QVStyleKit::imageOfSelectedDisk());
    addTab(tabView, classKeyPane, QStringLiteral("Key"), QVStyleKit::imageOfKey(),
           QVStyleKit::imageOfSelectedKey());
    addTab(tabView, fileInfoPane, QStringLiteral("File Info"), QVStyleKit::imageOfFile(),
           QVStyleKit::imageOfSelectedFile());

    processColourOverrides();
    authorizedDisks.emplace();
    hideProgress();
    showNothingSelectedOverlay(false);
    initMostFragmentedList();

    QFont small = QApplication::font();
    // One point smaller than the application font but at least 8: 13 gives 12, and 8.5 gives 8. A
    // font sized in pixels reports -1 here and so also ends at 8.
    small.setPointSizeF(std::max<qreal>(small.pointSizeF() - 1, 8));
    // Loops over the addresses of the two members, so that each new button is stored in the member
    // itself and not in a copy of the pointer.
    for (QVPopUpButton **popUp : {&classSetPopUp, &defragEnginePopUp}) {
        *popUp = new QVPopUpButton(mainWindow);
        (*popUp)->setGeometry(0, 0, 128, 28);
        (*popUp)->setFont(small);
    }
    classSetPopUp->setAction([this](QVPopUpButton *) { changeClassSet(); });

    updateClassSetsList();
    classSetPopUp->selectItemAtIndex(
        classSetItemIndexForName(defaults().stringForKey(QStringLiteral("classSet"))));
    // Applies the restored choice during set-up. At this point diskController is still null and
    // the algorithm pop-up has no items, so changeClassSet() must not depend on either.
    changeClassSet();

    defaults().setIntegerForKey(1, QStringLiteral("defaultsVersion"));

    workLock = std::make_unique<std::mutex>();
    // The number of slots must stay equal to kExtentUpdateSlots.
    extentUpdates.assign(8192, extent_update{0, 0});

    authController = std::make_unique<QVAuthorisationController>();
    // Created before the engines because each factory below receives the raw pointer. The
    // destructor resets it explicitly for the same reason.
    diskController = std::make_unique<QVDiskController>();
    diskController->setDelegate(this);

    // The order of registration matters: an engine's place in the registry becomes its menu tag
    // and decides its shortcut. Offline engines therefore come ahead of the online ones, which are
    // added only where they are available.
    for (const QVEngineFactory &make : services.offlineEngines)
        QVDefragEngine::registerEngine(make(diskController.get()));
    if (QVOnlineEnginesAvailable(snapshotMode(), services.systemVersion()))
        for (const QVEngineFactory &make : services.onlineEngines)
            QVDefragEngine::registerEngine(make(diskController.get()));

    // A registry that does not exist yet is treated as an empty one.
    const std::vector<QVDefragEngineRegistration> engines =
        QVDefragEngine::engines().value_or(std::vector<QVDefragEngineRegistration>{});
    const QString chosen = defaults().stringForKey(QStringLiteral("defragEngine"));
    int selected = 0;
    for (size_t i = 0; i < engines.size(); ++i) {
        QKeySequence key;
        // The first ten engines get Ctrl+1 to Ctrl+9 and then Ctrl+0: i = 0 gives 1, i = 8 gives
        // 9, and i = 9 gives 10 % 10 = 0. Later ones get an empty shortcut.
        if (i < 10) key = QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_0 + int((i + 1) % 10)));
        defragEnginePopUp->addItemWithTitle(engines[i].name, int(i), key);
        // A stored identifier that matches no engine, or none stored, leaves selected at 0, the
        // first engine.
        if (engines[i].identifier == chosen) selected = int(i);
    }
    defragEnginePopUp->selectItemAtIndex(selected);
    // With no engines, index 0 would be out of range, so the disk controller is then left without
    // a defragmenter.
    if (!engines.empty()) diskController->setDefragmenter(engines[size_t(selected)].instance);

    updateFollowing();
    enableThermalMonitor = defaults().boolForKey(QStringLiteral("enableThermalMonitor"));

    powerManager = services.makePowerManager();
    powerManager->setDelegate(this);
    powerManager->scheduleInRunLoop();

    // Registered after set-up has written its own defaults, so those writes do not come back
    // through this observer. The returned id is kept because the destructor must remove the
    // observer, whose lambda holds this.
    defaultsObserver_ = JTNotificationCenter::defaultCenter().addObserverForName(
        JTUserDefaultsDidChangeNotification, &defaults(), [this](const JTNotification &) {
            // Runs directly when the notice comes on this object's thread and is queued to that
            // thread otherwise. A queued call is dropped if the controller is destroyed first.
            QMetaObject::invokeMethod(this, [this] { userDefaultsChanged(); });
        });

    // The stored unit is put in before the change action is installed, so restoring it cannot
    // write it back to the defaults.
    fileSizeField->setUnit(defaults().integerForKey(QStringLiteral("unitForFileSize")));
    fileSizeField->setUnitChangedAction(
        [this](JTUnitTextFieldCell &cell) { fileSizeUnitChanged(cell.unit()); });
    updateFileInfoPanel();

    // The menu bar items take the pop-ups' own QMenu objects, not copies, so one set of actions
    // serves both places.
    algorithmsMenuItem->setMenu(defragEnginePopUp->menu());
    classSetsMenuItem->setMenu(classSetPopUp->menu());
    initToolbar();
    connectRunActions();
    mainWindow->hide();

    if (!defaults().boolForKey(QStringLiteral("debugEnabled"))) {
        removeFromMenus(launchMenuItem);
        removeFromMenus(showDebugInfoMenuItem);
        // Hidden only when the two removals left nothing in it; a separator-only menu counts as
        // empty too.
        if (QMenu *debug = mainWindow->debugMenu(); debug->isEmpty())
            debug->menuAction()->setVisible(false);
    }

    // A range of 0 to 0 turns a QProgressBar into a busy indicator without a percentage.
    volumeListProgressIndicator->setRange(0, 0);

    // "&&" is a literal ampersand in a menu title.
    if (snapshotMode()) quitMenuItem->setText(QStringLiteral("Quit Korvane && Restart"));

    if (defaults().boolForKey(QStringLiteral("testMode"))) {
        services.alerts->runModal(
            {QStringLiteral("Test Mode Enabled"),
             QStringLiteral("Test mode will not move files and therefore runs much faster but "
                            "you'll lose data."),
             {}});
        hfs_set_options(HFS_OPTION_TEST_MODE);
    }

    mainWindow->setExcludedFromWindowsMenu(true);

    if (snapshotMode()) {
        // The settings tool of the snapshot system; where it is missing the
        // start-up carries on.
        QString why;
        if (!services.tools->launch(kSettingsTool, {QStringLiteral("-userContext")}, &why))
            JTLog("%s", qUtf8Printable(why));
    }
    // The lock view reports to this object once it is in place.
    setUpComplete_ = true;
}

void QVMainController::applicationDidFinishLaunching() {
    if (!setUpComplete_) return;
    QVAppServices &services = QVAppServices::shared();
    // The full-screen behaviour and the presentation mode of kiosk mode are
    // the window system's; this platform has neither.
    selectedFiles.emplace();

    const std::optional<JTVersion> version =
        JTVersion::versionFromString(QStringLiteral("%1 (%2)").arg(
            infoString("CFBundleShortVersionString"), infoString("CFBundleVersion")));
    // In kiosk mode updater stays null, which the later feed set-up checks for.
    if (!kioskMode()) {
        updater = services.makeUpdater(JTBundle::mainBundle(), defaults());
        updater->checkInstall();
    }
    // A version string that cannot be parsed is treated like a pre-release, so the warning errs on
    // the side of being shown.
    if (!version || version->versionStatus() != JTVersion::Final)
        services.alerts->runModal(
            {QStringLiteral("This is a pre-release version of Korvane."),
             QStringLiteral("This version will not have had as much testing as our released "
                            "versions and therefore you are advised to make sure you can accept "
                            "the consequences should things go wrong."),
             {QStringLiteral("Continue")}});

    hfs_set_trace_flags(uint32_t(defaults().integerForKey(QStringLiteral("hfsDebugFlags"))));
    // Makes the list empty rather than absent before the first row is selected.
    visibleVolumeList.emplace();
    expandAndSelectFirstVolumeRow();
    validateVisibleToolbarItems();
    spawnUnderlings();
    services.helperCommand({QStringLiteral("install-kexts")});

    if (updater) {
        const QString wanted = defaults().stringForKey(QStringLiteral("updateURL"));
        // An empty updateURL falls back to the built-in feed. A stored one that is not a valid URL
        // is ignored, and no feed is set here at all.
        const QUrl url(wanted.isEmpty() ? kBuiltInFeedURL : wanted);
        if (url.isValid()) updater->setFeedURL(url);
    }
    initMostFragmentedUpdater();
    if (kioskMode()) {
        mainWindow->raise();
        mainWindow->activateWindow();
    }
}

QVMainController::TerminateReply QVMainController::applicationShouldTerminate() {
    // Set only on the quit path. Closing the main window asks shouldTerminate() directly and
    // leaves this flag alone.
    startedToTerminate = true;
    return shouldTerminate();
}

bool QVMainController::windowShouldClose(QWidget *window) {
    if (window != mainWindow) return true;
    // TerminateLater also keeps the window open: only an immediate yes closes it.
    return shouldTerminate() == TerminateNow;
}

// Idle gives TerminateNow. Busy with terminateWhenDone set gives TerminateLater without asking.
// Busy otherwise shows the sheet and gives TerminateCancel; the sheet has one button and no
// handler, so nothing the user does there changes the answer.
QVMainController::TerminateReply QVMainController::shouldTerminate() {
    if (!weAreBusy) return TerminateNow;
    if (terminateWhenDone) return TerminateLater;
    QVAppServices::shared().alerts->beginSheet(
        mainWindow,
        {QStringLiteral("Korvane is Busy"),
         QStringLiteral("Korvane is currently working on your disk; please stop the current "
                        "operation before quitting."),
         {QStringLiteral("Cancel")}},
        nullptr);
    return TerminateCancel;
}

void QVMainController::terminate() {
    if (applicationShouldTerminate() == TerminateNow) QVAppServices::shared().terminate();
}

void QVMainController::updateFollowing() {
    // All three are cleared first, so at most one is set afterwards. Following switched off, or a
    // stored value outside 0 to 2, leaves all of them false.
    followReads = followWrites = followDefrag = false;
    if (!defaults().boolForKey(QStringLiteral("enableDefragFollowing"))) return;
    switch (defaults().integerForKey(QStringLiteral("defragFollowing"))) {
    case 0:
        followReads = true;
        break;
    case 1:
        followWrites = true;
        break;
    case 2:
        followDefrag = true;
        break;
    default:
        break;
    }
}

// Called for a change to any default, without saying which one. Every setting is therefore read
// again, and the steps have to be harmless when their own value has not changed.
void QVMainController::userDefaultsChanged() {
    updateFollowing();
    // The whole-disk view takes diskViewUpdateFrequency as its update delay
    // once it is in place.
    if (statsUpdateTimer) {
        // The floor of 0.05 s keeps a tiny, zero or negative setting from flooding the main loop:
        // 0.01 gives 50 ms, while 0.1 gives 100 ms.
        const double wanted =
            std::max(defaults().doubleForKey(QStringLiteral("statsUpdateFrequency")), 0.05);
        const int interval = int(std::lround(wanted * 1000));
        // Without this comparison, each unrelated change of a default would restart the timer and
        // put off the next update.
        if (interval != statsUpdateTimer->interval()) {
            delete statsUpdateTimer;
            statsUpdateTimer = new QTimer(this);
            statsUpdateTimer->setInterval(interval);
            connect(statsUpdateTimer, &QTimer::timeout, this, [this] { updatedStats(); });
            statsUpdateTimer->start();
        }
    }
    // The block map takes a new block size, the strip a new update delay,
    // and the block-size items follow.
    if (scrollyBlockView) scrollyBlockView->defaultsUpdated();
    if (blockMap.setUpdateDelay)
        blockMap.setUpdateDelay(defaults().doubleForKey(QStringLiteral("diskViewUpdateFrequency")));
    if (mainWindow) validateMenuItems();
    enableThermalMonitor = defaults().boolForKey(QStringLiteral("enableThermalMonitor"));
    if (thermalMonitor) {
        // The new thresholds go in before overheated() is asked below.
        thermalMonitor->setOverheatThreshold(
            float(defaults().doubleForKey(QStringLiteral("overheatThreshold"))));
        thermalMonitor->setOverheatEndThreshold(
            float(defaults().doubleForKey(QStringLiteral("overheatEndThreshold"))));
        // Switching monitoring off during a heat pause must end that pause here, through the
        // monitor's own callback. Switching it on while the drive is already too hot pauses at
        // once instead of waiting for the next report.
        if (pausedForOverheat && !enableThermalMonitor)
            temperatureMonitorOverheatEnded(thermalMonitor.get());
        else if (!pausedForOverheat && enableThermalMonitor && thermalMonitor->overheated())
            temperatureMonitorDetectedOverheat(thermalMonitor.get());
    }
}

void QVMainController::fileSizeUnitChanged(int64_t unit) {
    defaults().setIntegerForKey(unit, QStringLiteral("unitForFileSize"));
}

bool QVMainController::haveNetworkConnection() const {
    ifaddrs *list = nullptr;
    // Failure to list the interfaces counts as having no connection. There is nothing to free in
    // that case.
    if (getifaddrs(&list) != 0) return false;
    const bool connected = haveNetworkConnectionIn(list);
    freeifaddrs(list);
    return connected;
}

// Kept apart from the system call so that it can be given any list. A null list gives false.
bool QVMainController::haveNetworkConnectionIn(const ifaddrs *list) {
    for (const ifaddrs *a = list; a; a = a->ifa_next) {
        const unsigned wanted = IFF_UP | IFF_RUNNING;
        // Both flags must be set: an interface that is up but has no running link is skipped, and
        // so is the loopback.
        if ((a->ifa_flags & wanted) != wanted || (a->ifa_flags & IFF_LOOPBACK)) continue;
        // getifaddrs may leave ifa_addr null, and it gives an interface one entry per address. A
        // link-layer entry is passed over here, and the same interface still counts through its
        // IPv4 or IPv6 entry.
        if (a->ifa_addr &&
            (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6))
            return true;
    }
    return false;
}
