// The views of the preference window's own panes: General, Safety, E-mail,
// Updates and Files to Delete. Their boxes and fields edit the user
// defaults directly; the controller fills the mail-client pop-up and drives
// the update check's controls.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>

class JTMutableArrayAdaptor;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

// What the panes ask of the controller.
struct QVPreferenceHooks {
    // A threshold field changed: tag 0 the overheat threshold, 1 the end.
    std::function<void(int tag)> temperaturePreferenceChanged;
    // The stored list of files to delete, as an array every change of which
    // is stored at once (a new adaptor each time it is asked for).
    std::function<std::shared_ptr<JTMutableArrayAdaptor>()> mutableFilesToDelete;
    // Back to the default list.
    std::function<void()> resetFilesToDelete;
};

struct QVPreferenceViews {
    std::shared_ptr<QWidget> general, safety, mail, updates, filesToDelete;
    QComboBox *mailClientPopUp = nullptr;
    QPushButton *checkForUpdatesButton = nullptr;
    QLabel *lastCheckDate = nullptr;
    QProgressBar *checkingProgressBar = nullptr;

    static QVPreferenceViews make(const QVPreferenceHooks &hooks = {});
};
