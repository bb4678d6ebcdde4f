/*
 * Builds the updater's three windows and connects the few signals they handle themselves; showing
 * them, filling in texts and reacting to the other buttons is left to the code that holds the
 * panels. Each window passes a close request, from the close box or Escape, through its optional
 * callbacks. The constructor creates widgets without parents and lets the layouts hand them to
 * their window, so the three windows own the rest.
 */
#include "JTUpdaterPanels.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

void JTUpdaterWindow::closeEvent(QCloseEvent *event) {
    // An unset shouldClose counts as consent. On a refusal the event is ignored and willClose is
    // not called.
    if (shouldClose && !shouldClose()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
    if (willClose) willClose();
}

void JTUpdaterWindow::reject() {
    // Escape closes through the same questions as the close box.
    close();
}

JTUpdaterPanels::JTUpdaterPanels() {
    updatingPanel = new JTUpdaterWindow;
    updatingPanel->setMinimumWidth(420);
    statusMessage = new QLabel;
    QFont bold = statusMessage->font();
    bold.setBold(true);
    statusMessage->setFont(bold);
    progressMessage = new QLabel;
    progressBar = new QProgressBar;
    progressBar->setTextVisible(false);
    cancelButton = new QPushButton(QObject::tr("Cancel"));
    installButton = new QPushButton(QObject::tr("Install and Relaunch"));
    installButton->setDefault(true);
    // Starts hidden, so the code driving the panel must show it once there is something to
    // install.
    installButton->hide();
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancelButton);
    buttons->addWidget(installButton);
    auto *layout = new QVBoxLayout(updatingPanel);
    layout->addWidget(statusMessage);
    layout->addWidget(progressBar);
    layout->addWidget(progressMessage);
    layout->addLayout(buttons);

    whatsNewWindow = new JTUpdaterWindow;
    whatsNewWindow->resize(560, 420);
    whatsNewTitle = new QLabel;
    whatsNewTitle->setFont(bold);
    whatsNewWebView = new QTextBrowser;
    // A clicked link is not loaded into the view, but the browser still emits anchorClicked for
    // it.
    whatsNewWebView->setOpenLinks(false);
    whatsNewUpgradeButton = new QPushButton(QObject::tr("Upgrade Now"));
    whatsNewUpgradeButton->setDefault(true);
    auto *notesButtons = new QHBoxLayout;
    notesButtons->addStretch();
    notesButtons->addWidget(whatsNewUpgradeButton);
    auto *notesLayout = new QVBoxLayout(whatsNewWindow);
    notesLayout->addWidget(whatsNewTitle);
    notesLayout->addWidget(whatsNewWebView);
    notesLayout->addLayout(notesButtons);

    authenticatePanel = new JTUpdaterWindow;
    auto *authText =
        new QLabel(QObject::tr("The update server requires a user name and password."));
    authText->setWordWrap(true);
    usernameField = new QLineEdit;
    passwordField = new QLineEdit;
    passwordField->setEchoMode(QLineEdit::Password);
    rememberInKeychainButton = new QCheckBox(QObject::tr("Remember this password"));
    authOKButton = new QPushButton(QObject::tr("OK"));
    authOKButton->setDefault(true);
    authCancelButton = new QPushButton(QObject::tr("Cancel"));
    auto *form = new QFormLayout;
    form->addRow(QObject::tr("Name:"), usernameField);
    form->addRow(QObject::tr("Password:"), passwordField);
    auto *authButtons = new QHBoxLayout;
    authButtons->addWidget(rememberInKeychainButton);
    authButtons->addStretch();
    authButtons->addWidget(authCancelButton);
    authButtons->addWidget(authOKButton);
    auto *authLayout = new QVBoxLayout(authenticatePanel);
    authLayout->addWidget(authText);
    authLayout->addLayout(form);
    authLayout->addLayout(authButtons);
    // done ends the dialog without a close event, so shouldClose and willClose are not consulted.
    // The result is 1 for OK and 0 for Cancel.
    QObject::connect(authOKButton, &QPushButton::clicked, authenticatePanel,
                     [this] { authenticatePanel->done(1); });
    QObject::connect(authCancelButton, &QPushButton::clicked, authenticatePanel,
                     [this] { authenticatePanel->done(0); });
}

// Deleting a window also deletes the widgets its layouts placed in it, so the other pointers need
// no delete and must not be used afterwards.
JTUpdaterPanels::~JTUpdaterPanels() {
    delete updatingPanel;
    delete whatsNewWindow;
    delete authenticatePanel;
}
