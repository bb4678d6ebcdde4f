// Widget tests of the kit: a QApplication on the offscreen platform, a wait
// that serves the event loop until a condition holds, and pixel comparisons.
#pragma once

#include <QApplication>
#include <QColor>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace widgettest {

// The application object, made before the first test on the offscreen
// platform unless the program already has one (WidgetTestSupport.cpp).
inline void ensureApplication() {
    ASSERT_NE(qobject_cast<QApplication *>(QCoreApplication::instance()), nullptr);
}

} // namespace widgettest

// Qt delivers accessibility events (also to an installed update handler) only
// while the platform's accessibility is on, which the offscreen platform
// never turns on by itself. Qt's own accessibility tests switch it on through
// the platform interface; that interface's headers are not installed here, so
// its two exported calls are declared as they are. The base integration's
// accessibility() keeps one process-wide object and reads nothing of `this`.
class QPlatformAccessibility {
  public:
    void setActive(bool active);
};
class QPlatformIntegration {
  public:
    QPlatformAccessibility *accessibility() const;
};

namespace widgettest {

inline void setAccessibilityActive(bool active) {
    static const char integration = 0;
    reinterpret_cast<const QPlatformIntegration *>(&integration)
        ->accessibility()
        ->setActive(active);
}

// Serves the event loop until the condition holds or the time is up.
inline bool waitUntil(const std::function<bool()> &condition, int milliseconds = 3000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > milliseconds) return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

inline bool near(const QColor &a, const QColor &b, int tolerance = 3) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace widgettest
