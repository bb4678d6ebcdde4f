/*
 * Checks the application controller from its registered defaults and start modes through engines,
 * class sets and notices to quitting. The tests prepare the shared defaults and a recording
 * environment first, then start a controller, and then compare its state with the alerts, launched
 * tools, updaters and terminations recorded. This order matters because modes such as snapshot are
 * read once for the process, so a test that changes them has to reset the class before reading
 * again. A few tests work without a controller, on the log redirect, the defaults store, the
 * network check and the built application folder.
 */
#include "AppFixture.h"

#include "JTApp/JTPropertyList.h"
#include "JTApp/testing/JTTestSupport.h"
#include "app/QVApplicationMain.h"
#include "app/views/JTWindow.h"
#include "app/views/QVMainWindow.h"
#include "app/views/QVPopUpButton.h"
#include "classification/QVClassificationEngine.h"
#include "engine/controller/QVDiskController.h"
#include "libhfs/hfs_error.h"

#include <QAction>
#include <QMenu>
#include <QTabWidget>
#include <QTimer>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

using namespace apptest;

namespace {

// Values set here before start() shape the start-up. Values changed later reach a running
// controller when the event loop runs or when userDefaultsChanged() is called.
JTUserDefaults &defaults() {
    return JTUserDefaults::standardUserDefaults();
}

// A menu title as shown ("&&" is a literal ampersand).
QString shownTitle(const QAction *item) {
    return item->text().replace(QStringLiteral("&&"), QStringLiteral("&"));
}

// Gives a test an application folder, an environment that records what the controller asks of the
// system, and a way to start the controller with arguments. Derived fixtures choose another
// version or unreadable classes.
class MainControllerTest : public testing::Test {
  protected:
    // The folder must be complete before the environment is made from its path, so the version and
    // the broken classes are settled in the constructor and not in a later set-up step.
    explicit MainControllerTest(const QString &version = QStringLiteral("5.0.0"),
                                bool brokenClasses = false)
        : folder(version, brokenClasses), env(folder.path()) {}

    // The controller as main() makes it, woken from the nib.
    QVMainController &start(const QStringList &arguments = {}) {
        // The arguments go in before initialize(), because the start modes are worked out there
        // and "-snapshotMode" would otherwise come too late.
        defaults().setArgumentDomainFromArguments(arguments);
        QVMainController::initialize();
        controller = std::make_unique<QVMainController>();
        controller->awakeFromNib();
        return *controller;
    }

    // Gives 0 both for an empty list and for one that was not built at all. Tests that need to
    // tell these apart ask engines().has_value().
    int registeredEngines() const {
        return int(
            QVDefragEngine::engines().value_or(std::vector<QVDefragEngineRegistration>{}).size());
    }

    // Members are destroyed in reverse, so the controller goes while its environment and folder
    // are still there.
    AppFolder folder;
    AppEnvironment env;
    std::unique_ptr<QVMainController> controller;
};

} // namespace

// ---- Log redirect ----

TEST(LogRedirect, GoesToTheLogFileUnlessEitherSourceDisablesIt) {
    QTemporaryDir dir;
    // Each source is absent, false or true. A true from either one stops the redirect, and a false
    // from the other does not outvote it, as the fourth to sixth cases show.
    struct Case {
        std::optional<bool> info, stored;
        bool redirected;
    } cases[] = {
        {std::nullopt, std::nullopt, true}, {false, false, true}, {true, std::nullopt, false},
        {std::nullopt, true, false},        {true, false, false}, {false, true, false},
    };
    for (const Case &c : cases) {
        JTUserDefaults store(dir.filePath(QStringLiteral("d.ini")));
        // The cases use the same file, so a value stored by the case before has to be removed or
        // an absent one could not be tested.
        store.removeObjectForKey(QStringLiteral("JTDisableLogRedirect"));
        if (c.stored) store.setBoolForKey(*c.stored, QStringLiteral("JTDisableLogRedirect"));
        QVariantMap info;
        // The entry is added only when the case has one, because a missing key and a stored false
        // are different inputs even though they have the same effect.
        if (c.info) info.insert(QStringLiteral("JTDisableLogRedirect"), *c.info);
        QStringList targets;
        // The function passed in takes the place of the real redirect: it notes the name and
        // reports success, so the test's own output stays where it is.
        QVRedirectLogsUnlessDisabled(info, store, [&](const QString &name) {
            targets << name;
            return true;
        });
        // In the failure text, -1 stands for a value that is absent.
        EXPECT_EQ(targets,
                  c.redirected ? QStringList{QStringLiteral("Korvane.log")} : QStringList{})
            << "info " << (c.info ? int(*c.info) : -1) << " stored "
            << (c.stored ? int(*c.stored) : -1);
    }
}

// ---- Defaults ----

