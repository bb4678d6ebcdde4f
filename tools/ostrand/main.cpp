// Ostrand: started at boot in place of the login window.
#include "Ostrand.h"

#include <QApplication>
#include <QTextEdit>
#include <QTimer>

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    AppDelegate delegate;
    QWidget window;
    window.setWindowTitle(QStringLiteral("Ostrand"));
    auto *console = new QTextEdit(&window);
    console->setReadOnly(true);
    delegate.setConsoleWindow(&window);
    delegate.setConsole(console);
    delegate.applicationWillFinishLaunching();
    QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
    return app.exec();
}
