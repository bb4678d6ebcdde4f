// The drive's temperature during a run: pausing when it overheats and
// resuming when it has cooled.
#include "app/controller/QVMainController.h"

void QVMainController::temperatureMonitorDetectedOverheat() {}

void QVMainController::temperatureMonitorOverheatEnded() {}