TEST_F(MainControllerTest, RegistersTheThirtyEightDefaultsWithTheirTypes) {
    start();
    const QVariantMap table = QVMainController::registeredDefaults();
    // The count is fixed on purpose, so adding or dropping a default shows up here and this number
    // has to be changed with the table.
    ASSERT_EQ(table.size(), 38);
    struct Typed {
        const char *key;
        int type;
        QVariant value;
    } samples[] = {
        {"InfoVisible", QMetaType::Bool, false},
        {"OpenDrawer", QMetaType::Bool, true},
        {"defragFollowing", QMetaType::Int, 2},
        {"selectedPrefPane", QMetaType::QString, QStringLiteral("General")},
        {"diskViewUpdateFrequency", QMetaType::Float, 1.0f},
        {"numFragmentedFilesToList", QMetaType::UInt, 1024u},
        {"statsUpdateFrequency", QMetaType::Float, 0.1f},
        // The sound theme's completion sound when installed, else none (a beep).
        {"soundToPlayWhenDone", QMetaType::QString, QVMainController::defaultCompletionSound()},
        {"addressToSendEmailTo", QMetaType::QString, QStringLiteral("")},
        {"overheatThreshold", QMetaType::Float, 60.0f},
        {"overheatEndThreshold", QMetaType::Float, 55.0f},
    };
    for (const Typed &t : samples) {
        const QVariant read = defaults().objectForKey(QLatin1String(t.key));
        // The type is compared separately because QVariant converts between numbers when it
        // compares: a double 1.0 would equal the float 1.0f, and the wrong type would go
        // unnoticed.
        EXPECT_EQ(read.typeId(), t.type) << t.key;
        EXPECT_EQ(read, t.value) << t.key;
    }
    // Every key reads back as registered.
    for (auto it = table.begin(); it != table.end(); ++it) {
        // The samples above pin down chosen values; this pass shows that no key of the table loses
        // its type or value on the way through the store.
        const QVariant read = defaults().objectForKey(it.key());
        EXPECT_EQ(read.typeId(), it->typeId()) << qPrintable(it.key());
        EXPECT_EQ(read, *it) << qPrintable(it.key());
    }
    const QVariantList files = defaults().arrayForKey(QStringLiteral("filesToDelete"));
    // The length is asserted first, since the third entry is read by its index.
    ASSERT_EQ(files.size(), 3);
    EXPECT_EQ(files[2].toMap().value(QStringLiteral("filename")).toString(),
              QStringLiteral("/private/var/vm/*"));
    EXPECT_FALSE(files[2].toMap().value(QStringLiteral("recursive")).toBool());
    EXPECT_EQ(defaults().integerForKey(QStringLiteral("defaultsVersion")), 1);
}

TEST(UserDefaultsArguments, PlistValuesStringsAndMalformedPairs) {
    QTemporaryDir dir;
    JTUserDefaults store(dir.filePath(QStringLiteral("d.ini")));
    // False is stored so that the true read below can only come from the argument.
    store.setBoolForKey(false, QStringLiteral("snapshotMode"));
    LogRecorder log;
    // Five cases in one list: two property list values, a plain word that stays a string, a value
    // that starts like a property list but does not parse, and a last key with no value after it.
    store.setArgumentDomainFromArguments(
        {QStringLiteral("-snapshotMode"), QStringLiteral("<true/>"), QStringLiteral("-classSet"),
         QStringLiteral("Mine"), QStringLiteral("-limit"), QStringLiteral("<integer>7</integer>"),
         QStringLiteral("-broken"), QStringLiteral("<true"), QStringLiteral("-dangling")});
    // The argument wins over the stored value.
    EXPECT_TRUE(store.boolForKey(QStringLiteral("snapshotMode")));
    EXPECT_EQ(store.objectForKey(QStringLiteral("snapshotMode")).typeId(), QMetaType::Bool);
    EXPECT_EQ(store.stringForKey(QStringLiteral("classSet")), QStringLiteral("Mine"));
    EXPECT_EQ(store.integerForKey(QStringLiteral("limit")), 7);
    // The malformed value is dropped altogether and is not kept as the text "<true". Both it and
    // the dangling key are named in the log.
    EXPECT_FALSE(store.objectForKey(QStringLiteral("broken")).isValid());
    EXPECT_FALSE(store.argumentDomain().contains(QStringLiteral("dangling")));
    EXPECT_TRUE(log.contains(QStringLiteral("-broken")));
    EXPECT_TRUE(log.contains(QStringLiteral("-dangling")));

    // A plain word that does not mean true reads as false. It also shows that the true from the
    // first call does not linger once new arguments are set.
    store.setArgumentDomainFromArguments(
        {QStringLiteral("-snapshotMode"), QStringLiteral("maybe")});
    EXPECT_FALSE(store.boolForKey(QStringLiteral("snapshotMode")));
}

