// Test entry point: the panels need a widget application on the main thread.
#include "JTApp/JTApplication.h"
#include "JTApp/testing/JTTestMain.h"

#include <QApplication>

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return runAllTests<JTSafeDispatchApplication<QApplication>>(argc, argv);
}
