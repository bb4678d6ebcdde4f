// Renders the preference window on each engine's option pane to PNG files
// in the folder it is given, at 1x and 2x.
#include "InterfaceKit/JTPreferencePanel.h"
#include "InterfaceKit/testing/GallerySave.h"
#include "JTApp/JTBundle.h"
#include "JTApp/JTUserDefaults.h"
#include "engine/engines/QVAdvancedDefragEngine.h"
#include "engine/engines/QVCompactingDefragEngine.h"
#include "engine/engines/QVMetadataDefragEngine.h"
#include "engine/prefpanes/QVEnginePreferencePanes.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>

#include <cstdio>
#include <map>

// LeakSanitizer calls this hook, by its unmangled name, when it is part of the build. Leaks whose
// stack passes through libfontconfig are then left out of its report and do not fail the run.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

// Owns the three engines whose panes are shown, made with a null controller because no volume is
// worked on here. The map's keys must match the strings in preferencePaneIdentifiers and those
// main builds; an identifier that is not a key gets null.
class Engines : public JTPreferencePanelDataSource {
  public:
    Engines()
        : engines_{{QStringLiteral("PrefPane{Compact}"),
                    QVDefragEngine::engineWithDiskController<QVCompactingDefragEngine>(nullptr)},
                   {QStringLiteral("PrefPane{Metadata}"),
                    QVDefragEngine::engineWithDiskController<QVMetadataDefragEngine>(nullptr)},
                   {QStringLiteral("PrefPane{Optimize}"),
                    QVDefragEngine::engineWithDiskController<QVAdvancedDefragEngine>(nullptr)}} {}
    QStringList preferencePaneIdentifiers() override {
        return {QStringLiteral("PrefPane{Compact}"), QStringLiteral("PrefPane{Metadata}"),
                QStringLiteral("PrefPane{Optimize}")};
    }
    std::shared_ptr<JTPreferencePane> preferencePaneForIdentifier(const QString &id) override {
        auto it = engines_.find(id);
        return it == engines_.end() ? nullptr : it->second->preferencePaneWithIdentifier(id);
    }

  private:
    std::map<QString, std::shared_ptr<QVDefragEngine>> engines_;
};

} // namespace

int main(int argc, char **argv) {
    // Has to precede the QApplication, which chooses its platform plugin when it is constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir settings; // the gallery's defaults stay out of the user's
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    QApplication app(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    // Checked after the QApplication is made, because that takes the options it knows out of argc
    // and argv. What must remain is the program name and two folders.
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s APP-FOLDER OUTPUT-FOLDER\n", argv[0]);
        return 2;
    }
    JTBundle::mainBundle().setBundlePath(QString::fromLocal8Bit(argv[1]));
    const QString folder = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(folder);
    QVRegisterDefragEngineDefaults();
    QVInstallEnginePreferencePanes();
    bool ok = true;
    {
        // Declared before the panel, which holds a pointer to it, so that it is destroyed after
        // the panel.
        Engines engines;
        JTPreferencePanel panel(&engines);
        panel.show();
        for (const char *name : {"Compact", "Metadata", "Optimize"}) {
            panel.setSelectedPrefPane(QStringLiteral("PrefPane{%1}").arg(QLatin1String(name)));
            // Let the switch reach its final frame.
            while (panel.isSwitching()) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
            QApplication::processEvents();
            // For "Compact" the name becomes preferences-compact. A failed save does not stop the
            // loop, so the other panes are still written, but it does turn the exit code to 1.
            ok &= save(&panel, folder, QStringLiteral("preferences-%1").arg(name).toLower());
        }
    }
    return ok ? 0 : 1;
}
