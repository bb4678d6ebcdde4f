// The updater's alert: shown as a sheet or modally during an interactive
// check, answered by the updater's delegate during a quiet one.
#pragma once

#include "JTApp/JTError.h"

#include <QList>
#include <QMessageBox>
#include <QSet>

class JTUpdater;

class JTUAlert : public QMessageBox {
  public:
    // Sent to the updater with the button code when the alert ends.
    using DidEndSelector = void (JTUpdater::*)(int);
    // Codes of the first, second and third button; a quiet check that is not
    // answered gives 1.
    enum ButtonCode { FirstButton = 1000, SecondButton = 1001, ThirdButton = 1002 };

    JTUAlert(JTUpdater *updater, const JTError &error);
    // The alert deletes itself after it ended.
    static JTUAlert *alertWithUpdaterError(JTUpdater *updater, const JTError &error) {
        return new JTUAlert(updater, error);
    }

    // Buttons in the order added; without any, an "OK" button is added.
    QAbstractButton *addButtonWithTitle(const QString &title);
    const QList<QAbstractButton *> &buttonList() const { return buttonList_; }
    const JTError &error() const { return error_; }

    void showWithDidEndSelector(DidEndSelector didEnd);
    // The end of the alert, however it was shown.
    void JTU_alertSheetReturnedContextInfo(int code, DidEndSelector didEnd);

    // Alerts shown as sheets that have not ended yet.
    static const QSet<JTUAlert *> &shownAlerts();

  private:
    int codeOfClickedButton() const;

    JTUpdater *updater_;
    JTError error_;
    QList<QAbstractButton *> buttonList_;
};
