// The tests' entry point: the application object and its event loop on the
// main thread, and user settings that never reach the real user's.
#pragma once

#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

template <class Application> int runAllTests(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    Application app(argc, argv);
    QTemporaryDir settingsDir;
    if (!settingsDir.isValid()) return 1;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
    return RUN_ALL_TESTS();
}
