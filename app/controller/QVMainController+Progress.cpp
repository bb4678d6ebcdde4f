// What the disk controller reports while a job runs: progress, statistics
// and the refresh of the block map.
#include "app/controller/QVMainController.h"

#include "InterfaceKit/JTXCStatusBar.h"

void QVMainController::hideProgress() {
    statusBar->setShowsProgressIndicator(false);
}

void QVMainController::updatedStats() {}
