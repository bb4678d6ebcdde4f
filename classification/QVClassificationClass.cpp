#include "classification/QVClassificationClass.h"

#include <atomic>
#include <cmath>

namespace {
// The priorities that the next new main and display class take. Loads run one
// at a time (the engine serialises them), so plain counters would do; atomics
// keep readers on other threads well defined.
std::atomic<uint32_t> lastMainPriority{0};
std::atomic<uint32_t> lastDisplayPriority{0};

int hexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}
} // namespace

std::unique_ptr<QVClassificationClass> QVClassificationClass::classWithName(const QString &name) {
    return classWithNameForDisplay(name, false);
}

std::unique_ptr<QVClassificationClass>
QVClassificationClass::displayClassWithName(const QString &name) {
    return classWithNameForDisplay(name, true);
}

std::unique_ptr<QVClassificationClass>
QVClassificationClass::classWithNameForDisplay(const QString &name, bool display) {
    return std::make_unique<QVClassificationClass>(name, display);
}

QVClassificationClass::QVClassificationClass(const QString &name, bool display)
    : name_(name), isDisplayClass_(display) {
    priority_ = (display ? lastDisplayPriority : lastMainPriority).fetch_add(1);
    setColor(QVClassificationColor());
}

void QVClassificationClass::resetLastPriority() {
    lastMainPriority = 0;
    lastDisplayPriority = 0;
}

void QVClassificationClass::setPriority(uint32_t priority) {
    priority_ = priority;
    // The main counter, for a display class too.
    lastMainPriority = priority + 1;
}

void QVClassificationClass::addMatcher(std::unique_ptr<QVClassificationMatcher> matcher) {
    matchers_.push_back(std::move(matcher));
}

void QVClassificationClass::setColor(const QVClassificationColor &color) {
    color_ = color;
    const float components[4] = {color.red, color.green, color.blue, color.alpha};
    colorValue_ = 0;
    for (int i = 0; i < 4; ++i) {
        colorComponents_[i] = components[i];
        const float clamped = std::fmin(std::fmax(components[i], 0.0f), 1.0f);
        colorValue_ |= uint32_t(std::lround(clamped * 255.0f)) << (8 * i);
    }
}

QVClassificationColor QVClassificationClass::colorFromString(const QString &text) {
    qsizetype start = -1;
    if (text.startsWith(QLatin1Char('#')))
        start = 1;
    else if (text.startsWith(QLatin1String("0x")))
        start = 2;
    QVClassificationColor color; // black
    if (start < 0) return color;
    int digits[6];
    int count = 0;
    for (qsizetype i = start; i < text.size() && count < 6; ++i) {
        const int d = hexDigit(text[i]);
        if (d < 0) break;
        digits[count++] = d;
    }
    if (count >= 6) {
        color.red = float(digits[0] * 16 + digits[1]) / 255.0f;
        color.green = float(digits[2] * 16 + digits[3]) / 255.0f;
        color.blue = float(digits[4] * 16 + digits[5]) / 255.0f;
    } else if (count >= 3) {
        color.red = float(digits[0]) / 15.0f;
        color.green = float(digits[1]) / 15.0f;
        color.blue = float(digits[2]) / 15.0f;
    }
    return color;
}
