// The updater's windows, built in code: the updating panel, the release-notes
// window and the authentication panel. Their outlets carry the updater's
// names; the updater drives them.
#pragma once

#include <QDialog>
#include <QRect>
#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTextBrowser;

// A dialog that asks before it closes and says when it closed.
class JTUpdaterWindow : public QDialog {
  public:
    using QDialog::QDialog;
    std::function<bool()> shouldClose;
    std::function<void()> willClose;

  protected:
    void closeEvent(QCloseEvent *event) override;
    void reject() override;
};

struct JTUpdaterPanels {
    JTUpdaterPanels();
    ~JTUpdaterPanels();

    JTUpdaterWindow *updatingPanel;
    QLabel *statusMessage;
    QLabel *progressMessage;
    QProgressBar *progressBar;
    QPushButton *cancelButton;
    QPushButton *installButton;
    QRect origCancelButtonFrame;

    JTUpdaterWindow *whatsNewWindow;
    QLabel *whatsNewTitle;
    QTextBrowser *whatsNewWebView;
    QPushButton *whatsNewUpgradeButton;

    JTUpdaterWindow *authenticatePanel;
    QLineEdit *usernameField;
    QLineEdit *passwordField;
    QCheckBox *rememberInKeychainButton;
    QPushButton *authOKButton;
    QPushButton *authCancelButton;
};
