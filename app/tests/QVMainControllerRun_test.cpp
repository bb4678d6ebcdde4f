// Run control: Go and its refusals with their script errors, the thermal
// warning sheet, the start of the job, Stop, Pause and Resume.
#include "ProgressTestSupport.h"
#include "RunTestSupport.h"

#include "InterfaceKit/JTXCStatusBar.h"
#include "JTApp/JTException.h"
#include "JTApp/testing/JTTestSupport.h"
#include "app/log/QVMessageLogController.h"
#include "app/scripting/QVScriptCommand.h"
#include "app/views/QVMainWindow.h"
#include "app/views/QVPopUpButton.h"
#include "classification/QVClassificationClass.h"
#include "classification/QVClassificationEngine.h"
#include "fixture_support.h"
#include "image_builder.h"

#include <QAction>
#include <QDataStream>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace apptest;
using namespace diskarb;

namespace {

JTUserDefaults &defaults() {
    return JTUserDefaults::standardUserDefaults();
}

// A disk description with a device model and nothing else. "Disk Image" is the model that keeps
// the thermal warning sheet away, so Go can start the run at once.
Description model(const char *deviceModel) {
    return {{kDADiskDescriptionDeviceModelKey, std::string(deviceModel)}};
}

// A suspended scripting command: a failure records its error on it and
// resumes it.
std::shared_ptr<QVScriptCommand> suspendedCommand() {
    auto command = std::make_shared<QVScriptCommand>();
    command->suspendExecution();
    return command;
}

// Where pictures go: KORVANE_SCREENSHOT_DIR when set (scripts/screenshots.sh),
// else a folder of the test.
QString shotFolder(const QTemporaryDir &fallback) {
    // A variable that is set but empty counts as not set, so the pictures then go to the temporary
    // folder.
    const QString wanted = qEnvironmentVariable("KORVANE_SCREENSHOT_DIR");
    const QString folder = wanted.isEmpty() ? fallback.path() : wanted;
    QDir().mkpath(folder);
    return folder;
}

// Saves the window's picture; false when it is empty.
bool saveShot(QWidget *window, const QString &path) {
    if (!window) return false;
    // The window may never have been shown; this gives it the size its contents ask for before its
    // picture is taken.
    window->adjustSize();
    const QPixmap shot = window->grab();
    // The conditions are tested in order, so nothing is written for a null or very narrow picture,
    // and the result of saving becomes the function's result.
    return !shot.isNull() && shot.width() > 50 && shot.save(path);
}

// Runs the controller's Go, Stop, Pause and Resume against a disk controller that counts its reads
// and defragmentations. A test selects a disk and an engine, presses Go and looks at the flags,
// the script error, the sheets and the recorded alerts. Jobs start after Go has returned, so a
// started run is awaited with runMainUntil, while a refused one is checked after drainMain, when a
// queued start would have shown.
class RunTest : public testing::Test, public RunFixture {
  protected:
    QVMainController &c() { return *controller; }
    QString logText() {
        QVMessageLogController *log = QVMessageLogController::sharedController();
        return log && log->logView() ? log->logView()->toPlainText() : QString();
    }
    // A sheet pointer that is still null counts as not shown, so tests can ask before the sheet
    // was ever needed.
    bool sheetShown(QWidget *sheet) { return sheet && sheet->isVisible(); }
};

// ---- Go's refusals ----

TEST_F(RunTest, EachRefusalOfGoRecordsItsCodeAndChangesNothingElse) {
    // Mounts sdy5 at "/", which makes it the root device for the rows that select it; sdy6 and
    // sdy7 are not in the table and so are not.
    std::vector<JTMountEntry> mounts{{QStringLiteral("/dev/sdy5"), QStringLiteral("/"), 0}};
    // The source refers to the local list, so it is taken out again at the end of the test, before
    // the list goes away.
    JTDiskArbitration::instance()->setMountTableSource(
        [&]() -> std::optional<std::vector<JTMountEntry>> { return mounts; });
    // A null text together with code 1009 stands for the long root device text. setUp runs after
    // the common reset, so it may override the engine and the authorisation set there.
    struct Row {
        const char *what;
        std::function<void()> setUp;
        bool fromScript;
        int32_t code;
        const char *text;
        bool rootSheet;
        const char *alert; // the window's alert, when one is shown
    };
    const QString rootText = QStringLiteral(
        "You cannot use this algorithm on the selected volume. Off-line algorithms need to "
        "unmount the disk so you need to boot from a different disk, partition, computer or "
        "CD/DVD. Alternatively, use the Quick (on-line) algorithm.");
    // An on-line engine together with a media path that names the snapshot controller. Either one
    // alone is not what this refusal is about.
    const auto snapshotDevice = [&] {
        useEngine(false);
        selectDisk("sdy6", {{kDADiskDescriptionMediaPathKey,
                             std::string("IOService:/x/com_veltrane_systems_SnapshotController/"
                                         "sdy6")}});
    };
    const char *snapshotText =
        "You cannot use this algorithm on the selected volume. The Quick (on-line) algorithm "
        "cannot be used on this volume whilst running in this mode. Select one of the off-line "
        "algorithms or quit Korvane and let your machine start up normally.";
    const Row rows[] = {
        {"no disk", [] {}, false, 1013, "You must select a disk first.", false, nullptr},
        {"off-line engine on the root device", [&] { selectDisk("sdy5"); }, false, 1009, nullptr,
         true, nullptr},
        {"the same from a script", [&] { selectDisk("sdy5"); }, true, 1009, nullptr, false,
         nullptr},
        {"on-line engine on a snapshot device", snapshotDevice, false, 1009, snapshotText, false,
         "You cannot use this algorithm on the selected volume."},
        {"the same from a script", snapshotDevice, true, 1009, snapshotText, false, nullptr},
        {"refused authorisation",
         [&] {
             selectDisk("sdy7");
             c().showNotAuthorisedView();
             auth->grant = false;
         },
         false, 1011, "Authorisation required", false, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        c().selectedDisk.reset();
        // Each row begins with an off-line engine, granted authorisation and the main view, with
        // no disk, alerts or errors. The row's own setUp must come after this, or the reset would
        // undo it.
        useEngine(true);
        auth->grant = true;
        auth->asked.clear();
        env.alerts->alerts.clear();
        c().showMainView();
        c().resetScriptingErrors();
        if (c().rootDeviceSheet) c().rootDeviceSheet->hide();
        row.setUp();
        // Raised before Go so that the check at the end of the row can show that a refusal leaves
        // it alone.
        c().setAboutToDefrag();
        if (row.fromScript) {
            // The command must be in place before goFromScript, since the refusal records its
            // error on it, resumes it and then lets go of it.
            c().currentDefragCommand = suspendedCommand();
            c().goFromScript();
        } else {
            c().go();
        }
        // From the window and from a script the code is the same. The difference is in what is
        // shown: a script gets no sheet and no alert, because nobody may be there to answer.
        EXPECT_EQ(c().lastScriptError, row.code);
        if (row.text) {
            EXPECT_EQ(c().lastScriptErrorString, QLatin1String(row.text));
        } else if (row.code == 1009) {
            EXPECT_EQ(c().lastScriptErrorString, rootText);
        }
        // A failure resumes the script's command and ends its part in the run.
        if (row.code) {
            EXPECT_EQ(c().currentDefragCommand, nullptr);
        }
        EXPECT_FALSE(c().runningFromScript);
        EXPECT_EQ(sheetShown(c().rootDeviceSheet), row.rootSheet);
        if (row.alert) {
            ASSERT_EQ(env.alerts->alerts.size(), 1u);
            // The alert must be attached to the window as a sheet, and its headline is just the
            // first sentence of the error text given to scripts.
            EXPECT_TRUE(env.alerts->alerts[0].sheet);
            EXPECT_EQ(env.alerts->alerts[0].alert.messageText, QLatin1String(row.alert));
        } else {
            EXPECT_TRUE(env.alerts->alerts.empty());
        }
        EXPECT_FALSE(c().waitingToGo);
        EXPECT_TRUE(c().aboutToDefrag);
        c().currentDefragCommand.reset();
    }
    // The refused authorisation asked for writing (an off-line engine).
    ASSERT_EQ(auth->asked.size(), 1u);
    // The list of requests is cleared for each row, so the one left belongs to the last row. Its
    // second value is true when writing was asked for.
    EXPECT_TRUE(auth->asked[0].second);
    // Runs what is queued first, so a start that a refused Go had queued by mistake would be
    // counted.
    drainMain();
    EXPECT_EQ(dc->defragments.load(), 0);
    JTDiskArbitration::instance()->setMountTableSource({});
}

TEST_F(RunTest, ASecondGoWhileWaitingFailsOnlyForASuspendedScriptCommand) {
    // A disk image needs no thermal warning, so the first Go is accepted at once and waitingToGo
    // is set when it returns.
    selectDisk("image91", model("Disk Image"));
    c().go();
    EXPECT_TRUE(c().waitingToGo);
    EXPECT_TRUE(env.alerts->alerts.empty());
    // The second Go from the window is dropped without an error, but it does take back this flag.
    c().setAboutToDefrag();
    c().go();
    EXPECT_EQ(c().lastScriptError, 0);
    EXPECT_FALSE(c().aboutToDefrag);
    // A script that is waiting for its command needs an answer, so the same Go now fails with
    // 1012. The first run is not disturbed: waitingToGo stays set and exactly one defragmentation
    // starts.
    c().currentDefragCommand = suspendedCommand();
    c().go();
    EXPECT_EQ(c().lastScriptError, 1012);
    EXPECT_EQ(c().lastScriptErrorString, "Defragmentation already in progress");
    EXPECT_TRUE(c().waitingToGo);
    ASSERT_TRUE(runMainUntil([&] { return dc->defragments.load() == 1; }));
}

// ---- The thermal warning sheet ----

TEST_F(RunTest, TheThermalWarningSheetOnlyForAWindowGoWithoutAMonitor) {
    // The conditions that decide on the sheet, with the expected result in shown. enabled,
    // warningOff and completelyOff go into the defaults; monitor and image describe the drive.
    struct Row {
        const char *what;
        bool script, enabled, monitor, warningOff, completelyOff, image, shown;
    };
    // The first row meets the conditions for the sheet, and the others each give a reason against
    // it. In the "off completely" row the drive could have a monitor, so it also shows that the
    // setting wins over the drive.
    const Row rows[] = {
        {"window Go, no monitor", false, true, false, false, false, false, true},
        {"from a script", true, true, false, false, false, false, false},
        {"monitoring disabled", false, false, false, false, false, false, false},
        {"a monitor", false, true, true, false, false, false, false},
        {"warning disabled", false, true, false, true, false, false, false},
        {"monitoring off completely", false, true, true, false, true, false, false},
        {"a disk image", false, true, false, false, false, true, false},
    };
    // Each row gets a disk of its own, sdxa, sdxb and so on, so the temperature data registered
    // for one row cannot give a later row a monitor.
    int disk = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // A drive that reports its temperature gets a monitor.
        const std::string name = std::string("sdx") + char('a' + disk++);
        if (row.monitor) {
            std::vector<uint8_t> smart(iokit::kATABlockSize);
            iokit::smart_data_for_temperature(400, smart.data());
            env.smart->set_disk(name, {std::nullopt, smart, 0});
        }
        // The ivar mirrors the default.
        defaults().setBoolForKey(row.enabled, QStringLiteral("enableThermalMonitor"));
        defaults().setBoolForKey(row.warningOff, QStringLiteral("disableThermalMonitorWarning"));
        defaults().setBoolForKey(row.completelyOff,
                                 QStringLiteral("disableThermalMonitoringCompletely"));
        selectDisk(name, row.image ? model("Disk Image") : Description{});
        // The counter runs on through the rows, so each row compares with its value before Go and
        // not with a fixed number.
        const int before = dc->defragments.load();
        if (row.script)
            c().goFromScript();
        else
            c().go();
        EXPECT_EQ(sheetShown(c().thermalMonitorWarningSheet), row.shown);
        // A monitor needs both a drive that reports its temperature and monitoring that is not
        // switched off completely.
        EXPECT_EQ(c().thermalMonitor != nullptr, row.monitor && !row.completelyOff);
        if (row.shown) {
            // Cancel: no run and no monitor.
            c().thermalMonitorWarningSheet->findChild<QPushButton *>("Cancel")->click();
            // Cancelling must also clear waitingToGo. If it stayed set, the Go below would count
            // as a second one and be dropped.
            EXPECT_FALSE(sheetShown(c().thermalMonitorWarningSheet));
            EXPECT_FALSE(c().waitingToGo);
            drainMain();
            EXPECT_EQ(dc->defragments.load(), before);
            // Continue: the run starts.
            c().go();
            c().thermalMonitorWarningSheet->findChild<QPushButton *>("Continue")->click();
        }
        EXPECT_TRUE(c().waitingToGo);
        // Reached in each row, with or without the sheet: the warning may delay a run but does not
        // prevent it once Continue is pressed.
        ASSERT_TRUE(runMainUntil([&] { return dc->defragments.load() == before + 1; }));
        EXPECT_EQ(dc->lastFromScript.load(), row.script);
        // Puts the flag back by hand so that the next row's Go is not taken for a second one while
        // a run is waiting.
        c().waitingToGo = false;
        c().runningFromScript = false;
    }
}

// ---- Starting the job ----

TEST_F(RunTest, TheJobStartsWithARuleItsLogLineAndTheFilesToDelete) {
    // A disk image again, so that Go starts the job without stopping at the warning sheet.
    selectDisk("image92", model("Disk Image"));
    defaults().setBoolForKey(true, QStringLiteral("shouldDeleteFilesBeforeDefrag"));
    c().go();
    EXPECT_TRUE(logText().contains("Starting Compact on image92")) << logText().toStdString();
    // Checked before the list is read, because with the setting off there is no list at all; the
    // last line of the test relies on that difference.
    ASSERT_TRUE(dc->filesToDelete());
    EXPECT_EQ(*dc->filesToDelete(), QVMainController::defaultFilesToDelete());
    ASSERT_TRUE(runMainUntil([&] { return dc->defragments.load() == 1; }));
    EXPECT_NE(c().currentJobId, 0u);

    defaults().setBoolForKey(false, QStringLiteral("shouldDeleteFilesBeforeDefrag"));
    // Allows the second Go, which would otherwise be dropped as already waiting.
    c().waitingToGo = false;
    c().go();
    EXPECT_FALSE(dc->filesToDelete());
}

// ---- Stop, Pause, Resume ----

TEST_F(RunTest, StopOncePauseAndResumeOnlyWhenTheyMeanSomething) {
    // Idle: nothing happens.
    c().stop();
    c().pause();
    c().resume();
    EXPECT_FALSE(c().waitingToStop);
    EXPECT_FALSE(c().waitingToPause);
    EXPECT_FALSE(c().waitingToResume);

    // No job runs in this test. The busy flag and the pause notice further down are set by hand,
    // so each step of the exchange can be looked at separately.
    c().weAreBusy = true;
    c().setProgressStatusTimeEstimate(QStringLiteral("Defragmenting"), QString());
    // Pausing takes two steps: the request sets waitingToPause and shows "pausing…" in place of
    // the estimate, and the worker's notice later turns that into the paused state.
    c().pause();
    EXPECT_TRUE(c().waitingToPause);
    EXPECT_EQ(c().timeEstimate, QStringLiteral("pausing…"));
    c().QVMC_didPause();
    EXPECT_TRUE(c().weArePaused);
    EXPECT_EQ(c().progressStatus, "Paused");
    // Paused: a second pause sends nothing.
    c().timeEstimate.clear();
    // The estimate was emptied just before, so a second request would be visible as "pausing…"
    // appearing again.
    c().pause();
    EXPECT_TRUE(c().timeEstimate.isEmpty());

    // The old status comes back as soon as the resume is asked for, without waiting for the
    // worker's notice, and the kept copy is used up.
    c().resume();
    EXPECT_TRUE(c().waitingToResume);
    EXPECT_EQ(c().progressStatus, "Defragmenting");
    EXPECT_FALSE(c().statusBeforePause);
    EXPECT_TRUE(c().statusBar->showsProgressIndicator());
    // Resume sent: a second one does nothing.
    c().setProgressStatus(QStringLiteral("Moving"));
    // A second resume must not touch the status. "Moving" stands for a text that arrived since the
    // first one.
    c().resume();
    EXPECT_EQ(c().progressStatus, "Moving");

    c().stop();
    EXPECT_TRUE(c().waitingToStop);
    // No job will end here and clear the flags, so the test does it before the fixture is taken
    // down.
    c().waitingToStop = false;
    c().weAreBusy = false;
}

TEST_F(RunTest, TheRunItemsCallTheirActions) {
    selectDisk("image93", model("Disk Image"));
    EXPECT_EQ(c().stopGoMenuItem->shortcut(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_G));
    // Items are enabled as their menu opens.
    c().validateMenuItems();
    // Triggering a disabled action does nothing in Qt, so the item must have been validated first,
    // as happens when its menu opens.
    c().stopGoMenuItem->trigger();
    EXPECT_TRUE(c().waitingToGo);
    auto *pause =
        qobject_cast<QAction *>(c().toolbarItems.value(QStringLiteral("Pause")).value<QObject *>());
    ASSERT_NE(pause, nullptr);
    // The job has not started: Pause and Stop are off and do nothing (the
    // window controls' tests press them during a run).
    EXPECT_FALSE(pause->isEnabled());
    pause->trigger();
    EXPECT_FALSE(c().waitingToPause);
    // The item's action is chosen by this property. Making it "stop:" without a running job lets
    // the test check that validation looks at the run and not just at the name.
    c().stopGoMenuItem->setProperty("action", QStringLiteral("stop:"));
    c().validateMenuItems();
    EXPECT_FALSE(c().stopGoMenuItem->isEnabled());
    c().stopGoMenuItem->trigger();
    EXPECT_FALSE(c().waitingToStop);
}

// ---- Class sets and algorithms ----

TEST_F(RunTest, ClassSetsKeysFallbackAndColourOverrides) {
    QTemporaryDir data;
    // Both search paths lead into the temporary folder, and the second one to a place that does
    // not exist, so sets installed on the machine cannot change the menu. The variables must be
    // set before start() looks for the sets.
    ScopedEnvironment home("XDG_DATA_HOME", data.path().toUtf8());
    ScopedEnvironment dirs("XDG_DATA_DIRS", data.path().toUtf8() + "/none");
    // The built-in rules serve as the contents of the good sets, so these are sure to load and
    // differ in name alone.
    const QByteArray rules = readFile(QStringLiteral(KORVANE_RESOURCES "/Default.classes"));
    const QString sets = data.path() + QStringLiteral("/Korvane/");
    // Nine sets: the ninth listed has no key; a user "Default" carries its path.
    for (const char *n : {"A1", "A2", "A3", "A4", "A5", "A6", "A7", "Default", "Z9"})
        writeFile(sets + QLatin1String(n) + QStringLiteral(".classes"), rules);
    // The rule breaks off after the operator, so this set is listed in the menu like the others
    // but fails when it is chosen.
    writeFile(sets + QStringLiteral("Broken.classes"),
              "class \"Broken\" {\n  files where name ~= \n");
    // A colour override, as the colour panel stores it.
    QByteArray red;
    {
        QDataStream out(&red, QIODevice::WriteOnly);
        out << QColor(255, 0, 0);
    }
    // The second entry names a class that the set does not have; it must be passed over without
    // keeping the first from being applied.
    defaults().setObjectForKey(
        QVariantMap{{QStringLiteral("Applications"), red}, {QStringLiteral("No Such Class"), red}},
        QStringLiteral("colourOverrides"));
    // Builds the controller now, after the files, the environment and the defaults are in place,
    // because the menu and the default classifier are made from them.
    start();
    const QList<QAction *> items = c().classSetPopUp->itemArray();
    // "Default", the separator, A1..A7, Broken, the user's Default, Z9.
    ASSERT_EQ(items.size(), 12);
    EXPECT_EQ(items[2]->text(), "A1");
    EXPECT_EQ(items[9]->text(), "Broken");
    EXPECT_EQ(items[11]->text(), "Z9");
    // The digit is the item's place in the menu: A1 at index 2 gets Ctrl+Alt+2, and Broken at
    // index 9 gets Ctrl+Alt+9. No single digit is left for the two items after it.
    const auto key = [](int digit) {
        return QKeySequence(
            QKeyCombination(Qt::ControlModifier | Qt::AltModifier, Qt::Key(Qt::Key_0 + digit)));
    };
    for (int i = 2; i <= 9; ++i) EXPECT_EQ(items[i]->shortcut(), key(i)) << i;
    EXPECT_TRUE(items[10]->shortcut().isEmpty());
    EXPECT_TRUE(items[11]->shortcut().isEmpty());
    EXPECT_EQ(items[10]->text(),
              QStringLiteral("Default (%1)").arg(sets + QStringLiteral("Default.classes")));
    // The default set got the override.
    QVClassificationClass *apps = c().classifier->classWithName(QStringLiteral("Applications"));
    ASSERT_NE(apps, nullptr);
    EXPECT_FLOAT_EQ(apps->color().red, 1.0f);
    EXPECT_FLOAT_EQ(apps->color().green, 0.0f);

    // With a disk selected, changing to another set leads to a new read, which the counters below
    // follow.
    selectDisk("sdu1");
    // A set that loads: stored, index 1 for the first listed set.
    const int reads = dc->reads.load();
    // This index leaves out the separator: 0 is the default set and 1 is A1, though A1 is item 2
    // of the pop-up menu. The direct menu calls below use the menu's own index.
    c().selectClassSetByIndex(1);
    EXPECT_EQ(c().selectedClassSetIndex(), 1);
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("classSet")), "A1");
    EXPECT_NE(c().classifier, c().defaultClassifier);
    ASSERT_TRUE(runMainUntil([&] { return dc->reads.load() == reads + 1; }));
    // A broken set: beep, "Default", the key removed, a new read.
    c().classSetPopUp->selectItemAtIndex(9);
    // A1 was in use, so falling back to the default set is a real change and the disk is read
    // again, although the chosen set failed.
    c().changeClassSet();
    EXPECT_EQ(env.beeps, 1);
    EXPECT_EQ(c().classSetPopUp->indexOfSelectedItem(), 0);
    EXPECT_EQ(c().classifier, c().defaultClassifier);
    // The key is removed and not set to "Default", so the stored choice cannot be mixed up with a
    // user's set of that name.
    EXPECT_FALSE(defaults().objectForKey(QStringLiteral("classSet")).isValid());
    ASSERT_TRUE(runMainUntil([&] { return dc->reads.load() == reads + 2; }));
    // Broken again from the default: nothing changed, no read.
    c().classSetPopUp->selectItemAtIndex(9);
    // The default set is already in use, so the failed choice changes nothing and a read would be
    // wasted. The beep still tells the user.
    c().changeClassSet();
    EXPECT_EQ(env.beeps, 2);
    drainMain();
    EXPECT_EQ(dc->reads.load(), reads + 2);
    EXPECT_EQ(c().selectedClassSetIndex(), 0);
}

