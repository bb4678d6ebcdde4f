// Thermal monitoring during a run: the controller with a monitor over SMART
// bytes of the in-process back end, the disk controller's pause notices sent
// by hand, and the power manager's questions through its in-process back end.
#include "AppFixture.h"

#include "InterfaceKit/JTPreferencePanel.h"
#include "InterfaceKit/JTXCStatusBar.h"
#include "JTApp/testing/JTTestSupport.h"
#include "app/views/QVMainWindow.h"

#include <QAction>
#include <QDoubleSpinBox>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

using namespace apptest;

namespace {

JTUserDefaults &defaults() {
    return JTUserDefaults::standardUserDefaults();
}

// SMART data with attribute 194 at `raw` (read in tenths once the monitor
// has normalised a first reading above 100).
std::vector<uint8_t> smartAt(uint16_t raw) {
    std::vector<uint8_t> data(iokit::kATABlockSize);
    iokit::smart_data_for_temperature(raw, data.data());
    return data;
}

class ThermalTest : public testing::Test {
  protected:
    ThermalTest() : env(folder.path()) {
        env.smart->set_disk("sdb", {std::nullopt, smartAt(400), 0}); // 40.0 °C, scale 0.1
        c.awakeFromNib();
        c.weAreBusy = true;
        c.setProgressStatusTimeEstimate(QStringLiteral("Defragmenting"),
                                        QStringLiteral("a few minutes remaining"));
        c.thermalMonitor =
            JTDiskTemperatureMonitor::temperatureMonitorForBSDDevice(QStringLiteral("/dev/sdb"));
        c.thermalMonitor->setOverheatThreshold(60);
        c.thermalMonitor->setOverheatEndThreshold(55);
        c.startThermalMonitor();
    }
    ~ThermalTest() override {
        c.dropThermalMonitor();
        c.weAreBusy = false;
    }

    // A reading of the drive, in tenths of a degree, as the timer takes it.
    void reading(uint16_t tenths) {
        env.smart->set_smart_data("sdb", smartAt(tenths));
        c.thermalMonitor->timerFired();
    }
    // The disk controller's pause notice, as the main thread gets it.
    void diskControllerPaused() { c.QVMC_didPause(); }

    void expectCooling(const char *temperature) {
        EXPECT_TRUE(c.pausedForOverheat);
        EXPECT_EQ(c.progressStatus, QStringLiteral("Allowing disk to cool"));
        EXPECT_EQ(c.timeEstimate, QString::fromUtf8(temperature));
        EXPECT_TRUE(c.thermalMonitor->shouldReportTemperatureToDelegate());
    }

    AppFolder folder;
    AppEnvironment env;
    QVMainController c;
};

} // namespace

TEST_F(ThermalTest, PausesAbove60AndResumesAtOrBelow55) {
    reading(600);
    EXPECT_FALSE(c.pausedForOverheat);
    EXPECT_FALSE(c.waitingToPause);
    reading(601);
    expectCooling("temperature: 60.1 °C");
    EXPECT_TRUE(c.waitingToPause);
    EXPECT_FALSE(c.statusBar->showsProgressIndicator());
    EXPECT_EQ(c.statusBeforePause, QStringLiteral("Defragmenting"));

    diskControllerPaused(); // the notice leaves the cooling texts
    expectCooling("temperature: 60.1 °C");
    reading(551);
    expectCooling("temperature: 55.1 °C");
    EXPECT_FALSE(c.waitingToResume);

    reading(550);
    EXPECT_FALSE(c.pausedForOverheat);
    EXPECT_TRUE(c.waitingToResume);
    EXPECT_EQ(c.progressStatus, QStringLiteral("Defragmenting"));
    EXPECT_TRUE(c.timeEstimate.isEmpty());
    EXPECT_FALSE(c.statusBeforePause.has_value());
    EXPECT_TRUE(c.statusBar->showsProgressIndicator());
    EXPECT_FALSE(c.thermalMonitor->shouldReportTemperatureToDelegate());
}

TEST_F(ThermalTest, AManualPauseKeepsItsStatusAndResumeWhileHotPausesAgain) {
    c.pause();
    EXPECT_TRUE(c.waitingToPause);
    EXPECT_EQ(c.timeEstimate, QStringLiteral("pausing…"));
    reading(650); // pending manual pause: no overheat pause
    EXPECT_FALSE(c.pausedForOverheat);
    diskControllerPaused();
    EXPECT_EQ(c.progressStatus, QStringLiteral("Paused"));
    EXPECT_EQ(c.statusBeforePause, QStringLiteral("Defragmenting"));
    reading(700); // still hot, paused by the user: nothing changes
    EXPECT_FALSE(c.pausedForOverheat);
    EXPECT_FALSE(c.waitingToPause);
    EXPECT_EQ(c.statusBeforePause, QStringLiteral("Defragmenting"));

    c.resume(); // the user's Resume while the drive is hot
    expectCooling("temperature: 70.0 °C");
    EXPECT_TRUE(c.waitingToPause);
    EXPECT_FALSE(c.waitingToResume);
    EXPECT_EQ(c.statusBeforePause, QStringLiteral("Defragmenting"));
    diskControllerPaused();
    reading(500);
    EXPECT_TRUE(c.waitingToResume);
    EXPECT_EQ(c.progressStatus, QStringLiteral("Defragmenting"));
}

