// The temperature monitor on SMART bytes of the in-process back end: which
// drives get a monitor, the scale, the hysteresis and the threshold edges.
#include "DiskServices/JTDiskTemperatureMonitor.h"
#include "JTApp/testing/JTTestSupport.h"
#include "platform/iokit/smart.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// SMART data whose entries are (number, raw) pairs in slots 0, 1, ...
std::vector<uint8_t> smartData(std::initializer_list<std::pair<uint8_t, uint16_t>> entries) {
    // Starts zeroed, so slots without an entry carry the number 0.
    std::vector<uint8_t> data(iokit::kATABlockSize);
    size_t slot = 0;
    for (auto [id, raw] : entries) {
        uint8_t *e =
            data.data() + iokit::kSMARTAttributeOffset + slot++ * iokit::kSMARTAttributeSize;
        // The number is at byte 0 of the entry and the raw value at bytes 5 and 6, low byte first:
        // 450 is 0x01C2 and is stored as C2 01.
        e[0] = id;
        e[5] = uint8_t(raw);
        e[6] = uint8_t(raw >> 8);
    }
    return data;
}

std::vector<uint8_t> temperature(uint16_t raw) {
    // Attribute 9 takes slot 0, so the monitor has to search for 194 and cannot simply read the
    // first entry.
    return smartData({{9, 5000}, {194, raw}});
}

// Identify data with a model (40 bytes, space padded, each pair of
// characters swapped as the standard has it) and words 82/83.
std::vector<uint8_t> identify(const char *model, uint16_t word82 = 0x0001,
                              uint16_t word83 = 0x4000) {
    std::vector<uint8_t> data(iokit::kATABlockSize);
    std::memset(data.data() + 54, ' ', 40);
    // i ^ 1 swaps neighbours: the M of "Maxtor" (i = 0) lands on byte 55 and the a (i = 1) on byte
    // 54. Names beyond 40 characters are cut to stay inside the field.
    for (size_t i = 0; i < std::min<size_t>(40, std::strlen(model)); ++i)
        data[54 + (i ^ 1)] = uint8_t(model[i]);
    // Word n starts at byte 2 * n, low byte first, so word 82 is at 164 and word 83 at 166.
    data[164] = uint8_t(word82);
    data[165] = uint8_t(word82 >> 8);
    data[166] = uint8_t(word83);
    data[167] = uint8_t(word83 >> 8);
    return data;
}

struct Recorder : JTDiskTemperatureMonitorDelegate {
    std::vector<std::string> events;
    void temperatureMonitorDetectedOverheat(JTDiskTemperatureMonitor *) override {
        events.push_back("overheat");
    }
    void temperatureMonitorOverheatEnded(JTDiskTemperatureMonitor *) override {
        events.push_back("ended");
    }
    void temperatureMonitorReadTemperature(JTDiskTemperatureMonitor *, float t) override {
        // Stored as whole tenths to keep float formatting out of the comparisons: 57.0 becomes
        // "read 570".
        events.push_back("read " + std::to_string(int(std::lround(t * 10))));
    }
};

// Installs an in-memory SMART back end for the length of one test. Readings are set on it
// directly, so most tests drive the monitor by hand without an event loop.
class TemperatureMonitorTest : public testing::Test {
  protected:
    // Members are initialised before this body runs, so smart is already set although it is
    // declared last.
    TemperatureMonitorTest() { iokit::smart_set_backend(smart); }
    // Runs before the members are destroyed, so the global back end is cleared while smart still
    // exists.
    ~TemperatureMonitorTest() override { iokit::smart_set_backend(nullptr); }

    // nullopt stands for data the drive does not deliver. A second call replaces what was set for
    // sdb.
    void drive(std::optional<std::vector<uint8_t>> id, std::optional<std::vector<uint8_t>> data) {
        smart->set_disk("sdb", {std::move(id), std::move(data), 0});
    }
    std::unique_ptr<JTDiskTemperatureMonitor> monitor(const char *name = "sdb") {
        return JTDiskTemperatureMonitor::temperatureMonitorForBSDDevice(QString::fromLatin1(name));
    }
    // A reading of `raw` as the timer takes it.
    void read(JTDiskTemperatureMonitor &m, uint16_t raw) {
        // The data must be in place first, because timerFired reads the drive at once.
        smart->set_smart_data("sdb", temperature(raw));
        m.timerFired();
    }

    std::shared_ptr<iokit::MemoryBackend> smart = std::make_shared<iokit::MemoryBackend>();
};

} // namespace

