// Test entry point: the alerts need a widget application on the main thread.
#include "JTApp/JTApplication.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    JTSafeDispatchApplication<QApplication> app(argc, argv);
    return RUN_ALL_TESTS();
}
