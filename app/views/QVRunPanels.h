// The windows of run control that the main window shows on demand: the
// sheet for an off-line algorithm on the startup volume, the warning sheet
// for a disk without a temperature reading, and the snapshot statistics
// panel. Each is made on first use, parented to the main window.
#pragma once

class QVMainController;
class QWidget;

namespace QVRunPanels {

// Buttons (object names): "rebootWithSnapshot", "showRestartHelp" and
// "closeRootDeviceSheet"; the last one closes the sheet.
QWidget *makeRootDeviceSheet(QVMainController *controller);
// Buttons "Cancel" (tag 1) and "Continue" (tag 0), each ending the sheet
// through thermalMonitorWarningSheetButtonPressed.
QWidget *makeThermalMonitorWarningSheet(QVMainController *controller);
// Fills the controller's nine statistics fields.
QWidget *makeDebugInfoPanel(QVMainController *controller);

} // namespace QVRunPanels
