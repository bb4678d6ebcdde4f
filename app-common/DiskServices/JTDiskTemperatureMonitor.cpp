// The drive temperature monitor over platform/iokit's SMART sessions.
#include "DiskServices/JTDiskTemperatureMonitor.h"

#include "JTApp/JTLog.h"
#include "platform/diskarb/disk_name.h"
#include "platform/iokit/smart.h"

#include <QRegularExpression>
#include <QTimer>

#include <cerrno>
#include <cmath>

namespace {

constexpr uint16_t kWordCommandSetSupported = 82, kWordCommandSetValid = 83;

// Word 83 vouches for the command set words only when its top two bits read 01, and bit 0 of word
// 82 then stands for SMART. With 0x4000 in word 83 and 0x0002 in word 82 the drive is refused.
// With 0x0000 or 0xFFFF in word 83 nothing is known, so the answer is false and the SMART read
// decides.
bool smartUnsupported(const uint8_t *identify) {
    const uint16_t valid = iokit::ata_identify_word(identify, kWordCommandSetValid);
    const uint16_t supported = iokit::ata_identify_word(identify, kWordCommandSetSupported);
    return (valid & 0xC000) == 0x4000 && (supported & 1) == 0;
}

} // namespace

std::unique_ptr<JTDiskTemperatureMonitor>
JTDiskTemperatureMonitor::temperatureMonitorForBSDDevice(const QString &name) {
    // Linux has no raw devices, so "/dev/" is the only prefix to drop.
    const std::string bare = diskarb::dn_strip_dev(name.toStdString());
    // An unusable name ends here quietly, before the back end is asked and a message is logged.
    if (iokit::smart_whole_disk(bare).empty()) return nullptr;
    return temperatureMonitorForDevice(bare);
}

std::unique_ptr<JTDiskTemperatureMonitor>
JTDiskTemperatureMonitor::temperatureMonitorForDevice(const std::string &device) {
    // The constructor is private, so make_unique could not reach it.
    std::unique_ptr<JTDiskTemperatureMonitor> monitor(new JTDiskTemperatureMonitor);
    if (!monitor->initWithDevice(device)) return nullptr;
    return monitor;
}

JTDiskTemperatureMonitor::~JTDiskTemperatureMonitor() {
    unschedule();
}

// Succeeds only when the drive has delivered at least one temperature, so a monitor handed out by
// the factories already holds a reading. The default thresholds and interval are set last, after
// every check has passed.
bool JTDiskTemperatureMonitor::initWithDevice(const std::string &device) {
    // The whole disk stands for the block storage device above a partition.
    const std::shared_ptr<iokit::SmartBackend> backend = iokit::smart_backend();
    const std::string whole = iokit::smart_whole_disk(device);
    if (whole.empty() || !backend->has_device(whole)) {
        JTLog("JTDiskTempMon: can't find IOBlockStorageDevice.");
        return false;
    }
    diskDevice_ = whole;
    std::unique_ptr<iokit::SmartSession> session = backend->open(whole);
    if (!session) return false;
    tempAttributeId_ = iokit::kSMARTTemperatureAttribute;
    tempAttributeScale_ = 1.0f;
    session->enable_operations();

    uint8_t identify[iokit::kATABlockSize];
    // A failed identify is not fatal: the model checks are skipped and the scale stays at 1.
    if (session->read_identify(identify) == 0) {
        if (smartUnsupported(identify)) return false;
        const QString model = QString::fromLatin1(iokit::ata_identify_model(identify));
        static const QRegularExpression maxtor(QStringLiteral(
            "^Maxtor (2B0(0[468]|1[05]|20)H1|4G(120J6|160J[68])|4D0(20H1|40H2|60H3|80H4))$"));
        if (model == QLatin1String("SAMSUNG SV1204H") ||
            model == QLatin1String("SAMSUNG SV0412H")) {
            JTLog("JTDiskTempMon: detected a Samsung SV1204H/SV0412H.");
            // These models need a tenth of the raw value: 350 is read as 35 degrees.
            tempAttributeScale_ = 0.1f;
        } else if (maxtor.match(model).hasMatch()) {
            JTLog("JTDiskTempMon: detected Maxtor disk with no temperature sensor.");
            return false;
        }
    }

    uint8_t data[iokit::kATABlockSize];
    if (session->read_smart_data(data) != 0) {
        JTLog("JTDiskTempMon: disk doesn't seem to support SMART after all (err %d).", errno);
        return false;
    }
    // Finds the scale by dividing by ten until the value is at most 100: a raw 412 becomes 41.2
    // and leaves a scale of 0.1. timerFired multiplies by the stored scale and does not search
    // again. With several raw values the last one wins.
    for (uint16_t raw : iokit::smart_attribute_raw_values(data, uint8_t(tempAttributeId_))) {
        float scale = tempAttributeScale_;
        float t = float(raw) * scale;
        while (t > 100.0f) {
            t /= 10.0f;
            scale /= 10.0f;
        }
        temperature_ = t;
        tempAttributeScale_ = scale;
        readTemperature_ = true;
    }
    if (!readTemperature_) {
        JTLog("JTDiskTempMon: disk doesn't report temperature via SMART");
        return false;
    }
    // Between the two thresholds the state stays as it was, so a drive hovering near 55 does not
    // make the delegate hear a change at each reading.
    overheatThreshold_ = 55.0f;
    overheatEndThreshold_ = 45.0f;
    updateInterval_ = 30.0;
    return true;
}

