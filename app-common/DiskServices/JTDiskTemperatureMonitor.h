// The temperature a drive reports through SMART (attribute 194), read every
// updateInterval seconds on the event loop of the thread that schedules it,
// with hysteresis between two thresholds: the delegate hears when the drive
// overheats (a reading above overheatThreshold) and when it has cooled (a
// reading at or below overheatEndThreshold). A drive that cannot report a
// temperature gets no monitor. Disks are read through platform/iokit.
#pragma once

#include <QString>

#include <memory>
#include <string>

class QTimer;
class JTDiskTemperatureMonitor;

// All optional: a method left alone is a message the delegate does not take.
class JTDiskTemperatureMonitorDelegate {
  public:
    virtual ~JTDiskTemperatureMonitorDelegate() = default;
    virtual void temperatureMonitorDetectedOverheat(JTDiskTemperatureMonitor *) {}
    virtual void temperatureMonitorOverheatEnded(JTDiskTemperatureMonitor *) {}
    virtual void temperatureMonitorReadTemperature(JTDiskTemperatureMonitor *, float) {}
};

class JTDiskTemperatureMonitor {
  public:
    // A disk name or /dev/ path of the sd, vd, nvme or mmcblk families; null
    // for any other name or a drive that cannot report its temperature.
    static std::unique_ptr<JTDiskTemperatureMonitor>
    temperatureMonitorForBSDDevice(const QString &name);
    // A device (a disk or one of its partitions) of the SMART back end.
    static std::unique_ptr<JTDiskTemperatureMonitor>
    temperatureMonitorForDevice(const std::string &device);
    ~JTDiskTemperatureMonitor();

    JTDiskTemperatureMonitorDelegate *delegate() const { return delegate_; }
    // Clears overheated, then reports an overheat to the new delegate at
    // once when the last reading is above the threshold.
    void setDelegate(JTDiskTemperatureMonitorDelegate *delegate);
    float overheatThreshold() const { return overheatThreshold_; }
    void setOverheatThreshold(float celsius);
    float overheatEndThreshold() const { return overheatEndThreshold_; }
    void setOverheatEndThreshold(float celsius);
    bool shouldReportTemperatureToDelegate() const { return shouldReportTemperatureToDelegate_; }
    void setShouldReportTemperatureToDelegate(bool report) {
        shouldReportTemperatureToDelegate_ = report;
    }
    double updateInterval() const { return updateInterval_; }
    void setUpdateInterval(double seconds) { updateInterval_ = seconds; }
    // Both take a reading first while none has produced a temperature.
    float temperature();
    bool overheated();

    // The repeating timer on the calling thread's event loop (Qt has no
    // run-loop modes: the one loop stands for the default mode).
    void scheduleInRunLoop();
    void unschedule();
    bool isScheduled() const { return timer_ != nullptr; }

    // SMART data of the drive into a 512-byte buffer.
    bool readSMARTData(uint8_t *buffer);
    // One reading, as the timer takes it.
    void timerFired();

    // The whole disk watched, and the scale its raw value is read with.
    const std::string &diskDevice() const { return diskDevice_; }
    float tempAttributeScale() const { return tempAttributeScale_; }

  private:
    JTDiskTemperatureMonitor() = default;
    bool initWithDevice(const std::string &device);

    JTDiskTemperatureMonitorDelegate *delegate_ = nullptr;
    std::string diskDevice_;
    float temperature_ = 0;
    float overheatThreshold_ = 0;
    float overheatEndThreshold_ = 0;
    uint32_t tempAttributeId_ = 194;
    float tempAttributeScale_ = 1.0f;
    double updateInterval_ = 0;
    std::unique_ptr<QTimer> timer_;
    bool overheated_ = false;
    bool shouldReportTemperatureToDelegate_ = false;
    bool readTemperature_ = false;
};
