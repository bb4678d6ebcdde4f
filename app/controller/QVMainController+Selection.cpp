// The most-fragmented list, the selected files and the file information
// panel.
#include "app/controller/QVMainController.h"

void QVMainController::initMostFragmentedUpdater() {}
