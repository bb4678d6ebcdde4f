// Window panes: the log pane, the side pane and the volume list, and the
// split views that hold them.
#include "app/controller/QVMainController.h"

#include "JTApp/JTUserDefaults.h"
#include "app/views/QVMainWindow.h"

void QVMainController::setLogPaneIsVisible(bool visible) {
    mainWindow->logPane()->setVisible(visible);
}

bool QVMainController::logPaneIsVisible() const {
    return !mainWindow->logPane()->isHidden();
}

void QVMainController::restorePaneConfiguration() {
    setLogPaneIsVisible(
        JTUserDefaults::standardUserDefaults().boolForKey(QStringLiteral("LogVisible")));
}