TEST(UserDefaultsTypes, AStoredValueOfTheWrongTypeGivesTheRegisteredOneWithOneLogLine) {
    QTemporaryDir dir;
    JTUserDefaults store(dir.filePath(QStringLiteral("d.ini")));
    // The registered values also say which type each key should have, and that is what the stored
    // values are checked against below.
    store.registerDefaults({{QStringLiteral("statsUpdateFrequency"), 0.1f},
                            {QStringLiteral("filesToDelete"), QVariantList{1, 2}},
                            {QStringLiteral("verifyWrites"), true}});
    // "fast" is no number and "none" is no list, so both give way to the registered value. "no"
    // can be read as a boolean and therefore counts as false, not as a value of the wrong type.
    store.setObjectForKey(QStringLiteral("fast"), QStringLiteral("statsUpdateFrequency"));
    store.setObjectForKey(QStringLiteral("none"), QStringLiteral("filesToDelete"));
    store.setObjectForKey(QStringLiteral("no"), QStringLiteral("verifyWrites"));
    LogRecorder log;
    // Read twice on purpose: the second read must give the same fallback without writing a second
    // line to the log.
    EXPECT_FLOAT_EQ(float(store.doubleForKey(QStringLiteral("statsUpdateFrequency"))), 0.1f);
    EXPECT_FLOAT_EQ(float(store.doubleForKey(QStringLiteral("statsUpdateFrequency"))), 0.1f);
    EXPECT_EQ(store.arrayForKey(QStringLiteral("filesToDelete")).size(), 2);
    // Text that reads as the type is the INI file's way of keeping it.
    EXPECT_FALSE(store.boolForKey(QStringLiteral("verifyWrites")));
    int lines = 0;
    // The comparison adds 1 for each matching line, so the sum is the number of times the key was
    // reported.
    for (const QString &line : log.recorded())
        lines += line.contains(QLatin1String("statsUpdateFrequency"));
    EXPECT_EQ(lines, 1);
    EXPECT_TRUE(log.contains(QStringLiteral("filesToDelete")));
}

// ---- Start modes ----

