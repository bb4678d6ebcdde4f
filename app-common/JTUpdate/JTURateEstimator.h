// The download's time-left estimate: one tick every half second turns the
// bytes that arrived since the last tick into a progress text. The clock is
// the caller's, so ticks can be replayed at any pace.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

// "#,##0.0" of the value in byte(s), KB, MB or GB.
QString JTU_formatBytes(int64_t bytes);

class JTURateEstimator {
  public:
    // Starts counting; now is in seconds.
    void start(double now);

    struct Tick {
        std::optional<double> progress; // done / total, when anything was done
        std::optional<QString> text;    // the progress text, when it changes
    };
    // One tick with the bytes done since the last one.
    Tick tick(int64_t doneSinceLastTick, double now);

    int64_t totalSize = 0;
    int64_t doneToDate() const { return doneToDate_; }

  private:
    QString ofTotal() const;

    int64_t doneToDate_ = 0;
    int64_t doneSinceCheckPoint_ = 0;
    double lastTick_ = 0;
    double checkPoint_ = 0;
    unsigned ticksToSkip_ = 10;
    unsigned samples_ = 0;
    unsigned stallCount_ = 0;
    double sumSquared_ = 0;
    double rateEWMA_ = 0;
    std::optional<double> lastTimeLeft_;
};
