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
#include "InterfaceKit/JTUnitChooser.h"
#include "app/log/QVMessageLogController.h"
#include "app/services/QVAppServices.h"
#include "engine/controller/QVDiskControllerDelegate.h"
#include "volume/QVCatalogObject.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct ifaddrs;
class JTCondition;
class JTfsckController;
class JTHelperCommand;
class JTSizeTableColumn;
class JTUnitTextField;
class JTWindow;
class JTXCStatusBar;
class QAction;
class QLabel;
class QMenu;
class QProgressBar;
class QSplitter;
class QTabWidget;
class QTableView;
class QTimer;
class QTreeView;
class QVAuthorisationController;
class QVClassificationClass;
class QVClassificationEngine;
class QVDiskController;
class QVDiskView;
class QVMainView;
class QVMainWindow;
class QVPopUpButton;
class QVScriptCommand;
class QVScrollyDiskBlockView;
class QWidget;

// One slot of the extent-change ring: a changed run of blocks.
struct extent_update {
    uint64_t start;
    uint64_t count;
};

// A lock with a condition value, waited on until the value is wanted.
struct QVConditionLock {
    explicit QVConditionLock(int initial) : condition(initial) {}
    std::mutex mutex;
    std::condition_variable changed;
    int condition;
};

class QVMainController : public QObject,
                         public QVDiskControllerDelegate,
                         public JTDiskArbitrationDelegate,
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
    static QVariantList defaultFilesToDelete();

    // --- Panes (QVMainController+Panes.cpp) ---

    void setLogPaneIsVisible(bool visible) override;
    bool logPaneIsVisible() const override;
    void restorePaneConfiguration();

    // --- Toolbar (QVMainController+Toolbar.cpp) ---

    void initToolbar();
    void validateVisibleToolbarItems();

    // --- Volumes (QVMainController+Volumes.cpp) ---

    void expandAndSelectFirstVolumeRow();
    void showNothingSelectedOverlay(bool animate);

    // --- Progress (QVMainController+Progress.cpp) ---

    void hideProgress();
    void updatedStats();

    // --- Selection (QVMainController+Selection.cpp) ---

    void updateFileInfoPanel();
    void initMostFragmentedUpdater();

    // The window's work: shows the main window.
    void spawnUnderlings();

    // --- Thermal (QVMainController+Thermal.cpp) ---

    void temperatureMonitorDetectedOverheat();
    void temperatureMonitorOverheatEnded();

    // --- Actions (QVMainController+Actions.cpp) ---

    // The block map's pointer: the file under it goes to the file
    // information panel.
    void hoveringOverBlock(uint32_t block);
    void notHoveringOverBlock();

    // --- End, Scripting, RebootWithSnapshot: their own files ---

    // ---- Instance variables, by role ----

    // Window and chrome (made in code by QVMainWindow).
    QVMainWindow *mainWindow = nullptr;
    JTXCStatusBar *statusBar = nullptr;
    QWidget *showHideViewControl = nullptr; // the pane show/hide segments
    QWidget *aboutPanel = nullptr;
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
    QSplitter *horizSplitView = nullptr;
    QSplitter *vertSplitView = nullptr;
    bool haveRestoredSplitPositions = false;
    QTreeView *partitionTable = nullptr;
    QProgressBar *volumeListProgressIndicator = nullptr;
    QVMainView *mainView = nullptr;
    QWidget *auxilliaryViews = nullptr;
    QTabWidget *auxilliaryTabView = nullptr;
    QWidget *lockView = nullptr; // the authorisation view goes here
    QVariantMap toolbarItems;    // identifier -> QAction*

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
    QWidget *fileClassColorIndicator = nullptr;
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

    // Preferences and panels.
    QWidget *preferencePanel = nullptr; // the preference panel goes here
    QWidget *generalPrefPaneView = nullptr;
    QWidget *updatePrefPaneView = nullptr;
    QWidget *safetyPrefPaneView = nullptr;
    QWidget *mailPrefPaneView = nullptr;
    QWidget *filesToDeletePrefPaneView = nullptr;
    QWidget *checkForUpdatesButton = nullptr;
    QLabel *lastCheckDate = nullptr;
    QProgressBar *checkingProgressBar = nullptr;
    QWidget *mailClientPopUp = nullptr;
    QWidget *jumpToFilePanel = nullptr;
    QLabel *jumpToFileFieldLabel = nullptr;
    QWidget *jumpToFilePopUpButton = nullptr;
    QWidget *jumpToFileTextField = nullptr;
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
    std::unique_ptr<QVPowerManagerService> powerManager;
    std::unique_ptr<QVTemperatureMonitorService> thermalMonitor;
    std::shared_ptr<JTfsckController> fsckController;
    std::unique_ptr<QVUpdaterService> updater;
    bool updateFromPrefPanel = false;
    std::shared_ptr<JTHelperCommand> rebootCommand;
    std::shared_ptr<QVScriptCommand> currentDefragCommand;

    // Volume list.
    QVariantList classSetsList; // {"Name", "Path"} entries
    std::optional<QSet<QString>> authorizedDisks;
    QVariantMap headerItem;
    std::optional<QVariantList> visibleVolumeList;
    QVariantList newVolumeList;
    bool volumeListChanging = false;
    std::unique_ptr<QVConditionLock> volumeListLock;
    std::mutex volumeIconLock;
    QVariantList iconsRequired;
    QVariantMap volumeIcons;
    std::optional<std::vector<JTDiskPtr>> disks;
    JTDiskPtr selectedDisk;
    bool outlineViewBugWorkaround = false;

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
    QString statusBeforePause;
    double progressStatus = 0;
    double timeEstimate = 0;
    double rate = 0;
    double lastRateUpdateProgress = 0;
    double lastRateUpdateTime = 0;
    double rateEstimateStartTime = 0;

    // Most fragmented list and selection.
    std::optional<QVariantList> mostFragmented;
    std::unique_ptr<JTCondition> mostFragmentedUpdaterLock;
    QVariantMap mostFragmentedByFileID;
    QVariantList mostFragmentedItemsToUpdate;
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