TEST_F(MainControllerTest, SnapshotModeFromItsArgument) {
    QVMainController &c = start({QStringLiteral("-snapshotMode"), QStringLiteral("<true/>")});
    // Snapshot mode brings kiosk mode and the hidden root volume with it, but it is not the same
    // as running from a boot disc.
    EXPECT_TRUE(c.snapshotMode());
    EXPECT_TRUE(c.kioskMode());
    EXPECT_TRUE(c.hideRootVolume());
    EXPECT_FALSE(c.runningFromCD());
    // The window can neither be minimised in code nor by its button, and the title of the quit
    // item says that the machine restarts.
    EXPECT_TRUE(JTWindow::miniaturizeDisabled());
    EXPECT_FALSE(c.mainWindow->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_EQ(shownTitle(c.quitMenuItem), QStringLiteral("Quit Korvane & Restart"));
    // The call to the tool is recorded and not carried out, so the test can check its path and its
    // argument.
    ASSERT_EQ(env.tools->launched.size(), 1u);
    EXPECT_EQ(env.tools->launched[0].first,
              QStringLiteral("/System/Library/PrivateFrameworks/Admin.framework/Resources/"
                             "activateSettings"));
    EXPECT_EQ(env.tools->launched[0].second, QStringList{QStringLiteral("-userContext")});
    // The tool's absence does not stop the start-up.
    EXPECT_EQ(registeredEngines(), 6);
    c.applicationDidFinishLaunching();
    // In this mode no updater is even created, while the helper is still asked for its
    // installation step.
    EXPECT_EQ(env.updatersMade, 0);
    EXPECT_EQ(env.helperCommands, std::vector<QStringList>{{QStringLiteral("install-kexts")}});
}

TEST_F(MainControllerTest, NotSnapshotModeForAnythingButTrue) {
    // Only a value that reads as true turns the mode on. Any other text gives an ordinary start,
    // with the plain quit title and no tool launched.
    QVMainController &c = start({QStringLiteral("-snapshotMode"), QStringLiteral("maybe")});
    EXPECT_FALSE(c.snapshotMode());
    EXPECT_FALSE(c.kioskMode());
    EXPECT_EQ(shownTitle(c.quitMenuItem), QStringLiteral("Quit Korvane"));
    EXPECT_TRUE(env.tools->launched.empty());
    // An ordinary launch creates one updater, gives it the feed and makes one check without being
    // asked, then shows the main window.
    c.applicationDidFinishLaunching();
    ASSERT_EQ(env.updatersMade, 1);
    EXPECT_EQ(env.updater->checks, 1);
    EXPECT_EQ(env.updater->feed,
              QUrl(QStringLiteral("https://www.veltrane.com/updates/Korvane-5")));
    EXPECT_TRUE(c.mainWindow->isVisible());
}

TEST_F(MainControllerTest, BootDiscIsRootWithAReadOnlyOrUnknownRootFileSystem) {
    // Both conditions are needed. A read-only root file system does not count for an ordinary
    // user, nor does root on a writable one.
    struct Case {
        bool root, readOnly, bootDisc;
    } cases[] = {
        {true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
    for (const Case &c : cases) {
        env.root = c.root;
        env.rootReadOnly = c.readOnly;
        // The values are worked out once and then kept, so without the reset the later cases would
        // see the result of the first.
        QVMainController::resetClassForTesting();
        const QVMainController::ProcessValues &v = QVMainController::processValues();
        EXPECT_EQ(v.runningFromCD, c.bootDisc) << c.root << c.readOnly;
        // Kiosk mode and the hidden root volume follow from the boot disc, whereas snapshot mode
        // has to be asked for and stays off.
        EXPECT_EQ(v.kioskMode, c.bootDisc);
        EXPECT_EQ(v.hideRootVolume, c.bootDisc);
        EXPECT_FALSE(v.snapshotMode);
    }
}

TEST_F(MainControllerTest, VendorInformationFromTheBundle) {
    // The values are read here without a controller; asking for them is enough.
    EXPECT_EQ(
        QVMainController::processValues().vendorInfo.value(QStringLiteral("bugReportEmailName")),
        QStringLiteral("Korvane Support"));
    // Without the file the information is empty and nothing fails. The reset is needed because the
    // values read before are kept.
    QFile::remove(folder.path() + QStringLiteral("/share/korvane/VendorInfo-VELT.plist"));
    QVMainController::resetClassForTesting();
    EXPECT_TRUE(QVMainController::processValues().vendorInfo.isEmpty());
}

// ---- Engines ----

TEST_F(MainControllerTest, OnlineEnginesOnlyOutsideSnapshotModeBelowTheThreshold) {
    // Six engines are there in each case and two online ones are added when permitted. The limit
    // is 10.12.5 itself: 10.12.4 still gives 8 and 10.12.5 gives 6. In snapshot mode the version
    // makes no difference.
    struct Case {
        bool snapshot;
        const char *version;
        int engines;
    } cases[] = {{false, "10.12.4", 8},
                 {false, "10.12.5", 6},
                 {false, "10.13", 6},
                 {true, "10.12.4", 6},
                 {true, "10.9", 6}};
    for (const Case &c : cases) {
        // Made anew in each pass, so the engines of one pass are not added to those of the next.
        // The controller is reset before this goes out of scope.
        QVDefragEngineRegistryScope registry;
        // The version is replaced before the class is reset and the controller started, as it
        // decides which engines are registered.
        env.systemVersion = JTVersion::versionFromString(QLatin1String(c.version));
        QVMainController::resetClassForTesting();
        start(c.snapshot ? QStringList{QStringLiteral("-snapshotMode"), QStringLiteral("<true/>")}
                         : QStringList{});
        EXPECT_EQ(registeredEngines(), c.engines) << c.snapshot << " " << c.version;
        EXPECT_EQ(controller->defragEnginePopUp->numberOfItems(), c.engines);
        controller.reset();
    }
}

TEST_F(MainControllerTest, EngineMenuKeysAndTheChosenEngine) {
    QStringList ids;
    // Nine names and two equal ones make eleven engines, one more than there are digit keys, so
    // the test covers the end of the shortcuts as well as a doubled identifier.
    for (int i = 0; i < 9; ++i) ids << QStringLiteral("E%1").arg(i);
    ids << QStringLiteral("Twin") << QStringLiteral("Twin");
    // The fake engines replace the offline list, and the online list is emptied, so that the menu
    // holds just these eleven.
    QVAppServices::shared().offlineEngines = fakeEngines(ids);
    QVAppServices::shared().onlineEngines.clear();
    defaults().setObjectForKey(QStringLiteral("Twin"), QStringLiteral("defragEngine"));
    QVMainController &c = start();
    const QList<QAction *> items = c.defragEnginePopUp->itemArray();
    ASSERT_EQ(items.size(), 11);
    // The index is one less than the digit: item 0 has Ctrl+1 and item 8 has Ctrl+9. The tenth
    // item takes Ctrl+0 and the eleventh has no key.
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(items[i]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_1 + i))) << i;
    EXPECT_EQ(items[9]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_0));
    EXPECT_TRUE(items[10]->shortcut().isEmpty());
    // The item's data is its index in the list of engines, which is how equal names stay distinct.
    EXPECT_EQ(items[10]->data().toInt(), 10);
    // Two matching identifiers: the last.
    EXPECT_EQ(c.defragEnginePopUp->indexOfSelectedItem(), 10);
    // The engine in use has to be the very object registered at the selected index, or the menu
    // would show one engine while another ran.
    EXPECT_EQ(c.diskController->defragmenter(), QVDefragEngine::engines()->at(10).instance);
    // The menu bar and the pop-up share one menu, so a choice made in either shows in both.
    EXPECT_EQ(c.algorithmsMenuItem->menu(), c.defragEnginePopUp->menu());
}

