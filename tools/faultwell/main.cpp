// Faultwell: started by the helper after the application crashed.
#include "MainController.h"

#include "JTApp/JTApplication.h"

#include <QApplication>

int main(int argc, char **argv) {
    JTSafeDispatchApplication<QApplication> app(argc, argv);
    // Closing the progress window, the last one, ends the program.
    QApplication::setQuitOnLastWindowClosed(true);
    MainController controller(QCoreApplication::applicationFilePath());
    controller.awakeFromNib();
    return app.exec();
}
