// The application tests' entry: one QApplication on the offscreen platform
// with the DejaVu fonts, user settings in a folder of their own, and the
// in-process disk back end, so no test sees the machine's disks.
#include "AppFixture.h"
#include "JTApp/JTApplication.h"

#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// fontconfig keeps its configuration until the process ends; Qt's GL widget
// leaks its context (and the format it was given) on a platform without GL,
// as the offscreen one is, when the main window shows the block map.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libQt6OpenGLWidgets.so\nleak:QSurfaceFormat::"
           "QSurfaceFormat\n";
}

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    JTSafeDispatchApplication<QApplication> app(argc, argv);
    QTemporaryDir settings;
    if (!apptest::useTestFontAndSettings(settings)) return 1;
    apptest::diskBackend();
    return RUN_ALL_TESTS();
}
