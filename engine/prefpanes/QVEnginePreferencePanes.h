// The option panes of the engines that have options, for the preference
// window: "Compact", "Metadata" and "Optimize" each get a pane whose check
// boxes edit the user defaults that the engine reads at the start of a run.
// The engine layer has no widgets; installing this library's factory is
// what makes the engines answer preferencePaneWithIdentifier.
#pragma once

#include <QString>
#include <QStringList>

class QCheckBox;
class QWidget;

// Installs the factory (once is enough; again does no harm).
void QVInstallEnginePreferencePanes();

namespace QVEnginePreferencePanes {

// The user defaults a pane of the engine with that identifier edits, in the
// order of its boxes; empty for an engine without options.
QStringList defaultKeysOfEngine(const QString &engineIdentifier);
// The box of a pane's view that edits the default.
QCheckBox *checkBoxForKey(QWidget *paneView, const QString &defaultKey);

} // namespace QVEnginePreferencePanes
