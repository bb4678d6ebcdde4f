/*
 * Turns byte counts into a progress text with a time-left estimate. start() opens a measuring
 * interval, and each tick() updates two rates: the average since the checkpoint and a smoothed
 * one. When they drift apart, a new interval begins. The estimate uses whichever has the smaller
 * error.
 */
#include "JTURateEstimator.h"

#include <QLocale>
#include <QObject>
#include <algorithm>
#include <cmath>

QString JTU_formatBytes(int64_t bytes) {
    double value = double(bytes);
    QString unit;
    // The units change at 8192 bytes, then at 1 MiB and 1 GiB, so 8191 stays in bytes and 8192
    // becomes 8.0 KB.
    if (bytes < 8192) {
        unit = QObject::tr("byte(s)");
    } else if (bytes < 1048576) {
        value /= 1024;
        unit = QObject::tr("KB");
    } else if (bytes < 1073741824) {
        value /= 1048576;
        unit = QObject::tr("MB");
    } else {
        value /= 1073741824;
        unit = QObject::tr("GB");
    }
    QLocale locale;
    locale.setNumberOptions(locale.numberOptions() & ~QLocale::OmitGroupSeparator);
    return QStringLiteral("%1 %2").arg(locale.toString(value, 'f', 1), unit);
}

void JTURateEstimator::start(double now) {
    lastTick_ = checkPoint_ = now;
    sumSquared_ = 0;
    samples_ = 0;
    ticksToSkip_ = 10;
    doneSinceCheckPoint_ = doneToDate_ = 0;
}

QString JTURateEstimator::ofTotal() const {
    return QStringLiteral("%1 of %2").arg(JTU_formatBytes(doneToDate_), JTU_formatBytes(totalSize));
}

JTURateEstimator::Tick JTURateEstimator::tick(int64_t d, double now) {
    Tick out;
    doneToDate_ += d;
    if (doneToDate_ == 0) return out;
    out.progress = totalSize > 0 ? double(doneToDate_) / double(totalSize) : 0.0;

    // The first ten counted ticks show sizes alone; the tenth sets the smoothed rate to the
    // average.
    if (ticksToSkip_ != 0) {
        out.text = ofTotal();
    } else if (d == 0) {
        // Five empty ticks leave the text as it is and the sixth reports a stall. lastTick_ stays
        // put meanwhile, so the next rate covers the whole gap.
        if (stallCount_ < 5) {
            ++stallCount_;
            return out;
        }
        out.text = QStringLiteral("%1 (stalled)").arg(ofTotal());
        return out;
    }

    stallCount_ = 0;
    doneSinceCheckPoint_ += d;
    const double avg = double(doneSinceCheckPoint_) / std::max(now - checkPoint_, 1e-9);
    const double inst = double(d) / std::max(now - lastTick_, 1e-9);
    samples_ += 1;
    sumSquared_ += inst * inst;
    lastTick_ = now;

    if (ticksToSkip_ != 0) {
        if (--ticksToSkip_ == 0) rateEWMA_ = avg;
        return out;
    }

    const double n = samples_;
    const double remaining = double(totalSize - doneToDate_);
    // Rates of 100 and 300 with an average of 200 give |100000 - 80000| / 1 = 20000, so se is 100
    // and lower is 150.
    const double var = n > 1 ? std::fabs(sumSquared_ - n * avg * avg) / (n - 1) : 0;
    const double se = std::sqrt(var / n);
    const double lower = avg - 0.5 * se;
    double left = remaining / (lower >= 0.1 ? lower : avg);

    // The rate error worth about 30 seconds: with 270 seconds left it is a tenth of the average.
    const double tol = 30 * avg / (left + 30);
    const double alpha = std::min(0.1, 2 * tol * tol / (tol * tol + var));
    rateEWMA_ = (1 - alpha) * rateEWMA_ + alpha * inst;

    double err;
    if (std::fabs(rateEWMA_ - avg) > tol + se) {
        checkPoint_ = now;
        doneSinceCheckPoint_ = 0;
        samples_ = 1;
        sumSquared_ = inst * inst;
        err = 0;
    } else {
        err = std::sqrt(var * alpha / (2 - alpha)) * (0.71 / std::sqrt(n) + 1);
    }
    if (err < se) {
        const double r = rateEWMA_ - 0.5 * err;
        left = remaining / (r >= 0.1 ? r : rateEWMA_);
    }
    // A rise of less than 30 seconds is held back, so the text does not flicker upwards.
    if (lastTimeLeft_ && left > *lastTimeLeft_ && left - *lastTimeLeft_ < 30) left = *lastTimeLeft_;
    lastTimeLeft_ = left;

    // Guard the casts: a rate of zero gives an infinite (or undefined) estimate.
    double biased = left + 30;
    if (!(biased < 1e9)) biased = 1e9;
    const int hours = int(biased / 3600);
    const int minutes = int(biased / 60);
    if (hours >= 1)
        out.text = QStringLiteral("%1 (%2:%3 remaining)")
                       .arg(ofTotal())
                       .arg(hours)
                       .arg(minutes - 60 * hours, 2, 10, QLatin1Char('0'));
    else if (minutes >= 2)
        out.text = QStringLiteral("%1 (%2 minutes remaining)").arg(ofTotal()).arg(minutes);
    else if (minutes == 1)
        out.text = QStringLiteral("%1 (1 minute remaining)").arg(ofTotal());
    else
        out.text = QStringLiteral("%1 (less than a minute remaining)").arg(ofTotal());
    return out;
}
