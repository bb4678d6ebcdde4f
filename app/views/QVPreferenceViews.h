// The views of the preference window's own panes: General, Safety, E-mail,
// Updates and Files to Delete. Their boxes and fields edit the user
// defaults directly; the controller fills the mail-client pop-up and drives
// the update check's controls.
#pragma once

#include <QWidget>

#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

// What the panes ask of the controller.
struct QVPreferenceHooks {
    // A threshold field changed: tag 0 the overheat threshold, 1 the end.
    std::function<void(int tag)> temperaturePreferenceChanged;
    // The list of files to delete: a new list, or none for the default.
    std::function<void(const std::optional<QVariantList> &)> setFilesToDelete;
};

struct QVPreferenceViews {
    std::shared_ptr<QWidget> general, safety, mail, updates, filesToDelete;
    QComboBox *mailClientPopUp = nullptr;
    QPushButton *checkForUpdatesButton = nullptr;
    QLabel *lastCheckDate = nullptr;
    QProgressBar *checkingProgressBar = nullptr;

    static QVPreferenceViews make(const QVPreferenceHooks &hooks = {});
};