// Opens a session for this one reading and drops it on return, so the drive is not held open
// between timer ticks.
bool JTDiskTemperatureMonitor::readSMARTData(uint8_t *buffer) {
    std::unique_ptr<iokit::SmartSession> session = iokit::smart_backend()->open(diskDevice_);
    if (!session) return false;
    session->enable_operations();
    return session->read_smart_data(buffer) == 0;
}

void JTDiskTemperatureMonitor::timerFired() {
    uint8_t data[iokit::kATABlockSize];
    // A failed read leaves the last temperature and the overheat state untouched, and the delegate
    // hears nothing.
    if (!readSMARTData(data)) return;
    for (uint16_t raw : iokit::smart_attribute_raw_values(data, uint8_t(tempAttributeId_))) {
        temperature_ = float(raw) * tempAttributeScale_;
        readTemperature_ = true;
    }
    // With the defaults, 56 starts an overheat, 50 changes nothing and 45 ends it. The flag is set
    // before the delegate is called, so a delegate that asks for overheated() sees the new state.
    if (overheated_ && temperature_ <= overheatEndThreshold_) {
        overheated_ = false;
        if (delegate_) delegate_->temperatureMonitorOverheatEnded(this);
    } else if (!overheated_ && temperature_ > overheatThreshold_) {
        overheated_ = true;
        if (delegate_) delegate_->temperatureMonitorDetectedOverheat(this);
    }
    if (shouldReportTemperatureToDelegate_ && delegate_)
        delegate_->temperatureMonitorReadTemperature(this, temperature_);
}

float JTDiskTemperatureMonitor::temperature() {
    if (!readTemperature_) timerFired();
    return temperature_;
}

bool JTDiskTemperatureMonitor::overheated() {
    if (!readTemperature_) timerFired();
    return overheated_;
}

void JTDiskTemperatureMonitor::setDelegate(JTDiskTemperatureMonitorDelegate *delegate) {
    delegate_ = delegate;
    overheated_ = false;
    if (temperature_ > overheatThreshold_) {
        overheated_ = true;
        if (delegate_) delegate_->temperatureMonitorDetectedOverheat(this);
    }
}

// Raising this threshold does not end an overheat: after a reading of 56, a new limit of 60 leaves
// the flag set until a temperature meets the end threshold.
void JTDiskTemperatureMonitor::setOverheatThreshold(float celsius) {
    overheatThreshold_ = celsius;
    if (!overheated_ && temperature_ > overheatThreshold_) {
        overheated_ = true;
        if (delegate_) delegate_->temperatureMonitorDetectedOverheat(this);
    }
}

// Applies to the last reading at once: if the drive overheated and now reads 50, raising the end
// threshold to 50 ends the overheat without waiting for the timer.
void JTDiskTemperatureMonitor::setOverheatEndThreshold(float celsius) {
    overheatEndThreshold_ = celsius;
    if (overheated_ && overheatEndThreshold_ >= temperature_) {
        overheated_ = false;
        if (delegate_) delegate_->temperatureMonitorOverheatEnded(this);
    }
}

// Does nothing when already scheduled. The interval is read only here, so a later
// setUpdateInterval needs unschedule and a new call to take effect. The first tick comes one full
// interval after the start.
void JTDiskTemperatureMonitor::scheduleInRunLoop() {
    if (!timer_) {
        timer_ = std::make_unique<QTimer>();
        timer_->setInterval(int(std::lround(updateInterval_ * 1000)));
        QObject::connect(timer_.get(), &QTimer::timeout, [this] { timerFired(); });
        timer_->start();
    }
}

// Destroying the timer also drops its connection, which holds a bare this; the destructor relies
// on that. Call it on the thread that scheduled the timer, as Qt timers cannot be stopped from
// another one.
void JTDiskTemperatureMonitor::unschedule() {
    timer_.reset();
}