TEST_F(RunTest, TheAlgorithmMenuChoosesTheEngineAndStoresIt) {
    const auto engines = *QVDefragEngine::engines();
    // The test picks index 2 below, so it needs at least three engines.
    ASSERT_GE(engines.size(), 3u);
    c().selectAlgorithmByIndex(2);
    EXPECT_EQ(c().selectedAlgorithmIndex(), 2);
    EXPECT_EQ(dc->defragmenter(), engines[2].instance);
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("defragEngine")), engines[2].identifier);
    // An unknown tag takes the first engine.
    c().defragEnginePopUp->addItemWithTitle(QStringLiteral("Stray"), 99, QKeySequence());
    // The stray item was added at the end of the menu. Its tag, 99, belongs to no engine, and the
    // change must then fall back to the first one and store that one's identifier.
    c().defragEnginePopUp->selectItemAtIndex(c().defragEnginePopUp->numberOfItems() - 1);
    c().changeDefragEngine();
    EXPECT_EQ(c().selectedAlgorithmIndex(), 0);
    EXPECT_EQ(dc->defragmenter(), engines[0].instance);
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("defragEngine")), engines[0].identifier);
}

// ---- Going on without the kernel extension ----

TEST_F(RunTest, TheKextQuestionBlocksTheWorkerUntilTheSheetIsAnswered) {
    // The answers are button indexes: 0 aborts, 1 continues, 2 continues and stores that the
    // question should not come again. 2 has to be last, because it would suppress the sheet for
    // the answers after it.
    for (int answer : {0, 1, 2}) {
        SCOPED_TRACE(answer);
        env.alerts->alerts.clear();
        env.alerts->answer = answer;
        // -1 means no answer yet; an answer gives 0 or 1.
        std::atomic<int> result{-1};
        // The question is put by the main thread while the worker waits for it. The main thread
        // must therefore run its loop before it joins, or each would wait for the other.
        std::thread worker([&] { result = c().shouldContinueWithoutKEXT(dc).value_or(false); });
        // The worker waits for the main thread.
        ASSERT_TRUE(runMainUntil([&] { return result.load() != -1; }));
        worker.join();
        EXPECT_EQ(result.load(), answer == 0 ? 0 : 1);
        ASSERT_EQ(env.alerts->alerts.size(), 1u);
        const QVAlert &alert = env.alerts->alerts[0].alert;
        EXPECT_EQ(alert.messageText, "Korvane is unable to check whether files are in use and so "
                                     "you might lose data.");
        EXPECT_TRUE(alert.informativeText.endsWith("(use the Bug Report feature from the menu). "));
        EXPECT_EQ(alert.buttons,
                  (QStringList{"Abort", "Continue", "Continue and Don’t Warn Again"}));
        EXPECT_EQ(defaults().boolForKey(QStringLiteral("noWarningWhenNoKEXT")), answer == 2);
    }
    // Not warned again: no sheet.
    env.alerts->alerts.clear();
    std::optional<bool> again;
    // Here the join can follow at once, because the stored answer is used and the worker does not
    // need the main thread.
    std::thread([&] { again = c().shouldContinueWithoutKEXT(dc); }).join();
    EXPECT_EQ(again, true);
    EXPECT_TRUE(env.alerts->alerts.empty());
    // Never on the main thread.
    try {
        // On the main thread the call would wait for a sheet that the same thread has to show, so
        // it must throw instead of blocking.
        c().shouldContinueWithoutKEXT(dc);
        ADD_FAILURE() << "no exception";
    } catch (const JTException &e) {
        EXPECT_EQ(e.reason(), "shouldContinueWithoutKEXT called from main thread");
    }
}

