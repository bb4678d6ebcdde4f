/*
 * Runs an alert in one of three ways: the delegate answers unseen, a sheet opens on the updater's
 * window, or a modal dialog blocks. Each way ends in the same function, which drops the alert from
 * the shown set, schedules its deletion and calls the updater back.
 */
#include "JTUAlert.h"

#include "JTUpdater.h"

#include <QAbstractButton>
#include <QPushButton>

namespace {
QSet<JTUAlert *> &alertSet() {
    static QSet<JTUAlert *> set;
    return set;
}
} // namespace

const QSet<JTUAlert *> &JTUAlert::shownAlerts() {
    return alertSet();
}

JTUAlert::JTUAlert(JTUpdater *updater, const JTError &error) : updater_(updater), error_(error) {}

QAbstractButton *JTUAlert::addButtonWithTitle(const QString &title) {
    QPushButton *button =
        addButton(title, buttonList_.isEmpty() ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
    if (buttonList_.isEmpty()) setDefaultButton(button);
    buttonList_.append(button);
    return button;
}

// The second button has index 1 and gives 1001; a click that matches no listed button counts as
// the first.
int JTUAlert::codeOfClickedButton() const {
    const qsizetype index = buttonList_.indexOf(clickedButton());
    return FirstButton + int(index < 0 ? 0 : index);
}

void JTUAlert::showWithDidEndSelector(DidEndSelector didEnd) {
    if (buttonList_.isEmpty()) addButtonWithTitle(QStringLiteral("OK"));
    if (updater_->isQuietCheck()) {
        JTUpdaterDelegate *delegate = updater_->delegate();
        const int code = delegate ? delegate->updaterGotError(updater_, error_) : 1;
        JTU_alertSheetReturnedContextInfo(code, didEnd);
        return;
    }
    if (QWidget *window = updater_->alertWindow()) {
        alertSet().insert(this);
        // The flags are passed along because setParent with a parent alone would turn the dialog
        // into an embedded child widget.
        setParent(window, windowFlags() | Qt::Sheet);
        setWindowModality(Qt::WindowModal);
        connect(this, &QDialog::finished, this, [this, didEnd](int) {
            JTU_alertSheetReturnedContextInfo(codeOfClickedButton(), didEnd);
        });
        // Returns at once, so the answer arrives through the finished connection made above.
        open();
        return;
    }
    exec();
    JTU_alertSheetReturnedContextInfo(codeOfClickedButton(), didEnd);
}

void JTUAlert::JTU_alertSheetReturnedContextInfo(int code, DidEndSelector didEnd) {
    alertSet().remove(this);
    // Alive until the end of the current event.
    deleteLater();
    if (didEnd) (updater_->*didEnd)(code);
}