TEST_F(TemperatureMonitorTest, DrivesThatCannotReportGetNoMonitorWithTheirLogLine) {
    // A plausible reading, so in the cases that use it the identify data alone must be the ground
    // for refusal. The attribute 194 case instead offers 40 under number 190, which must not be
    // accepted in its place.
    const std::vector<uint8_t> hot = temperature(40);
    struct Case {
        const char *what;
        std::optional<std::vector<uint8_t>> identify, smart;
        const char *line; // expected log line, or empty for none
    } cases[] = {
        {"Maxtor without sensor", identify("Maxtor 4D040H2"), hot,
         "JTDiskTempMon: detected Maxtor disk with no temperature sensor."},
        {"Maxtor 2B020H1", identify("Maxtor 2B020H1"), hot,
         "JTDiskTempMon: detected Maxtor disk with no temperature sensor."},
        {"SMART not supported", identify("SOME DISK", 0x0000, 0x4000), hot, ""},
        {"no attribute 194", identify("SOME DISK"), smartData({{9, 100}, {190, 40}}),
         "JTDiskTempMon: disk doesn't report temperature via SMART"},
        {"short SMART data", identify("SOME DISK"), std::vector<uint8_t>(511),
         "JTDiskTempMon: disk doesn't seem to support SMART after all (err 5)."},
        {"no SMART data", std::nullopt, std::nullopt,
         "JTDiskTempMon: disk doesn't seem to support SMART after all (err 95)."},
    };
    for (const Case &c : cases) {
        drive(c.identify, c.smart);
        // Made anew for each case, so the count of one does not include lines logged by the case
        // before.
        LogRecorder log;
        EXPECT_EQ(monitor(), nullptr) << c.what;
        if (*c.line) {
            EXPECT_EQ(log.count(QString::fromLatin1(c.line)), 1)
                << c.what << ": " << log.recorded().join(u'|').toStdString();
        }
    }
    // Word 83 not valid: word 82 says nothing, and the drive is asked.
    drive(identify("SOME DISK", 0x0000, 0x0000), hot);
    // Word 82 is the same 0x0000 as in the "SMART not supported" case; the different word 83 alone
    // turns the refusal into a monitor.
    EXPECT_NE(monitor(), nullptr);
    // A Maxtor model outside the list has its sensor.
    drive(identify("Maxtor 6Y080L0"), hot);
    EXPECT_NE(monitor(), nullptr);
}

TEST_F(TemperatureMonitorTest, NamesOutsideTheDiskFamiliesOrUnknownDisksGetNoMonitor) {
    drive(std::nullopt, temperature(40));
    // These two get good data on purpose, so that their names are the one thing that can rule them
    // out.
    smart->set_disk("image0", {std::nullopt, temperature(40), 0});
    smart->set_disk("loop3", {std::nullopt, temperature(40), 0});
    // Only sdb exists in the back end, so a partition name such as sdb2 must lead to its whole
    // disk, with or without /dev/.
    for (const char *name : {"sdb", "/dev/sdb", "sdb2", "/dev/sdb1"})
        EXPECT_NE(monitor(name), nullptr) << name;
    for (const char *name : {"image0", "loop3", "/dev/rdisk1", "disk1", ""})
        EXPECT_EQ(monitor(name), nullptr) << name;
    LogRecorder log;
    // The name is of an accepted family but the back end has no such disk, so the refusal comes
    // from the device search and is logged.
    EXPECT_EQ(monitor("sdc"), nullptr);
    EXPECT_EQ(log.count(QStringLiteral("JTDiskTempMon: can't find IOBlockStorageDevice.")), 1);
}

TEST_F(TemperatureMonitorTest, TheScaleIsNormalisedAtCreationAndKeptAfterwards) {
    // 450 is far too high for whole degrees, so the monitor settles on a scale of 0.1 and reports
    // 45.0.
    drive(identify("SOME DISK"), temperature(450));
    auto m = monitor();
    ASSERT_NE(m, nullptr);
    EXPECT_FLOAT_EQ(m->temperature(), 45.0f);
    EXPECT_FLOAT_EQ(m->tempAttributeScale(), 0.1f);
    EXPECT_FLOAT_EQ(m->overheatThreshold(), 55.0f);
    EXPECT_FLOAT_EQ(m->overheatEndThreshold(), 45.0f);
    EXPECT_DOUBLE_EQ(m->updateInterval(), 30.0);
    read(*m, 470);
    EXPECT_FLOAT_EQ(m->temperature(), 47.0f);
    read(*m, 1200); // later readings are not normalised again
    // 1200 * 0.1 is 120: the scale chosen at creation stays even when the result is as high as
    // this.
    EXPECT_FLOAT_EQ(m->temperature(), 120.0f);

    // The two Samsung models read in tenths, with their line.
    for (const char *model : {"SAMSUNG SV1204H", "SAMSUNG SV0412H"}) {
        // 385 * 0.1 gives 38.5. The scale alone would not show that the model was recognised, so
        // the log line is checked too.
        drive(identify(model), temperature(385));
        LogRecorder log;
        auto s = monitor();
        ASSERT_NE(s, nullptr) << model;
        EXPECT_FLOAT_EQ(s->tempAttributeScale(), 0.1f) << model;
        EXPECT_FLOAT_EQ(s->temperature(), 38.5f) << model;
        EXPECT_EQ(log.count(QStringLiteral("JTDiskTempMon: detected a Samsung SV1204H/SV0412H.")),
                  1);
    }
}