TEST_F(MainControllerTest, AnUnknownEngineSelectsTheFirst) {
    // A name that is no longer registered must not leave the controller without an engine, so the
    // first one is taken.
    defaults().setObjectForKey(QStringLiteral("No Such Engine"), QStringLiteral("defragEngine"));
    QVMainController &c = start();
    EXPECT_EQ(c.defragEnginePopUp->indexOfSelectedItem(), 0);
    EXPECT_EQ(c.diskController->defragmenter(), QVDefragEngine::engines()->at(0).instance);
}

// ---- Following and the statistics timer ----

TEST_F(MainControllerTest, FollowingFlagsFromTheDefaults) {
    QVMainController &c = start();
    // The number chooses one thing to follow: 0 reads, 1 writes, 2 the defragmentation. 3 matches
    // none of them, and the switch being off overrides the number.
    struct Case {
        bool enabled;
        int following;
        bool reads, writes, defrag;
    } cases[] = {{true, 0, true, false, false},
                 {true, 1, false, true, false},
                 {true, 2, false, false, true},
                 {true, 3, false, false, false},
                 {false, 2, false, false, false}};
    for (const Case &k : cases) {
        defaults().setBoolForKey(k.enabled, QStringLiteral("enableDefragFollowing"));
        defaults().setIntegerForKey(k.following, QStringLiteral("defragFollowing"));
        // A change of the defaults reaches the controller through the event loop, so the loop has
        // to run once, even for no time, before the flags are looked at.
        runEventLoopFor(std::chrono::milliseconds(0));
        EXPECT_EQ(c.followReads, k.reads) << k.following;
        EXPECT_EQ(c.followWrites, k.writes) << k.following;
        EXPECT_EQ(c.followDefrag, k.defrag) << k.following;
    }
}

TEST_F(MainControllerTest, StatisticsTimerNeverFasterThanTwentyTimesASecond) {
    QVMainController &c = start();
    // The test supplies the timer itself, so no run on a disk is needed. The controller is its
    // parent and deletes it.
    c.statsUpdateTimer = new QTimer(&c);
    c.statsUpdateTimer->start(100);
    // The setting is in seconds and the timer in milliseconds, with 50 as the floor: 0.01 would be
    // 10 and becomes 50, 0.2 gives 200, and 0.05 lands on the limit itself.
    for (auto [frequency, interval] :
         {std::pair{0.01, 50}, std::pair{0.2, 200}, std::pair{0.05, 50}}) {
        defaults().setDoubleForKey(frequency, QStringLiteral("statsUpdateFrequency"));
        c.userDefaultsChanged();
        // The pointer is checked again because the change may replace the timer, and it has to be
        // running afterwards.
        ASSERT_NE(c.statsUpdateTimer, nullptr);
        EXPECT_EQ(c.statsUpdateTimer->interval(), interval) << frequency;
        EXPECT_TRUE(c.statsUpdateTimer->isActive());
    }
}

TEST_F(MainControllerTest, TheTemperatureMonitorGetsTheThresholds) {
    // Builds drive data that report 40 degrees for "sdb", so that a monitor can be made for it
    // without real hardware.
    std::vector<uint8_t> smart(iokit::kATABlockSize);
    iokit::smart_data_for_temperature(40, smart.data());
    env.smart->set_disk("sdb", {std::nullopt, smart, 0});
    QVMainController &c = start();
    EXPECT_TRUE(c.enableThermalMonitor);
    // The monitor is put in place by hand, as it would be during a run, so that there is one for
    // the new thresholds to reach.
    c.thermalMonitor =
        JTDiskTemperatureMonitor::temperatureMonitorForBSDDevice(QStringLiteral("/dev/sdb"));
    ASSERT_NE(c.thermalMonitor, nullptr);
    // Just the upper threshold is changed. The lower one must arrive as its registered 55, so both
    // are passed on together, and this happens even though monitoring is switched off in the same
    // step.
    defaults().setDoubleForKey(70, QStringLiteral("overheatThreshold"));
    defaults().setBoolForKey(false, QStringLiteral("enableThermalMonitor"));
    runEventLoopFor(std::chrono::milliseconds(0));
    EXPECT_FLOAT_EQ(c.thermalMonitor->overheatThreshold(), 70);
    EXPECT_FLOAT_EQ(c.thermalMonitor->overheatEndThreshold(), 55);
    EXPECT_FALSE(c.enableThermalMonitor);
}

// ---- Quitting ----

