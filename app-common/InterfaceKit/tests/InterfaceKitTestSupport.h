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