// ---- Pictures ----

TEST_F(RunTest, PicturesOfTheRunSheets) {
    QTemporaryDir fallback;
    const QString out = shotFolder(fallback);
    // Puts the real alerts in place of the recording ones, so that there are message boxes on the
    // window to take pictures of.
    QVAppServices::shared().alerts = QVAppServices::real().alerts;
    // Finds the box added last to the window. An earlier one may still be among the children,
    // since closing a box need not delete it at once.
    const auto newestBox = [&] {
        const QList<QMessageBox *> boxes = c().mainWindow->findChildren<QMessageBox *>();
        return boxes.isEmpty() ? nullptr : boxes.last();
    };
    selectDisk("sdv1", {{kDADiskDescriptionVolumeNameKey, std::string("Macintosh HD")}});
    c().setWeAreBusy(true);
    c().QVMCwillFinishSuccessfully();
    QMessageBox *done = newestBox();
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->text(), "Defragmentation complete");
    EXPECT_TRUE(saveShot(done, out + QStringLiteral("/completion-sheet.png")));
    // Closes the box whether or not it has a standard OK button, so that it does not stay open
    // over the next picture.
    done->button(QMessageBox::Ok) ? done->button(QMessageBox::Ok)->click() : done->accept();
    c().QVMCdidFinishReally();
    drainMain();

    // Lives on the stack of this test and is handed over by address, so the sheet must be
    // answered, and the queue run, before the test leaves.
    QVKextQuestion question;
    c().showContinueWithoutKEXTSheet(&question);
    QMessageBox *kext = newestBox();
    ASSERT_NE(kext, nullptr);
    EXPECT_EQ(kext->buttons().size(), 3);
    EXPECT_TRUE(saveShot(kext, out + QStringLiteral("/kext-sheet.png")));
    kext->buttons().first()->click();
    drainMain();
    // The lock's condition turns to 1 when the question is answered; this is what a waiting worker
    // would be released by.
    EXPECT_EQ(question.lock.condition, 1);

    // Forgets any earlier sheet so that Go makes a new one for the picture.
    c().thermalMonitorWarningSheet = nullptr;
    c().go();
    EXPECT_TRUE(
        saveShot(c().thermalMonitorWarningSheet, out + QStringLiteral("/thermal-sheet.png")));
    c().thermalMonitorWarningSheetButtonPressed(1);
    std::vector<JTMountEntry> mounts{{QStringLiteral("/dev/sdv3"), QStringLiteral("/"), 0}};
    JTDiskArbitration::instance()->setMountTableSource(
        [&]() -> std::optional<std::vector<JTMountEntry>> { return mounts; });
    selectDisk("sdv3");
    c().go();
    // The source refers to the local mount list and Go has already used it, so it is removed here,
    // before the rest of the test.
    JTDiskArbitration::instance()->setMountTableSource({});
    EXPECT_TRUE(saveShot(c().rootDeviceSheet, out + QStringLiteral("/root-device-sheet.png")));
    c().closeRootDeviceSheet();
}

