// Test entry point: the sheet needs a widget application on the main thread.
#include "JTApp/JTApplication.h"
#include "JTApp/testing/JTTestMain.h"

#include <QApplication>

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    return runAllTests<JTSafeDispatchApplication<QApplication>>(argc, argv);
}
