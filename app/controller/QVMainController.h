// The application's one controller: it builds the main window's state, owns
// the disk controller and the engines, and answers the window, the menus,
// the disk controller, the disk arbitration layer and scripts. Its work is
// split by concern over the QVMainController*.cpp files:
//   QVMainController.cpp            start-up, set-up, launch, quit, defaults
//   QVMainController+Volumes.cpp    the volume list and device authorisation
//   QVMainController+Progress.cpp   disk-controller notices, progress, map refresh
//   QVMainController+Selection.cpp  most-fragmented list, selection, file info
//   QVMainController+Run.cpp        class sets, engines, Go/Stop/Pause/Resume
//   QVMainController+Thermal.cpp    temperature monitoring during a run
//   QVMainController+End.cpp        end of a run and failure reports
//   QVMainController+Panes.cpp      panes, split views, preference panes
//   QVMainController+Toolbar.cpp    toolbar, idle status line, item validation
//   QVMainController+Actions.cpp    block hover, jump to file, other actions
//   QVMainController+Scripting.cpp  the scripting interface
//   QVMainController+RebootWithSnapshot.cpp  restart into a snapshot
// Main thread only, except where a method says otherwise.
#pragma once

#include "DiskServices/JTDiskArbitration.h"
#include "DiskServices/JTDiskTemperatureMonitor.h"
#include "DiskServices/JTPowerManager.h"
#include "InterfaceKit/JTAuthorizationView.h"
#include "InterfaceKit/JTUnitChooser.h"
#include "JTApp/JTError.h"
#include "app/controller/QVExtentUpdateRing.h"
#include "app/controller/QVItemValidation.h"
#include "app/controller/QVMostFragmentedModel.h"
#include "app/log/QVMessageLogController.h"
#include "app/scripting/QVAppleScriptObjects.h"
#include "app/services/QVAppServices.h"
#include "engine/controller/QVDiskControllerDelegate.h"
#include "volume/QVCatalogObject.h"

#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTextLayout>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

struct ifaddrs;
struct tree_bitmap;
class JTCondition;
class JTfsckController;
class JTHelperCommand;
class JTHelperToolDelegate;
class JTMutableArrayAdaptor;
class JTfsckControllerDelegate;
class JTSizeTableColumn;
class JTUnitTextField;
class JTWindow;
class JTXCStatusBar;
class JTPreferencePane;
class JTPreferencePanel;
class JTPreferencePanelDataSource;
class JTToolbarItem;
class JTToolbarItemTarget;
class JTUpdaterDelegate;
class QAction;
class QColorDialog;
class QColor;
class QComboBox;
class QDialog;
class QLineEdit;
class QPushButton;
class QVAboutPanel;
class QVSegmentedControl;
class QLabel;
class QMenu;
class QProgressBar;
class QSplitter;
class QStackedWidget;
class QTabWidget;
class QTableView;
class QTimer;
class QToolButton;
class QTreeView;
class QVAuthorisationController;
class QVClassificationClass;
class QVClassificationEngine;
class QVDiskController;
class QVDiskView;
class QVFileExtentsView;
class QVFilePathsPanel;
class QVHFSExtentMap;
class QVInfoPanel;
class QVMainView;
class QVMainWindow;
class QVPopUpButton;
class QVScriptCommand;
class QVScrollyDiskBlockView;
class QWidget;

// A lock with a condition value, waited on until the value is wanted.
struct QVConditionLock {
    explicit QVConditionLock(int initial) : condition(initial) {}
    std::mutex mutex;
    std::condition_variable changed;
    int condition;
};

// The worker's question whether to go on without the kernel extension: the
// main thread sets the result and the condition 1.
struct QVKextQuestion {
    QVConditionLock lock{0};
    bool result = false;
};