// ---- Snapshot statistics ----

TEST(RunStatistics, TheCountersOrNAAndTheTimerStops) {
    hfs_test::TempDir dir;
    const std::string image = dir.path() + "/s.img";
    {
        hfs_test::BuilderOptions o;
        o.size = 2 << 20;
        hfs_test::ImageBuilder b(o);
        b.add_file(hfs_test::ImageBuilder::kRoot, "f", "text");
        std::string error;
        ASSERT_TRUE(b.write(image, &error)) << error;
    }
    ProgressFixture f;
    QVMainController &c = *f.controller;
    // No volume yet: nothing is asked.
    int requests = 0;
    // Counts the request and reports a failure; the comma makes -1 the result. The count staying
    // at 0 shows that without a volume the device is not asked at all.
    c.deviceControl = [&](int, unsigned long, void *) { return ++requests, -1; };
    c.updateDebugInfo();
    EXPECT_EQ(requests, 0);
    f.readImage(image);

    unsigned long asked = 0;
    uint64_t mappings = 4;
    // Answers as the driver would, by filling the caller's record with eight 64-bit counters.
    // mappings is captured by reference, so changing the variable later changes the next answer.
    c.deviceControl = [&](int fd, unsigned long request, void *record) {
        asked = request;
        EXPECT_GE(fd, 0);
        const uint64_t counters[8] = {1234567, 2, 3, 4, 5, 6, 1001, mappings};
        memcpy(record, counters, sizeof counters);
        return 0;
    };
    // Put in by hand so that the test can see whether an update keeps it, as after a good answer,
    // or removes it, as after a failed one.
    c.debugInfoTimer = new QTimer(&c);
    c.updateDebugInfo();
    EXPECT_EQ(asked, 0x40405303ul);
    EXPECT_EQ(c.debugKernelMemoryUsed->text(), "1,234,567");
    EXPECT_EQ(c.debugSpaceUsedForBTree->text(), "1,001");
    EXPECT_EQ(c.debugNumberOfMappings->text(), "4");
    // 1001 bytes over 4 mappings is 250.25, shown as the whole number 250.
    EXPECT_EQ(c.debugBytesPerMapping->text(), "250");
    // With no mappings there is nothing to divide by, and the field must show 0.
    mappings = 0;
    // This picture is taken just when a folder is asked for; the other checks do not depend on it.
    if (!qEnvironmentVariableIsEmpty("KORVANE_SCREENSHOT_DIR")) {
        QTemporaryDir fallback;
        c.debugInfoWindow->show();
        EXPECT_TRUE(saveShot(c.debugInfoWindow, shotFolder(fallback) + "/statistics-panel.png"));
        c.debugInfoWindow->hide();
    }
    c.updateDebugInfo();
    EXPECT_EQ(c.debugBytesPerMapping->text(), "0");
    EXPECT_NE(c.debugInfoTimer, nullptr);

    // The real request: no snapshot driver behind an image file.
    c.deviceControl = nullptr;
    // Without the replacement the request goes to the image file itself, which cannot answer it.
    // Each counter then shows "n/a", and the timer goes away so that the request is not repeated.
    c.updateDebugInfo();
    for (QLabel *field :
         {c.debugKernelMemoryUsed, c.debugScratchSpaceTotal, c.debugScratchSpaceUsed,
          c.debugSpaceUsedForSnapshotWrites, c.debugSpaceUsedForWrites, c.debugSpaceUsedForMoves,
          c.debugSpaceUsedForBTree, c.debugNumberOfMappings, c.debugBytesPerMapping})
        EXPECT_EQ(field->text(), "n/a");
    EXPECT_EQ(c.debugInfoTimer, nullptr);

    // The title names what the next press will do, so it changes with the window's visibility:
    // "Hide" while the window is open and "Show" again after it is closed.
    EXPECT_EQ(c.showDebugInfoMenuItemTitle(), "Show Debug Info");
    c.showOrHideDebugInfo();
    EXPECT_TRUE(c.debugInfoWindow->isVisible());
    EXPECT_EQ(c.showDebugInfoMenuItem->text(), "Hide Debug Info");
    c.showOrHideDebugInfo();
    EXPECT_EQ(c.showDebugInfoMenuItemTitle(), "Show Debug Info");
}

} // namespace