TEST_F(MainControllerTest, QuitWhileBusyShowsTheSheetAndStays) {
    QVMainController &c = start();
    // With nothing going on, quitting is allowed at once and without an alert, and the controller
    // notes that it has begun.
    EXPECT_EQ(c.applicationShouldTerminate(), QVMainController::TerminateNow);
    EXPECT_TRUE(c.startedToTerminate);
    EXPECT_TRUE(env.alerts->alerts.empty());

    // The busy state is set directly, so no work has to be running. terminate() then asks, shows
    // the alert and goes no further.
    c.weAreBusy = true;
    c.terminate();
    EXPECT_EQ(env.terminations, 0);
    ASSERT_EQ(env.alerts->alerts.size(), 1u);
    const RecordedAlert &busy = env.alerts->alerts[0];
    EXPECT_TRUE(busy.sheet);
    EXPECT_EQ(busy.alert.messageText, QStringLiteral("Korvane is Busy"));
    EXPECT_EQ(busy.alert.informativeText,
              QStringLiteral("Korvane is currently working on your disk; please stop the current "
                             "operation before quitting."));
    EXPECT_EQ(busy.alert.buttons, QStringList{QStringLiteral("Cancel")});
    // The main window may not be closed during the work, while a window that has nothing to do
    // with it may.
    EXPECT_FALSE(c.windowShouldClose(c.mainWindow));
    QWidget other;
    EXPECT_TRUE(c.windowShouldClose(&other));

    // When the application is to end after the work, the answer is to wait, not to refuse. Closing
    // the main window and this call add just one alert between them, which makes two.
    c.terminateWhenDone = true;
    EXPECT_EQ(c.shouldTerminate(), QVMainController::TerminateLater);
    EXPECT_EQ(env.alerts->alerts.size(), 2u);

    // Once the work is over the same call goes through, and the count of 1 shows that none of the
    // earlier attempts did.
    c.weAreBusy = false;
    c.terminate();
    EXPECT_EQ(env.terminations, 1);
}

// ---- Notices and debug items ----

class PreReleaseTest : public MainControllerTest {
  protected:
    // The "b3" in the version marks it as a beta, which is what the notice depends on.
    PreReleaseTest() : MainControllerTest(QStringLiteral("5.1b3")) {}
};

TEST_F(PreReleaseTest, APreReleaseVersionIsAnnounced) {
    start().applicationDidFinishLaunching();
    ASSERT_EQ(env.alerts->alerts.size(), 1u);
    const QVAlert &notice = env.alerts->alerts[0].alert;
    // The notice stands alone and is not attached to a window as a sheet.
    EXPECT_FALSE(env.alerts->alerts[0].sheet);
    EXPECT_EQ(notice.messageText, QStringLiteral("This is a pre-release version of Korvane."));
    EXPECT_EQ(notice.informativeText,
              QStringLiteral("This version will not have had as much testing as our released "
                             "versions and therefore you are advised to make sure you can accept "
                             "the consequences should things go wrong."));
    EXPECT_EQ(notice.buttons, QStringList{QStringLiteral("Continue")});
}

TEST_F(MainControllerTest, AFinalVersionHasNoNotice) {
    start().applicationDidFinishLaunching();
    EXPECT_TRUE(env.alerts->alerts.empty());
}

TEST_F(MainControllerTest, TestModeWarnsAndSetsTheLibrarysTestOption) {
    // The library's options belong to the whole process, so the bit is cleared first; otherwise
    // one left over from elsewhere would make the last check pass for nothing.
    hfs_clear_options(HFS_OPTION_TEST_MODE);
    defaults().setBoolForKey(true, QStringLiteral("testMode"));
    start();
    // The warning comes during start() itself, before applicationDidFinishLaunching() is called.
    ASSERT_EQ(env.alerts->alerts.size(), 1u);
    EXPECT_EQ(env.alerts->alerts[0].alert.messageText, QStringLiteral("Test Mode Enabled"));
    EXPECT_EQ(env.alerts->alerts[0].alert.informativeText,
              QStringLiteral("Test mode will not move files and therefore runs much faster but "
                             "you'll lose data."));
    EXPECT_TRUE(hfs_get_options() & 4);
}

TEST_F(MainControllerTest, DebugItemsOnlyWithDebugEnabled) {
    // The setting is read at each start, so every pass makes its own controller and engine
    // registry, and drops the controller at its end.
    for (bool enabled : {false, true}) {
        QVDefragEngineRegistryScope registry;
        defaults().setBoolForKey(enabled, QStringLiteral("debugEnabled"));
        QVMainController &c = start();
        const QList<QAction *> items = c.mainWindow->debugMenu()->actions();
        // The items have to be absent from the menu, not just disabled, when debugging is off.
        EXPECT_EQ(items.contains(c.launchMenuItem), enabled);
        EXPECT_EQ(items.contains(c.showDebugInfoMenuItem), enabled);
        // Debugging alone does not bring test mode with it; that has a setting of its own.
        EXPECT_FALSE(hfs_get_options() & 4);
        controller.reset();
    }
}

// ---- Set-up once, and its failure ----

class BrokenClassesTest : public MainControllerTest {
  protected:
    // An ordinary final version whose default classes cannot be read, so the failure has no other
    // cause.
    BrokenClassesTest() : MainControllerTest(QStringLiteral("5.0.0"), true) {}
};

