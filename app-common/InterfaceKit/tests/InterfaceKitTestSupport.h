// The widget tests' application: one QApplication on the offscreen platform
// with fonts from the system's DejaVu set, user settings in a folder of its
// own, and the locale the formatting tables are written for.
#pragma once

#include <QApplication>
#include <QFont>
#include <QLocale>
#include <QSettings>
#include <QTemporaryDir>

inline QApplication &widgetApplication() {
    static QApplication *app = [] {
        if (auto *existing = qobject_cast<QApplication *>(QCoreApplication::instance()))
            return existing;
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "InterfaceKit_tests";
        static char *argv[] = {name, nullptr};
        static QTemporaryDir settings;
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
        auto *application = new QApplication(argc, argv);
        QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
        return application;
    }();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    return *app;
}

#include <QMouseEvent>
#include <QWidget>

// Mouse events as the window system would deliver them to the widget.
inline void sendMouse(QWidget *widget, QEvent::Type type, QPointF position,
                      Qt::MouseButton button = Qt::LeftButton) {
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonPress ? button : Qt::NoButton;
    QMouseEvent event(type, position, widget->mapToGlobal(position), button, buttons,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

inline void click(QWidget *widget, QPointF position) {
    sendMouse(widget, QEvent::MouseButtonPress, position);
    sendMouse(widget, QEvent::MouseButtonRelease, position);
}

inline void moveMouse(QWidget *widget, QPointF position) {
    sendMouse(widget, QEvent::MouseMove, position, Qt::NoButton);
}

// Counts the paint events a widget gets.
class PaintCounter : public QObject {
  public:
    explicit PaintCounter(QWidget *widget) { widget->installEventFilter(this); }
    int count = 0;

  protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint) ++count;
        return false;
    }
};

// Pixels of the colour (within a tolerance) in the image's rectangle.
inline int countPixels(const QImage &image, const QRect &rect, const QColor &colour,
                       int tolerance = 8) {
    int n = 0;
    const QRect area = rect.intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (qAbs(c.red() - colour.red()) <= tolerance &&
                qAbs(c.green() - colour.green()) <= tolerance &&
                qAbs(c.blue() - colour.blue()) <= tolerance)
                ++n;
        }
    return n;
}

#include <gtest/gtest.h>

// A fixture whose widget members are made after the application.
class WidgetTest : public ::testing::Test {
  protected:
    WidgetTest() { widgetApplication(); }
};