class QVMainController : public QObject,
                         public QVDiskControllerDelegate,
                         public JTDiskArbitrationDelegate,
                         public JTDiskTemperatureMonitorDelegate,
                         public JTPowerManagerDelegate,
                         public JTAuthorizationViewDelegate,
                         public QVLogPaneHost {
  public:
    // The platform's replies to a request to quit.
    enum TerminateReply { TerminateCancel = 0, TerminateNow = 1, TerminateLater = 2 };

    QVMainController();
    ~QVMainController() override;

    // --- Start-up (QVMainController.cpp) ---

    // The process-wide values, computed once by initialize() (main calls it
    // before the main loop; the accessors call it when it has not run).
    struct ProcessValues {
        bool runningFromCD = false;
        bool snapshotMode = false;
        bool kioskMode = false;
        bool hideRootVolume = false;
        QVariantMap vendorInfo;
    };
    static void initialize();
    static const ProcessValues &processValues();
    // For tests: the next initialize() computes the values again.
    static void resetClassForTesting();

    // The shared controller (not owned), set by awakeFromNib.
    static QVMainController *mainController();
    bool runningFromCD() const { return processValues().runningFromCD; }
    bool kioskMode() const { return processValues().kioskMode; }
    bool hideRootVolume() const { return processValues().hideRootVolume; }
    bool snapshotMode() const { return processValues().snapshotMode; }
    QVariantMap vendorInfo() const { return processValues().vendorInfo; }

    // The registered user defaults, in one dictionary.
    static QVariantMap registeredDefaults();
    // The registered completion sound: the sound theme's, or none.
    static QString defaultCompletionSound();

    // Builds the window state; does its work once.
    void awakeFromNib();
    void applicationDidFinishLaunching();
    TerminateReply applicationShouldTerminate();
    bool windowShouldClose(QWidget *window);
    TerminateReply shouldTerminate();
    void userDefaultsChanged();
    void fileSizeUnitChanged(int64_t unit);
    bool haveNetworkConnection() const;
    // The same over a list of interfaces as getifaddrs gives it: an
    // interface other than the loopback that is up and running with an
    // IPv4 or IPv6 address.
    static bool haveNetworkConnectionIn(const ifaddrs *list);
    // The following flags from the defaults.
    void updateFollowing();
    // The Quit menu item's request: quits when shouldTerminate agrees.
    void terminate();

    // --- Run control (QVMainController+Run.cpp) ---

    std::shared_ptr<QVClassificationEngine> classifierInUse() const { return classifier; }
    void updateClassSetsList();
    void changeClassSet();
    void readSelectedVolume();
    void processColourOverrides();
    // The item of the class-set pop-up for the user default `classSet`.
    int classSetItemIndexForName(const QString &name) const;
    // Scripting's class-set index: 0 is the default set, 1 the first listed.
    int selectedClassSetIndex() const;
    void selectClassSetByIndex(int index);
    // The algorithm menu: an item's tag is its engine's place in the registry.
    void changeDefragEngine();
    int selectedAlgorithmIndex() const;
    void selectAlgorithmByIndex(int index);
    // The lock view's report once the user has unlocked it.
    void authorizationViewDidAuthorize();
    void authorizationViewDidAuthorize(JTAuthorizationView *) override {
        authorizationViewDidAuthorize();
    }

    // Go with the checks before a run; Stop, Pause and Resume. A refused Go
    // records its script error code.
    void go();
    void goFromScript();
    void reallyGo();
    void closeRootDeviceSheet();
    void stop();
    // The menu item's or toolbar item's "action" property: "go:", "stop:",
    // "pause:" or "resume:".
    void performRunAction(const QString &action);
    // Connects the Go, Pause and Stop/Go items and the debug item.
    void connectRunActions();
    void moveBlocksStartingAtOfLengthTo(uint32_t start, uint32_t length, uint32_t destination);
    bool isBusy() const { return weAreBusy || waitingToGo; }
    void setAboutToDefrag() { aboutToDefrag = true; }
    void setWeAreBusy(bool busy);

    // The files deleted before a run (user default `filesToDelete`).
    static QVariantList defaultFilesToDelete();
    QVariantList filesToDelete() const;
    std::shared_ptr<JTMutableArrayAdaptor> mutableFilesToDelete();
    // None removes the stored list, so the registered default applies.
    void setMutableFilesToDelete(const std::optional<QVariantList> &files);
    void resetFilesToDelete() { setMutableFilesToDelete(std::nullopt); }

    // On the disk controller's worker thread: blocks until the user has
    // answered the sheet on the main thread.
    std::optional<bool> shouldContinueWithoutKEXT(QVDiskController *) override;
    void showContinueWithoutKEXTSheet(QVKextQuestion *question);

    // The volume check through the system's HFS+ checker.
    void checkForErrors();
    void fsckControllerDidFinish();
    // On the checking thread.
    void fsckControllerWillRepairVolume(const JTDiskPtr &disk);

    // The snapshot statistics panel.
    void updateDebugInfo();
    void showOrHideDebugInfo();
    QString showDebugInfoMenuItemTitle() const;
    // The statistics request's device control (ioctl; tests fake it).
    std::function<int(int fd, unsigned long request, void *record)> deviceControl;

    // --- Panes (QVMainController+Panes.cpp) ---

    void setLogPaneIsVisible(bool visible) override;
    bool logPaneIsVisible() const override;
    // Reads "paneInfo" once at set-up; from then on every change saves it.
    void restorePaneConfiguration();
    void savePaneConfiguration();
    // Lays the split views out for their sizes from the kept lengths (the
    // split views call these after every resize). A split view not shown
    // yet has no real size: it only takes the kept lengths, unless its
    // first resize is what asks.
    void layOutHorizontalSplitView(bool resizing = false);
    void layOutVerticalSplitView(bool resizing = false);
    // Keeps a dragged divider within its limits.
    void constrainDivider(QSplitter *splitView, int divider, int position);
    void splitViewDidResizeSubviews();
    void toggleShowHideVolumes();
    void toggleInfo();
    void toggleLog();
    void showHideViewPane();
    void updateShowHideMenuItems();
    void updateShowHideButton();
    // "General", "Safety", "Email", "Updates" (those two not in kiosk
    // mode), "Delete Files", a separator, then "PrefPane{name}" for every
    // engine with a pane of its own.
    QStringList preferencePaneIdentifiers();
    std::shared_ptr<JTPreferencePane> preferencePaneForIdentifier(const QString &identifier);
    void orderFrontPreferencePanel();
    void selectMailClient();
    // sender: the widget that asked (the panel's button, a menu: null).
    void checkForUpdates(QWidget *sender = nullptr);
    void updaterWillCheckForUpdates();
    void updaterDidCheckForUpdates();
    QWidget *updaterWindowForAlert();
    void orderFrontAboutPanel();

    // --- Toolbar (QVMainController+Toolbar.cpp) ---

    void initToolbar();
    void setIdleStatus();
    // "Korvane 5 | Version 5.0.0 (500) running on Debian 12 (bookworm)":
    // the product name bold, the tail light grey. osRelease is the text of
    // /etc/os-release.
    struct QVIdleStatusText {
        QString text;
        QList<QTextLayout::FormatRange> formats;
    };
    static QVIdleStatusText idleStatusText(const QString &shortVersion,
                                           const QString &bundleVersion, const QString &osRelease,
                                           const QFont &regular, const QFont &bold);
    static inline const QString kGoToolbarID = QStringLiteral("Go");
    static inline const QString kStopToolbarID = QStringLiteral("Stop");
    static inline const QString kAlgorithmToolbarID = QStringLiteral("Algorithm");
    static inline const QString kClassSetToolbarID = QStringLiteral("ClassSet");
    static inline const QString kStatusBarToolbarID = QStringLiteral("Status");
    static inline const QString kViewConfigToolbarID = QStringLiteral("ViewConfig");
    static QStringList toolbarAllowedItemIdentifiers();
    static QStringList toolbarDefaultItemIdentifiers();
    // Made once per identifier and kept in toolbarItems; null for others.
    JTToolbarItem *toolbarItemForItemIdentifier(const QString &identifier);
    // Menu items and toolbar items, by their action ("go:", "stop:", ...).
    bool validateUserInterfaceItem(const QString &action);
    QVItemValidationState itemValidationState() const;
    void validateVisibleToolbarItems();
    // Enables the menus' items by their current actions (and with them their
    // shortcuts); validateVisibleToolbarItems does this too, after every
    // change of selection, run state, engine or authorisation.
    void validateMenuItems();
    // The Pause/Resume item of the toolbar and the Disk menu.
    QAction *pauseItem() const;
    // Switches the Disk menu's Go/Stop item, then revalidates.
    void setStopGoItemStops(bool stops);

    // --- Volumes (QVMainController+Volumes.cpp) ---

    void expandAndSelectFirstVolumeRow();
    void showNothingSelectedOverlay(bool animate) { showNothingSelectedViewWithAnimation(animate); }

    // Disk arbitration delegate (on the disk arbitration thread).
    unsigned respondsTo() const override;
    void diskArbitrationDiskAppeared(JTDiskArbitration *, const JTDiskPtr &disk) override;
    void diskArbitrationDiskDisappeared(JTDiskArbitration *, const JTDiskPtr &disk) override;
    void diskArbitrationDiskPropertiesChanged(JTDiskArbitration *, const JTDiskPtr &disk,
                                              const QStringList &keys) override;

    // The "Volume List Updater" and icon threads; stopped by the destructor.
    void startVolumeListUpdater();
    void stopVolumeListThreads();
    void updateVolumeListThread();
    void volumeIconThread();
    // One rebuild from the disks as they are: sorted by BSD name, processed
    // in order, childless unselectable top-level items dropped.
    QVariantList volumeListForDisks(const std::vector<JTDiskPtr> &disks);
    // Appends the disk's item (with its whole disk's first when needed);
    // answers it, or an empty map when the disk adds nothing.
    QVariantMap processDiskForVolumeList(const JTDiskPtr &disk, QVariantList &list);
    QVariantMap infoForDiskParent(const JTDiskPtr &disk, const JTDiskPtr &parent);
    // The same with the show test's answer known.
    QVariantMap infoForDiskParentShown(const JTDiskPtr &disk, const JTDiskPtr &parent, bool shown);
    bool shouldShowDisk(const JTDiskPtr &disk);
    QImage volumeIconForDisk(const JTDiskPtr &disk);

    // Main thread: the list, the selection and the outline's questions.
    void setVolumeList(const QVariantList &list);
    void setSelectedDisk(const JTDiskPtr &disk);
    bool selectionShouldChangeInOutlineView() const;
    bool outlineViewShouldExpandItem(const QVariantMap &item) const;
    bool outlineViewShouldCollapseItem(const QVariantMap &item) const;
    bool outlineViewShouldSelectItem(const QVariantMap &item) const;
    void outlineViewSelectionDidChange();
    // A new cell view for a row: "HeaderCell" for the header, else a
    // `QVVolumeTableCellView` showing the item's icon, name and device.
    QWidget *outlineViewViewForTableColumnItem(const QVariantMap &item);
    // A new cell view for a row of the colour key: the class's swatch and name.
    QWidget *tableViewViewForTableColumnRow(QTableView *table, int row);
    // The outline's rows in display order (the header is row 0).
    QList<QVariantMap> outlineRows() const;

    // Overlays over the block map.
    void showMainView();
    void showNotAuthorisedView();
    bool needsAuthorisation() const;
    void showNothingSelectedViewWithAnimation(bool animate);
    void showErrorOpeningVolumeView();
    // Whether a failed open means the selected volume is gone: its device
    // no longer exists, or the disk left the disk arbitration's list.
    bool volumeWentAway(int64_t openErrno);

    // Device authorisation: descriptors, or -1 with errno.
    int authOpenFileWritableInteractive(const QString &path, bool writable, bool interactive);
    int authOpenFileWritable(const QString &path, bool writable) {
        return authOpenFileWritableInteractive(path, writable, true);
    }
    bool authoriseAccessToForWritingInteractive(const QString &path, bool forWriting,
                                                bool interactive);
    bool authoriseAccessToForWriting(const QString &path, bool forWriting) {
        return authoriseAccessToForWritingInteractive(path, forWriting, true);
    }
    bool haveAuthorisedAccessFor(const QString &path);
    bool deauthoriseAccessToForWritingOnly(const QString &path, bool writingOnly);
    // On the disk controller's worker thread.
    std::optional<int>
    openFileDescriptorForDiskControllerWithNameForWriting(QVDiskController *, const QString &name,
                                                          bool forWriting) override;

    // The file information panel.
    static QVariantMap emptyFileInfo();
    QVariantMap fileInfoFromFile(QVCatalogObject &file);
    QVariantMap fileInfoFromFiles(const std::vector<QVCatalogObjectRef> &files);
    void updateFileInfoPanelFromInfo(const QVariantMap &info);
    // The class key's rows follow the classifier in use.
    void reloadClassKeyTable();

    // --- Progress (QVMainController+Progress.cpp) ---

    // The delegate messages the window handles; the others keep their
    // defaults. The worker-thread handlers run at once; the others queue
    // their QVMC... handler on the main thread.
    bool respondsToDiskControllerGotExtentForObjectFromExtentMap() const override { return true; }
    bool respondsToDiskControllerRemovedExtentFromExtentMap() const override { return true; }
    bool respondsToDiskControllerDidLogWithLevel() const override { return true; }
    void diskControllerDidStartDefragmentJob(QVDiskController *) override;
    void diskControllerWillUnmountDisk(QVDiskController *) override;
    void diskControllerDidOpenDisk(QVDiskController *) override;
    void diskControllerWillDeleteFiles(QVDiskController *) override;
    void diskControllerWillReadBitmap(QVDiskController *) override;
    void diskControllerDidReadBitmap(QVDiskController *) override;
    void diskControllerWillCompileClassifier(QVDiskController *) override;
    void diskControllerWillReadExtents(QVDiskController *) override;
    void diskControllerDidReadExtents(QVDiskController *) override;
    void diskControllerGotExtentForObjectFromExtentMap(QVDiskController *, QVHFSExtentMapObject *,
                                                       const QVCatalogObjectRef &,
                                                       QVHFSExtentMap *) override;
    void diskControllerRemovedExtentFromExtentMap(QVDiskController *, QVHFSExtentMapObject *,
                                                  QVHFSExtentMap *) override;
    void diskControllerWillFindMostFragmented(QVDiskController *) override;
    void diskControllerDidFindMostFragmented(QVDiskController *) override;
    void diskControllerWillDefragment(QVDiskController *) override;
    void diskControllerDidDefragment(QVDiskController *) override;
    void diskControllerDefragMovedExtentFromBlock(QVDiskController *, QVHFSExtentMapObject *,
                                                  uint32_t) override;
    void diskControllerDefragCollapsedExtent(QVDiskController *, QVHFSExtentMapObject *) override;
    void diskControllerDefragUpdatedExtentAtOfLength(QVDiskController *, uint32_t,
                                                     uint32_t) override;
    void diskControllerWillMountDisk(QVDiskController *) override;
    void diskControllerUpdatedStatistics(QVDiskController *) override;
    void diskControllerOperationText(QVDiskController *, const QString &) override;
    void diskControllerProgress(QVDiskController *, double) override;
    void diskControllerProgressIsLinear(QVDiskController *, bool) override;
    void diskControllerWillReadAt(uint32_t) override;
    void diskControllerWillWriteAt(uint32_t) override;
    void diskControllerWillDefragAt(uint32_t) override;
    void diskControllerWillMoveBlocks(QVDiskController *) override;
    void diskControllerDidMoveBlocks(QVDiskController *) override;
    void diskControllerDidDefragmentFileWithID(uint32_t) override;
    void diskControllerDidPause(QVDiskController *) override;
    void diskControllerDidResume(QVDiskController *) override;
    void diskControllerDidLogWithLevel(QVDiskController *, const QString &, int) override;
    void diskControllerWillFinish(QVDiskController *) override;
    void diskControllerDidFinish(QVDiskController *) override;
    void diskControllerDefragmentationDidFail(QVDiskController *) override;
    void diskControllerDidAbortJob(QVDiskController *, uint32_t) override;
    void diskControllerFailedToOpenDisk(QVDiskController *) override;
    void diskControllerFailedToUnmountDisk(QVDiskController *) override;
    void diskControllerFailedToDeleteFiles(QVDiskController *) override;
    void diskControllerFailedToReadBitmap(QVDiskController *) override;
    void diskControllerFailedToCompileClassifier(QVDiskController *) override;
    void diskControllerFailedToReadExtents(QVDiskController *) override;
    void diskControllerFailedToMountDisk(QVDiskController *) override;
    void diskControllerFailedToDefragment(QVDiskController *) override;

    // The main-thread handlers.
    void QVMCdidStartDefragmentJob();
    void QVMCwillUnmount();
    void QVMCbitmapReadSucceeded();
    void QVMCwillReadExtentsFromController(QVDiskController *controller);
    void QVMCextentsReadSucceeded();
    void QVMCdidFindMostFragmented(const QVariantList &list);
    void QVMCwillDefragment();
    void QVMCdidDefragment();
    void QVMCwillMountVolume();
    void QVMC_didPause();
    void QVMC_didResume();

    // The extent-change ring: the producer runs on the worker thread, the
    // consumer on a 20 ms main-thread timer.
    static constexpr int32_t kExtentUpdateSlots = 8192;
    static constexpr int32_t kExtentUpdatesPerTick = 2048;
    void startExtentUpdates();
    void stopExtentUpdates();
    void QVMCrefreshExtentAtOfLength(uint64_t start, uint64_t length);
    void QVMCdoExtentUpdate();
    // Drops the pending changes (main thread, while nothing produces).
    void discardPendingExtentUpdates();

    // Status and estimate. A null status is none.
    void setProgressStatusTimeEstimate(const QString &status, const QString &estimate);
    void setProgressStatus(const QString &status);
    void setTimeEstimate(const QString &estimate);
    void hideProgress();
    // "Text" (status or absent) and "Progress" (percent, or null for an
    // indeterminate bar; absent leaves the bar alone).
    void QVMCsetProgressInfo(const QVariantMap &info);
    void QVMCupdateProgress(const QVariant &progress);
    void QVMCprogressIsLinear(bool linear);
    void QVMCResetRateEstimate();
    void QVMCUpdateRateEstimate();
    // The estimate's text for a number of seconds left.
    static QString timeEstimateForRemainingSeconds(double seconds);
    void QVMCscrollToBlock(uint32_t block);

    // Statistics.
    void updatedStats();
    QString formattedNumberWithPercentageOfTotal(double number, double total) const;
    QString formattedFragPercentagePercentage2(double first, double second) const;
    // A fraction (0 to 1) as a percentage with one decimal.
    QString formattedPercentage(double fraction) const;
    QString formattedNumber(double number) const;

    // What the window asks of the block map (the strip and the scrolling
    // view); each call does nothing until the views are connected. The
    // pointer and scroll calls may come from the worker thread.
    struct QVBlockMapCalls {
        std::function<void(uint64_t start, uint64_t count)> drawExtent = [](uint64_t, uint64_t) {};
        std::function<void()> redrawAll = [] {};
        // The strip updates itself on each tick of the ring's timer.
        std::function<void()> updateDiskView = [] {};
        std::function<void(uint32_t totalBlocks, tree_bitmap *bitmap)> setDiskSizeAndBitmap =
            [](uint32_t, tree_bitmap *) {};
        // Null clears the views' extent maps.
        std::function<void(std::shared_ptr<QVHFSExtentMap>)> setExtentMap =
            [](std::shared_ptr<QVHFSExtentMap>) {};
        std::function<void(double seconds)> setUpdateDelay = [](double) {};
        std::function<void(bool shown)> setReadWritePointersShown = [](bool) {};
        std::function<void(uint32_t block)> setReadPointer = [](uint32_t) {};
        std::function<void(uint32_t block)> setWritePointer = [](uint32_t) {};
        // Whether the scrolling view shows the block now.
        std::function<bool(uint32_t block)> showsBlock = [](uint32_t) { return true; };
        std::function<void(uint32_t block)> scrollToBlock = [](uint32_t) {};
        std::function<void(uint32_t cnid)> selectCNID = [](uint32_t) {};
        std::function<void(uint32_t cnid)> deselectCNID = [](uint32_t) {};
        std::function<void()> deselectAll = [] {};
    };
    QVBlockMapCalls blockMap;
    // What the window's other parts answer: the unit information of the
    // size fields, the idle status line, and
    // whether the user is dragging (the main run loop tracks events).
    struct QVWindowCalls {
        std::function<void()> updateUnitInformation = [] {};
        std::function<void()> setIdleStatus;
        std::function<bool()> isTrackingEvents = [] { return false; };
    };
    QVWindowCalls windowCalls;

    // --- Selection (QVMainController+Selection.cpp) ---

    void updateFileInfoPanel();
    void initMostFragmentedList();
    void fitMostFragmentedColumns();
    void fitMostFragmentedNameColumn();
    void initMostFragmentedUpdater();
    // Stops the updater thread and waits for it (the destructor).
    void stopMostFragmentedUpdater();
    void mostFragmentedUpdaterThread();
    void setMostFragmented(const QVariantList &list);
    void buildMostFragmentedByFileID();
    void updateMostFragmentedItemWithFileID(uint32_t cnid);
    void updateMostFragmented();
    void updateFragmentedItems(const std::vector<QVFragmentedItemRef> &items);
    void fragmentCountForItemChangedTo(const QVFragmentedItemRef &item, uint64_t count);
    void itemNoLongerFragmented(const QVFragmentedItemRef &item);
    // The items in the list's order, and those of the selected rows.
    std::vector<QVFragmentedItemRef> arrangedFragmentedItems() const;
    std::vector<QVFragmentedItemRef> selectedFragmentedItems() const;
    void jumpToFragmentedFile();
    void unitForFragFilesChanged(int64_t unit);
    void selectFile(const QVCatalogObjectRef &file);
    void selectFileNoUpdate(const QVCatalogObjectRef &file);
    bool selectFileWithID(uint32_t cnid);
    void deselectFile(const QVCatalogObjectRef &file);
    void deselectFileWithID(uint32_t cnid);
    void deselectAllFiles();
    void deselectAllFilesNoUpdate();
    void updateMostFragmentedSelection();
    void updateSelectionFromMostFragmented();
    void maybeUpdateFileInfoPanel();

    // The window's work: shows the main window.
    void spawnUnderlings();

    // --- Thermal (QVMainController+Thermal.cpp) ---

    // The temperature monitor's delegate (main thread, from its timer).
    void temperatureMonitorDetectedOverheat(JTDiskTemperatureMonitor *monitor) override;
    void temperatureMonitorOverheatEnded(JTDiskTemperatureMonitor *monitor) override;
    void temperatureMonitorReadTemperature(JTDiskTemperatureMonitor *monitor,
                                           float celsius) override;
    // The monitor for the selected disk's drive at Go: none when monitoring
    // is disabled completely or the drive cannot report its temperature.
    void makeThermalMonitor();
    // At the start of the run: the controller listens to the monitor, whose
    // timer runs on the main loop.
    void startThermalMonitor();
    // At the end of the run (or a cancelled sheet): unscheduled and dropped.
    void dropThermalMonitor();
    // The sheet shown at Go when the drive cannot report its temperature;
    // `didEnd` gets the tag of the button pressed (0 goes on, others cancel).
    void showThermalMonitorWarningSheet(std::function<void(int returnCode)> didEnd);
    void thermalMonitorWarningSheetButtonPressed(int tag);
    // The preferences' two threshold fields: tag 0 the overheat threshold,
    // 1 the end threshold.
    void temperaturePreferenceChanged(int senderTag);
    // The power manager's questions.
    bool powerManagerCanSystemSleep(JTPowerManager *) override;
    bool powerManagerCanSystemPowerOff(JTPowerManager *) override;
    // Pause and resume of the running job (the toolbar's Pause and Resume,
    // and the thermal pause). Resume while the drive is still too hot
    // pauses again with the cooling texts.
    void pause();
    void resume();

    // --- End (QVMainController+End.cpp) ---

    // The end of a job and its failure reports, on the main thread.
    void QVMCwillFinishSuccessfully();
    // The completion sound and the pending report's mail.
    void QVMCwillFinish();
    void QVMCdidFinishReally() { QVMCdidFinishReallyWithSuccess(true); }
    void QVMCdidFinishReallyWithSuccess(bool success);
    void QVMCdidFail();
    void QVMCdidAbortJob(uint32_t job);
    void QVMCopenFailedWithInfo(const QVariantMap &info);
    void QVMCunmountFailedWithInfo(const QVariantMap &info);
    void QVMCreadBitmapFailedWithInfo(const QVariantMap &info);
    void QVMCdeleteFailedWithInfo(const QVariantMap &info);
    void QVMCcompileFailedWithInfo(const QVariantMap &info);
    void QVMCreadExtentsFailedWithError(const std::optional<JTError> &error);
    void QVMCmountFailedWithInfo(const QVariantMap &info);
    void QVMCdefragFailedWithInfo(const QVariantMap &info);
    // The system's host name, or "Unknown".
    static QString currentHostName();
    // Plays the completion sound (a player on the PATH), else beeps.
    void playCompletionSound();

    // --- Actions (QVMainController+Actions.cpp) ---

    // The block map's pointer: the file under it goes to the file
    // information panel.
    void hoveringOverBlock(uint32_t block);
    void notHoveringOverBlock();
    // A click on the block map: the file at the block is selected, alone
    // unless the selection is extended.
    void selectedBlock(uint32_t block, bool extendSelection = false);
    // The file whose extent holds the block, or null.
    QVCatalogObjectRef catalogObjectAtBlock(uint32_t block);
    // Points the block-map calls and the views' reports at the views the
    // window made (diskView, scrollyBlockView).
    void connectBlockMapViews();
    // The menus' items and the split views' reports to their actions.
    void connectWindowActions();
    // The class set's class of the file's first block, when the map agrees
    // that the block is the file's.
    QVClassificationClass *classForFile(QVCatalogObject &file);
    void updateUnitInformation();
    JTUnitInformation unitInformationForSizeField() const;
    // Jump to File: the sheet, its kinds (0 path, 1 node ID, 2 block).
    void runJumpToFilePanel();
    void jumpToFilePopUpDidChange();
    void cancelSheet();
    void okToJumpToFile();
    void jumpToBlock(uint32_t block);
    void minimizeBlockSize();
    void maximizeBlockSize();
    void increaseBlockSize();
    void decreaseBlockSize();
    // Row of the colour key (column 0 only).
    void editColourForClass(int row, int column = 0);
    void updateColourForClass(const QColor &colour);
    // Any thread: the work goes to the main thread.
    void diskControllerAboutToEject(QVDiskController *, const JTDiskPtr &disk) override;
    void aboutToEjectDisk(const JTDiskPtr &disk);
    void orderFrontBugReportPanel();
    void gotoWebsite();
    // The quick start guide's path, looked for once; empty when none.
    QString quickStartGuidePath();
    void showQuickStartGuide();
    void launchProgram();
    // A chosen program: launched as an application, or as root its
    // bundle's executable with no arguments.
    void launchProgramAtPath(const QString &path);

    // --- Scripting (QVMainController+Scripting.cpp) ---

    // The application's keys: the twelve a script reads, plus
    // "terminateWhenDone", which a script may also set. Element keys give a
    // list of script objects; a key without a value gives an invalid value.
    static bool applicationDelegateHandlesKey(const QString &key);
    QVariantList scriptElementsForKey(const QString &key);
    QVariant scriptValueForKey(const QString &key);
    // Errors go to the current script command; false for a key that cannot
    // be set.
    bool setScriptValueForKey(const QVariant &value, const QString &key);
    // Element lookup: by name ignoring case, by 0-based index, and a string
    // or number coerced to one of them. Invalid when nothing matches.
    QVariant valueWithNameInPropertyWithKey(const QString &name, const QString &key);
    QVariant valueAtIndexInPropertyWithKey(uint64_t index, const QString &key);
    QVariant coerceValueForKey(const QVariant &value, const QString &key);
    void setSelectedVolume(const QVAppleScriptVolume &volume);
    // The HFS-capable volumes (and snapshot devices) of the volume list,
    // within one whole disk when one is given.
    std::vector<QVAppleScriptVolume> volumesWithinDisk(const JTDiskPtr &whole);
    QVariantMap algorithmScriptingParametersByIndex(uint64_t index);
    void setAlgorithmScriptingParametersByIndex(const QVariantMap &parameters, uint64_t index);
    // The error state of script commands; a failure or the end of a run
    // resumes the suspended "defragment" command.
    void resetScriptingErrors();
    void failWithScriptErrorCode(int32_t code, const QString &message);
    void finishedScriptCommand();
    void raiseLastScriptError();
    void setCurrentDefragCommand(std::shared_ptr<QVScriptCommand> command);

    // --- RebootWithSnapshot (QVMainController+RebootWithSnapshot.cpp) ---

    // The root-device sheet's button: checks the startup disk, obtains the
    // restart right, asks the helper to prepare and shows the wait sheet.
    void rebootWithSnapshot();
    // The helper's answer to "prepare_for_restart" (main thread).
    void helperToolCommandDidFinish(JTHelperCommand *command);
    void showUnexpectedErrorAlert();
    void unexpectedErrorSheetDidDismiss(int returnCode) { (void)returnCode; }
    // The workspace's will-power-off notice: closes any sheet of the window.
    void willPowerOff();
    // The system is about to power off: posts the will-power-off notice.
    bool powerManagerSystemWillPowerOff(JTPowerManager *) override;
    void showRestartHelp();
    // Whether the startup disk that `bless --getBoot` names differs from the
    // device given; every unclear outcome counts as the same disk. False
    // with errno set when no pipe could be made.
    static bool startupDiskDiffers(const QString &blessPath, const QString &deviceName,
                                   bool *pipeFailed = nullptr);
    // Where the startup-disk tool is (tests point it at a stub).
    static QString blessToolPath;
    // The name of the right and of the workspace notice.
    static const QString kRestartRight;
    static const QString kWillPowerOffNotification;

    // Restart state: the delegate object the helper reports to, whether the
    // will-power-off notice is observed, and the sheet this file began
    // (closed by the program rather than by its button when `closed`).
    std::shared_ptr<JTHelperToolDelegate> rebootDelegate_;
    uint64_t willPowerOffObserver_ = 0;
    struct QVRestartSheet {
        bool closed = false;
    };
    std::shared_ptr<QVRestartSheet> restartSheet_;

    // ---- Instance variables, by role ----

    // Window and chrome (made in code by QVMainWindow).
    QVMainWindow *mainWindow = nullptr;
    JTXCStatusBar *statusBar = nullptr;
    QVSegmentedControl *showHideViewControl = nullptr; // the pane show/hide segments
    QVAboutPanel *aboutPanel = nullptr;
    QLabel *aboutVersion = nullptr;
    QVPopUpButton *classSetPopUp = nullptr;
    QVPopUpButton *defragEnginePopUp = nullptr;
    QAction *stopGoMenuItem = nullptr;
    QAction *algorithmsMenuItem = nullptr;
    QAction *classSetsMenuItem = nullptr;
    QAction *showVolumesMenuItem = nullptr;
    QAction *showInfoPanelMenuItem = nullptr;
    QAction *showLogMenuItem = nullptr;
    QAction *websiteMenuItem = nullptr;
    QAction *bugReportMenuItem = nullptr;
    QAction *launchMenuItem = nullptr;
    QAction *showDebugInfoMenuItem = nullptr;
    QAction *quitMenuItem = nullptr;
    QAction *helpMenuItem = nullptr;
    QTabWidget *tabView = nullptr;                      // the side pane's tab view goes here
    QVDiskView *diskView = nullptr;                     // the whole-volume block strip
    QVScrollyDiskBlockView *scrollyBlockView = nullptr; // the scrolling block view
    QSplitter *horizSplitView = nullptr;                // QVSplitViews
    QSplitter *vertSplitView = nullptr;
    bool haveRestoredSplitPositions = false;
    // The panes' lengths along each split as the layout gave them; a hidden
    // pane keeps its length for when it comes back.
    QList<int> horizLengths_{200, 520, 280};
    QList<int> vertLengths_{520, 160};
    QTreeView *partitionTable = nullptr;
    QProgressBar *volumeListProgressIndicator = nullptr;
    QVMainView *mainView = nullptr;
    QWidget *auxilliaryViews = nullptr;
    QTabWidget *auxilliaryTabView = nullptr;
    QWidget *lockView = nullptr; // the authorisation view goes here
    // Identifier -> the item (a QAction), made once. "Pause" is kept here for
    // the pause look but is not one of the toolbar's items.
    QVariantMap toolbarItems;

    // Statistics fields.
    QLabel *fileCountField = nullptr;
    QLabel *folderCountField = nullptr;
    QLabel *fragmentedFileCountField = nullptr;
    QLabel *totalBlocksField = nullptr;
    QLabel *usedBlocksField = nullptr;
    QLabel *freeSpaceFragmentsField = nullptr;
    QLabel *percentFileFragmentationField = nullptr;
    QLabel *percentFreeSpaceFragmentationField = nullptr;
    QLabel *percentMetadataFragmentationField = nullptr;
    QLabel *compressedCountField = nullptr;
    QLabel *uncompressedSizeField = nullptr;
    QLabel *compressedSizeField = nullptr;

    // Panes.
    QTableView *mostFragmentedTableView = nullptr;
    QObject *mostFragmentedFilesController = nullptr; // the list's model
    JTSizeTableColumn *sizeTableColumn = nullptr;
    QWidget *classKeyPane = nullptr;
    QTableView *classKeyTableView = nullptr;
    QWidget *fileInfoPane = nullptr;
    QWidget *diskInfoPane = nullptr;
    QLabel *fileTypeField = nullptr;
    JTUnitTextField *fileSizeField = nullptr;
    QLabel *fileIDField = nullptr;
    QWidget *fileClassColorIndicator = nullptr;   // a QVColorIndicator
    QVFileExtentsView *fileExtentsView = nullptr; // the shown file's extents
    QLabel *fileClassField = nullptr;
    QLabel *fileCreationDateField = nullptr;
    QLabel *fileContentModDateField = nullptr;
    QLabel *fileAttrModDateField = nullptr;
    QLabel *fileLastAccessDateField = nullptr;
    QLabel *fileLastBackupDateField = nullptr;
    QLabel *fileOwnerField = nullptr;
    QLabel *fileGroupField = nullptr;
    QLabel *fileFileModeField = nullptr;
    QTableView *filePathsTable = nullptr;
    QStringList filePaths;
    // The side pane holding the tabs; the shown path of the file, the
    // button that lists all its paths and the panel that lists them.
    QVInfoPanel *infoPanel = nullptr;
    QLineEdit *filePathsView = nullptr;
    QToolButton *filePathsButton = nullptr;
    QVFilePathsPanel *filePathsPanel = nullptr;
    // The paths button: shows the list of the file's paths, or hides it.
    void toggleFilePathsPanel();
    // A path chosen from the list becomes the shown one.
    void chooseFilePath(int row);
    // Shows the path `selectedFilePath` names.
    void showSelectedFilePath();

    // Preferences and panels (made on first use).
    JTPreferencePanel *preferencePanel = nullptr;
    std::shared_ptr<JTPreferencePanelDataSource> preferenceSource_;
    std::shared_ptr<QWidget> generalPrefPaneView;
    std::shared_ptr<QWidget> updatePrefPaneView;
    std::shared_ptr<QWidget> safetyPrefPaneView;
    std::shared_ptr<QWidget> mailPrefPaneView;
    std::shared_ptr<QWidget> filesToDeletePrefPaneView;
    QPushButton *checkForUpdatesButton = nullptr;
    QLabel *lastCheckDate = nullptr;
    QProgressBar *checkingProgressBar = nullptr;
    QComboBox *mailClientPopUp = nullptr;
    std::shared_ptr<JTUpdaterDelegate> updaterDelegate_;
    QDialog *jumpToFilePanel = nullptr;
    QLabel *jumpToFileFieldLabel = nullptr;
    QComboBox *jumpToFilePopUpButton = nullptr;
    QLineEdit *jumpToFileTextField = nullptr;
    std::shared_ptr<JTToolbarItemTarget> toolbarTarget_;
    QString quickStartGuidePath_; // "none" once looked for and not found
    QColorDialog *colourPanel = nullptr;
    QWidget *thermalMonitorWarningSheet = nullptr;
    QWidget *rootDeviceSheet = nullptr;
    QWidget *debugInfoWindow = nullptr;
    QLabel *debugScratchSpaceUsed = nullptr;
    QLabel *debugKernelMemoryUsed = nullptr;
    QLabel *debugScratchSpaceTotal = nullptr;
    QLabel *debugSpaceUsedForWrites = nullptr;
    QLabel *debugSpaceUsedForSnapshotWrites = nullptr;
    QLabel *debugSpaceUsedForBTree = nullptr;
    QLabel *debugSpaceUsedForMoves = nullptr;
    QLabel *debugNumberOfMappings = nullptr;
    QLabel *debugBytesPerMapping = nullptr;

    // Collaborators.
    std::unique_ptr<QVDiskController> diskController;
    std::unique_ptr<QVAuthorisationController> authController;
    std::shared_ptr<QVClassificationEngine> classifier;
    std::shared_ptr<QVClassificationEngine> defaultClassifier;
    std::shared_ptr<JTDiskArbitrationProxy> diskArbitration;
    std::unique_ptr<JTPowerManager> powerManager;
    std::unique_ptr<JTDiskTemperatureMonitor> thermalMonitor;
    std::shared_ptr<JTfsckController> fsckController;
    std::shared_ptr<JTfsckControllerDelegate> fsckDelegate; // forwards to this object
    std::unique_ptr<QVUpdaterService> updater;
    bool updateFromPrefPanel = false;
    std::shared_ptr<JTHelperCommand> rebootCommand;
    std::shared_ptr<QVScriptCommand> currentDefragCommand;

    // Volume list.
    QVariantList classSetsList; // {"Name", "Path"} entries
    std::optional<QSet<QString>> authorizedDisks;
    std::mutex authorizedDisksLock; // the worker thread asks too
    QVariantMap headerItem;
    std::optional<QVariantList> visibleVolumeList;
    std::optional<QVariantList> newVolumeList; // arrived during a run
    bool volumeListChanging = false;
    std::unique_ptr<QVConditionLock> volumeListLock;
    std::unique_ptr<QVConditionLock> volumeIconLock; // made on the first icon request
    std::set<JTDiskPtr> iconsRequired;
    std::optional<std::map<JTDiskPtr, QImage>> volumeIcons;
    std::optional<std::vector<JTDiskPtr>> disks;
    JTDiskPtr selectedDisk;
    bool outlineViewBugWorkaround = false;
    std::map<JTDiskPtr, JTDiskPtr> wholeDisks_; // the list thread's: partition -> whole disk
    std::thread volumeListThread_;
    std::thread volumeIconThread_;
    std::atomic<bool> stopVolumeThreads_{false};
    uint64_t volumeListsReceived = 0;       // setVolumeList calls
    uint64_t volumeReadsRequested = 0;      // re-reads asked by the list
    QObject *volumeListModel = nullptr;     // the outline's model (QVVolumeListModel)
    QStackedWidget *overlayViews = nullptr; // the overlays' tabs, over the block map
    QLabel *fileSizeTextField = nullptr;    // the size field's place for texts

    // Run state.
    QTimer *statsUpdateTimer = nullptr;
    QTimer *debugInfoTimer = nullptr;
    QTimer *extentUpdateTimer = nullptr;
    QTimer *rateEstimateTimer = nullptr;
    std::vector<extent_update> extentUpdates;
    std::atomic<int32_t> extentUpdatesRX{0};
    std::atomic<int32_t> extentUpdatesTX{0};
    std::atomic<bool> extentUpdatesOverflowed{false};
    bool gotExtendedStats = false;
    std::unique_ptr<std::mutex> workLock;
    bool inDefrag = false;
    bool didUnmount = false;
    bool weAreBusy = false;
    bool weArePaused = false;
    bool terminateWhenDone = false;
    bool startedToTerminate = false;
    bool waitingToGo = false;
    bool waitingToStop = false;
    bool waitingToPause = false;
    bool waitingToResume = false;
    bool aboutToDefrag = false;
    bool movingBlocks = false;
    bool runningFromScript = false;
    uint32_t currentJobId = 0;
    int32_t lastScriptError = 0;
    QString lastScriptErrorString;
    QString emailText;
    QString emailSubject;
    bool enableThermalMonitor = false;
    bool pausedForOverheat = false;
    std::function<void(int)> thermalMonitorWarningSheetDidEnd; // the sheet's Go continuation
    std::optional<QString> statusBeforePause;                  // present only while paused
    QString progressStatus;
    QString timeEstimate;
    double rate = 0;
    double lastRateUpdateProgress = 0;
    double lastRateUpdateTime = 0;
    double rateEstimateStartTime = 0;

    // Most fragmented list and selection.
    std::optional<std::vector<QVFragmentedItemRef>> mostFragmented;
    QVMostFragmentedModel *mostFragmentedModel = nullptr; // mostFragmented as a table model
    std::unique_ptr<JTCondition> mostFragmentedUpdaterLock;
    std::map<uint32_t, QVFragmentedItemRef> mostFragmentedByFileID;              // under the lock
    std::optional<std::vector<QVFragmentedItemRef>> mostFragmentedItemsToUpdate; // under the lock
    std::thread mostFragmentedUpdater;
    bool mostFragmentedUpdaterStopping = false; // under the lock
    // The updater's waits for its list edits on the main thread; they end
    // early once the controller goes.
    struct QVUpdaterHandOff {
        std::mutex mutex;
        std::condition_variable done;
        bool stopping = false;
    };
    std::shared_ptr<QVUpdaterHandOff> mostFragmentedHandOff = std::make_shared<QVUpdaterHandOff>();
    bool fileInfoNeedsUpdate = false;
    bool hoveringOverFile = false;
    uint32_t hoverBlock = 0;
    QVCatalogObjectRef hoverFile;
    std::optional<std::vector<QVCatalogObjectRef>> selectedFiles;
    uint64_t selectedFilePath = 0;
    QVClassificationClass *colourEditingClass = nullptr;
    JTUnitInformation unitInformation;

    // Display following.
    bool followReads = false;
    bool followWrites = false;
    bool followDefrag = false;
    bool alreadyWokenUp = false;
    bool displayNewVersionNoticeAsSheet = false;

  private:
    // Whether set-up got through the class rules (nothing else is built
    // when they cannot be read).
    bool setUpComplete_ = false;
    uint64_t defaultsObserver_ = 0;
};
