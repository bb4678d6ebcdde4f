// The views of the preference window's own panes: General, Safety, E-mail,
// Updates and Files to Delete. Their boxes and fields edit the user
// defaults directly; the controller fills the mail-client pop-up and drives
// the update check's controls.
#pragma once

#include <QWidget>

#include <memory>

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

struct QVPreferenceViews {
    std::shared_ptr<QWidget> general, safety, mail, updates, filesToDelete;
    QComboBox *mailClientPopUp = nullptr;
    QPushButton *checkForUpdatesButton = nullptr;
    QLabel *lastCheckDate = nullptr;
    QProgressBar *checkingProgressBar = nullptr;

    static QVPreferenceViews make();
};
