// The entry of the tests that need a real GL context: one QApplication on
// the X server that xvfb-run starts (Mesa's software renderer), user
// settings in a folder of their own. Built without the address sanitizer:
// under it Mesa's driver hangs in the sanitizer's regexec while it reads its
// configuration.
#include "../AppFixture.h"
#include "JTApp/JTApplication.h"

#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// fontconfig keeps its configuration until the process ends.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libGLX_mesa.so\nleak:libGLX.so\nleak:libxcb\nleak:"
           "libX11.so\nleak:libgallium\nleak:swrast_dri.so\nleak:libglapi.so\n";
}

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("LIBGL_ALWAYS_SOFTWARE", "1");
    JTSafeDispatchApplication<QApplication> app(argc, argv);
    QTemporaryDir settings;
    if (!apptest::useTestFontAndSettings(settings)) return 1;
    return RUN_ALL_TESTS();
}