TEST_F(BrokenClassesTest, UnreadableDefaultClassesEndTheApplication) {
    // In the test a termination is counted and not carried out, so start() returns and the
    // half-made controller can be looked at.
    QVMainController &c = start();
    ASSERT_EQ(env.alerts->alerts.size(), 1u);
    EXPECT_EQ(env.alerts->alerts[0].alert.messageText,
              QStringLiteral("Korvane cannot read the default set of file classes, and will "
                             "therefore terminate."));
    EXPECT_EQ(env.terminations, 1);
    // The set-up stops at the failure: there is no disk controller, no tab, and a list of engines
    // that was not built at all, as opposed to an empty one.
    EXPECT_FALSE(c.diskController);
    EXPECT_FALSE(QVDefragEngine::engines().has_value());
    EXPECT_EQ(c.tabView->count(), 0);
    // The launch call may still arrive after the failed set-up. It has to do nothing then, neither
    // creating an updater nor running the helper.
    c.applicationDidFinishLaunching();
    EXPECT_EQ(env.updatersMade, 0);
    EXPECT_TRUE(env.helperCommands.empty());
}

TEST_F(MainControllerTest, SetUpRunsOnce) {
    // The recorder has to exist before the start, or the launch line would be missed.
    LogRecorder log;
    QVMainController &c = start();
    // A nib can wake the same object more than once. The second call must change nothing: 8
    // engines and not 16, 3 tabs and not 6, and a single launch line.
    c.awakeFromNib();
    EXPECT_EQ(registeredEngines(), 8);
    EXPECT_EQ(c.tabView->count(), 3);
    int launched = 0;
    for (const QString &line : log.recorded())
        launched += line == QStringLiteral("Launched version 5.0.0 (512)");
    EXPECT_EQ(launched, 1);
    EXPECT_EQ(c.tabView->tabText(0), QStringLiteral("Filesystem Info"));
    EXPECT_EQ(c.tabView->tabText(1), QStringLiteral("Key"));
    EXPECT_EQ(c.tabView->tabText(2), QStringLiteral("File Info"));
    EXPECT_EQ(QVMainController::mainController(), &c);
}

TEST_F(MainControllerTest, NoSetUpWhileTheOutlineViewWorkaroundIsOn) {
    // The controller is built by hand because the flag has to be set between the construction and
    // the first awakeFromNib().
    controller = std::make_unique<QVMainController>();
    controller->outlineViewBugWorkaround = true;
    controller->awakeFromNib();
    // The controller is not marked as woken while the workaround is on, so the later call still
    // does the complete set-up.
    EXPECT_FALSE(controller->alreadyWokenUp);
    EXPECT_FALSE(QVDefragEngine::engines().has_value());
    controller->outlineViewBugWorkaround = false;
    controller->awakeFromNib();
    EXPECT_EQ(registeredEngines(), 8);
}

// ---- Class sets ----

TEST_F(MainControllerTest, TheSavedClassSetIsTheFirstEntryOfItsName) {
    QTemporaryDir data;
    // Both search paths for data are turned to the temporary folder, the second to a place that
    // does not exist, so class sets installed on the machine cannot get into the list.
    ScopedEnvironment home("XDG_DATA_HOME", data.path().toUtf8());
    ScopedEnvironment dirs("XDG_DATA_DIRS", data.path().toUtf8() + "/none");
    const QByteArray rules = readFile(QStringLiteral(KORVANE_RESOURCES "/Default.classes"));
    const QString sets = data.path() + QStringLiteral("/Korvane/");
    // Two sets share a name in different folders and a third has its own. In the list they get the
    // tags 0, 1 and 2.
    writeFile(sets + QStringLiteral("a/Twin.classes"), rules);
    writeFile(sets + QStringLiteral("b/Twin.classes"), rules);
    writeFile(sets + QStringLiteral("Zeta.classes"), rules);
    // Counting distinct names would select the second "Twin" for "Zeta".
    for (auto [wanted, tag, file] :
         {std::tuple{"Zeta", 2, "Zeta.classes"}, std::tuple{"Twin", 0, "a/Twin.classes"}}) {
        QVDefragEngineRegistryScope registry;
        defaults().setObjectForKey(QLatin1String(wanted), QStringLiteral("classSet"));
        QVMainController &c = start();
        ASSERT_EQ(c.classSetsList.size(), 3);
        QAction *selected = c.classSetPopUp->selectedItem();
        ASSERT_NE(selected, nullptr);
        EXPECT_EQ(selected->data().toInt(), tag) << wanted;
        // The menu starts with "Default" and a separator, so its index is the tag plus 2: "Zeta"
        // with tag 2 is item 4 and the first "Twin" with tag 0 is item 2.
        EXPECT_EQ(c.classSetPopUp->indexOfSelectedItem(), tag + 2);
        // Only the beginning is compared, since the title of a "Twin" goes on with its path.
        EXPECT_TRUE(selected->text().startsWith(QLatin1String(wanted)));
        EXPECT_EQ(c.classifier->filename(), sets + QLatin1String(file));
        EXPECT_NE(c.classifier, c.defaultClassifier);
        controller.reset();
    }
    // Clashing names carry their paths; keys from Ctrl+Alt+1 for "Default".
    controller.reset();
    // Without a stored name the default classes are used, which the last line checks by comparing
    // the two pointers.
    defaults().removeObjectForKey(QStringLiteral("classSet"));
    QVDefragEngineRegistryScope registry;
    QVMainController &c = start();
    const QList<QAction *> items = c.classSetPopUp->itemArray();
    ASSERT_EQ(items.size(), 5);
    EXPECT_EQ(items[0]->text(), QStringLiteral("Default"));
    EXPECT_EQ(items[0]->shortcut(),
              QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::AltModifier, Qt::Key_1)));
    EXPECT_TRUE(items[1]->isSeparator());
    EXPECT_EQ(items[4]->text(), QStringLiteral("Zeta"));
    // The separator takes no number: "Default" has 1, and the first set, two places further down,
    // has 2.
    EXPECT_EQ(items[2]->shortcut(),
              QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::AltModifier, Qt::Key_2)));
    EXPECT_EQ(items[2]->text(),
              QStringLiteral("Twin (%1)").arg(sets + QStringLiteral("a/Twin.classes")));
    EXPECT_EQ(items[3]->text(),
              QStringLiteral("Twin (%1)").arg(sets + QStringLiteral("b/Twin.classes")));
    EXPECT_EQ(c.classifier, c.defaultClassifier);
}