TEST_F(ThermalTest, TheEnableDefaultResumesWhileCoolingAndPausesWhenHot) {
    reading(620);
    diskControllerPaused();
    expectCooling("temperature: 62.0 °C");
    defaults().setBoolForKey(false, QStringLiteral("enableThermalMonitor"));
    runEventLoopFor(std::chrono::milliseconds(0));
    EXPECT_FALSE(c.pausedForOverheat);
    EXPECT_TRUE(c.waitingToResume);
    EXPECT_EQ(c.progressStatus, QStringLiteral("Defragmenting"));

    c.QVMC_didResume();
    reading(630); // hot, monitoring off: runs on
    EXPECT_FALSE(c.pausedForOverheat);
    defaults().setBoolForKey(true, QStringLiteral("enableThermalMonitor"));
    runEventLoopFor(std::chrono::milliseconds(0));
    expectCooling("temperature: 63.0 °C");
    EXPECT_TRUE(c.waitingToPause);
}

// The pair typed into the Safety pane's fields stays in order, and the
// running monitor follows what is stored.
TEST_F(ThermalTest, EditedThresholdsStayInOrder) {
    struct Case {
        const char *field;
        double typed;
        double wantThreshold, wantEnd;
    } cases[] = {
        {"overheatThreshold", 50, 50, 50},    // below the end: the end follows
        {"overheatEndThreshold", 65, 65, 65}, // above the threshold: it follows
        {"overheatThreshold", 60, 60, 55},    // in order: nothing else moves
        {"overheatEndThreshold", 60, 60, 60}, // equal is in order
    };
    QAction *preferences =
        c.mainWindow->menuBar()->findChild<QAction *>(QStringLiteral("orderFrontPreferencePanel:"));
    ASSERT_TRUE(preferences);
    preferences->trigger(); // Korvane > Preferences...
    ASSERT_TRUE(c.safetyPrefPaneView);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.field);
        defaults().setDoubleForKey(60, QStringLiteral("overheatThreshold"));
        defaults().setDoubleForKey(55, QStringLiteral("overheatEndThreshold"));
        auto *spin = c.safetyPrefPaneView->findChild<QDoubleSpinBox *>(QLatin1String(k.field));
        ASSERT_TRUE(spin);
        {
            const QSignalBlocker quiet(spin);
            spin->setValue(defaults().doubleForKey(QLatin1String(k.field)));
        }
        spin->selectAll();
        QTest::keyClicks(spin, QString::number(k.typed));
        QTest::keyClick(spin, Qt::Key_Return);
        EXPECT_DOUBLE_EQ(defaults().doubleForKey(QStringLiteral("overheatThreshold")),
                         k.wantThreshold);
        EXPECT_DOUBLE_EQ(defaults().doubleForKey(QStringLiteral("overheatEndThreshold")),
                         k.wantEnd);
        runEventLoopFor(std::chrono::milliseconds(0)); // the monitor follows the defaults
        EXPECT_FLOAT_EQ(c.thermalMonitor->overheatThreshold(), k.wantThreshold);
        EXPECT_FLOAT_EQ(c.thermalMonitor->overheatEndThreshold(), k.wantEnd);
    }
    if (c.preferencePanel) c.preferencePanel->close();
}

TEST_F(ThermalTest, SleepAndPowerOffAnswersFollowTheRun) {
    using Answer = JTInProcessPowerBackend::Answer;
    auto sleep = [&] { return env.power->send(JTPowerMessageCanSystemSleep); };
    auto powerOff = [&] { return env.power->send(JTPowerMessageCanSystemPowerOff); };
    EXPECT_EQ(sleep(), Answer::Cancelled); // running
    EXPECT_EQ(powerOff(), Answer::Cancelled);
    c.pause();
    diskControllerPaused();
    EXPECT_EQ(sleep(), Answer::Allowed); // paused by the user
    EXPECT_EQ(powerOff(), Answer::Cancelled);
    c.resume();
    c.QVMC_didResume();
    reading(610);
    diskControllerPaused();
    EXPECT_TRUE(c.pausedForOverheat);
    EXPECT_EQ(sleep(), Answer::Cancelled); // paused for cooling
    c.weAreBusy = false;
    c.weArePaused = false;
    EXPECT_EQ(sleep(), Answer::Allowed); // idle
    EXPECT_EQ(powerOff(), Answer::Allowed);
}

TEST_F(ThermalTest, TheMonitorIsMadeOnlyWhenAllowedAndTheSheetAnswersItsTag) {
    c.dropThermalMonitor();
    defaults().setBoolForKey(true, QStringLiteral("disableThermalMonitoringCompletely"));
    c.makeThermalMonitor();
    EXPECT_EQ(c.thermalMonitor, nullptr);

    for (auto [title, tag] : {std::pair{"Continue", 0}, std::pair{"Cancel", 1}}) {
        int code = -1;
        c.showThermalMonitorWarningSheet([&](int returnCode) { code = returnCode; });
        ASSERT_NE(c.thermalMonitorWarningSheet, nullptr);
        EXPECT_TRUE(c.thermalMonitorWarningSheet->isVisible());
        EXPECT_EQ(c.thermalMonitorWarningSheet->windowModality(), Qt::WindowModal);
        for (QPushButton *b : c.thermalMonitorWarningSheet->findChildren<QPushButton *>())
            if (b->text() == QLatin1String(title)) b->click();
        EXPECT_EQ(code, tag) << title;
        EXPECT_FALSE(c.thermalMonitorWarningSheet->isVisible());
    }
}