TEST_F(TemperatureMonitorTest, HysteresisBetweenTheThresholds) {
    drive(std::nullopt, temperature(40));
    auto m = monitor();
    ASSERT_NE(m, nullptr);
    Recorder r;
    m->setDelegate(&r);
    // With the defaults of 55 and 45, overheating begins strictly above 55 and ends at 45 or
    // below. 55 is not enough, 56 starts it, 50 and 46 keep it, 45 ends it.
    const std::pair<uint16_t, bool> steps[] = {{55, false}, {56, true},  {50, true}, {46, true},
                                               {45, false}, {44, false}, {56, true}};
    for (auto [raw, overheated] : steps) {
        read(*m, raw);
        EXPECT_EQ(m->overheated(), overheated) << raw;
    }
    // Seven readings give three events, because the delegate hears of changes of state and not of
    // each reading.
    EXPECT_EQ(r.events, (std::vector<std::string>{"overheat", "ended", "overheat"}));

    // Reports only while asked; a failed reading changes nothing.
    r.events.clear();
    m->setShouldReportTemperatureToDelegate(true);
    // Still overheated from the 56 above, so 57 adds a "read" entry and no second "overheat".
    read(*m, 57);
    // Too short to be a SMART block, so this reading fails; the temperature stays at 57 and no
    // report is made.
    smart->set_smart_data("sdb", std::vector<uint8_t>(100));
    m->timerFired();
    EXPECT_FLOAT_EQ(m->temperature(), 57.0f);
    EXPECT_EQ(r.events, std::vector<std::string>{"read 570"});
}

TEST_F(TemperatureMonitorTest, ThresholdAndDelegateChangesReportAtOnce) {
    // 50 lies between the default thresholds, so the monitor starts out not overheated and setting
    // the delegate reports nothing.
    drive(std::nullopt, temperature(50));
    auto m = monitor();
    ASSERT_NE(m, nullptr);
    Recorder r;
    m->setDelegate(&r);
    EXPECT_TRUE(r.events.empty());
    const int reads = smart->smart_reads();

    m->setOverheatThreshold(49.0f); // below the reading: overheat at once
    EXPECT_TRUE(m->overheated());
    m->setOverheatThreshold(48.0f); // already overheated: nothing more
    // The end threshold is reached when the reading is at or below it: 50 is above 49.9, so this
    // call changes nothing, and the next one, at exactly 50.0, ends the state.
    m->setOverheatEndThreshold(49.9f);
    m->setOverheatEndThreshold(50.0f); // at the reading: ended
    EXPECT_FALSE(m->overheated());
    EXPECT_EQ(r.events, (std::vector<std::string>{"overheat", "ended"}));

    // A new delegate hears of a reading already above the threshold.
    Recorder second;
    // The overheat threshold is still 48 and the reading 50, so setting a delegate checks again
    // and turns the ended state back into overheated.
    m->setDelegate(&second);
    EXPECT_TRUE(m->overheated());
    EXPECT_EQ(second.events, std::vector<std::string>{"overheat"});
    EXPECT_EQ(smart->smart_reads(), reads); // none of this reads the drive

    // A NaN threshold crosses no edge.
    m->setOverheatEndThreshold(std::numeric_limits<float>::quiet_NaN());
    // Comparisons with NaN are false, so "at or below the end threshold" cannot hold and the state
    // stays.
    EXPECT_TRUE(m->overheated());
}

TEST_F(TemperatureMonitorTest, TheTimerReadsOnTheEventLoopUntilUnscheduled) {
    drive(std::nullopt, temperature(40));
    auto m = monitor();
    ASSERT_NE(m, nullptr);
    Recorder r;
    m->setDelegate(&r);
    m->setShouldReportTemperatureToDelegate(true);
    // Set before scheduling and kept very short, so that two readings arrive quickly in real time.
    m->setUpdateInterval(0.005);
    m->scheduleInRunLoop();
    m->scheduleInRunLoop(); // one timer
    EXPECT_TRUE(runEventLoopUntil([&] { return r.events.size() >= 2; }));
    m->unschedule();
    EXPECT_FALSE(m->isScheduled());
    const size_t seen = r.events.size();
    // 30 ms is six intervals of 5 ms, long enough for a timer that was still running to add
    // readings.
    runEventLoopFor(std::chrono::milliseconds(30));
    EXPECT_EQ(r.events.size(), seen);
    EXPECT_EQ(r.events.front(), "read 400");
}