// ---- Network ----

TEST(NetworkConnection, AnActiveInterfaceOtherThanTheLoopbackWithAnAddress) {
    // Just the family of each address is filled in, as the check asks what kind of address it is
    // and not which one.
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    sockaddr packet{};
    packet.sa_family = AF_PACKET;
    // An interface counts as active when it is both up and running. One that is up without
    // running, such as a port with no cable, fails.
    const unsigned active = IFF_UP | IFF_RUNNING;
    struct Case {
        const char *name;
        unsigned flags;
        sockaddr *address;
        bool connected;
    } cases[] = {
        {"lo", active | IFF_LOOPBACK, reinterpret_cast<sockaddr *>(&v4), false},
        {"eth0", active, reinterpret_cast<sockaddr *>(&v4), true},
        {"eth0", active, reinterpret_cast<sockaddr *>(&v6), true},
        {"eth0", IFF_UP, reinterpret_cast<sockaddr *>(&v4), false},
        {"eth0", active, &packet, false},
        {"eth0", active, nullptr, false},
    };
    for (const Case &c : cases) {
        // Clearing the structure also leaves its link to the next entry null, so each case is a
        // list of one. The address may be null, as getifaddrs() permits for an interface without
        // one.
        ifaddrs entry{};
        entry.ifa_name = const_cast<char *>(c.name);
        entry.ifa_flags = c.flags;
        entry.ifa_addr = c.address;
        EXPECT_EQ(QVMainController::haveNetworkConnectionIn(&entry), c.connected) << c.name;
    }
    // A null list means no interfaces, and so no connection.
    EXPECT_FALSE(QVMainController::haveNetworkConnectionIn(nullptr));
}

// ---- The app folder the build lays out ----

TEST(AppFolder, InformationDictionaryVendorInformationAndPrograms) {
    // This is the folder the build produces, not the temporary one of the other tests, so it shows
    // that the real files are in place.
    const JTBundle bundle(QStringLiteral(KORVANE_APP_DIR));
    const QVariantMap info = bundle.infoDictionary();
    for (const char *key : {"CFBundleShortVersionString", "CFBundleVersion", "JTVendorInfoPlist",
                            "CFBundleHelpBookName"})
        EXPECT_FALSE(info.value(QLatin1String(key)).toString().isEmpty()) << key;
    // Comparing with a boolean variant makes sure the key is there; a missing one would give an
    // invalid variant, which is not equal to false.
    EXPECT_EQ(info.value(QStringLiteral("JTDisableLogRedirect")), QVariant(false));
    const std::optional<JTVersion> version = JTVersion::versionFromInfo(info);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->versionStatus(), JTVersion::Final);
    // The dictionary holds the name of the vendor file without its extension, so the type is added
    // in the lookup.
    const QString vendor = bundle.pathForResourceOfType(
        info.value(QStringLiteral("JTVendorInfoPlist")).toString(), QStringLiteral("plist"));
    EXPECT_FALSE(JTPropertyList::dictionaryFromFile(vendor).isEmpty());
    EXPECT_TRUE(QFileInfo(bundle.executablePath()).isExecutable());
    EXPECT_EQ(bundle.pathForAuxiliaryExecutable(QStringLiteral("Korvane Helper")),
              QStringLiteral(KORVANE_APP_DIR "/bin/Korvane Helper"));
    // A folder without the files: empty dictionaries, no failure.
    QTemporaryDir empty;
    EXPECT_TRUE(JTBundle(empty.path()).infoDictionary().isEmpty());
}
